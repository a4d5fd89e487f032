// The pages' speech requests: the streaming recogniser ("TLRecognizer"), the cloud
// read-aloud assessor ("lls"), offline alignment ("pocketsphinx") and the speech-evaluation
// engine ("BaiduSpeechController"). Recognisers report from the device object's worker
// thread; each report is one more answer on the request's reply object.
#include "speech_requests.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "include/base/cef_logging.h"
#include "include/cef_parser.h"
#include "request_table.h"
#include "skegn_bridge.h"
#include "tovel_binding.h"

#if defined(TOVEL_CEF_WITH_SPEECH)
#include "platform/CCFileUtils.h"
#include "tovel_cocos/speech_align.h"
#include "tovel_rtc/record/record_path.h"
#include "tovel_rtc/speech/LlsRecognizer.h"
#include "tovel_rtc/speech/TLRecognizer.h"
#endif

namespace tovel_cef {

namespace {

std::mutex g_settings_mutex;
SpeechPageSettings g_settings;

#if defined(TOVEL_CEF_WITH_SPEECH)

SpeechPageSettings Settings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_settings;
}

// A service address a page may use: ws:// or wss:// to a listed host.
bool AllowedServiceUrl(const std::string& url, const char* request) {
  CefURLParts parts;
  bool ok = false;
  if (CefParseURL(url, parts) && (parts.scheme.ToString() == "ws" || parts.scheme.ToString() == "wss") &&
      parts.username.empty()) {
    for (const std::string& host : Settings().service_hosts) ok = ok || host == parts.host.ToString();
  }
  if (!ok) LOG(WARNING) << request << ": service address refused (ws or wss to a host of [Speech] ServiceHosts): " << url;
  return ok;
}

// Audio a page names: in the recording folders only.
bool AudioAllowed(const std::string& path, const char* request) {
  if (tovel_rtc::CheckRecordSource(path.c_str(), {})) return true;
  LOG(WARNING) << request << ": audio file refused: " << path;
  return false;
}

// Models and dictionaries: also from the program's and the speech model folders.
bool ModelAllowed(const std::string& path, bool folder, const char* request) {
  static const std::vector<std::string> folders = {cocos2d::FileUtils::getExecutableFolder(), TOVEL_SPEECH_MODEL_DIR};
  if (tovel_rtc::CheckRecordSource(path.c_str(), folders, folder)) return true;
  LOG(WARNING) << request << ": model file refused: " << path;
  return false;
}

// The reply objects of the running streaming recognisers, by id: held from the request
// that made a recogniser until the page stops it, so that every report finds its reply.
std::mutex g_replies_mutex;
std::map<int, Reply>& Replies() {
  static auto* replies = new std::map<int, Reply>;
  return *replies;
}

// A streaming recogniser's reports (user data: its id).
void recognizer_reply_callback(int kind, const char* text, void* user_data) {
  int id = static_cast<int>(reinterpret_cast<intptr_t>(user_data));
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(g_replies_mutex);
    auto it = Replies().find(id);
    if (it != Replies().end()) reply = it->second;
  }
  if (reply) reply->Failure(kind, text ? text : "");
}

// The assessor's one report (user data: a reference to the reply, given up here).
void assessment_reply_callback(int kind, const char* text, void* user_data) {
  auto* reply = static_cast<Reply*>(user_data);
  (*reply)->Failure(kind, text ? text : "");
  delete reply;
}

// A new streaming recogniser answering on `r`; `start` starts it. The id is answered
// whether it started or not: the page stops it with "TLRecognizer.Stop".
void NewRecognizer(Reply r, const std::function<bool(tovel_rtc::TLRecognizer*)>& start) {
  auto* recognizer = new tovel_rtc::TLRecognizer;
  int id = recognizer->id();
  {
    std::lock_guard<std::mutex> lock(g_replies_mutex);
    Replies()[id] = r;
  }
  recognizer->SetCallback(&recognizer_reply_callback, reinterpret_cast<void*>(static_cast<intptr_t>(id)));
  start(recognizer);
  r->Success(id);
}

