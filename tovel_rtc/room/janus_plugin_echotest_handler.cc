#include "tovel_rtc/room/janus_plugin_echotest_handler.h"

#include "webrtc/base/logging.h"

#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/janus/janus_request.h"

namespace tovel_rtc {

JanusPluginEchoTestHandler::JanusPluginEchoTestHandler(JanusClient2* client, bool audio, bool video)
    : JanusPluginHandler(client, kPluginEchoTest), audio_(audio), video_(video) {}

JanusRequest* JanusPluginEchoTestHandler::BuildEchoRequest(bool audio, bool video) {
  JanusRequest* req = new JanusRequest(this, std::string());
  Json::Value body(Json::objectValue);
  body["audio"] = audio;
  body["video"] = video;
  req->SetBody(body);
  return req;
}

void JanusPluginEchoTestHandler::OnAttached(int result) {
  if (result != 0 || !client_) return;
  JanusRequest* req = BuildEchoRequest(audio_, video_);
  req->SignalDone.connect(this, &JanusPluginEchoTestHandler::OnEchoResult);
  client_->StartRequest(req);
}

void JanusPluginEchoTestHandler::OnEchoResult(int result, const Json::Value& data, JanusRequest*) {
  if (result != 0 || !data.isObject() || !data["result"].isString() || data["result"].asString() != "ok") return;
  if (pc_) return;
  if (!InitializePeerConnection()) return;
  AddStreams(audio_, video_);
  if (pc_) pc_->CreateOffer(this, nullptr);
}

void JanusPluginEchoTestHandler::OnEvent(const Json::Value&) {}

void JanusPluginEchoTestHandler::OnJsep(const Json::Value& jsep) { SetRemoteJsep(jsep); }

JanusRequest* JanusPluginEchoTestHandler::SendLocalJsep(webrtc::SessionDescriptionInterface*) {
  if (!client_) return nullptr;
  return BuildEchoRequest(audio_, video_);
}

void MakeLocalStream(rtc::scoped_refptr<webrtc::MediaStreamInterface>* out, const char* label, bool audio,
                     bool video) {
  if (!out) return;
  rtc::scoped_refptr<JanusPluginEchoTestHandler> handler(
      new rtc::RefCountedObject<JanusPluginEchoTestHandler>(nullptr, true, true));
  handler->EnsureFactory();
  if (!handler->factory()) {
    LOG(LS_WARNING) << "MakeLocalStream without peer connection factory";
    return;
  }
  handler->CreateLocalTracks(audio, video, false);
  *out = handler->factory()->CreateLocalMediaStream(label ? label : "");
  if (*out) {
    if (handler->localAudioTrack()) (*out)->AddTrack(handler->localAudioTrack());
    if (handler->localVideoTrack()) (*out)->AddTrack(handler->localVideoTrack());
  }
  handler->RemoveLocalTracks();
}

}  // namespace tovel_rtc
