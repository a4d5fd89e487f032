#include "tovel_cef/skegn_bridge.h"

#include <dlfcn.h>
#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "include/base/cef_logging.h"
#include "include/cef_parser.h"
#include "webrtc/base/json.h"

namespace tovel_cef {

using skegn_callback = int (*)(const void* user, const char* id, int type, const void* message, int size);

struct SkegnBridge::Entry {
  void* (*skegn_new)(const char*) = nullptr;
  int (*skegn_delete)(void*) = nullptr;
  int (*skegn_start)(void*, const char*, char*, skegn_callback, const void*) = nullptr;
  int (*skegn_stop)(void*) = nullptr;
  int (*skegn_feed)(void*, const void*, int) = nullptr;
  int (*skegn_cancel)(void*) = nullptr;
};

namespace {

// The library, the engine and the settings. Recursive: an engine may call back on the
// calling thread from inside skegn_start.
std::recursive_mutex lock;
void* library = nullptr;
void* engine = nullptr;
// Counts the engines made: a result names the engine it came from, so that a late answer
// of a deleted engine never acts on the next one.
uintptr_t generation = 0;
SkegnBridge::Settings settings;
// The event sink has a lock of its own: the engine's thread must reach it even while a
// request holds the engine lock and waits inside the engine for that very thread.
std::mutex sink_lock;
SkegnBridge::EventSink sink;
// An error result that found the engine lock held: the stop it asks for is owed (to the
// engine of that generation; 0 none), and paid by whichever thread next gets the lock.
std::atomic<uintptr_t> stop_owed{0};

// The engine lock of one request: released first, then an owed stop is paid, so that a
// result that came while the request ran is not dropped.
class RequestLock {
 public:
  RequestLock() : held_(lock) {}
  ~RequestLock() {
    held_.unlock();
    SkegnBridge::PayOwedStop();
  }
  RequestLock(const RequestLock&) = delete;
  RequestLock& operator=(const RequestLock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> held_;
};

std::string FastJson(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v) + "\n";
}

// The document for the log: the two keys left out.
std::string WithoutKeys(const std::string& document) {
  Json::Value v;
  if (!rtc::ParseJson(document, &v, nullptr, "speech-engine document") || !v.isObject())
    return "(a document that is not a JSON object)";
  v.removeMember("appKey");
  v.removeMember("secretKey");
  return FastJson(v);
}

}  // namespace

SkegnBridge& SkegnBridge::Instance() {
  static auto* bridge = new SkegnBridge;
  return *bridge;
}

void SkegnBridge::Configure(Settings s, EventSink event_sink) {
  {
    std::lock_guard<std::recursive_mutex> l(lock);
    settings = std::move(s);
  }
  std::lock_guard<std::mutex> l(sink_lock);
  sink = std::move(event_sink);
}

bool SkegnBridge::Load() {
  if (library) return true;
  // The program's folder only: never the library search path.
  std::string path = settings.program_dir + "/libskegn.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    LOG(WARNING) << "unable to load " << path << ": " << dlerror();
    return false;
  }
  library = handle;
  entry_ = new Entry;
  entry_->skegn_new = reinterpret_cast<decltype(entry_->skegn_new)>(dlsym(handle, "skegn_new"));
  entry_->skegn_delete = reinterpret_cast<decltype(entry_->skegn_delete)>(dlsym(handle, "skegn_delete"));
  entry_->skegn_start = reinterpret_cast<decltype(entry_->skegn_start)>(dlsym(handle, "skegn_start"));
  entry_->skegn_stop = reinterpret_cast<decltype(entry_->skegn_stop)>(dlsym(handle, "skegn_stop"));
  entry_->skegn_feed = reinterpret_cast<decltype(entry_->skegn_feed)>(dlsym(handle, "skegn_feed"));
  entry_->skegn_cancel = reinterpret_cast<decltype(entry_->skegn_cancel)>(dlsym(handle, "skegn_cancel"));
  return true;
}

std::string SkegnBridge::DefaultInitDocument() const {
  Json::Value d;
  d["appKey"] = settings.app_key;
  d["secretKey"] = settings.secret_key;
  d["cloud"]["enable"] = 1;
  d["cloud"]["serverTimeout"] = 100;
  d["native"] = settings.program_dir + "/native.res";
  d["skegn.provision"] = settings.program_dir + "/skegn.provision";
  d["sdkLog"]["enable"] = 1;
  d["sdkLog"]["output"] = settings.log_dir + "eval.txt";
  d["sdkLog"]["level"] = 3;
  return FastJson(d);
}

