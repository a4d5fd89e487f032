// Shared pieces of the browser tests: the library started once per test program, browsers
// opened through the program's client, and page functions that record their calls.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/cef_app.h"
#include "include/cef_in_process.h"
#include "tovel_cef/bridge_origins.h"
#include "tovel_cef/cef_handler.h"
#include "tovel_cef/host_services.h"
#include "tovel_cef/tl_cef_app.h"
#include "tovel_cef/tovel_binding.h"
#include "ui_thread_call.h"

namespace cef_test {

// The library's log of this test process: test programs run side by side, one file each.
inline std::string DebugLogPath() { return ::testing::TempDir() + "cef_test_debug_" + std::to_string(getpid()) + ".log"; }

// Waits up to `ms` for `done`.
inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  // The steady clock keeps the limit right when the system time is changed.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of 0. It runs on the calling thread about every 2 ms and must take any lock it needs
  // itself.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Calls of one page function, as text: each call's arguments joined by "|"
// (strings quoted, arrays in brackets, "undefined" for missing values).
class Recorder {
 public:
  // The function holds the calls, not the recorder: a page may still call it after the
  // recorder is gone (its browser closing on another thread).
  CefRefPtr<CefV8Value> Function() {
    std::shared_ptr<CallLog> calls = calls_;
    return CefV8Value::CreatePageFunction([calls](const CefV8ValueList& args) {
      std::string line;
      for (size_t i = 0; i < args.size(); ++i) line += (i ? "|" : "") + Text(args[i]);
      {
        // The text is built before locking, so the mutex covers just the append.
        std::lock_guard<std::mutex> lock(calls->mutex);
        calls->lines.push_back(line);
      }
      calls->cv.notify_all();
      return CefV8Value::CreateUndefined();
    });
  }
  // Returns a copy, since page functions may append from another thread while the test looks at
  // it.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    return calls_->lines;
  }
  // The n-th call (0-based), waiting for it; "<none>" after the time-out.
  std::string Wait(size_t n = 0, int ms = 5000) {
    std::unique_lock<std::mutex> lock(calls_->mutex);
    // The predicate is checked before sleeping, so a call that came before the wait is not missed.
    // For n = 0 one line is enough.
    calls_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls_->lines.size() > n; });
    return calls_->lines.size() > n ? calls_->lines[n] : "<none>";
  }
  // Ints are tested before doubles so that they print in full: %g keeps six significant digits,
  // and a double 1234567 reads 1.23457e+06. A null pointer reads as undefined, and what no test
  // matches, such as a plain object, as "object".
  static std::string Text(CefRefPtr<CefV8Value> v) {
    if (!v || v->IsUndefined()) return "undefined";
    if (v->IsNull()) return "null";
    if (v->IsBool()) return v->GetBoolValue() ? "true" : "false";
    if (v->IsInt()) return std::to_string(v->GetIntValue());
    if (v->IsDouble()) {
      char b[64];
      snprintf(b, sizeof(b), "%g", v->GetDoubleValue());
      return b;
    }
    if (v->IsString()) return "\"" + v->GetStringValue().ToString() + "\"";
    if (v->IsArray()) {
      std::string s = "[";
      for (int i = 0; i < v->GetArrayLength(); ++i) s += (i ? "," : "") + Text(v->GetValue(i));
      return s + "]";
    }
    return "object";
  }

 private:
  // Owned jointly by the recorder and the functions it made, so it lives until the last of them is
  // gone.
  struct CallLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
};

