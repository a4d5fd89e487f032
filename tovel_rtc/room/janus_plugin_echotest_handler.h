// Handler of the gateway's echo-test plugin: publishes the local microphone
// and camera and receives them back. Also builds local streams without any
// gateway (MakeLocalStream).
#ifndef TOVEL_RTC_JANUS_PLUGIN_ECHOTEST_HANDLER_H_
#define TOVEL_RTC_JANUS_PLUGIN_ECHOTEST_HANDLER_H_

#include "tovel_rtc/room/janus_plugin_handler.h"

namespace tovel_rtc {

class JanusPluginEchoTestHandler : public JanusPluginHandler {
 public:
  JanusPluginEchoTestHandler(JanusClient2* client, bool audio = true, bool video = true);

  JanusRequest* BuildEchoRequest(bool audio, bool video);
  void OnAttached(int result) override;
  void OnEvent(const Json::Value& data) override;
  void OnJsep(const Json::Value& jsep) override;
  JanusRequest* SendLocalJsep(webrtc::SessionDescriptionInterface* desc) override;
  void OnEchoResult(int result, const Json::Value& data, JanusRequest* request);

  bool audio() const { return audio_; }
  bool video() const { return video_; }

 protected:
  ~JanusPluginEchoTestHandler() override = default;

 private:
  bool audio_;
  bool video_;
};

// A local stream labelled |label| with the microphone and/or camera tracks.
void MakeLocalStream(rtc::scoped_refptr<webrtc::MediaStreamInterface>* out, const char* label, bool audio,
                     bool video);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_JANUS_PLUGIN_ECHOTEST_HANDLER_H_