std::string SkegnBridge::DefaultStartDocument() {
  Json::Value d;
  d["coreProvideType"] = "native";
  d["app"]["userId"] = "userId";
  d["audio"]["audioType"] = "wav";
  d["audio"]["sampleRate"] = 16000;
  d["audio"]["channel"] = 1;
  d["audio"]["sampleBytes"] = 2;
  d["audio"]["max_ogg_delay"] = 9600;
  d["request"]["coreType"] = "sent.eval";
  d["request"]["refText"] = "welcome to beijing";
  d["request"]["realtime_feedback"] = 1;
  return FastJson(d);
}

bool SkegnBridge::Init(const std::string& init_document) {
  RequestLock l;
  if (engine) {
    LOG(WARNING) << "skegn_new already init, if you want recreate it, call destory first";
    return true;
  }
  std::string document = init_document.size() > 10 ? init_document : DefaultInitDocument();
  LOG(INFO) << "skegn_new " << WithoutKeys(document);
  if (Load() && entry_->skegn_new) engine = entry_->skegn_new(document.c_str());
  if (engine) ++generation;
  return engine != nullptr;
}

std::optional<int> SkegnBridge::Start(const std::string& start_document) {
  std::string document = start_document.size() > 10 ? start_document : DefaultStartDocument();
  char id[64] = {};
  RequestLock l;
  if (!engine || !entry_->skegn_start) return std::nullopt;
  void* e = engine;
  if (entry_->skegn_cancel) entry_->skegn_cancel(e);
  stop_owed = 0;  // the evaluation that asked for it is cancelled
  LOG(INFO) << "skegn_start " << document;
  int rc = entry_->skegn_start(e, document.c_str(), id, &SkegnBridge::OnResult,
                               reinterpret_cast<const void*>(generation));
  if (rc == 0) return 0;
  LOG(WARNING) << "skegn_start fail " << rc;
  if (entry_->skegn_cancel) entry_->skegn_cancel(e);
  engine = nullptr;
  // Not used again, so not kept either.
  if (entry_->skegn_delete) entry_->skegn_delete(e);
  return rc;
}

int SkegnBridge::Feed(const std::string& base64_audio) {
  std::vector<uint8_t> audio;
  bool decoded = CefBase64Decode(base64_audio, &audio);
  RequestLock l;
  if (!decoded || !engine || !entry_->skegn_feed) {
    LOG(WARNING) << "skegn_feed error " << (decoded ? audio.size() : 0) << "," << engine;
    return -1;
  }
  return entry_->skegn_feed(engine, audio.data(), static_cast<int>(audio.size()));
}

int SkegnBridge::Cancel() {
  RequestLock l;
  if (!engine || !entry_->skegn_cancel) return -1;
  LOG(INFO) << "skegn_cancel";
  int rc = entry_->skegn_cancel(engine);
  stop_owed = 0;
  return rc;
}

int SkegnBridge::Stop() {
  RequestLock l;
  if (!engine || !entry_->skegn_stop) return -1;
  LOG(INFO) << "skegn_stop";
  int rc = entry_->skegn_stop(engine);
  stop_owed = 0;
  return rc;
}

int SkegnBridge::Destory() {
  void* e;
  {
    RequestLock l;
    if (!engine || !entry_->skegn_delete) return -1;
    e = engine;
    engine = nullptr;  // callbacks from now on find no engine
  }
  LOG(INFO) << "skegn_delete";
  // Cancelled first, and outside the lock: the engine may wait for its callback thread,
  // which takes the lock.
  if (entry_->skegn_cancel) entry_->skegn_cancel(e);
  return entry_->skegn_delete(e);
}

int SkegnBridge::OnResult(const void* user, const char* id, int type, const void* message, int) {
  std::string text = message ? static_cast<const char*>(message) : "";
  LOG(INFO) << "skegn callback " << (id ? id : "") << "," << type << " :" << text;
  EventSink event_sink;
  {
    std::lock_guard<std::mutex> l(sink_lock);
    event_sink = sink;
  }
  if (event_sink) event_sink(text);
  if (text.find("errId") == std::string::npos) return 0;
  // A request that holds the lock now may be waiting inside the engine for this thread, so
  // this thread never waits for the lock: the stop is owed, and the request pays it once it
  // lets the lock go (or this thread does, when the lock is free).
  stop_owed = reinterpret_cast<uintptr_t>(user);
  PayOwedStop();
  return 0;
}

void SkegnBridge::PayOwedStop() {
  // Owed after a failed try: the holder, having released, tries again and finds it.
  while (stop_owed) {
    std::unique_lock<std::recursive_mutex> l(lock, std::try_to_lock);
    if (!l.owns_lock()) {
      LOG(INFO) << "skegn callback: an error result while a request runs; stopped after it";
      return;
    }
    uintptr_t owed = stop_owed.exchange(0);
    SkegnBridge& self = Instance();
    if (owed && owed == generation && engine && self.entry_->skegn_stop) {
      LOG(INFO) << "skegn_stop after an error result";
      self.entry_->skegn_stop(engine);
    }
  }
}

}  // namespace tovel_cef
