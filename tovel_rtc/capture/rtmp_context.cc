/*
 * Runs an RTMP connection as separate steps that share one Context. The order is CreateConnection,
 * ParseUrl, ResolveHost, ConnectServer, SimpleHandshake, ConnectApp, then PublishStream or
 * PlayStream, as each step uses fields filled by earlier ones. When publishing, encoded frames go
 * through the context's packager, and OnPacket sends a finished tag body as a message. When
 * playing, ReadPacket returns one message at a time and keeps the parts of split aggregates in
 * msgs.
 */
#include "tovel_rtc/capture/rtmp_context.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "srs_librtmp/srs_buffer.h"
#include "srs_librtmp/srs_kernel_error.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

namespace {

// Each step waits at most this long on the peer, so that a dead server
// ends the step (and lets Close return) instead of hanging it.
constexpr int kConnectTimeoutMs = 5000;
constexpr int kIoTimeoutMs = 5000;

bool HasControlCharacters(const std::string& s) {
  // The unsigned type matters: as negative chars, bytes from 0x80 up would count as control
  // characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

int AggregateError(const char* what) {
  LOG(LS_ERROR) << "invalid aggregate message " << what << ". ret=" << ERROR_RTMP_AGGREGATE;
  return ERROR_RTMP_AGGREGATE;
}

}  // namespace

Context::~Context() {
  for (SrsCommonMessage* m : msgs) delete m;
  // The client was built on the socket, so it is deleted first.
  delete rtmp;
  delete skt;
}

int Context::OnPacket(char type, uint32_t timestamp, char* body, int size) {
  if (!rtmp) {
    delete[] body;
    return ERROR_SOCKET_WRITE;
  }
  SrsCommonMessage* msg = nullptr;
  // On success the message takes over the body; on failure it is still owned here and must be
  // freed.
  const int ret = srs_rtmp_create_msg(type, timestamp, body, size, stream_id, &msg);
  if (ret != ERROR_SUCCESS) {
    delete[] body;
    return ret;
  }
  return rtmp->send_and_free_message(msg, stream_id);
}

Context* CreateConnection(const char* url) {
  Context* context = new Context();
  context->url = url ? url : "";
  return context;
}

int ParseUrl(Context* context) {
  // The last slash separates the stream name: a URL ending in live/cam1 gives a tcUrl ending in
  // live and the stream cam1.
  const size_t slash = context->url.rfind('/');
  if (slash == std::string::npos || HasControlCharacters(context->url)) return ERROR_RTMP_URL_INVALID;
  context->stream = context->url.substr(slash + 1);
  context->tcUrl = context->url.substr(0, slash);
  std::string schema;
  const int ret = srs_discovery_tc_url(context->tcUrl, schema, context->host, context->vhost, context->app,
                                       context->port, context->param);
  if (ret != ERROR_SUCCESS) return ret;
  // Reached when the URL ends in a slash.
  if (context->stream.empty()) return ERROR_RTMP_URL_INVALID;
  return ERROR_SUCCESS;
}

int ResolveHost(Context* context) {
  delete context->skt;
  context->skt = new SimpleSocketStream();
  context->skt->set_connect_timeout(kConnectTimeoutMs);
  context->skt->set_recv_timeout(kIoTimeoutMs);
  context->skt->set_send_timeout(kIoTimeoutMs);
  const int ret = context->skt->create_socket();
  if (ret != ERROR_SUCCESS) return ret;
  context->ip = srs_dns_resolve(context->host);
  // A host that does not resolve is reported as plain -1, not as one of the named codes.
  return context->ip.empty() ? -1 : ERROR_SUCCESS;
}

int ConnectServer(Context* context) {
  if (!context->skt) return ERROR_SOCKET_CONNECT;
  return context->skt->connect(context->ip.c_str(), std::atoi(context->port.c_str()));
}

int SimpleHandshake(Context* context) {
  if (!context->skt) return ERROR_SOCKET_CONNECT;
  delete context->rtmp;
  // The handshake runs over this socket, so ConnectServer must have succeeded before.
  context->rtmp = new SrsRtmpClient(context->skt);
  return context->rtmp->simple_handshake();
}

int ConnectApp(Context* context) {
  if (!context->rtmp) return ERROR_SOCKET_CONNECT;
  // Rebuilds tcUrl from the parsed parts, preferring the vhost to the resolved address. The
  // default RTMP port is left out: vhost v and app live give v/live with port 1935, but
  // v:1936/live with port 1936.
  std::string tc = "rtmp://" + (context->vhost.empty() ? context->ip : context->vhost);
  if (context->port != "1935") tc += ":" + context->port;
  tc += "/" + context->app + context->param;
  context->tcUrl = tc;
  return context->rtmp->connect_app(context->app, tc);
}

int PublishStream(Context* context) {
  if (!context->rtmp) return ERROR_SOCKET_CONNECT;
  return context->rtmp->publish(context->stream, context->stream_id);
}

int PlayStream(Context* context) {
  if (!context->rtmp) return ERROR_SOCKET_CONNECT;
  return context->rtmp->play(context->stream, context->stream_id);
}

// Cuts an aggregate into its parts, each an 11-byte header, the data and a 4-byte trailer. Every
// read is preceded by a length check, so truncated input ends in an error. Parts completed before
// the error stay in the cache.
int SplitAggregate(const SrsCommonMessage& msg, std::deque<SrsCommonMessage*>* cache) {
  SrsBuffer in(msg.payload, msg.size);
  bool first = true;
  int64_t delta = 0;
  while (!in.empty()) {
    if (!in.require(1)) return AggregateError("type");
    const int8_t type = in.read_1bytes();
    if (!in.require(3)) return AggregateError("size");
    const int32_t size = in.read_3bytes();
    if (size < 0) return AggregateError("size(negative)");
    if (!in.require(3)) return AggregateError("time");
    int32_t timestamp = in.read_3bytes();
    if (!in.require(1)) return AggregateError("time(high)");
    // The cast prevents sign extension: 0x80 and above would otherwise turn negative.
    const int32_t high = static_cast<uint8_t>(in.read_1bytes());
    // The fourth byte extends the 24-bit time at the top: time 0x000010 with high byte 0x01 gives
    // 0x01000010. The mask keeps the result non-negative.
    timestamp = static_cast<int32_t>((static_cast<uint32_t>(high) << 24 | static_cast<uint32_t>(timestamp)) &
                                     0x7FFFFFFF);
    if (first) {
      // Parts keep their spacing but are shifted to the aggregate's own time. With an aggregate at
      // 5000 and a first part at 100, delta is 4900, so a second part at 140 becomes 5040.
      delta = msg.header.timestamp - timestamp;
      first = false;
    }
    if (!in.require(3)) return AggregateError("stream_id");
    const int32_t stream_id = in.read_3bytes();
    if (!in.require(size)) return AggregateError("data");
    // Holds the part until it is complete, so the error returns below do not leak it.
    std::unique_ptr<SrsCommonMessage> tag(new SrsCommonMessage());
    tag->header.message_type = type;
    tag->header.payload_length = size;
    tag->header.timestamp = (timestamp + delta) & 0x7FFFFFFF;
    tag->header.stream_id = stream_id;
    tag->header.perfer_cid = msg.header.perfer_cid;
    tag->size = size;
    if (size > 0) {
      tag->payload = new char[static_cast<size_t>(size)];
      in.read_bytes(tag->payload, size);
    }
    if (!in.require(4)) return AggregateError("previous tag size");
    in.skip(4);
    cache->push_back(tag.release());
  }
  return ERROR_SUCCESS;
}

int ReadPacket(Context* context, char* type, uint32_t* timestamp, char** data, int* size) {
  *type = 0;
  *timestamp = 0;
  *data = nullptr;
  *size = 0;
  if (!context->rtmp) return ERROR_SOCKET_READ;
  for (;;) {
    SrsCommonMessage* raw = nullptr;
    // Queued parts go out before anything new is received, which keeps the messages in order.
    if (!context->msgs.empty()) {
      raw = context->msgs.front();
      context->msgs.pop_front();
    } else {
      const int ret = context->rtmp->recv_message(&raw);
      if (ret != ERROR_SUCCESS) return ret;
      // A successful call may still yield no message, in which case it reads again.
      if (!raw) continue;
    }
    std::unique_ptr<SrsCommonMessage> msg(raw);
    const int message_type = msg->header.message_type;
    if (message_type == RTMP_MSG_AggregateMessage) {
      const int ret = SplitAggregate(*msg, &context->msgs);
      if (ret != ERROR_SUCCESS) return ret;
      // The next pass takes the first queued part, or reads on if the aggregate was empty.
      continue;
    }
    // Only audio and video pass their timestamp on; for other messages it stays 0. AMF3 data is
    // reported under the AMF0 type, so callers see one data type.
    if (message_type == RTMP_MSG_AudioMessage || message_type == RTMP_MSG_VideoMessage) {
      *type = static_cast<char>(message_type);
      *timestamp = static_cast<uint32_t>(msg->header.timestamp);
    } else if (message_type == RTMP_MSG_AMF3DataMessage || message_type == RTMP_MSG_AMF0DataMessage) {
      *type = RTMP_MSG_AMF0DataMessage;
    } else {
      *type = static_cast<char>(message_type);
    }
    *data = msg->payload;
    *size = msg->size;
    // The caller now owns the buffer; without this, deleting the message would free it.
    msg->payload = nullptr;
    return ERROR_SUCCESS;
  }
}

int WriteH264Frames(Context* context, char* frames, int size, uint32_t dts, uint32_t pts) {
  return context->packager.WriteH264Frames(frames, size, dts, pts);
}

int WriteAacAdtsFrames(Context* context, char* frames, int size, uint32_t timestamp) {
  return context->packager.WriteAacAdtsFrames(frames, size, timestamp);
}

int64_t ReceivedBytes(Context* context) {
  // Gives 0 for a null context and before the handshake step has created the client.
  return context && context->rtmp ? context->rtmp->get_recv_bytes() : 0;
}

int64_t SentBytes(Context* context) { return context && context->rtmp ? context->rtmp->get_send_bytes() : 0; }

void DestroyConnection(Context* context) { delete context; }

}  // namespace tovel_rtc
