// The boundary of libClipSave.so: the export marker, the interfaces the host
// implements or calls back, the lock class and the host's logging hook.
#pragma once

#include <cstdint>

#define CLIPSAVE_API __attribute__((visibility("default")))

// A writer of encoded frames: the FLV and MP4 writers here, the RTMP and HLS outputs
// of the host. Codec numbers are the FLV ones (video 7 = H.264, audio 10 = AAC).
class CLIPSAVE_API IAvWriter {
 public:
  IAvWriter() = default;
  IAvWriter(const IAvWriter&) = default;
  IAvWriter& operator=(const IAvWriter&) = default;
  virtual int SetVideo(int codec, int width, int height, int fps);
  virtual int SetAudio(int codec, int sampleRate, int channels, int profile);
  virtual bool Open(const char* path) = 0;
  virtual bool Close() = 0;
  virtual int WriteVideo(uint8_t* data, int length, unsigned timestamp, bool key, int compositionTime) = 0;
  virtual int WriteAudio(uint8_t* data, int length, unsigned timestamp) = 0;
  virtual ~IAvWriter();
};

// A live byte sink. The writer never deletes a sink.
class CLIPSAVE_API IWriteStream {
 public:
  IWriteStream() = default;
  IWriteStream(const IWriteStream&) = default;
  IWriteStream& operator=(const IWriteStream&) = default;
  virtual int Write(const void* data, int length) = 0;

 protected:
  ~IWriteStream() = default;
};

// A byte source owned by the caller; the library reads, seeks and finally closes it.
class CLIPSAVE_API IReadStream {
 public:
  IReadStream() = default;
  IReadStream(const IReadStream&) = default;
  IReadStream& operator=(const IReadStream&) = default;
  virtual bool Open(const char* url) = 0;
  virtual void Close() = 0;
  virtual int Read(uint8_t* buffer, int length) = 0;
  virtual int Seek(int64_t offset, int whence) = 0;  // 0 on success
  virtual int64_t Pos() = 0;
  virtual int64_t Size() = 0;

 protected:
  ~IReadStream() = default;
};

// The frame sink of the MP4 reader.
class CLIPSAVE_API IReader {
 public:
  IReader() = default;
  IReader(const IReader&) = default;
  IReader& operator=(const IReader&) = default;
  virtual void OnAudio(const uint8_t* data, int len, unsigned timestampMs) = 0;
  virtual void OnVideo(const uint8_t* data, int len, unsigned dtsMs, unsigned ptsMs, bool sync) = 0;

 protected:
  ~IReader() = default;
};

class CLIPSAVE_API nocopyable {
 public:
  nocopyable() = default;
  nocopyable(const nocopyable&) = delete;
  nocopyable& operator=(const nocopyable&) = delete;
};

// A recursive lock; every writer owns one.
class CLIPSAVE_API Mutex : public nocopyable {
 public:
  Mutex();
  virtual ~Mutex();
  void Lock();
  void Unlock();

 private:
  void* impl_;
};

// Holds a Mutex for the rest of a scope.
class MutexScope {
 public:
  explicit MutexScope(Mutex* m) : m_(m) { m_->Lock(); }
  ~MutexScope() { m_->Unlock(); }
  MutexScope(const MutexScope&) = delete;
  MutexScope& operator=(const MutexScope&) = delete;

 private:
  Mutex* m_;
};

extern "C" {
// Receives every line the library logs (tag as "Flv", "Flash", "Mp4", "Mp4Reader").
// Without a hook the lines go to stderr. Pass null to return to stderr.
typedef void (*ClipSaveLogHook)(void* user, const char* tag, const char* line);
CLIPSAVE_API void ClipSaveSetLogHook(ClipSaveLogHook hook, void* user);
}
