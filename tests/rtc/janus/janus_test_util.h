// Shared by the Janus tests: the test thread is the Janus thread (pumped while waiting),
// and a plugin handler that records what the client tells it.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/janus/janus_handler_interface.h"
#include "tovel_rtc/janus/janus_request.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/refcount.h"
#include "webrtc/base/thread.h"

namespace janus_test {

// Lets a test act as the Janus thread and write down what the client reports. The first call to
// JanusThread wraps the calling thread and later calls return that same one, so it has to come
// from the test's own thread. Messages posted there run only while WaitFor or Pump is processing
// them. The recorders are then filled by callbacks, and a handler and a DoneRecorder given the
// same journal show how events and completions interleave.
inline rtc::Thread* JanusThread() {
  static rtc::Thread* thread = [] {
    // TOVEL_TEST_VERBOSE=1 shows the client's whole conversation.
    if (getenv("TOVEL_TEST_VERBOSE")) rtc::LogMessage::LogToDebug(rtc::LS_VERBOSE);
    return rtc::ThreadManager::Instance()->WrapCurrentThread();
  }();
  return thread;
}

// Pumps the Janus thread until `done` holds; false after `timeout_ms`.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms = 10000) {
  // A steady clock keeps the timeout independent of changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before any pumping, so one that already holds returns without running
  // a message. It is also tested before the deadline, so a result from the last round still
  // counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    JanusThread()->ProcessMessages(10);
  }
  return true;
}

// Pumps for a while (for "nothing more happens" checks).
inline void Pump(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) JanusThread()->ProcessMessages(10);
}

inline std::string Compact(const Json::Value& v) {
  std::string s = tovel_rtc::JanusWriteJson(v);
  // Drops the line feed that the writer appends, so journal entries can be compared as plain text.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Everything the client tells a handler goes into one ordered journal shared with the test,
// so the order of completions and events can be checked.
class RecordingHandler : public tovel_rtc::JanusPluginHandlerInterface, public rtc::RefCountInterface {
 public:
  // The journal is borrowed and must outlive the handler. It may be null; the fields are then
  // still filled but nothing is noted.
  RecordingHandler(int plugin_type, std::vector<std::string>* journal) : plugin_type_(plugin_type), journal_(journal) {}

  void OnAttached(int result) override {
    attached_result = result;
    Note("attached:" + std::to_string(result));
  }
  void OnDetached(int result) override {
    detached_result = result;
    Note("detached:" + std::to_string(result));
  }
  void OnEvent(const Json::Value& data) override {
    events.push_back(data);
    Note("event:" + Compact(data));
  }
  void OnJsep(const Json::Value& jsep) override {
    jseps.push_back(jsep);
    Note("jsep");
  }
  // A null reason is spelled out, because building a std::string from a null pointer is undefined.
  void OnHangup(const char* reason) override { Note(std::string("hangup:") + (reason ? reason : "(null)")); }
  void OnTrickle(const Json::Value& c) override { Note("trickle:" + Compact(c)); }
  void SetVideoReceiving(bool r) override { Note(std::string("video:") + (r ? "1" : "0")); }
  void SetAudioReceiving(bool r) override { Note(std::string("audio:") + (r ? "1" : "0")); }
  void SetWebrtcUp(bool up) override { Note(std::string("webrtcup:") + (up ? "1" : "0")); }
  void Close() override {
    ++closed;
    // Kept so that a test can check on which thread the handler was closed.
    close_thread = rtc::Thread::Current();
    Note("close");
  }
  const char* Name() override {
    // Rebuilt on each call to show the current handle id. The returned pointer refers to the
    // member, so it is good only until the next call or the end of the handler.
    name_ = std::string(tovel_rtc::JanusPluginName(plugin_type_)) + "(" + handle_id_ + ")";
    return name_.c_str();
  }
  std::string GetHandleId() const override { return handle_id_; }
  void SetHandleId(const std::string& id) override { handle_id_ = id; }
  int GetPluginType() const override { return plugin_type_; }
  // The handler carries its own count. AddRef and Release come from rtc::RefCountedObject, which
  // is why tests create the Handler alias below and not this class directly.
  rtc::RefCountInterface* HandlerRefCount() override { return this; }

  // INT_MIN stands for "not called yet", which keeps it apart from a reported result such as 0 or
  // -1.
  int attached_result = INT_MIN;
  int detached_result = INT_MIN;
  int closed = 0;
  rtc::Thread* close_thread = nullptr;
  std::vector<Json::Value> events;
  std::vector<Json::Value> jseps;

 private:
  void Note(const std::string& s) {
    if (journal_) journal_->push_back(s);
  }
  int plugin_type_;
  std::vector<std::string>* journal_;
  std::string handle_id_;
  std::string name_;
};

using Handler = rtc::RefCountedObject<RecordingHandler>;

// Records the client's two signals.
class SignalRecorder : public sigslot::has_slots<> {
 public:
  // has_slots disconnects on destruction, so a recorder that goes before the client is no longer
  // called.
  explicit SignalRecorder(tovel_rtc::JanusClient2* c) {
    c->SignalConnect.connect(this, &SignalRecorder::OnConnect);
    c->SignalDisConnect.connect(this, &SignalRecorder::OnDisconnect);
  }
  void OnConnect(std::string session) { sessions.push_back(session); }
  void OnDisconnect(int reason) { reasons.push_back(reason); }
  std::vector<std::string> sessions;
  std::vector<int> reasons;
};

// Collects SignalDone of requests.
class DoneRecorder : public sigslot::has_slots<> {
 public:
  explicit DoneRecorder(std::vector<std::string>* journal = nullptr) : journal_(journal) {}
  // Call this before the request is started, or a completion could be signalled with nobody
  // connected.
  void Watch(tovel_rtc::JanusRequest* r) { r->SignalDone.connect(this, &DoneRecorder::OnDone); }
  // The three vectors grow together, so one index describes one completion. The request itself is
  // not kept: with several watched, entries follow the order of completion.
  void OnDone(int result, const Json::Value& data, tovel_rtc::JanusRequest*) {
    results.push_back(result);
    datas.push_back(data);
    threads.push_back(rtc::Thread::Current());
    if (journal_) journal_->push_back("done:" + std::to_string(result));
  }
  // Looks for the result among all completions so far, whatever their order, which suits a WaitFor
  // condition.
  bool Has(int result) const {
    for (int r : results)
      if (r == result) return true;
    return false;
  }
  std::vector<int> results;
  std::vector<Json::Value> datas;
  std::vector<rtc::Thread*> threads;

 private:
  std::vector<std::string>* journal_;
};

}  // namespace janus_test