// Page values.
inline CefRefPtr<CefV8Value> S(const std::string& s) { return CefV8Value::CreateString(s); }
inline CefRefPtr<CefV8Value> I(int v) { return CefV8Value::CreateInt(v); }
inline CefRefPtr<CefV8Value> D(double v) { return CefV8Value::CreateDouble(v); }
inline CefRefPtr<CefV8Value> B(bool v) { return CefV8Value::CreateBool(v); }
inline CefRefPtr<CefV8Value> Null() { return CefV8Value::CreateNull(); }
inline CefRefPtr<CefV8Value> Undef() { return CefV8Value::CreateUndefined(); }
inline CefRefPtr<CefV8Value> Arr(const CefV8ValueList& items) {
  CefRefPtr<CefV8Value> a = CefV8Value::CreateArray(static_cast<int>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) a->SetValue(static_cast<int>(i), items[i]);
  return a;
}
// {name, args, onSuccess, onFailure}; empty values leave the member out.
inline CefRefPtr<CefV8Value> Req(CefRefPtr<CefV8Value> name, CefRefPtr<CefV8Value> args,
                                 CefRefPtr<CefV8Value> ok = nullptr, CefRefPtr<CefV8Value> fail = nullptr) {
  // A null pointer leaves the member out, while Undef() sets it to undefined. The difference
  // matters: a missing onSuccess is accepted, one set to undefined is refused.
  CefRefPtr<CefV8Value> o = CefV8Value::CreateObject();
  if (name) o->SetValue("name", name, V8_PROPERTY_ATTRIBUTE_NONE);
  if (args) o->SetValue("args", args, V8_PROPERTY_ATTRIBUTE_NONE);
  if (ok) o->SetValue("onSuccess", ok, V8_PROPERTY_ATTRIBUTE_NONE);
  if (fail) o->SetValue("onFailure", fail, V8_PROPERTY_ATTRIBUTE_NONE);
  return o;
}

// A browser of the program's client on the in-process back end; closed at the end.
class Page {
 public:
  explicit Page(const std::string& url, bool wait_for_load = true) {
    CefRefPtr<CefBrowser> b;
    cef_internal_post_and_wait([&] {
      CefWindowInfo info;
      b = tovel_cef::CreateBrowser(url, info);
    });
    browser_ = b;
    // Pages expected to fail pass false, since they may never count as loaded. The browser can be
    // null here, which tests check through browser().
    if (browser_ && wait_for_load) WaitFor([&] { return cef_in_process::LoadCount(browser_) >= 1; });
    cef_in_process::Flush();
  }
  ~Page() { Close(); }
  void Close() {
    // Makes a second call do nothing, so the destructor can follow an explicit Close.
    if (!browser_) return;
    browser_->GetHost()->CloseBrowser(true);
    // A browser that stays open would go on calling the test's functions: a fault to see.
    bool closed = WaitFor([&] {
      // The browser counts as closed once the handler's list no longer holds it, which can be some
      // time after CloseBrowser returns.
      for (auto& b : tovel_cef::CefHandler::GetInstance()->GetBrowsers())
        if (b->IsSame(browser_)) return false;
      return true;
    }, 30000);
    // A non-fatal failure, because this also runs from the destructor, where the fatal macros
    // cannot be used.
    if (!closed) ADD_FAILURE() << "browser " << browser_->GetIdentifier() << " did not close";
    browser_ = nullptr;
  }
  CefRefPtr<CefBrowser> browser() const { return browser_; }
  CefRefPtr<CefFrame> main() const { return browser_->GetMainFrame(); }

  // window.name(args) in `frame` (the main frame when empty).
  cef_in_process::CallResult Call(const std::string& name, const CefV8ValueList& args,
                                  CefRefPtr<CefFrame> frame = nullptr) {
    return cef_in_process::CallGlobal(frame ? frame : main(), name, [args] { return args; });
  }
  // TLInvoke with a recorder for both functions; the reply as "ok:<value>" or "fail:<code>|<value>".
  std::string Invoke(const std::string& name, const CefV8ValueList& args, CefRefPtr<CefFrame> frame = nullptr,
                     int wait_ms = 5000) {
    // Shared with both functions below, which may still be called after this method has timed out
    // and returned.
    auto rec = std::make_shared<Recorder>();
    CefRefPtr<CefV8Value> ok = CefV8Value::CreatePageFunction([rec](const CefV8ValueList& a) {
      // Puts a tag before the value and passes both to the recorder, so one log serves both
      // outcomes: a success with "v" is stored as "ok"|"v", quotes included.
      return rec->Function()->ExecuteFunction(nullptr, {S("ok"), a.empty() ? Undef() : a[0]});
    });
    CefRefPtr<CefV8Value> fail = CefV8Value::CreatePageFunction([rec](const CefV8ValueList& a) {
      return rec->Function()->ExecuteFunction(nullptr, {S("fail"), a.size() > 0 ? a[0] : Undef(),
                                                        a.size() > 1 ? a[1] : Undef()});
    });
    cef_in_process::CallResult r = Call("TLInvoke", {Req(S(name), Arr(args), ok, fail)}, frame);
    // Without the bridge, or after an exception, no reply will come, so both cases return before
    // the wait.
    if (!r.found) return "<no bridge>";
    if (!r.exception.empty()) return "<threw " + r.exception + ">";
    return Untag(rec->Wait(0, wait_ms));
  }
  // "\"ok\"|..." as "ok|...".
  static std::string Untag(const std::string& line) {
    for (const char* tag : {"ok", "fail"}) {
      std::string quoted = std::string("\"") + tag + "\"";
      // Searching backwards from position 0 can match at the start alone, so this is a prefix
      // test.
      if (line.rfind(quoted, 0) == 0) return tag + line.substr(quoted.size());
    }
    return line;
  }