void AddRecognizerRequests(RequestTable& t) {
  t["TLRecognizer.Init"] = [](Args a, Reply r) {
    std::string url = get_string_arg(a, 1);
    if (!AllowedServiceUrl(url, "TLRecognizer.Init")) {
      r->Success(false);
      return;
    }
    int channels = a.GetSize() > 2 ? get_int_arg(a, 2) : 1;
    int rate = a.GetSize() > 3 ? get_int_arg(a, 3) : 16000;
    tovel_rtc::TLRecognizer::Init(url.c_str(), channels, rate);
    r->Success(true);
  };
  t["TLRecognizer.AlignFile"] = [](Args a, Reply r) {
    std::string path = get_string_arg(a, 1);
    if (!AudioAllowed(path, "TLRecognizer.AlignFile")) {
      r->Failure(-1, "path not allowed");
      return;
    }
    NewRecognizer(r, [&](tovel_rtc::TLRecognizer* rec) { return rec->Recognize(path.c_str()); });
  };
  t["TLRecognizer.Start"] = [](Args a, Reply r) {
    std::string save = get_string_arg(a, 1);
    // The recogniser's own rule: a page may ask for every copy it can keep.
    if (!save.empty() && !tovel_rtc::CheckRecordTarget(save.c_str(), tovel_rtc::kRecognizerCopyTarget)) {
      r->Failure(-1, "path not allowed");
      return;
    }
    NewRecognizer(r, [&](tovel_rtc::TLRecognizer* rec) { return rec->Start(save.c_str()); });
  };
  t["TLRecognizer.Stop"] = [](Args a, Reply r) {
    int id = get_int_arg(a, 1);
    bool removed = tovel_rtc::TLRecognizer::Remove(id);
    Reply held;
    {
      std::lock_guard<std::mutex> lock(g_replies_mutex);
      auto it = Replies().find(id);
      if (it != Replies().end()) {
        held = it->second;
        Replies().erase(it);
      }
    }
    r->Success(removed);
  };

  t["lls.Init"] = [](Args a, Reply r) {
    std::string app = get_string_arg(a, 1), key = get_string_arg(a, 2), url = get_string_arg(a, 3);
    if (!AllowedServiceUrl(url, "lls.Init")) {
      r->Success(false);
      return;
    }
    int timeout = a.GetSize() > 4 ? get_int_arg(a, 4) : 16000;
    int quality = a.GetSize() > 5 ? get_int_arg(a, 5) : 8;
    int audience = a.GetSize() > 6 ? get_int_arg(a, 6) : 0;
    r->Success(tovel_rtc::LlsRecognizer::Init(app.c_str(), key.c_str(), url.c_str(), timeout, quality, audience));
  };
  t["lls.AlignLine"] = [](Args a, Reply r) {
    std::string path = get_string_arg(a, 1), line = get_string_arg(a, 2);
    LOG(INFO) << "lls.AlignLine " << path << ", line " << line;
    if (!AudioAllowed(path, "lls.AlignLine")) {
      r->Failure(2, "unable to open file " + path);
      return;
    }
    auto* held = new Reply(r);
    if (!tovel_rtc::LlsRecognizer::AlignLine(line.c_str(), path.c_str(), &assessment_reply_callback, held)) {
      delete held;
      r->Failure(2, "unable to open file " + path);
    }
  };

  t["pocketsphinx.Init"] = [](Args a, Reply) {
    std::string dictionary = get_string_arg(a, 1), folder = get_string_arg(a, 2);
    LOG(INFO) << "pocketsphinx.Init " << dictionary << ", hmm " << folder;
    if (!ModelAllowed(dictionary, false, "pocketsphinx.Init") || !ModelAllowed(folder, true, "pocketsphinx.Init"))
      return;
    tovel_cocos::speech_align_init(dictionary.c_str(), folder.c_str());
  };
  t["pocketsphinx.AlignLine"] = [](Args a, Reply r) {
    std::string path = get_string_arg(a, 1), sentence = get_string_arg(a, 2);
    LOG(INFO) << "AlignLine " << path << ", line " << sentence;
    if (!AudioAllowed(path, "pocketsphinx.AlignLine")) {
      r->Failure(-1, "path not allowed");
      return;
    }
    r->Success(CefString(tovel_cocos::speech_align_line(path.c_str(), sentence.c_str())));
  };
  t["pocketsphinx.AlignFile"] = [](Args a, Reply r) {
    std::string path = get_string_arg(a, 1), model = get_string_arg(a, 2), dictionary = get_string_arg(a, 3);
    LOG(INFO) << "AlignFile " << path << ", " << model << ", " << dictionary;
    if (!AudioAllowed(path, "pocketsphinx.AlignFile") || !ModelAllowed(model, false, "pocketsphinx.AlignFile") ||
        !ModelAllowed(dictionary, false, "pocketsphinx.AlignFile")) {
      r->Failure(-1, "path not allowed");
      return;
    }
    r->Success(CefString(tovel_cocos::speech_align_file(path.c_str(), model.c_str(), dictionary.c_str())));
  };
}

#endif  // TOVEL_CEF_WITH_SPEECH

void AddEngineRequests(RequestTable& t) {
  t["BaiduSpeechController.init"] = [](Args a, Reply r) {
    r->Success(SkegnBridge::Instance().Init(get_string_arg(a, 1)));
  };
  t["BaiduSpeechController.start"] = [](Args a, Reply r) {
    // Without an engine the request is not answered.
    if (std::optional<int> rc = SkegnBridge::Instance().Start(get_string_arg(a, 1))) r->Success(*rc);
  };
  t["BaiduSpeechController.feed"] = [](Args a, Reply r) { r->Success(SkegnBridge::Instance().Feed(get_string_arg(a, 1))); };
  t["BaiduSpeechController.cancel"] = [](Args, Reply r) { r->Success(SkegnBridge::Instance().Cancel()); };
  t["BaiduSpeechController.stop"] = [](Args, Reply r) { r->Success(SkegnBridge::Instance().Stop()); };
  t["BaiduSpeechController.destory"] = [](Args, Reply r) { r->Success(SkegnBridge::Instance().Destory()); };
}

}  // namespace

void SetSpeechPageSettings(SpeechPageSettings settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_settings = std::move(settings);
}

std::vector<std::string> SplitHostList(const std::string& text) {
  std::vector<std::string> hosts;
  std::string cur;
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : ',';
    if (c == ',' || c == ' ' || c == '\t' || c == ';') {
      if (!cur.empty()) hosts.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
  }
  return hosts;
}

void AddSpeechRequests(RequestTable& t) {
#if defined(TOVEL_CEF_WITH_SPEECH)
  AddRecognizerRequests(t);
#endif
  AddEngineRequests(t);
}

}  // namespace tovel_cef
