// The process-wide functions of the class "tovel_rtc.RoomService" beside the
// room itself: capture of the camera, a window or the screen, microphone
// recordings, WAV to MP3 conversion, log set-up and upload, and the
// media-server connections (the functions whose names begin with "rtc").
#pragma once

struct lua_State;

namespace tovel_cocos {

// Sets the 24 functions as fields of the table at the top of the stack.
void AddCaptureFunctions(lua_State* L);

// WAV to MP3 of scripts (wav path, mp3 path, handler): converts on a worker
// thread and calls the handler on the main thread with {wav, mp3}; returns the
// task number, counted in *tasks (main thread only). `who` names the module in logs.
int StartWav2Mp3Task(lua_State* L, int* tasks, const char* who);

}  // namespace tovel_cocos