  static void cef_internal_post_and_wait(const std::function<void()>& f) { RunOnUiThread(f); }

 private:
  CefRefPtr<CefBrowser> browser_;
};

// The program's services as the tests see them: room configuration in memory (with its
// change event), the engine's room steps (with the in-room event), counters of quits.
struct TestServices {
  // Guards the plain members below. The services may run on other threads, so a test must hold it
  // while it reads or sets them; uploading is atomic and needs no lock.
  std::mutex mutex;
  std::map<std::string, std::string> config;
  bool in_room = false;
  int quits = 0;
  int enter_posts = 0;
  std::atomic<bool> uploading{false};
  int dpi = 0;
  int cef_scale = 0;
  int devtools = 0;
  std::vector<std::string> tagged;   // "tag: text"
  std::vector<std::string> console;  // "source:line: text"
  std::vector<std::pair<std::string, std::string>> lua;

  // One object for the whole program, so settings and recorded lines carry over from test to test.
  // The service functions keep a pointer to it.
  static TestServices& Get() {
    static TestServices s;
    return s;
  }
  tovel_cef::HostServices Make() {
    tovel_cef::HostServices h;
    // Answers at once; being in the room, and the event that tells of it, follow about 20 ms later
    // from another thread, so callers must wait for them.
    h.post_enter_room = [this] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++enter_posts;
      }
      std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
          std::lock_guard<std::mutex> lock(mutex);
          in_room = true;
        }
        // Called after the lock is released: a listener that asks is_in_room would otherwise block
        // on the same non-recursive mutex.
        tovel_cef::in_room_callback(1);
      }).detach();
      return true;
    };
    // Unlike entering, leaving sends its event before it returns.
    h.post_leave_room = [this] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        in_room = false;
      }
      tovel_cef::in_room_callback(0);
      return true;
    };
    h.is_in_room = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return in_room;
    };
    h.set_config_arg = [this](const std::string& k, const std::string& v) {
      // An empty key is refused, with nothing stored and no event.
      if (k.empty()) return false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        config[k] = v;
      }
      // The value is stored before the event goes out, so a listener that reads the key back finds
      // the new one.
      tovel_cef::config_key_callback(k.c_str(), v.c_str());
      return true;
    };
    // For an unknown key the result is false and the output string is left as it was.
    h.get_config_arg = [this](const std::string& k, std::string* v) {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = config.find(k);
      if (it == config.end()) return false;
      *v = it->second;
      return true;
    };
    // Returns how many entries were removed and sends no change event.
    h.clear_config_args = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      int n = static_cast<int>(config.size());
      config.clear();
      return n;
    };
    h.upload_log_archive = [this] {
      // The exchange both tests and sets the flag, so of two overlapping calls one does the 200 ms
      // of work and returns 0, and the other returns 1 at once.
      if (uploading.exchange(true)) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      uploading = false;
      return 0;
    };
    h.app_path = [] { return std::string("/opt/tovel/"); };
    h.app_version = [] { return std::string("1.0.0"); };
    h.client_mode = [] { return std::string("none"); };
    h.channel = [] { return std::string("test"); };
    h.start_url = [] { return std::string("http://127.0.0.1:8000/lobby.html"); };
    h.lang_id = [] { return std::string("en"); };
    h.device_id = [](std::string*) { return false; };
    h.country_name = [] { return std::string(); };
    h.request_quit = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++quits;
    };
    h.log_console = [this](const std::string& src, int line, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      console.push_back(src + ":" + std::to_string(line) + ": " + text);
    };
    h.log_tagged = [this](const std::string& tag, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      tagged.push_back(tag + ": " + text);
    };
    // Two keys are answered from the fields a test can set; any other key gets the caller's
    // default.
    h.app_config_int = [this](const std::string& key, int def) {
      std::lock_guard<std::mutex> lock(mutex);
      if (key == "CefScale") return cef_scale;
      if (key == "DevTools") return devtools;
      return def;
    };
    h.desktop_dpi = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return dpi;
    };
    h.dispatch_to_lua = [this](const std::string& name, const std::string& payload) {
      std::lock_guard<std::mutex> lock(mutex);
      lua.emplace_back(name, payload);
      return true;
    };
    return h;
  }
};

