/*
 * Runs one WebSocket connection as a state machine driven by messages on the client's thread.
 * Opening resolves the name, connects, performs the TLS handshake for wss and sends the upgrade
 * request; the watcher reports a ready socket once, and OnMessage picks the next step and arms it
 * again. Received bytes gather in recv_buffer_, from whose front first the upgrade answer and then
 * frames are taken. Outgoing frames gather in send_buffer_ and leave once the state is kOpen.
 * send_lock_ guards that buffer and the TLS object, because senders may be on other threads.
 */
#include "tovel_rtc/janus/websocketclient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "tovel_rtc/janus/socket_watcher.h"
#include "tovel_rtc/janus/url.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/base/stringutils.h"

namespace rtc {
namespace {

const char kUserAgent[] = "Mozilla/5.0";
constexpr size_t kReadChunk = 4096;
// The limit counts the '\r' but not the '\n', as the check measures the distance up to the '\n'.
constexpr size_t kMaxHeaderLine = 255;
constexpr size_t kMaxUpgradeAnswer = 16 * 1024;

void RandomBytes(void* out, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    // getrandom may be interrupted or deliver fewer bytes than asked, so the loop moves on by what
    // it got until the buffer is full.
    ssize_t got = getrandom(p, n, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      // No kernel entropy: fall back to something that still varies.
      for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p) >> (i % 8) ^ i);
      return;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string Base64(const uint8_t* data, size_t n) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes plus a
  // terminating zero, which resize then drops. A 16-byte nonce gives 24 characters, a 20-byte
  // digest 28.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Carries a lookup result from the resolver thread to the client's thread. The generation says
// which lookup it answers, so that a stale one can be told apart.
class ResolvedData : public MessageData {
 public:
  ResolvedData(WebSocketClient* c, int e, uint32_t a, uint64_t g) : client(c), error(e), address(a), generation(g) {}
  scoped_refptr<WebSocketClient> client;  // keeps the client alive while the result waits
  int error;
  uint32_t address;
  uint64_t generation;
};

}  // namespace

// Chooses the shortest length form: up to 125 in the second byte itself, up to 65535 in two bytes
// after the marker 126, anything longer in eight bytes after 127, high byte first. A length of 300
// is written as the marker 126 followed by 1 and 44.
void EncodeWebSocketFrame(const WebSocketFrame& frame, std::vector<uint8_t>* out) {
  uint64_t len = frame.length;
  out->push_back(static_cast<uint8_t>((frame.fin ? 0x80 : 0) | (frame.opcode & 0x0f)));
  uint8_t m = frame.mask ? 0x80 : 0;
  if (len <= 125) {
    out->push_back(static_cast<uint8_t>(m | len));
  } else if (len <= 0xffff) {
    out->push_back(static_cast<uint8_t>(m | 126));
    out->push_back(static_cast<uint8_t>(len >> 8));
    out->push_back(static_cast<uint8_t>(len & 0xff));
  } else {
    out->push_back(static_cast<uint8_t>(m | 127));
    for (int i = 7; i >= 0; --i) out->push_back(static_cast<uint8_t>((len >> (8 * i)) & 0xff));
  }
  size_t start = out->size();
  if (frame.mask) {
    uint8_t key[4];
    RandomBytes(key, 4);
    out->insert(out->end(), key, key + 4);
    // The XOR must begin behind the key just written; it changes the copy in the buffer and leaves
    // the caller's payload as it was.
    start = out->size();
    out->insert(out->end(), frame.payload, frame.payload + len);
    for (uint64_t i = 0; i < len; ++i) (*out)[start + i] ^= key[i % 4];
  } else if (len) {
    out->insert(out->end(), frame.payload, frame.payload + len);
  }
}

// Keeps no state between calls: until header, key and payload are all present it returns
// kFrameIncomplete without changing a byte, and the caller tries again from the same start with
// more data. Unmasking has to wait for the whole frame, since a second XOR would undo the first.
// The resulting payload points into data and lives no longer than that buffer.
WebSocketDecode DecodeWebSocketFrame(uint8_t* data, size_t size, uint64_t max_payload, WebSocketFrame* frame,
                                     size_t* consumed) {
  if (size < 2) return kFrameIncomplete;
  WebSocketFrame f;
  f.fin = data[0] & 0x80;
  f.opcode = data[0] & 0x0f;
  f.mask = data[1] & 0x80;
  uint64_t len = data[1] & 0x7f;
  size_t header = 2;
  if (len == 126) {
    header = 4;
    if (size < header) return kFrameIncomplete;
    len = (uint64_t(data[2]) << 8) | data[3];
  } else if (len == 127) {
    header = 10;
    if (size < header) return kFrameIncomplete;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | data[2 + i];
  }
  // Checked before any size arithmetic: a 64-bit length must not wrap the sums below.
  if (len > max_payload) return kFrameTooLarge;
  // The key lies between length and payload. A masked frame of 5 bytes has its key at offset 2 and
  // its payload at 6, and consumes 11 bytes.
  size_t key_at = header;
  if (f.mask) header += 4;
  // The subtraction is reached only when size is at least header, so it cannot wrap.
  if (size < header || size - header < len) return kFrameIncomplete;
  uint8_t* payload = data + header;
  if (f.mask)
    for (uint64_t i = 0; i < len; ++i) payload[i] ^= data[key_at + i % 4];
  f.payload = payload;
  f.length = len;
  *frame = f;
  *consumed = header + static_cast<size_t>(len);
  return kFrameOk;
}

// The protocol's fixed GUID is appended to the key's Base64 text as it was sent, not to the
// decoded nonce; the raw SHA-1 digest is then encoded.
std::string WebSocketAcceptFor(const std::string& key) {
  std::string src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(src.data()), src.size(), digest);
  return Base64(digest, sizeof(digest));
}

