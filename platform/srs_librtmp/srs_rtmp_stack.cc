/*
 * Speaks the client side of RTMP over a blocking reader/writer. SrsProtocol cuts outgoing messages
 * into chunks and joins incoming chunks, which may interleave between chunk streams, into whole
 * messages, answering pings and sending acknowledgements as it reads. SrsRtmpClient builds on it:
 * AMF0 commands go out through SendCommand, and Expect reads messages until the matching answer
 * comes. The calls have an order: simple_handshake, connect_app, then publish or play, after which
 * the caller exchanges messages itself. Both objects share one io, and reading can also write to
 * it.
 */
#include "srs_librtmp/srs_rtmp_stack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

#include "srs_librtmp/srs_buffer.h"
#include "srs_librtmp/srs_kernel_error.h"

using Flash::AS_Value;

namespace {

constexpr int kHandshakeSize = 1536;
constexpr uint32_t kExtendedTimestamp = 0xFFFFFF;
constexpr int kOutChunkSize = 60000;
// Messages read while waiting for one answer; a server that never answers
// is ended by the socket's read time-out, one that chatters by this bound.
constexpr int kMaxMessagesPerAnswer = 1000;

void DeleteValues(std::vector<AS_Value*>& values) {
  for (AS_Value* v : values) delete v;
  values.clear();
}

// Every AMF0 value of a command payload; false on any malformed value.
bool DecodeValues(char* data, int size, std::vector<AS_Value*>* out) {
  Flash::Cursor c{reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + size};
  Flash::AS_NullType factory;
  while (c.left() > 0) {
    AS_Value* v = nullptr;
    if (factory.Create(*c.pos, &v) != 0 || !v) return false;
    if (v->Read(c) < 0) {
      // Not in `out` yet, so it is freed here; the values already there are left for the caller to
      // free, also on failure.
      delete v;
      return false;
    }
    out->push_back(v);
  }
  return true;
}

// The string member `key` of the first object among `values`, or "".
std::string ObjectMember(const std::vector<AS_Value*>& values, const char* key) {
  for (AS_Value* v : values) {
    if (v->type != 3) continue;
    Flash::AS_Variable* m = v->Find(key);
    return m && m->value ? m->value->ToString() : std::string();
  }
  return std::string();
}

// The message stream id is the one little-endian field of a chunk header, so SrsBuffer's
// big-endian writes do not fit: 1 becomes 01 00 00 00.
void PutLe32(char* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

int srs_rtmp_create_msg(char type, uint32_t timestamp, char* data, int size, int stream_id,
                        SrsCommonMessage** ppmsg) {
  // On this error `data` still belongs to the caller; on success the message owns it and deletes
  // it.
  if (!ppmsg || size < 0 || (size > 0 && !data)) return ERROR_RTMP_MSG_INVALID_SIZE;
  SrsCommonMessage* msg = new SrsCommonMessage();
  msg->header.message_type = type;
  msg->header.timestamp = timestamp;
  msg->header.payload_length = size;
  msg->header.stream_id = stream_id;
  msg->header.perfer_cid = type == RTMP_MSG_AudioMessage   ? RTMP_CID_Audio
                           : type == RTMP_MSG_VideoMessage ? RTMP_CID_Video
                                                           : RTMP_CID_OverConnection;
  msg->payload = data;
  msg->size = size;
  *ppmsg = msg;
  return ERROR_SUCCESS;
}

int SrsProtocol::recv_message(SrsCommonMessage** pmsg) {
  *pmsg = nullptr;
  for (;;) {
    SrsCommonMessage* msg = nullptr;
    int ret = ReadChunk(&msg);
    if (ret != ERROR_SUCCESS) return ret;
    // Checked after each chunk, not each message, so that a peer that waits for acknowledgements
    // is not stalled in the middle of a long message.
    if ((ret = AckIfNeeded()) != ERROR_SUCCESS) {
      delete msg;
      return ret;
    }
    if (!msg) continue;
    if ((ret = OnMessage(msg)) != ERROR_SUCCESS) {
      delete msg;
      return ret;
    }
    *pmsg = msg;
    return ERROR_SUCCESS;
  }
}

// Reads one chunk and adds it to its chunk stream's partial message; `done` is set only when that
// completes the message. Fields absent from a shorter header keep the values of the previous chunk
// on the same stream.
int SrsProtocol::ReadChunk(SrsCommonMessage** done) {
  uint8_t b = 0;
  int ret = io_->read_fully(&b, 1);
  if (ret != ERROR_SUCCESS) return ret;
  const int fmt = b >> 6;
  int cid = b & 0x3F;
  if (cid == 0 || cid == 1) {
    uint8_t more[2] = {0, 0};
    if ((ret = io_->read_fully(more, cid == 0 ? 1 : 2)) != ERROR_SUCCESS) return ret;
    // Ids 0 and 1 are escapes to longer forms: id 1 followed by the bytes 10 and 2 gives 64 + 10 +
    // 512 = 586.
    cid = 64 + more[0] + (cid == 1 ? more[1] * 256 : 0);
  }
  auto it = chunks_.find(cid);
  if (it == chunks_.end()) {
    // Entries are not removed, so this caps the distinct ids over the life of the object, not just
    // those in use at once.
    if (static_cast<int>(chunks_.size()) >= kMaxChunkStreams) return ERROR_RTMP_MESSAGE_DECODE;
    it = chunks_.emplace(cid, ChunkStream()).first;
  }
  ChunkStream& cs = it->second;
  // A chunk stream's first chunk must say how long its message is.
  if (!cs.has_header && fmt >= 2) return ERROR_RTMP_MESSAGE_DECODE;
  // A message in progress continues with type 3 chunks only.
  if (!cs.partial.empty() && fmt != 3) return ERROR_RTMP_MESSAGE_DECODE;

  static const int kHeaderSizes[] = {11, 7, 3, 0};
  uint8_t h[11];
  if (kHeaderSizes[fmt] > 0 && (ret = io_->read_fully(h, kHeaderSizes[fmt])) != ERROR_SUCCESS) return ret;
  // Taken before the payload is added: a type 3 chunk either continues a message or starts the
  // next one, and only a start may advance the time.
  const bool starts_message = cs.partial.empty();
  if (fmt <= 2) {
    uint32_t ts = static_cast<uint32_t>(h[0] << 16 | h[1] << 8 | h[2]);
    cs.extended_timestamp = ts == kExtendedTimestamp;
    if (fmt <= 1) {
      cs.header.payload_length = h[3] << 16 | h[4] << 8 | h[5];
      cs.header.message_type = static_cast<int8_t>(h[6]);
    }
    if (fmt == 0) cs.header.stream_id = h[7] | h[8] << 8 | h[9] << 16 | h[10] << 24;
    if (cs.extended_timestamp) {
      uint8_t e[4];
      if ((ret = io_->read_fully(e, 4)) != ERROR_SUCCESS) return ret;
      ts = static_cast<uint32_t>(e[0]) << 24 | e[1] << 16 | e[2] << 8 | e[3];
    }
    // Type 0 carries an absolute time, types 1 and 2 a step. After time 1000, a type 1 with step
    // 40 gives 1040, and a type 3 that starts another message gives 1080.
    if (fmt == 0) {
      cs.header.timestamp = ts;
      cs.header.timestamp_delta = 0;
    } else {
      cs.header.timestamp_delta = static_cast<int32_t>(ts);
      cs.header.timestamp += ts;
    }
  } else {
    // The 4 bytes come again in type 3 chunks; the value is dropped, but left unread it would be
    // taken for payload.
    if (cs.extended_timestamp) {
      uint8_t e[4];
      if ((ret = io_->read_fully(e, 4)) != ERROR_SUCCESS) return ret;
    }
    if (starts_message) cs.header.timestamp += cs.header.timestamp_delta;
  }
  // Keeps the time non-negative; it wraps to 0 at 2^31.
  cs.header.timestamp &= 0x7FFFFFFF;
  cs.has_header = true;
  cs.header.perfer_cid = cid;
  const int length = cs.header.payload_length;
  if (length <= 0) return ERROR_SUCCESS;  // an empty message carries nothing
  const int have = static_cast<int>(cs.partial.size());
  const int chunk = std::min(in_chunk_size_, length - have);
  cs.partial.resize(static_cast<size_t>(have + chunk));
  if ((ret = io_->read_fully(cs.partial.data() + have, static_cast<size_t>(chunk))) != ERROR_SUCCESS) {
    cs.partial.clear();
    return ret;
  }
  if (have + chunk < length) return ERROR_SUCCESS;
  SrsCommonMessage* msg = new SrsCommonMessage();
  msg->header = cs.header;
  msg->size = length;
  msg->payload = new char[static_cast<size_t>(length)];
  std::memcpy(msg->payload, cs.partial.data(), static_cast<size_t>(length));
  cs.partial.clear();
  cs.partial.shrink_to_fit();
  *done = msg;
  return ERROR_SUCCESS;
}

int SrsProtocol::OnMessage(SrsCommonMessage* msg) {
  SrsBuffer in(msg->payload, msg->size);
  switch (msg->header.message_type) {
    case RTMP_MSG_SetChunkSize: {
      const int32_t size = in.read_4bytes();
      // Size 0 would add nothing per chunk and the message would never end; a value with the top
      // bit set reads as negative and is refused too.
      if (in.overrun() || size < 1 || size > kMaxChunkSize) return ERROR_RTMP_CHUNK_SIZE;
      in_chunk_size_ = size;
      break;
    }
    case RTMP_MSG_WindowAcknowledgementSize: {
      const int32_t window = in.read_4bytes();
      if (in.overrun()) return ERROR_RTMP_MESSAGE_DECODE;
      ack_window_ = window > 0 ? static_cast<uint32_t>(window) : 0;
      break;
    }
    case RTMP_MSG_UserControlMessage: {
      const int16_t event = in.read_2bytes();
      const int32_t data = in.read_4bytes();
      if (in.overrun()) return ERROR_RTMP_MESSAGE_DECODE;
      if (event == 6) {  // ping request: answer with the same time
        char body[6];
        SrsBuffer out(body, sizeof(body));
        out.write_2bytes(7);
        out.write_4bytes(data);
        return send_message(RTMP_MSG_UserControlMessage, 0, 0, RTMP_CID_ProtocolControl, body, sizeof(body));
      }
      break;
    }
    default:
      break;
  }
  return ERROR_SUCCESS;
}

int SrsProtocol::AckIfNeeded() {
  if (ack_window_ == 0) return ERROR_SUCCESS;
  const int64_t received = io_->get_recv_bytes();
  // With a window of 2500000 the first acknowledgement goes out once that many bytes are in. The
  // next counts from the total actually reported, not from a multiple of the window.
  if (received - acked_bytes_ < static_cast<int64_t>(ack_window_)) return ERROR_SUCCESS;
  acked_bytes_ = received;
  char body[4];
  SrsBuffer out(body, sizeof(body));
  out.write_4bytes(static_cast<int32_t>(received));
  return send_message(RTMP_MSG_Acknowledgement, 0, 0, RTMP_CID_ProtocolControl, body, sizeof(body));
}

int SrsProtocol::send_message(int8_t type, uint32_t timestamp, int stream_id, int cid, const char* payload,
                              int size) {
  // The length field has 24 bits, and ids 2 to 63 are the ones that fit the one-byte chunk header
  // written below.
  if (size < 0 || size > 0xFFFFFF || cid < 2 || cid > 63) return ERROR_RTMP_MSG_INVALID_SIZE;
  const bool extended = timestamp >= kExtendedTimestamp;
  // Rounded up: 300 bytes at 128 give (300 + 127) / 128 = 3. An empty message still needs one
  // chunk for its header.
  const int chunks = size == 0 ? 1 : (size + out_chunk_size_ - 1) / out_chunk_size_;
  std::vector<char> out;
  out.reserve(static_cast<size_t>(size + chunks * (12 + 4 + 1 + 4)));
  int sent = 0;
  for (int i = 0; i < chunks; ++i) {
    // Exactly the largest header: 1 + 3 + 3 + 1 + 4 bytes, plus 4 for an extended timestamp.
    char h[16];
    SrsBuffer w(h, sizeof(h));
    if (i == 0) {
      w.write_1bytes(static_cast<int8_t>(cid));
      w.write_3bytes(extended ? static_cast<int32_t>(kExtendedTimestamp) : static_cast<int32_t>(timestamp));
      w.write_3bytes(size);
      w.write_1bytes(type);
      char sid[4];
      PutLe32(sid, stream_id);
      w.write_bytes(sid, 4);
    } else {
      w.write_1bytes(static_cast<int8_t>(0xC0 | cid));
    }
    // Repeated in each chunk, as ReadChunk expects from the peer as well.
    if (extended) w.write_4bytes(static_cast<int32_t>(timestamp));
    out.insert(out.end(), h, h + w.pos());
    const int n = std::min(out_chunk_size_, size - sent);
    if (n > 0) out.insert(out.end(), payload + sent, payload + sent + n);
    sent += n;
  }
  return io_->write(out.data(), out.size());
}

int SrsProtocol::send_and_free_message(SrsCommonMessage* msg, int stream_id) {
  if (!msg) return ERROR_SUCCESS;
  // The stream id argument wins over the one in the message header; the message is freed even when
  // sending fails.
  const int ret = send_message(msg->header.message_type, static_cast<uint32_t>(msg->header.timestamp),
                               stream_id, msg->header.perfer_cid, msg->payload, msg->size);
  delete msg;
  return ret;
}

int SrsProtocol::set_out_chunk_size(int size) {
  char body[4];
  SrsBuffer out(body, sizeof(body));
  out.write_4bytes(size);
  // The announcement itself still goes out under the old size; the switch comes after it, and not
  // at all if the write failed, so both ends agree on where chunks end.
  const int ret = send_message(RTMP_MSG_SetChunkSize, 0, 0, RTMP_CID_ProtocolControl, body, sizeof(body));
  if (ret == ERROR_SUCCESS) out_chunk_size_ = size;
  return ret;
}

int SrsRtmpClient::simple_handshake() {
  std::vector<uint8_t> c0c1(1 + kHandshakeSize, 0);
  c0c1[0] = 0x03;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (int i = 0; i < 4; ++i) c0c1[1 + i] = static_cast<uint8_t>(now >> (24 - 8 * i));
  std::minstd_rand rng(now);
  for (int i = 9; i < 1 + kHandshakeSize; ++i) c0c1[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
  int ret = io_->write(c0c1.data(), c0c1.size());
  if (ret != ERROR_SUCCESS) return ret;
  // S0, S1 and S2 are awaited together, 1 + 2 * 1536 = 3073 bytes; the content of S2 is not
  // compared with C1.
  std::vector<uint8_t> s0s1s2(1 + 2 * kHandshakeSize);
  if ((ret = io_->read_fully(s0s1s2.data(), s0s1s2.size())) != ERROR_SUCCESS) return ret;
  if (s0s1s2[0] != 0x03) return ERROR_RTMP_PLAIN_REQUIRED;
  // C2 echoes S1.
  return io_->write(s0s1s2.data() + 1, kHandshakeSize);
}

// Takes over the values: they are deleted on success and failure alike, so callers must not touch
// them afterwards. A first pass adds up the sizes and a second writes into a buffer of that
// length.
int SrsRtmpClient::SendCommand(int cid, int stream_id, std::vector<AS_Value*> values) {
  int size = 0;
  for (AS_Value* v : values) size += v->Size();
  std::vector<uint8_t> body(static_cast<size_t>(size));
  Flash::Cursor c{body.data(), body.data() + body.size()};
  bool ok = true;
  for (AS_Value* v : values) ok = ok && v->Write(c) >= 0;
  DeleteValues(values);
  if (!ok) return ERROR_RTMP_AMF0_ENCODE;
  return protocol_.send_message(RTMP_MSG_AMF0CommandMessage, 0, stream_id, cid,
                                reinterpret_cast<char*>(body.data()), static_cast<int>(c.pos - body.data()));
}

// Messages that are not the answer are dropped, audio and video included. `out` is also filled for
// "_error", so the caller has to delete its values whatever the result.
int SrsRtmpClient::Expect(double transaction, const char* status_code, std::vector<AS_Value*>* out) {
  for (int i = 0; i < kMaxMessagesPerAnswer; ++i) {
    SrsCommonMessage* raw = nullptr;
    const int ret = protocol_.recv_message(&raw);
    if (ret != ERROR_SUCCESS) return ret;
    std::unique_ptr<SrsCommonMessage> msg(raw);
    const int type = msg->header.message_type;
    if (type != RTMP_MSG_AMF0CommandMessage && type != RTMP_MSG_AMF3CommandMessage) continue;
    char* data = msg->payload;
    int size = msg->size;
    if (type == RTMP_MSG_AMF3CommandMessage && size > 0) {  // one leading format byte
      ++data;
      --size;
    }
    std::vector<AS_Value*> values;
    if (!DecodeValues(data, size, &values) || values.size() < 2) {
      DeleteValues(values);
      return ERROR_RTMP_AMF0_DECODE;
    }
    const std::string name = values[0]->ToString();
    const double txn = values[1]->ToNumber();
    // -1 means not the answer yet, so the error codes assigned below must not be negative.
    int result = -1;
    if (transaction > 0 && txn == transaction && (name == "_result" || name == "_error")) {
      result = name == "_result" ? ERROR_SUCCESS : ERROR_RTMP_COMMAND_FAILED;
    } else if (transaction == 0 && name == "onStatus") {
      // A status that is neither the wanted code nor an error is skipped and the wait goes on.
      const std::string code = ObjectMember(values, "code");
      if (code == status_code)
        result = ERROR_SUCCESS;
      else if (ObjectMember(values, "level") == "error")
        result = ERROR_RTMP_COMMAND_FAILED;
    }
    if (result < 0) {
      DeleteValues(values);
      continue;
    }
    if (out) {
      delete values[0];
      delete values[1];
      out->assign(values.begin() + 2, values.end());
    } else {
      DeleteValues(values);
    }
    return result;
  }
  return ERROR_RTMP_TOO_MANY_MESSAGES;
}

int SrsRtmpClient::connect_app(const std::string& app, const std::string& tcUrl) {
  auto* object = new Flash::AS_Object();
  object->Set("app", new Flash::AS_String(app));
  object->Set("flashVer", new Flash::AS_String("WIN 15,0,0,239"));
  object->Set("tcUrl", new Flash::AS_String(tcUrl));
  object->Set("fpad", new Flash::AS_UInt8(0));
  object->Set("capabilities", new Flash::AS_Double(239));
  object->Set("audioCodecs", new Flash::AS_Double(3575));
  object->Set("videoCodecs", new Flash::AS_Double(252));
  object->Set("videoFunction", new Flash::AS_Double(1));
  object->Set("objectEncoding", new Flash::AS_Double(0));
  // Numbering starts at 1, because Expect takes transaction 0 as a wait for onStatus.
  const double txn = next_transaction_++;
  int ret = SendCommand(RTMP_CID_OverConnection, 0,
                        {new Flash::AS_String("connect"), new Flash::AS_Double(txn), object});
  if (ret != ERROR_SUCCESS) return ret;
  std::vector<AS_Value*> values;
  ret = Expect(txn, nullptr, &values);
  DeleteValues(values);
  if (ret != ERROR_SUCCESS) return ret;
  return protocol_.set_out_chunk_size(kOutChunkSize);
}

int SrsRtmpClient::create_stream(int& stream_id) {
  const double txn = next_transaction_++;
  int ret = SendCommand(
      RTMP_CID_OverConnection, 0,
      {new Flash::AS_String("createStream"), new Flash::AS_Double(txn), new Flash::AS_NullType()});
  if (ret != ERROR_SUCCESS) return ret;
  std::vector<AS_Value*> values;
  ret = Expect(txn, nullptr, &values);
  if (ret == ERROR_SUCCESS) {
    // [null, stream id]
    const double id = values.size() >= 2 ? values[1]->ToNumber() : -1;
    // A missing id became -1 and fails here; stream_id is then left unchanged.
    if (id < 1 || id > 0x7FFFFFFF)
      ret = ERROR_RTMP_MESSAGE_DECODE;
    else
      stream_id = static_cast<int>(id);
  }
  DeleteValues(values);
  return ret;
}

int SrsRtmpClient::publish(const std::string& stream, int& stream_id) {
  // The answers to releaseStream and FCPublish are not awaited. After connect as 1 they are 2 and
  // 3, createStream is 4, and Expect passes over results 2 and 3 while it waits for 4.
  int ret = SendCommand(RTMP_CID_OverConnection, 0,
                        {new Flash::AS_String("releaseStream"), new Flash::AS_Double(next_transaction_++),
                         new Flash::AS_NullType(), new Flash::AS_String(stream)});
  if (ret != ERROR_SUCCESS) return ret;
  ret = SendCommand(RTMP_CID_OverConnection, 0,
                    {new Flash::AS_String("FCPublish"), new Flash::AS_Double(next_transaction_++),
                     new Flash::AS_NullType(), new Flash::AS_String(stream)});
  if (ret != ERROR_SUCCESS) return ret;
  if ((ret = create_stream(stream_id)) != ERROR_SUCCESS) return ret;
  // Sent with transaction 0 since the answer is an onStatus, not a "_result".
  ret = SendCommand(RTMP_CID_OverStream, stream_id,
                    {new Flash::AS_String("publish"), new Flash::AS_Double(0), new Flash::AS_NullType(),
                     new Flash::AS_String(stream), new Flash::AS_String("live")});
  if (ret != ERROR_SUCCESS) return ret;
  return Expect(0, "NetStream.Publish.Start", nullptr);
}

// Does not wait for the server's status: ERROR_SUCCESS means the requests were sent, and a refusal
// arrives as an onStatus message through recv_message.
int SrsRtmpClient::play(const std::string& stream, int& stream_id) {
  int ret = create_stream(stream_id);
  if (ret != ERROR_SUCCESS) return ret;
  ret = SendCommand(RTMP_CID_OverStream, stream_id,
                    {new Flash::AS_String("play"), new Flash::AS_Double(0), new Flash::AS_NullType(),
                     new Flash::AS_String(stream)});
  if (ret != ERROR_SUCCESS) return ret;
  // Buffer length 1000 ms for the stream (user control event 3).
  char body[10];
  SrsBuffer out(body, sizeof(body));
  out.write_2bytes(3);
  out.write_4bytes(stream_id);
  out.write_4bytes(1000);
  return protocol_.send_message(RTMP_MSG_UserControlMessage, 0, 0, RTMP_CID_ProtocolControl, body,
                                sizeof(body));
}
