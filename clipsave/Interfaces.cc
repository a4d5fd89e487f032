// Exported bodies of the boundary interfaces and the lock.
#include <mutex>

#include "clipsave/ClipSaveApi.h"

int IAvWriter::SetVideo(int, int, int, int) { return 0; }
int IAvWriter::SetAudio(int, int, int, int) { return 0; }
IAvWriter::~IAvWriter() = default;

Mutex::Mutex() : impl_(new std::recursive_mutex) {}
Mutex::~Mutex() { delete static_cast<std::recursive_mutex*>(impl_); }
// The mutex is recursive: the owning thread may lock it again without blocking, and other threads
// get in only after as many Unlock calls.
void Mutex::Lock() { static_cast<std::recursive_mutex*>(impl_)->lock(); }
void Mutex::Unlock() { static_cast<std::recursive_mutex*>(impl_)->unlock(); }