// Lines are split at '\n' and trimming removes the '\r'. Lines without a colon, such as the usual
// status line, are skipped. A repeated header leaves its last value, and an output whose header
// does not occur is not written.
void ParseWebSocketUpgradeAnswer(const std::string& head, std::string* upgrade, std::string* accept) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string::npos) eol = head.size();
    if (eol - pos > kMaxHeaderLine) break;  // reading stops at a longer line
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = string_trim(line.substr(0, colon));
    std::string value = string_trim(line.substr(colon + 1));
    if (name.empty()) continue;
    if (name == "Upgrade") *upgrade = value;
    if (strcasecmp(name.c_str(), "Sec-WebSocket-Accept") == 0) *accept = value;
  }
}

WebSocketClient::WebSocketClient(Thread* thread) : thread_(thread) {}

WebSocketClient::~WebSocketClient() {
  CloseSocket();
  // Messages still queued for this handler would otherwise be delivered to a destroyed object.
  if (thread_) thread_->Clear(this);
}

int WebSocketClient::AddRef() const { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }

int WebSocketClient::Release() const {
  // The acquire-release order makes changes done through other references visible to the thread
  // that runs the destructor.
  int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

bool WebSocketClient::Open(const char* url_text) {
  std::string url = url_text ? url_text : "";
  LOG(LS_INFO) << "rtc::WebSocketClient::Open" << ": " << url;
  if (fd_ >= 0) LOG(LS_INFO) << "already has connection, close first";
  tovel_rtc::ParsedUrl parsed = tovel_rtc::ParseUrl(url);
  bool tls = parsed.scheme == "wss";
  tls_ = tls;
  std::string host = parsed.host;
  int port = parsed.port > 0 ? parsed.port : tls ? 443 : 80;
  std::string path = parsed.path.empty() ? "/" : parsed.path;  // a query is not sent
  host_ = host;
  port_ = port;
  path_ = path;
  address_ = 0;
  resolved_ = false;
  // Slots called during the step may release the owner's reference, so this one keeps the object
  // until the step is done.
  scoped_refptr<WebSocketClient> hold(this);
  auto step = [this] { ConnectStep(true); };
  // Invoke waits until the step has run on the client's thread, so capturing this is covered by
  // hold. The connection itself is still in progress on return; its outcome comes through
  // SignalState.
  if (!thread_ || thread_->IsCurrent())
    step();
  else
    thread_->Invoke<void>(step);
  return true;
}

// For a host name this runs twice: with fresh set it ends after starting the resolver, and
// OnResolved calls it again without fresh to connect to the address found. A literal IPv4 address
// passes straight through in one run.
void WebSocketClient::ConnectStep(bool fresh) {
  // Frames queued while the name was being resolved belong to this connection: only a new
  // Open starts from empty buffers.
  if (fresh) {
    Close();
    fragment_buffer_.clear();
    in_fragment_ = false;
    recv_buffer_.clear();
    std::lock_guard<std::recursive_mutex> l(send_lock_);
    send_buffer_.clear();
  }
  SetState(kConnecting, 0);
  if (!resolved_) {
    in_addr a{};
    if (inet_pton(AF_INET, host_.c_str(), &a) == 1) {
      address_ = a.s_addr;
      resolved_ = true;
    } else {
      // Each lookup gets its own number. Close raises the counter as well, so a result that comes
      // back after a Close or a new Open no longer matches.
      uint64_t generation = ++resolve_generation_;
      std::string host = host_;
      Thread* thread = thread_;
      // Created before the thread starts, so its reference keeps the client alive even if the
      // owner lets go during the lookup. The host is copied because another Open may rewrite host_
      // meanwhile.
      ResolvedData* pending = new ResolvedData(this, 0, 0, generation);
      // getaddrinfo blocks for as long as the lookup takes, which would stall every handler on the
      // client's thread.
      std::thread([pending, host, thread] {
        addrinfo hints{};
        // The cast of ai_addr to sockaddr_in below relies on asking for IPv4 alone.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int err = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (err == 0 && res) {
          pending->address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        } else {
          pending->error = err ? err : EAI_NONAME;
        }
        if (res) freeaddrinfo(res);
        thread->Post(pending->client.get(), MSG_RESOLVED, pending);
      }).detach();
      return;
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG(LS_WARNING) << "unable to create tcp socket with " << host_ << ":" << port_;
    return;
  }
  fd_ = fd;
  socket_connected_ = false;
  socket_closed_ = false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = address_;
  int rc = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  // A non-blocking connect usually reports EINPROGRESS. Its real outcome is read from SO_ERROR in
  // OnMessage once the socket is ready.
  if (rc != 0 && errno != EINPROGRESS) {
    OnSocketClose(errno);
    return;
  }
  ArmSocket();
}

void WebSocketClient::OnResolved(int error, uint32_t ipv4_be, uint64_t generation) {
  if (generation != resolve_generation_) return;  // an older resolver
  if (error) {
    LOG(LS_ERROR) << "Error " << error << " resolving name: " << host_ << ":" << port_;
    CloseWithCode(kCodeUnresolved);
    return;
  }
  address_ = ipv4_be;
  resolved_ = true;
  ConnectStep(false);
}

// Derives the next one-shot watch from the phase: writable shows that the connect has ended, the
// handshake waits for the direction TLS last asked for, and after that the client listens for
// data.
void WebSocketClient::ArmSocket() {
  if (fd_ < 0 || socket_closed_) return;
  short events = 0;
  if (!socket_connected_) {
    events = POLLOUT;
  } else if (tls_handshaking_) {
    events = tls_want_write_ ? POLLOUT : POLLIN;
  } else {
    events = POLLIN;
    std::lock_guard<std::recursive_mutex> l(send_lock_);
    // An idle socket is usually writable, so asking for POLLOUT with nothing to send would bring
    // one report straight after another.
    if (!send_buffer_.empty() && state_ == kOpen) events |= POLLOUT;
  }
  tovel_rtc::SocketWatcher::Instance()->Watch(fd_, events, thread_, this);
}

// Called after the TCP connect, or for wss after the handshake. The request is written directly
// and not through send_buffer_, because frames queued during connecting may already wait there and
// must not go out ahead of it. key_ is new for each connection and is kept for checking the
// answer.
void WebSocketClient::OnSocketConnected() {
  socket_connected_ = true;
  uint8_t nonce[16];
  RandomBytes(nonce, sizeof(nonce));
  key_ = Base64(nonce, sizeof(nonce));
  std::string req;
  req += "GET " + path_ + " HTTP/1.1\r\n";
  req += "Host: " + host_ + ":" + std::to_string(port_) + "\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Pragma: no-cache\r\n";
  req += "Cache-Control: no-cache\r\n";
  req += "Upgrade: websocket\r\n";
  req += std::string("User-Agent: ") + kUserAgent + "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n";
  req += "Sec-WebSocket-Key: " + key_ + "\r\n";
  req += "Sec-WebSocket-Protocol: " + subprotocol_ + "\r\n";
  req += "\r\n";
  long n = WriteBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  if (n < static_cast<long>(req.size())) LOG(LS_WARNING) << "header send error " << n << "\n" << req;
}

namespace {
std::mutex ca_file_lock;
// Allocated once and not freed, so the setting remains usable while statics are destroyed at exit.
// Callers hold ca_file_lock while they use the reference.
std::string& CaFileSetting() {
  static auto* path = new std::string;
  return *path;
}
}  // namespace

void WebSocketClient::SetCaFile(const std::string& path) {
  std::lock_guard<std::mutex> l(ca_file_lock);
  CaFileSetting() = path;
}

std::string WebSocketClient::CaFile() {
  std::lock_guard<std::mutex> l(ca_file_lock);
  return CaFileSetting();
}

bool WebSocketClient::StartTls() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return false;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  std::string ca = CaFile();
  bool trusted = ca.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                            : SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) == 1;
  if (!trusted) LOG(LS_ERROR) << "wss: cannot load the CA certificates " << (ca.empty() ? "of the system" : ca);
  // With this mode a certificate that fails the chain or name check makes the handshake itself
  // fail, so TlsHandshake needs no separate check on success.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection keeps its own reference
  if (!ssl) return false;
  // FlushBuffer writes from inside send_buffer_, whose storage may move when frames are added
  // between two attempts. These modes allow a partial write and a retry from a different address.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The certificate must name the host we asked for: its address, or its name (sent as SNI).
  in_addr ip{};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // SNI carries names only, so a literal address is just matched against the addresses in the
  // certificate.
  bool named = inet_pton(AF_INET, host_.c_str(), &ip) == 1
                   ? X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str()) == 1
                   : SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1 && SSL_set1_host(ssl, host_.c_str()) == 1;
  // Until ssl_ is set at the end, CloseSocket does not know this object, so a failure has to free
  // it here.
  if (!named || SSL_set_fd(ssl, fd_) != 1) {
    SSL_free(ssl);
    return false;
  }
  SSL_set_connect_state(ssl);
  std::lock_guard<std::recursive_mutex> l(send_lock_);
  ssl_ = ssl;
  tls_handshaking_ = true;
  return true;
}

