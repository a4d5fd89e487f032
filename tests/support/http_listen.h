// Test HTTP servers on loopback: the serving loop started on a thread of the test's.
#ifndef TESTS_SUPPORT_HTTP_LISTEN_H_
#define TESTS_SUPPORT_HTTP_LISTEN_H_

#include <httplib.h>

#include <chrono>
#include <thread>

namespace tovel_test {

// Runs |server|'s loop (bound before) on |thread| and returns once the loop runs. The server
// ignores a stop() that comes before its loop runs, which would leave the thread in accept()
// for good and the test's end waiting on it.
inline bool ListenInThread(httplib::Server& server, std::thread& thread) {
  thread = std::thread([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 10000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server.is_running();
}

}  // namespace tovel_test

#endif  // TESTS_SUPPORT_HTTP_LISTEN_H_
