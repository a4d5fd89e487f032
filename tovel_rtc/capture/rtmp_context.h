// One RTMP connection as the program uses it: URL parts, the kit's socket
// and client, the stream id, a cache of messages split from aggregates, and
// the packager whose tags it sends. Used by one thread at a time.
//
// Publisher: CreateConnection, ParseUrl, ResolveHost, ConnectServer,
// SimpleHandshake, ConnectApp, PublishStream, then WriteH264Frames /
// WriteAacAdtsFrames. Player: the same up to ConnectApp, PlayStream, then
// ReadPacket in a loop. Both end with DestroyConnection.
#ifndef TOVEL_RTC_CAPTURE_RTMP_CONTEXT_H_
#define TOVEL_RTC_CAPTURE_RTMP_CONTEXT_H_

#include <cstdint>
#include <deque>
#include <string>

#include "srs_librtmp/srs_rtmp_stack.h"
#include "srs_librtmp/srs_socket.h"
#include "tovel_rtc/capture/raw_packager.h"

namespace tovel_rtc {

// The kit's release, logged when a publisher connects.
constexpr const char* kSrsLibrtmpVersion = "2.0.209";

struct Context : public RawListener {
  Context() : packager(this) {}
  ~Context() override;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  int OnPacket(char type, uint32_t timestamp, char* body, int size) override;

  std::string url, tcUrl, host, ip, port, vhost, app, stream, param;
  std::deque<SrsCommonMessage*> msgs;
  SrsRtmpClient* rtmp = nullptr;
  SimpleSocketStream* skt = nullptr;
  int stream_id = 0;
  RawPackager packager;
};

Context* CreateConnection(const char* url);
int ParseUrl(Context* context);
int ResolveHost(Context* context);
int ConnectServer(Context* context);
int SimpleHandshake(Context* context);
int ConnectApp(Context* context);
int PublishStream(Context* context);
int PlayStream(Context* context);
// The next audio (8), video (9) or script (18) message; the caller frees
// *data with delete[].
int ReadPacket(Context* context, char* type, uint32_t* timestamp, char** data, int* size);
int WriteH264Frames(Context* context, char* frames, int size, uint32_t dts, uint32_t pts);
int WriteAacAdtsFrames(Context* context, char* frames, int size, uint32_t timestamp);
int64_t ReceivedBytes(Context* context);
int64_t SentBytes(Context* context);
void DestroyConnection(Context* context);

// Splits an aggregate message (a run of FLV tags) into `cache`, oldest
// first; ERROR_RTMP_AGGREGATE on a short field, with the tags split before
// it left in the cache.
int SplitAggregate(const SrsCommonMessage& msg, std::deque<SrsCommonMessage*>* cache);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAPTURE_RTMP_CONTEXT_H_