void WebSocketClient::TlsHandshake() {
  // The result is carried out of the locked block so that OnSocketClose, which calls slots, runs
  // without send_lock_ held here.
  int rc, err;
  {
    std::lock_guard<std::recursive_mutex> l(send_lock_);
    SSL* ssl = static_cast<SSL*>(ssl_);
    if (!ssl) return;
    // SSL_get_error also looks at the thread's error queue; an entry left by an earlier call could
    // be blamed on this one.
    ERR_clear_error();
    rc = SSL_do_handshake(ssl);
    err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_SSL) {
      long verify = SSL_get_verify_result(ssl);
      char reason[256];
      ERR_error_string_n(ERR_peek_last_error(), reason, sizeof reason);
      LOG(LS_ERROR) << "wss: TLS handshake with " << host_ << " failed: " << reason
                    << (verify != X509_V_OK ? std::string(" (") + X509_verify_cert_error_string(verify) + ")" : "");
    }
  }
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    // A handshake can need either direction at any point. ArmSocket reads this flag when OnMessage
    // arms the socket again, and the next report resumes the handshake.
    tls_want_write_ = err == SSL_ERROR_WANT_WRITE;
    return;
  }
  tls_handshaking_ = false;
  if (err != SSL_ERROR_NONE) {
    // One errno stands for every handshake failure. It only reaches the log, as slots get
    // kCodeClosed.
    OnSocketClose(ECONNREFUSED);
    return;
  }
  OnSocketConnected();
}

