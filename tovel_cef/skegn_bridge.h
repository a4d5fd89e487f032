// The speech-evaluation engine library "skegn", loaded at run time from the program's folder
// only, behind the pages' "BaiduSpeechController" requests. The engine handle is under a lock;
// the engine's results go to the event sink (the "BaiduSpeechEvent" event) from the engine's
// own thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tovel_cef {

class SkegnBridge {
 public:
  struct Settings {
    std::string program_dir;  // where libskegn.so, native.res and skegn.provision are looked for
    std::string log_dir;      // the engine's log file eval.txt goes here
    std::string app_key;      // config.ini [Skegn] AppKey, empty by default
    std::string secret_key;   // config.ini [Skegn] SecretKey, empty by default
  };
  using EventSink = std::function<void(const std::string& message)>;

  static SkegnBridge& Instance();
  void Configure(Settings settings, EventSink sink);

  // "BaiduSpeechController.init": true when an engine exists afterwards.
  bool Init(const std::string& init_document);
  // "BaiduSpeechController.start": 0 started, else the engine's code; nothing (no answer)
  // without an engine.
  std::optional<int> Start(const std::string& start_document);
  // "BaiduSpeechController.feed": the engine's result, or -1 for text that is not Base64 or
  // without an engine.
  int Feed(const std::string& base64_audio);
  int Cancel();
  int Stop();
  // Cancels what runs, then deletes the engine; -1 without one.
  int Destory();

  // The documents used when a page sends 10 bytes or fewer.
  std::string DefaultInitDocument() const;
  static std::string DefaultStartDocument();

  // Stops the engine when an error result asked for it while the lock was held; called by
  // each request after it releases the lock.
  static void PayOwedStop();

 private:
  SkegnBridge() = default;
  bool Load();
  static int OnResult(const void* user, const char* id, int type, const void* message, int size);

  struct Entry;
  Entry* entry_ = nullptr;
};

}  // namespace tovel_cef
