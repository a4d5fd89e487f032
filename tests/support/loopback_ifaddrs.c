// Preloaded into the gateway process only: the gateway skips every interface flagged as
// loopback when it gathers ICE addresses, so tests that keep all media on 127.0.0.1 clear
// that flag in what getifaddrs() returns.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>

int getifaddrs(struct ifaddrs** out) {
  int (*real)(struct ifaddrs**) = (int (*)(struct ifaddrs**))dlsym(RTLD_NEXT, "getifaddrs");
  if (!real) return -1;
  int rc = real(out);
  if (rc == 0 && out) {
    for (struct ifaddrs* i = *out; i; i = i->ifa_next) i->ifa_flags &= ~(unsigned)IFF_LOOPBACK;
  }
  return rc;
}