// Translates TLS results into the return value and errno of send, so FlushBuffer treats both kinds
// of connection alike. During the handshake it answers EAGAIN, and the data stays with the caller.
long WebSocketClient::WriteBytes(const uint8_t* data, size_t size) {
  std::lock_guard<std::recursive_mutex> l(send_lock_);
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
  // by default ends the process.
  if (!ssl_) return static_cast<long>(send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT));
  if (tls_handshaking_) {
    errno = EAGAIN;
    return -1;
  }
  ERR_clear_error();
  // SSL_write takes an int, so one call offers at most 1 << 30 bytes; the loop in FlushBuffer
  // brings the rest.
  int n = SSL_write(static_cast<SSL*>(ssl_), data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
  if (n > 0) return n;
  int err = SSL_get_error(static_cast<SSL*>(ssl_), n);
  errno = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? EAGAIN : EPIPE;
  return -1;
}

long WebSocketClient::ReadBytes(uint8_t* data, size_t size) {
  std::lock_guard<std::recursive_mutex> l(send_lock_);
  if (!ssl_) return static_cast<long>(recv(fd_, data, size, MSG_DONTWAIT));
  ERR_clear_error();
  int n = SSL_read(static_cast<SSL*>(ssl_), data, static_cast<int>(size));
  if (n > 0) return n;
  int err = SSL_get_error(static_cast<SSL*>(ssl_), n);
  // As with recv, 0 means that the peer ended the stream in an orderly way. Other TLS failures
  // become ECONNRESET.
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  errno = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? EAGAIN : ECONNRESET;
  return -1;
}

