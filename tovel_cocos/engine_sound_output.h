// The engine's sound engine heard on the machine's speaker: its mix is played
// on a voice channel of the call's playout path, so it goes to the speaker the
// user chose (else the default) with the call's other sounds.
#ifndef TOVEL_COCOS_ENGINE_SOUND_OUTPUT_H_
#define TOVEL_COCOS_ENGINE_SOUND_OUTPUT_H_

namespace tovel_cocos {

// Installs the speaker as the engine's output (the stand-in plays where the
// program has no real-time layer).
void PlayEngineSoundsOnSpeaker();

}  // namespace tovel_cocos

#endif  // TOVEL_COCOS_ENGINE_SOUND_OUTPUT_H_
