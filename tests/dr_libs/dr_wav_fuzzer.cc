// The RIFF reader on arbitrary bytes: open, read every frame, seek.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dr_wav.h"

// Drains input that opens in blocks of 256 frames, then reads again from the middle and seeks past
// the end; the buffer is sized after opening, when channels is known.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  drwav wav;
  if (!drwav_init_memory(&wav, data, size, nullptr)) return 0;
  std::vector<drwav_int16> pcm(256 * wav.channels);
  while (drwav_read_pcm_frames_s16(&wav, 256, pcm.data()) > 0) {
  }
  drwav_seek_to_pcm_frame(&wav, wav.totalPCMFrameCount / 2);
  drwav_read_pcm_frames_s16(&wav, 256, pcm.data());
  drwav_seek_to_pcm_frame(&wav, wav.totalPCMFrameCount + 1);
  drwav_uninit(&wav);
  return 0;
}