void WebSocketClient::OnSocketRead() {
  if (tls_handshaking_) {
    TlsHandshake();
    return;
  }
  // TLS may hold more decrypted bytes than the socket shows: read until it would block.
  for (;;) {
    uint8_t buf[kReadChunk];
    long n = ReadBytes(buf, sizeof(buf));
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return;
      LOG(LS_WARNING) << "socket recv error " << n;
      OnSocketClose(err);
      return;
    }
    recv_buffer_.insert(recv_buffer_.end(), buf, buf + n);
    if (state_ == kConnecting) {
      if (!HandleUpgradeAnswer()) {
        // False has two meanings. If the state is still kConnecting, the head is incomplete and
        // reading goes on; otherwise the answer was refused or a slot closed the client, and there
        // is nothing left to read.
        if (state_ != kConnecting || fd_ < 0) return;
        continue;
      }
    }
    // Not an else branch: the first frames can arrive in the same chunk as the upgrade answer.
    if (state_ == kOpen) ProcessFrames();
    // An open plain connection stops after one chunk, because poll reports the bytes still in the
    // kernel once the socket is armed again. Bytes already decrypted inside TLS are invisible to
    // poll.
    if (fd_ < 0 || state_ == kClosed || !ssl_) return;
  }
}

bool WebSocketClient::HandleUpgradeAnswer() {
  static const char kEnd[] = "\r\n\r\n";
  auto end = std::search(recv_buffer_.begin(), recv_buffer_.end(), kEnd, kEnd + 4);
  if (end == recv_buffer_.end()) {
    // Bounds what is buffered while the empty line that ends the head has not arrived.
    if (recv_buffer_.size() > kMaxUpgradeAnswer) {
      LOG(LS_ERROR) << "Upgrade error: answer head too long";
      CloseWithCode(kCodeUpgradeRefused);
    }
    return false;
  }
  std::string head(recv_buffer_.begin(), end + 4);
  // Bytes behind the empty line are already frames and stay for ProcessFrames.
  recv_buffer_.erase(recv_buffer_.begin(), end + 4);
  std::string upgrade, accept;
  ParseWebSocketUpgradeAnswer(head, &upgrade, &accept);
  if (strcasecmp(upgrade.c_str(), "websocket") != 0) {
    LOG(LS_WARNING) << "Upgrade error " << head;
    CloseWithCode(kCodeUpgradeRefused);
    return false;
  }
  // The answer must prove that the server read our key.
  if (accept != WebSocketAcceptFor(key_)) {
    LOG(LS_WARNING) << "Upgrade error: wrong Sec-WebSocket-Accept " << accept;
    CloseWithCode(kCodeUpgradeRefused);
    return false;
  }
  SetState(kOpen, 0);
  if (state_ != kOpen) return false;  // a slot closed it
  bool pending;
  {
    std::lock_guard<std::recursive_mutex> l(send_lock_);
    pending = !send_buffer_.empty();
  }
  // Frames sent while connecting were only queued. They leave now, and a frame that a slot sent on
  // opening lies behind them in order.
  if (pending) FlushBuffer();
  return true;
}