// A client that records the requests of its browser's pages and answers when asked.
class RecordingClient : public CefClient {
 public:
  // Keeps each message in order of arrival and the frame of the latest one, which is where Reply
  // sends. Returning true marks the message as handled.
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefProcessId,
                                CefRefPtr<CefProcessMessage> message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    frame_ = frame;
    return true;
  }
  // The index is 0-based, and after a minute without that message the result is null. The
  // condition takes the mutex itself, so it must not be held around WaitFor.
  CefRefPtr<CefProcessMessage> Wait(size_t n) {
    WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return messages_.size() > n;
        },
        60000);
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size() > n ? messages_[n] : nullptr;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  // A reply (id, code, value set by `fill` at entry 2) to the last sending frame.
  void Reply(int id, int code, const std::function<void(CefListValue&)>& fill) {
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create("TLInvoke");
    m->GetArgumentList()->SetInt(0, id);
    m->GetArgumentList()->SetInt(1, code);
    fill(*m->GetArgumentList());
    // The frame is copied under the lock and used after it is released, so a request arriving
    // during the send can still be recorded. At least one request must have come before, or there
    // is no frame to send to.
    CefRefPtr<CefFrame> f;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      f = frame_;
    }
    f->SendProcessMessage(PID_RENDERER, m);
    cef_in_process::Flush();
  }

 private:
  std::mutex mutex_;
  std::vector<CefRefPtr<CefProcessMessage>> messages_;
  CefRefPtr<CefFrame> frame_;
  IMPLEMENT_REFCOUNTING(RecordingClient);
};

// Doubles carry a "d" and 17 significant digits, so int 1 reads 1 and double 1 reads d1, and
// rounding cannot hide a difference. Lists are written recursively, and types without a case
// appear as "?" and their number.
inline std::string EntryText(const CefListValue& l, size_t i) {
  switch (l.GetType(i)) {
    case VTYPE_NULL:
      return "null";
    case VTYPE_BOOL:
      return l.GetBool(i) ? "true" : "false";
    case VTYPE_INT:
      return std::to_string(l.GetInt(i));
    case VTYPE_DOUBLE: {
      char b[64];
      snprintf(b, sizeof(b), "d%.17g", l.GetDouble(i));
      return b;
    }
    case VTYPE_STRING:
      return "\"" + l.GetString(i).ToString() + "\"";
    case VTYPE_LIST: {
      CefRefPtr<CefListValue> in = l.GetList(i);
      std::string s = "[";
      for (size_t k = 0; k < in->GetSize(); ++k) s += (k ? "," : "") + EntryText(*in, k);
      return s + "]";
    }
    default:
      return "?" + std::to_string(l.GetType(i));
  }
}

// The library on the in-process back end for the whole test program.
class InProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The services and the trusted origins are set before the library starts, so they are in place
    // for the first browser.
    tovel_cef::SetHostServices(TestServices::Get().Make());
    tovel_cef::BridgeTrust& trust = tovel_cef::GetBridgeTrust();
    trust.SetProgramFolder(TOVEL_BIN_DIR "/");
    trust.AddStartPage("http://127.0.0.1:8000/lobby.html?tm=1");
    trust.AddHost("lobby.tovel.example");
    trust.AddOrigins("http://localhost:9000, https://other.example");
    CefSettings settings;
    settings.backend = CefBackend::kInProcess;
    settings.log_file = DebugLogPath();
    // argv needs writable characters, and static storage keeps them valid after SetUp returns.
    static char arg0[] = "cef_tests";
    static char* argv[] = {arg0, nullptr};
    // A failed start is fatal here, and GoogleTest then runs none of the tests.
    ASSERT_TRUE(CefInitialize(CefMainArgs(1, argv), settings, new tovel_cef::TLCefApp(), nullptr));
  }
  void TearDown() override {
    // The library is shut down before its log is removed, so nothing it writes while stopping can
    // leave the file behind.
    CefShutdown();
    std::remove(DebugLogPath().c_str());
  }
};

}  // namespace cef_test
