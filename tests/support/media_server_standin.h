// A media server of the "one HTTP offer, the answer in the response" kind on
// loopback, standing in for ZLMediaKit and SRS (neither runs on this machine):
// it answers the offers of both request forms with a real peer connection of
// its own (camera and microphone of the stand-in devices for play and echo),
// records every request, and can be scripted to answer otherwise.
//
//   tovel_test::MediaServerStandIn server(signaling_thread);
//   ASSERT_TRUE(server.Start());
//   RtcPublish(media, false, nullptr, ("webrtc://" + server.host() + "/live/s").c_str());
//
// With TOVEL_TEST_MEDIA_SERVER=<host:port> the connection tests use a server
// started apart (its requests are then not recorded here).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}
namespace rtc {
class Thread;
}

namespace tovel_test {

class MediaServerStandIn {
 public:
  struct Request {
    std::string target;  // path and query
    std::string content_type;
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Script = std::function<std::optional<Reply>(const Request&)>;

  // `signaling` runs the answering peer connections; the test pumps it.
  explicit MediaServerStandIn(rtc::Thread* signaling);
  ~MediaServerStandIn();
  MediaServerStandIn(const MediaServerStandIn&) = delete;
  MediaServerStandIn& operator=(const MediaServerStandIn&) = delete;

  bool Start();
  void Stop();
  // "127.0.0.1:<port>", or the server named by TOVEL_TEST_MEDIA_SERVER.
  std::string host() const;
  bool external() const { return !external_.empty(); }
  void set_script(Script script);
  std::vector<Request> requests() const;
  // Answering connections whose ICE reached connected or completed.
  int connected() const;

 private:
  struct Answerer;
  Reply Handle(const Request& request);
  std::string AnswerOffer(const std::string& offer, bool sends_media);

  rtc::Thread* signaling_;
  std::string external_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Script script_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<Answerer>> answerers_;
  int sessions_ = 0;
};

}  // namespace tovel_test
