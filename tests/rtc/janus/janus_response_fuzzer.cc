// Gateway answers as untrusted bytes: each line is read as JSON and dispatched by the Janus
// client, with requests open under the transactions "AAAAAAAAAAAA" (a plugin message) and
// "BBBBBBBBBBBB" (a keepalive) so that completions are reached too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovel_rtc/janus/async_http_request.h"
#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/janus/janus_request.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"

namespace {

tovel_rtc::JanusClient2* Client() {
  static tovel_rtc::JanusClient2* client = [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::Thread* thread = rtc::ThreadManager::Instance()->WrapCurrentThread();
    auto* c = new tovel_rtc::JanusClient2(thread);
    // WebSocket transport without a socket: requests are kept open, nothing is sent.
    c->Connect("ws://127.0.0.1:9");
    for (int i = 0; i < 100; ++i) thread->ProcessMessages(10);
    return c;
  }();
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovel_rtc::JanusClient2* client = Client();
  if (client->pending_request_count() < 2) {
    auto* message = new tovel_rtc::JanusRequest(nullptr, "fuzz");
    message->transaction = "AAAAAAAAAAAA";
    message->handle_id = "1234";
    client->StartRequest(message);
    auto* keepalive = new tovel_rtc::JanusRequest(tovel_rtc::kJanusKeepAlive);
    keepalive->transaction = "BBBBBBBBBBBB";
    client->StartRequest(keepalive);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    Json::Value value;
    if (tovel_rtc::JanusParseJson(text.substr(pos, eol - pos), &value)) client->HandleMessage(value);
    pos = eol + 1;
  }
  // The writer must cope with whatever was read.
  Json::Value whole;
  if (tovel_rtc::JanusParseJson(text, &whole)) (void)tovel_rtc::JanusWriteJson(whole);
  std::string id;
  (void)tovel_rtc::JanusIdText(whole, &id);
  return 0;
}