// Decodes frame after frame in place and removes the used bytes once at the end, so that many
// small frames do not each shift the buffer. State and socket are tested on every pass, because a
// close frame or a slot can end the connection in between.
void WebSocketClient::ProcessFrames() {
  size_t offset = 0;
  while (state_ == kOpen && fd_ >= 0 && offset < recv_buffer_.size()) {
    WebSocketFrame frame;
    size_t used = 0;
    WebSocketDecode r =
        DecodeWebSocketFrame(recv_buffer_.data() + offset, recv_buffer_.size() - offset, max_payload_, &frame, &used);
    if (r == kFrameIncomplete) break;
    if (r == kFrameTooLarge) {
      LOG(LS_ERROR) << "websocket frame beyond " << max_payload_ << " bytes, closing";
      recv_buffer_.clear();
      CloseWithCode(kCodeClosed);
      return;
    }
    offset += used;
    HandleFrame(frame);
  }
  // The start of an unfinished frame moves to the front: with 11 of 15 bytes used, the last 4 wait
  // for the next read.
  if (offset >= recv_buffer_.size())
    recv_buffer_.clear();
  else if (offset)
    recv_buffer_.erase(recv_buffer_.begin(), recv_buffer_.begin() + static_cast<long>(offset));
}

void WebSocketClient::HandleFrame(const WebSocketFrame& frame) {
  switch (frame.opcode) {
    case 1:
    case 2:
      if (frame.fin) {
        SignalData(this, reinterpret_cast<char*>(frame.payload), static_cast<int>(frame.length), frame.opcode == 2);
      } else {
        // Continuation frames carry opcode 0, so the message type has to be remembered from the
        // first fragment.
        fragment_binary_ = frame.opcode == 2;
        in_fragment_ = true;
        fragment_buffer_.assign(frame.payload, frame.payload + frame.length);
      }
      break;
    case 0:
      // The decoder limits single frames, this the sum. Under a limit of 16 MiB, a first part of
      // 10 MiB followed by one of 7 MiB closes the connection.
      if (fragment_buffer_.size() + frame.length > max_payload_) {
        LOG(LS_ERROR) << "websocket message beyond " << max_payload_ << " bytes, closing";
        fragment_buffer_.clear();
        CloseWithCode(kCodeClosed);
        return;
      }
      fragment_buffer_.insert(fragment_buffer_.end(), frame.payload, frame.payload + frame.length);
      if (frame.fin) {
        std::vector<uint8_t> whole;
        // Moved into a local before the signal: a slot that calls Open clears fragment_buffer_,
        // and the data must last for the whole call.
        whole.swap(fragment_buffer_);
        in_fragment_ = false;
        whole.push_back(0);  // text handed on as a C string stays terminated
        SignalData(this, reinterpret_cast<char*>(whole.data()), static_cast<int>(whole.size() - 1), fragment_binary_);
      }
      break;
    case 8:
      LOG(LS_INFO) << "got websocket close from server";
      CloseWithCode(kCodeClosed);
      break;
    case 9: {
      LOG(LS_VERBOSE) << "got websocket ping from server";
      if (state_ == kOpen) {
        WebSocketFrame pong;
        pong.fin = true;
        pong.mask = mask_;
        pong.opcode = 10;
        SendFrame(pong);
      }
      break;
    }
    case 10:
      LOG(LS_VERBOSE) << "got websocket pong from server";
      break;
    default:
      break;
  }
}

