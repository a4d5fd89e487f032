/*
 * Runs a small WebSocket server on one background thread, for tests that talk to it from their own
 * threads. Start opens the listening socket and launches Loop, which accepts a client and hands it
 * to Serve until that connection ends, so a second client waits its turn. Serve answers the
 * upgrade, then alternates between sending what Send and CloseConnection queued and recording the
 * frames that arrive. Both sides meet in the queue, the frame list and the flags under mu_, and
 * cv_ wakes the waiting tests. A throwaway certificate authority, made by the openssl command,
 * serves the TLS case.
 */
#include "support/fake_speech_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "support/scripted_gateway.h"

namespace tovel_test {

bool TestCa::Make() {
  char templ[] = "/tmp/speech_ca_XXXXXX";
  if (!mkdtemp(templ)) return false;
  dir = templ;
  ca_file = dir + "/ca.pem";
  cert_file = dir + "/server.pem";
  key_file = dir + "/server.key";
  std::string d = dir;
  std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=tovel-test-ca "
      "2>/dev/null && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf 2>/dev/null";
  // The steps are chained with &&, so a failure in one skips the rest and gives a non-zero status
  // here.
  return std::system(cmd.c_str()) == 0;
}

TestCa::~TestCa() {
  // With an error_code, remove_all reports a failed deletion instead of throwing out of the
  // destructor. An empty dir means no folder was made.
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

struct FakeSpeechService::Impl {
  SSL_CTX* ctx = nullptr;
};

FakeSpeechService::~FakeSpeechService() { Stop(); }

// A false return can leave the context or socket open; Stop, which the destructor also calls,
// releases them.
bool FakeSpeechService::Start(const TestCa* tls) {
  impl_ = new Impl;
  if (tls) {
    tls_ = true;
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is still 0, so bind lets the kernel pick a free one, and getsockname then reads
  // back which it was.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return false;
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void FakeSpeechService::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  // The join comes before the cleanup because Loop and Serve use the socket and the context until
  // they return.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  if (impl_) {
    if (impl_->ctx) SSL_CTX_free(impl_->ctx);
    delete impl_;
    impl_ = nullptr;
  }
}

std::string FakeSpeechService::url(const std::string& path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeSpeechService::Send(int opcode, const std::string& payload) {
  std::lock_guard<std::mutex> l(mu_);
  outgoing_.push_back(ScriptedGateway::Frame(opcode, payload));
}

void FakeSpeechService::CloseConnection(int code) {
  std::lock_guard<std::mutex> l(mu_);
  // The close code goes in high byte first: 1000 is 0x03E8, so the body is 0x03 0xE8.
  std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  outgoing_.push_back(ScriptedGateway::Frame(8, body));
  close_requested_ = true;
}

bool FakeSpeechService::WaitForFrames(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  // The count covers all connections since the start, as frames_ is not cleared between them.
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= count; });
}

bool FakeSpeechService::WaitForConnections(int count, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return connections_ >= count; });
}

std::vector<FakeSpeechService::Frame> FakeSpeechService::frames() const {
  std::lock_guard<std::mutex> l(mu_);
  return frames_;
}
int FakeSpeechService::connections() const {
  std::lock_guard<std::mutex> l(mu_);
  return connections_;
}
bool FakeSpeechService::unmasked_frame_seen() const {
  std::lock_guard<std::mutex> l(mu_);
  return unmasked_;
}

void FakeSpeechService::Loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit brings the loop back to check stopping_ even when no client connects.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    close(fd);
  }
}

// One connection, on this thread only: TLS objects are not shared between threads.
void FakeSpeechService::Serve(int fd) {
  SSL* ssl = nullptr;
  if (impl_->ctx) {
    ssl = SSL_new(impl_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  auto read_some = [&](char* buf, int n) -> int { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(recv(fd, buf, n, 0)); };
  auto write_all = [&](const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      int n = ssl ? SSL_write(ssl, s.data() + at, static_cast<int>(s.size() - at))
                  : static_cast<int>(send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL));
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  std::string in;
  char buf[16384];
  // Upgrade.
  while (in.find("\r\n\r\n") == std::string::npos) {
    int n = read_some(buf, sizeof buf);
    if (n <= 0) {
      if (ssl) SSL_free(ssl);
      return;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  std::string head = in.substr(0, in.find("\r\n\r\n") + 4);
  // Whatever followed the blank line stays in the buffer, since it may already hold the client's
  // first frames.
  in.erase(0, head.size());
  std::string key;
  size_t k = head.find("Sec-WebSocket-Key: ");
  // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its line.
  if (k != std::string::npos) key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
  write_all("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            ScriptedGateway::AcceptFor(key) + "\r\n\r\n");
  int connection;
  {
    std::lock_guard<std::mutex> l(mu_);
    connection = ++connections_;
    close_requested_ = false;
    // Anything queued before this point is dropped. The count rises under the same lock, so a test
    // that sends after WaitForConnections returns keeps its frame.
    outgoing_.clear();
  }
  cv_.notify_all();
  bool open = true;
  while (open) {
    bool close_now = false;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (stopping_) break;
      while (!outgoing_.empty()) {
        std::string out = std::move(outgoing_.front());
        outgoing_.pop_front();
        // The lock is released during the write so that a slow client doesn't block tests calling
        // Send or frames.
        l.unlock();
        write_all(out);
        l.lock();
      }
      // Read under the same lock that saw the queue empty, so the close frame has been written
      // before the connection ends.
      close_now = close_requested_;
    }
    if (close_now) break;
    // Parse whole client frames.
    for (;;) {
      if (in.size() < 2) break;
      const auto* b = reinterpret_cast<const unsigned char*>(in.data());
      bool masked = b[1] & 0x80;
      uint64_t len = b[1] & 0x7f;
      size_t at = 2;
      // Lengths up to 125 fit in the second byte; 126 means two more length bytes follow and 127
      // means eight, high byte first. A length of 300 arrives as 126, 0x01, 0x2C.
      if (len == 126) {
        if (in.size() < 4) break;
        len = b[2] << 8 | b[3];
        at = 4;
      } else if (len == 127) {
        if (in.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | b[2 + i];
        at = 10;
      }
      // A masked 300-byte frame needs 4 + 4 + 300 = 308 bytes; with fewer, the buffer is kept
      // until more arrive.
      size_t need = at + (masked ? 4 : 0) + len;
      if (in.size() < need) break;
      std::string payload = in.substr(at + (masked ? 4 : 0), len);
      // The four key bytes at position at are used in turn, so payload byte 5 is XORed with key
      // byte 1.
      if (masked)
        for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= in[at + (i & 3)];
      int opcode = b[0] & 0x0f;
      // The opcode and payload are taken out first, because b points into this buffer.
      in.erase(0, need);
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!masked) unmasked_ = true;
        frames_.push_back({connection, opcode, payload});
      }
      cv_.notify_all();
      if (opcode == 8) open = false;
    }
    pollfd p{fd, POLLIN, 0};
    // SSL_pending is checked first because bytes TLS has already decrypted no longer show up in
    // poll. The 10 ms limit bounds how long a queued frame waits on a quiet client.
    if ((ssl && SSL_pending(ssl) > 0) || poll(&p, 1, 10) > 0) {
      int n = read_some(buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

}  // namespace tovel_test
