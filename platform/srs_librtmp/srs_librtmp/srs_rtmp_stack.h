// The RTMP stack of the kit: messages, the chunk stream in both directions
// (with chunk size, acknowledgement window and ping handled inside), and the
// client that does the plain handshake, connect, publish and play.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "clipsave/Amf0.h"
#include "srs_librtmp/srs_socket.h"

#define RTMP_MSG_SetChunkSize 0x01
#define RTMP_MSG_AbortMessage 0x02
#define RTMP_MSG_Acknowledgement 0x03
#define RTMP_MSG_UserControlMessage 0x04
#define RTMP_MSG_WindowAcknowledgementSize 0x05
#define RTMP_MSG_SetPeerBandwidth 0x06
#define RTMP_MSG_AudioMessage 8
#define RTMP_MSG_VideoMessage 9
#define RTMP_MSG_AMF3DataMessage 15
#define RTMP_MSG_AMF3CommandMessage 17
#define RTMP_MSG_AMF0DataMessage 18
#define RTMP_MSG_AMF0CommandMessage 20
#define RTMP_MSG_AggregateMessage 22

// Chunk streams the client sends on.
#define RTMP_CID_ProtocolControl 0x02
#define RTMP_CID_OverConnection 0x03
#define RTMP_CID_OverStream 0x05
#define RTMP_CID_Video 0x06
#define RTMP_CID_Audio 0x07

struct SrsMessageHeader {
  int32_t timestamp_delta = 0;
  int32_t payload_length = 0;
  int8_t message_type = 0;
  int32_t stream_id = 0;
  int64_t timestamp = 0;
  int perfer_cid = RTMP_CID_OverConnection;
};

class SrsCommonMessage {
 public:
  SrsCommonMessage() = default;
  ~SrsCommonMessage() { delete[] payload; }
  SrsCommonMessage(const SrsCommonMessage&) = delete;
  SrsCommonMessage& operator=(const SrsCommonMessage&) = delete;

  SrsMessageHeader header;
  int size = 0;
  char* payload = nullptr;  // new[], owned
};

// A message of `type` at `timestamp` owning `data` (new[]).
int srs_rtmp_create_msg(char type, uint32_t timestamp, char* data, int size, int stream_id,
                        SrsCommonMessage** ppmsg);

// The chunk stream over a reader/writer.
class SrsProtocol {
 public:
  // Bounds against a hostile peer.
  static constexpr int kMaxChunkStreams = 64;
  static constexpr int kMaxChunkSize = 16 * 1024 * 1024;

  explicit SrsProtocol(ISrsProtocolReaderWriter* io) : io_(io) {}
  ~SrsProtocol() = default;

  // The next whole message. Chunk size, window size and pings are acted on
  // here and returned too.
  int recv_message(SrsCommonMessage** pmsg);
  // Sends and frees `msg` on its preferred chunk stream.
  int send_and_free_message(SrsCommonMessage* msg, int stream_id);
  int send_message(int8_t type, uint32_t timestamp, int stream_id, int cid, const char* payload, int size);
  int set_out_chunk_size(int size);
  int in_chunk_size() const { return in_chunk_size_; }

 private:
  struct ChunkStream {
    SrsMessageHeader header;
    bool has_header = false;
    bool extended_timestamp = false;
    std::vector<char> partial;
  };
  int ReadChunk(SrsCommonMessage** done);
  int OnMessage(SrsCommonMessage* msg);
  int AckIfNeeded();

  ISrsProtocolReaderWriter* io_;
  std::map<int, ChunkStream> chunks_;
  int in_chunk_size_ = 128;
  int out_chunk_size_ = 128;
  uint32_t ack_window_ = 0;
  int64_t acked_bytes_ = 0;
};

class SrsRtmpClient {
 public:
  explicit SrsRtmpClient(ISrsProtocolReaderWriter* io) : io_(io), protocol_(io) {}

  int simple_handshake();
  int connect_app(const std::string& app, const std::string& tcUrl);
  int create_stream(int& stream_id);
  // releaseStream, FCPublish, createStream, publish; waits for
  // NetStream.Publish.Start.
  int publish(const std::string& stream, int& stream_id);
  int play(const std::string& stream, int& stream_id);

  int recv_message(SrsCommonMessage** pmsg) { return protocol_.recv_message(pmsg); }
  int send_and_free_message(SrsCommonMessage* msg, int stream_id) {
    return protocol_.send_and_free_message(msg, stream_id);
  }
  int64_t get_recv_bytes() { return io_->get_recv_bytes(); }
  int64_t get_send_bytes() { return io_->get_send_bytes(); }

 private:
  // Sends the values as one AMF0 command and deletes them.
  int SendCommand(int cid, int stream_id, std::vector<Flash::AS_Value*> values);
  // Waits for "_result" of `transaction` ("_error" fails) and gives the
  // values after the transaction id; with transaction 0, waits for the
  // onStatus whose code is `status_code`.
  int Expect(double transaction, const char* status_code, std::vector<Flash::AS_Value*>* out);

  ISrsProtocolReaderWriter* io_;
  SrsProtocol protocol_;
  double next_transaction_ = 1;
};
