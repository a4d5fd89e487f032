// Lua modules the courseware expects beside the program's own: the engine's sound
// classes "ccexp.AudioEngine" and "ccexp.AudioProfile", and the random-number
// module "random" (Mersenne Twister generators).
#pragma once

struct lua_State;

namespace tovel_cocos {

// "ccexp.AudioEngine" and "ccexp.AudioProfile"; the stack is left as found.
void RegisterEngineAudioModules(lua_State* L);
// "random": random.new([seed]) gives a generator g; g() or g:value() a number in
// [0, 1), g(n) an integer in [1, n], g(m, n) one in [m, n]; g:seed([s]) restarts it,
// g:clone() copies it. The stack is left as found.
void RegisterRandomModule(lua_State* L);

// "cc.Downloader": cc.Downloader.new() gives a downloader d; d:setOnFileTaskSuccess(f),
// d:setOnTaskProgress(f) and d:setOnTaskError(f) set its callbacks, which run on the
// engine's main thread with a task table {identifier, requestURL, storagePath} first;
// d:createDownloadFileTask(url, path[, identifier]) starts a download and returns the
// task table. The stack is left as found.
void RegisterDownloaderClass(lua_State* L);

}  // namespace tovel_cocos
