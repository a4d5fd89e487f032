// The kit's TCP stream: blocking reads and writes bounded by time-outs, so
// that a silent or dead peer ends a call with ERROR_SOCKET_TIMEOUT instead
// of hanging it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What the RTMP protocol reads from and writes to (a socket, or memory in
// tests and fuzzing).
class ISrsProtocolReaderWriter {
 public:
  virtual ~ISrsProtocolReaderWriter() {}
  // Exactly `size` bytes or an error code.
  virtual int read_fully(void* buf, size_t size) = 0;
  virtual int write(const void* buf, size_t size) = 0;
  virtual int64_t get_recv_bytes() = 0;
  virtual int64_t get_send_bytes() = 0;
};

class SimpleSocketStream : public ISrsProtocolReaderWriter {
 public:
  static constexpr int kDefaultTimeoutMs = 10000;

  SimpleSocketStream() = default;
  ~SimpleSocketStream() override;
  SimpleSocketStream(const SimpleSocketStream&) = delete;
  SimpleSocketStream& operator=(const SimpleSocketStream&) = delete;

  int create_socket();
  // IPv4 dotted address; bounded by the connect time-out.
  int connect(const char* ip, int port);
  void set_recv_timeout(int ms) { recv_timeout_ms_ = ms; }
  void set_send_timeout(int ms) { send_timeout_ms_ = ms; }
  void set_connect_timeout(int ms) { connect_timeout_ms_ = ms; }
  void close();

  int read_fully(void* buf, size_t size) override;
  int write(const void* buf, size_t size) override;
  int64_t get_recv_bytes() override { return recv_bytes_; }
  int64_t get_send_bytes() override { return send_bytes_; }

 private:
  int WaitFor(short events, int timeout_ms);

  int fd_ = -1;
  int recv_timeout_ms_ = kDefaultTimeoutMs;
  int send_timeout_ms_ = kDefaultTimeoutMs;
  int connect_timeout_ms_ = kDefaultTimeoutMs;
  int64_t recv_bytes_ = 0;
  int64_t send_bytes_ = 0;
};

// tcUrl "schema://host[:port]/app[?param]" (the vhost may be given as a
// "vhost=" parameter); the port defaults to 1935. ERROR_RTMP_URL_INVALID for
// anything else.
int srs_discovery_tc_url(const std::string& tcUrl, std::string& schema, std::string& host, std::string& vhost,
                         std::string& app, std::string& port, std::string& param);
// The first IPv4 address of a host name, or "" when it does not resolve.
std::string srs_dns_resolve(const std::string& host);