bool WebSocketClient::SendText(const std::string& text) {
  WebSocketFrame f;
  f.fin = true;
  f.mask = mask_;
  f.opcode = 1;
  // The cast is needed because decoding shares this struct and writes through payload; encoding
  // only reads it.
  f.payload = reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
  f.length = text.size();
  return SendFrame(f);
}

bool WebSocketClient::SendBinary(const void* data, int length) {
  if (length < 0 || (length > 0 && !data)) return false;
  WebSocketFrame f;
  f.fin = true;
  f.mask = mask_;
  f.opcode = 2;
  f.payload = static_cast<uint8_t*>(const_cast<void*>(data));
  f.length = static_cast<uint64_t>(length);
  return SendFrame(f);
}

// True means that the frame was accepted, not that it was sent: before kOpen it just waits in the
// buffer. If bytes were already waiting, the flush after the upgrade or the next writable report
// takes the new frame along.
bool WebSocketClient::SendFrame(const WebSocketFrame& frame) {
  if (state_ == kClosed) {
    LOG(LS_WARNING) << "wrong state, skip frame " << frame.length;
    return false;
  }
  // Held over encoding and flushing, so frames from several threads stay whole and in order. The
  // mutex is recursive because FlushBuffer and WriteBytes lock it again.
  std::lock_guard<std::recursive_mutex> l(send_lock_);
  bool was_empty = send_buffer_.empty();
  EncodeWebSocketFrame(frame, &send_buffer_);
  if (state_ == kOpen && was_empty) return FlushBuffer();
  return true;
}

bool WebSocketClient::FlushBuffer() {
  std::lock_guard<std::recursive_mutex> l(send_lock_);
  int fd = fd_;
  if (fd < 0) {
    LOG(LS_WARNING) << "FlushBuffer without socket";
    return false;
  }
  if (send_buffer_.empty()) {
    LOG(LS_VERBOSE) << "Skip FlushBuffer without send_buffer";
    return true;
  }
  size_t sent = 0;
  bool ok = true;
  bool blocked = false;
  while (sent < send_buffer_.size()) {
    long n = WriteBytes(send_buffer_.data() + sent, send_buffer_.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)) {
      blocked = true;
    } else {
      LOG(LS_WARNING) << "socketWrite error " << errno;
      ok = false;
    }
    break;
  }
  // Only what was taken is removed: of 100 bytes with 60 sent, 40 stay for the next writable
  // report.
  send_buffer_.erase(send_buffer_.begin(), send_buffer_.begin() + static_cast<long>(sent));
  // A sender on another thread does not pass through ArmSocket, so the watch is set here. POLLIN
  // is included because Watch replaces the existing entry, and reading must go on.
  if (blocked) tovel_rtc::SocketWatcher::Instance()->Watch(fd, POLLIN | POLLOUT, thread_, this);
  return ok;
}

void WebSocketClient::OnSocketWrite() {
  if (tls_handshaking_) {
    TlsHandshake();
    return;
  }
  FlushBuffer();
}

void WebSocketClient::OnSocketClose(int error) {
  LOG(LS_INFO) << "OnSocketClose with code " << error;
  CloseWithCode(kCodeClosed);
}

