// Builds a few httplib objects inside guarded buffers: when this code sees the classes with
// other definitions than Debian's library was compiled with, the library's constructors write
// past the size seen here and the guard bytes change.
#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

template <class T, class... Args>
static int BytesWrittenPastObject(Args&&... args) {
  alignas(64) unsigned char buffer[sizeof(T) + 256];
  std::memset(buffer, 0xA5, sizeof buffer);
  T* object = new (buffer) T(std::forward<Args>(args)...);
  int touched = 0;
  for (size_t i = sizeof(T); i < sizeof buffer; ++i) touched += buffer[i] != 0xA5;
  object->~T();
  return touched;
}

int main() {
  int client = BytesWrittenPastObject<httplib::Client>("http://127.0.0.1:1");
  int server = BytesWrittenPastObject<httplib::Server>();
  std::printf("httplib::Client %zu bytes, %d written past; httplib::Server %zu bytes, %d written past\n",
              sizeof(httplib::Client), client, sizeof(httplib::Server), server);
  return client || server ? 1 : 0;
}
