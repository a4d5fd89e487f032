// A WebSocket client (RFC 6455, version 13) over non-blocking sockets: resolves the host,
// connects (over TLS for wss, the server's certificate and name verified), upgrades with the
// subprotocol "janus-protocol", then sends masked frames and
// delivers whole messages. Everything but the send calls runs on the thread given at
// construction. Reference-counted: the owner takes the first reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/base/messagehandler.h"
#include "webrtc/base/messagequeue.h"
#include "webrtc/base/sigslot.h"
#include "webrtc/base/thread.h"

namespace rtc {

struct WebSocketFrame {
  bool fin = true;
  bool mask = true;
  uint8_t opcode = 1;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
  uint8_t* payload = nullptr;
  uint64_t length = 0;
};

enum WebSocketDecode { kFrameIncomplete = 0, kFrameOk = 1, kFrameTooLarge = 2 };

// Largest payload accepted from a server; a longer frame closes the connection.
constexpr uint64_t kWebSocketMaxPayload = 16u * 1024 * 1024;

// Appends the encoded frame (a fresh random key when masked) to `out`.
void EncodeWebSocketFrame(const WebSocketFrame& frame, std::vector<uint8_t>* out);
// Decodes one frame from the start of `data` (unmasking in place); `consumed` is the frame's
// size when the result is kFrameOk.
WebSocketDecode DecodeWebSocketFrame(uint8_t* data, size_t size, uint64_t max_payload, WebSocketFrame* frame,
                                     size_t* consumed);
// Sec-WebSocket-Accept expected for a key.
std::string WebSocketAcceptFor(const std::string& key);
// Reads the header block of an upgrade answer (up to and including the empty line): the
// value of the header named exactly "Upgrade" and of Sec-WebSocket-Accept (any case).
void ParseWebSocketUpgradeAnswer(const std::string& head, std::string* upgrade, std::string* accept);

class WebSocketClient : public MessageHandler, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  enum State { kClosed = 0, kConnecting = 1, kOpen = 2 };
  enum CloseCode { kCodeClosed = 1, kCodeUnresolved = 2, kCodeUpgradeRefused = 3 };
  enum { MSG_CONNECT = 1, MSG_RESOLVED = 2 };

  explicit WebSocketClient(Thread* thread);

  // (client, data, length, binary); the data is valid only during the call.
  sigslot::signal4<WebSocketClient*, char*, int, bool> SignalData;
  // (client, new state, code)
  sigslot::signal3<WebSocketClient*, int, int> SignalState;

  // The CA certificates (PEM file) that wss servers are verified against; empty: the
  // system's. Process-wide; read at each connection.
  static void SetCaFile(const std::string& path);
  static std::string CaFile();

  int AddRef() const;
  int Release() const;

  bool Open(const char* url);
  bool Close();
  bool SendText(const std::string& text);
  bool SendBinary(const void* data, int length);
  bool SendFrame(const WebSocketFrame& frame);
  bool mask() const { return mask_; }
  int state() const { return state_; }
  const std::string& subprotocol() const { return subprotocol_; }
  void set_max_payload(uint64_t bytes) { max_payload_ = bytes; }

  void OnMessage(Message* msg) override;

 protected:
  ~WebSocketClient() override;

 private:
  void ConnectStep(bool fresh);
  void OnResolved(int error, uint32_t ipv4_be, uint64_t generation);
  void OnSocketConnected();
  void OnSocketRead();
  void OnSocketWrite();
  void OnSocketClose(int error);
  bool HandleUpgradeAnswer();
  void ProcessFrames();
  void HandleFrame(const WebSocketFrame& frame);
  bool FlushBuffer();
  void CloseWithCode(int code);
  void SetState(int state, int code);
  void ArmSocket();
  void CloseSocket();
  bool StartTls();
  void TlsHandshake();
  // Bytes to and from the connection, through TLS when it has one; -1 with errno EAGAIN
  // when it would block.
  long WriteBytes(const uint8_t* data, size_t size);
  long ReadBytes(uint8_t* data, size_t size);

  mutable std::atomic<int> ref_count_{0};
  std::string host_;
  int port_ = 80;
  uint32_t address_ = 0;  // IPv4, network order; 0 until resolved
  bool resolved_ = false;
  uint64_t resolve_generation_ = 0;
  std::string path_ = "/";
  std::string subprotocol_ = "janus-protocol";
  std::string key_;
  int fd_ = -1;
  bool socket_connected_ = false;
  bool socket_closed_ = false;
  bool mask_ = true;
  bool tls_ = false;
  void* ssl_ = nullptr;  // SSL*, under send_lock_
  bool tls_handshaking_ = false;
  bool tls_want_write_ = false;
  Thread* thread_;
  std::atomic<int> state_{kClosed};
  std::recursive_mutex send_lock_;
  std::vector<uint8_t> send_buffer_;
  std::vector<uint8_t> recv_buffer_;
  std::vector<uint8_t> fragment_buffer_;
  bool fragment_binary_ = true;
  bool in_fragment_ = false;
  uint64_t max_payload_ = kWebSocketMaxPayload;
};

}  // namespace rtc