void WebSocketClient::CloseWithCode(int code) {
  LOG(LS_INFO) << "OnClose " << code;
  // A slot may release the owner's reference during SetState. The socket is closed first, so slots
  // find the old connection gone.
  scoped_refptr<WebSocketClient> hold(this);
  CloseSocket();
  SetState(kClosed, code);
}

void WebSocketClient::CloseSocket() {
  if (fd_ >= 0) {
    // The order matters: stop new reports, remove those already queued, then close. The system may
    // give the same descriptor number to the next socket, and a late report would be taken for
    // that one.
    tovel_rtc::SocketWatcher::Instance()->UnwatchAll(this);
    if (thread_) thread_->Clear(this, tovel_rtc::SocketWatcher::MSG_SOCKET_READY);
    // Keeps a sending thread from using the TLS object or the descriptor while they are released.
    std::lock_guard<std::recursive_mutex> l(send_lock_);
    if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
    ssl_ = nullptr;
    tls_handshaking_ = false;
    ::close(fd_);
    fd_ = -1;
  }
  socket_closed_ = true;
  socket_connected_ = false;
}

bool WebSocketClient::Close() {
  if (fd_ >= 0) LOG(LS_INFO) << "close socket " << fd_ << ",with state " << state_;
  ++resolve_generation_;  // a resolver still running is ignored
  CloseSocket();
  state_ = kClosed;  // without SignalState
  return true;
}

void WebSocketClient::SetState(int state, int code) {
  int old = state_;
  // Entering the same state again gives no signal, so closing a closed client stays silent.
  if (old == state) return;
  LOG(LS_INFO) << "set_state " << old << "->" << state << ", code " << code;
  state_ = state;
  SignalState(this, state, code);
}

void WebSocketClient::OnMessage(Message* msg) {
  scoped_refptr<WebSocketClient> hold(this);
  switch (msg->message_id) {
    case MSG_RESOLVED: {
      auto* data = static_cast<ResolvedData*>(msg->pdata);
      int error = data->error;
      uint32_t address = data->address;
      uint64_t generation = data->generation;
      msg->pdata = nullptr;
      // Deleting the data drops the reference held for the lookup, possibly the last one besides
      // hold; hence the values are copied out first.
      delete data;
      OnResolved(error, address, generation);
      break;
    }
    case tovel_rtc::SocketWatcher::MSG_SOCKET_READY: {
      auto* data = static_cast<tovel_rtc::SocketReadyData*>(msg->pdata);
      int fd = data->fd;
      short ev = data->events;
      msg->pdata = nullptr;
      delete data;
      if (fd != fd_ || fd_ < 0) {
        LOG(LS_WARNING) << "rtc::WebSocketClient::OnSocketRead" << ": " << "different socket skip";
        break;
      }
      if (!socket_connected_) {
        int err = 0;
        socklen_t len = sizeof(err);
        // Tells how the non-blocking connect ended; 0 means that it succeeded.
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          OnSocketClose(err);
          break;
        }
        if (ev & (POLLOUT | POLLERR | POLLHUP)) {
          if (!tls_) {
            OnSocketConnected();
          } else {
            // Set before the handshake begins, so that ArmSocket and later reports follow the
            // handshake and not the pending connect.
            socket_connected_ = true;
            if (StartTls()) {
              TlsHandshake();
            } else {
              LOG(LS_ERROR) << "wss: cannot set up TLS for " << host_;
              OnSocketClose(ECONNREFUSED);
              break;
            }
          }
        }
      } else {
        // Errors and hang-ups take the read path too: reading delivers what is left and then meets
        // the end or the error, which closes the client.
        if (ev & (POLLIN | POLLERR | POLLHUP)) OnSocketRead();
        // The read may have closed the socket.
        if (fd_ >= 0 && (ev & POLLOUT)) OnSocketWrite();
      }
      // The watcher dropped its entry when it posted this report, so without arming again the
      // connection would fall silent. After a close this does nothing.
      ArmSocket();
      break;
    }
    default:
      break;
  }
}

}  // namespace rtc
