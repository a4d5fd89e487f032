// A stand-in for the speech-evaluation engine library, built by the tests as libskegn.so: it
// answers every start from a thread of its own, and counts what it was asked to do.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Callback = int (*)(const void*, const char*, int, const void*, int);

struct Engine {
  std::thread worker;
};

std::string last_init;
std::atomic<int> stops{0}, cancels{0}, deletes{0};

void Join(Engine* e) {
  if (!e->worker.joinable()) return;
  if (e->worker.get_id() == std::this_thread::get_id())
    e->worker.detach();  // asked from inside its own callback
  else
    e->worker.join();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* skegn_new(const char* document) {
  last_init = document ? document : "";
  if (last_init.find("\"fail\"") != std::string::npos) return nullptr;
  return new Engine;
}

__attribute__((visibility("default"))) int skegn_start(void* engine, const char* document, char* id, Callback cb,
                                                       const void* user) {
  auto* e = static_cast<Engine*>(engine);
  std::string doc = document ? document : "";
  if (doc.find("refuse") != std::string::npos) return 42;
  Join(e);
  strcpy(id, "eval-1");
  std::string message = doc.find("errId") != std::string::npos ? "{\"errId\":7,\"error\":\"no audio\"}"
                                                                  : "{\"result\":{\"overall\":88}}";
  e->worker = std::thread([cb, user, message] {
    cb(user, "eval-1", 1, message.c_str(), static_cast<int>(message.size()));
  });
  // An engine may answer before its start returns, and wait for that answer.
  if (doc.find("answer before return") != std::string::npos) e->worker.join();
  return 0;
}

__attribute__((visibility("default"))) int skegn_feed(void*, const void*, int size) { return size; }
__attribute__((visibility("default"))) int skegn_stop(void*) { return ++stops, 0; }
__attribute__((visibility("default"))) int skegn_cancel(void* engine) {
  ++cancels;
  Join(static_cast<Engine*>(engine));
  return 0;
}
__attribute__((visibility("default"))) int skegn_delete(void* engine) {
  auto* e = static_cast<Engine*>(engine);
  Join(e);
  delete e;
  ++deletes;
  return 0;
}

// What the tests read back.
__attribute__((visibility("default"))) const char* fake_skegn_last_init() { return last_init.c_str(); }
__attribute__((visibility("default"))) int fake_skegn_stops() { return stops; }
__attribute__((visibility("default"))) int fake_skegn_deletes() { return deletes; }
}
