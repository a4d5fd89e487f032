// The "RTCAudioEngine" requests of pages: caching, playing and the per-sound
// controls of the process-wide sound engine, and its three notifications
// (cache done, sound started, sound ended) as later answers or as events.
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "include/base/cef_logging.h"
#include "request_table.h"
#include "tovel_binding.h"

#if defined(TOVEL_CEF_WITH_SOUND)
#include "page_paths.h"
#include "tovel_rtc/record/record_path.h"
#include "tovel_rtc/sound/RTCAudioEngine.h"
#endif

namespace tovel_cef {

#if defined(TOVEL_CEF_WITH_SOUND)

namespace {

using tovel_rtc::RTCAudioEngine;

RTCAudioEngine* Engine() { return RTCAudioEngine::getInstance(); }

// Reply objects kept as the engine's user data: the request's own reference,
// given up by the one adaptor call that answers it. A sound that is stopped
// never calls its adaptor; its reply stays here, pending, until exit.
std::mutex g_kept_mutex;
std::set<Reply*>& KeptReplies() {
  static auto* kept = new std::set<Reply*>();
  return *kept;
}

void* KeepReply(Reply reply) {
  auto* kept = new Reply(std::move(reply));
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  KeptReplies().insert(kept);
  return kept;
}

std::unique_ptr<Reply> TakeReply(void* user_data) {
  auto* kept = static_cast<Reply*>(user_data);
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  if (KeptReplies().erase(kept) == 0) return nullptr;  // answered already
  return std::unique_ptr<Reply>(kept);
}

void SendCodeAndPath(const char* event, int code, const char* path) {
  CefRefPtr<CefListValue> p = CefListValue::Create();
  p->SetInt(0, code);
  p->SetString(1, path ? path : "");
  CefHandler::GetInstance()->SendEvent(event, p);
}

// Cache done or sound started: answers the request that registered it, or
// tells every page when none did.
void audio_cache_callback(int code, const char* path, void* user_data) {
  if (!user_data) {
    SendCodeAndPath("RTCAudioEngine.OnFileCached", code, path);
    return;
  }
  if (std::unique_ptr<Reply> reply = TakeReply(user_data)) (*reply)->Failure(code, path ? path : "");
}

// Sound ended: every page hears of it; the request that registered it gets
// its answer too.
void audio_play_end_callback(int id, const char* path, void* user_data) {
  SendCodeAndPath("RTCAudioEngine.OnPlayEnd", id, path);
  if (!user_data) return;
  if (std::unique_ptr<Reply> reply = TakeReply(user_data)) (*reply)->Failure(id, path ? path : "");
}

// Registers `adaptor` with the request's reply object through `registrar`;
// answers `refusal` at once when the engine refuses. Nothing without a reply.
template <typename Registrar>
void RegisterWithReply(Reply reply, const std::string& refusal, Registrar registrar) {
  if (!reply) return;
  void* kept = KeepReply(reply);
  if (registrar(kept)) return;  // answered later, or already within the call
  TakeReply(kept);
  reply->Failure(-1, refusal);
}

}  // namespace

void AddSoundRequests(RequestTable& t) {
  t["RTCAudioEngine.cache"] = [](Args a, Reply r) { r->Success(Engine()->cache(get_string_arg(a, 1).c_str())); };
  t["RTCAudioEngine.uncache"] = [](Args a, Reply r) { r->Success(Engine()->uncache(get_string_arg(a, 1).c_str())); };
  t["RTCAudioEngine.uncacheAll"] = [](Args, Reply r) { r->Success(Engine()->uncacheAll()); };
  t["RTCAudioEngine.isCached"] = [](Args a, Reply r) { r->Success(Engine()->isCached(get_string_arg(a, 1).c_str())); };
  t["RTCAudioEngine.setCachedCallback"] = [](Args a, Reply r) {
    const std::string path = get_string_arg(a, 1);
    RegisterWithReply(r, "no such " + path, [&](void* kept) {
      return Engine()->setCachedCallback(path.c_str(), audio_cache_callback, kept);
    });
  };
  t["RTCAudioEngine.play2d"] = [](Args a, Reply r) {
    const size_t n = a.GetSize();
    const std::string path = get_string_arg(a, 1);
    const bool loop = n > 2 ? get_bool_arg(a, 2) : false;
    const float volume = n > 3 ? static_cast<float>(get_double_arg(a, 3)) : 1.0f;
    const int id = Engine()->play2d(path.c_str(), loop, volume);
    if (id >= 0) Engine()->setFinishCallback(id, audio_play_end_callback, nullptr);
    r->Success(id);
  };
  // Never answered.
  t["RTCAudioEngine.stopAll"] = [](Args, Reply) { Engine()->stopAll(); };
  t["RTCAudioEngine.stop"] = [](Args a, Reply r) { r->Success(Engine()->stop(get_int_arg(a, 1))); };
  t["RTCAudioEngine.pause"] = [](Args a, Reply r) { r->Success(Engine()->pause(get_int_arg(a, 1))); };
  t["RTCAudioEngine.resume"] = [](Args a, Reply r) { r->Success(Engine()->resume(get_int_arg(a, 1))); };
  t["RTCAudioEngine.setVolume"] = [](Args a, Reply r) {
    r->Success(Engine()->setVolume(get_int_arg(a, 1), static_cast<float>(get_double_arg(a, 2))));
  };
  t["RTCAudioEngine.setSpeed"] = [](Args a, Reply r) {
    r->Success(Engine()->setSpeed(get_int_arg(a, 1), static_cast<float>(get_double_arg(a, 2))));
  };
  t["RTCAudioEngine.getSpeed"] = [](Args a, Reply r) {
    r->Success(static_cast<double>(Engine()->getSpeed(get_int_arg(a, 1))));
  };
  t["RTCAudioEngine.setLoop"] = [](Args a, Reply r) {
    r->Success(Engine()->setLoop(get_int_arg(a, 1), get_bool_arg(a, 2)));
  };
  t["RTCAudioEngine.getDuration"] = [](Args a, Reply r) {
    r->Success(static_cast<double>(Engine()->getDuration(get_int_arg(a, 1))));
  };
  t["RTCAudioEngine.getCurrentTime"] = [](Args a, Reply r) {
    r->Success(static_cast<double>(Engine()->getCurrentTime(get_int_arg(a, 1))));
  };
  t["RTCAudioEngine.setStartCallback"] = [](Args a, Reply r) {
    const int id = get_int_arg(a, 1);
    RegisterWithReply(r, "no such audioId",
                      [&](void* kept) { return Engine()->setStartCallback(id, audio_cache_callback, kept); });
  };
  t["RTCAudioEngine.setFinishCallback"] = [](Args a, Reply r) {
    const int id = get_int_arg(a, 1);
    RegisterWithReply(r, "no such audioId",
                      [&](void* kept) { return Engine()->setFinishCallback(id, audio_play_end_callback, kept); });
  };
  t["RTCAudioEngine.getFileDuration"] = [](Args a, Reply r) {
    // Only files a page may read: the answer tells whether a file exists and what it holds.
    std::string page_path = get_string_arg(a, 1), path;
    if (!ResolvePagePath(page_path, PathUse::kRead, &path) && !tovel_rtc::CheckRecordSource(page_path.c_str(), {})) {
      r->Success(0.0);
      return;
    }
    r->Success(static_cast<double>(Engine()->getFileDuration(path.empty() ? page_path.c_str() : path.c_str())));
  };
}

#else

// A build without the sound engine has no sound requests: pages get "unknown function".
void AddSoundRequests(RequestTable&) { LOG(WARNING) << "page sound requests are not part of this build"; }

#endif

}  // namespace tovel_cef
