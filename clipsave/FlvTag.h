// One FLV tag in one heap buffer (the previous-tag-size travels in front of the tag
// header), and FLVIO, the byte layer under the FLV reader and writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "clipsave/ClipSaveApi.h"

class CLIPSAVE_API FLVIO {
 public:
  // ModeRead opens an existing file for reading alone: read-only files and mounts play.
  enum Mode { ModeUpdate = 0, ModeCreate = 1, ModeAppend = 2, ModeRead = 3 };

  FLVIO();
  FLVIO(const FLVIO&) = delete;
  FLVIO& operator=(const FLVIO&) = delete;
  virtual ~FLVIO();

  bool Open(const char* path, Mode mode);
  void Attach(FILE* file);
  void Attach(IReadStream* stream);
  bool isOpen() const;
  void Close();
  int64_t Seek(int64_t offset, int whence);
  int Read(uint8_t* buffer, int length);
  int Write(const void* data, int length);
  int64_t Pos();
  int64_t Size();
  void Truncate(int64_t size);
  // Pushes written bytes to the system, so that a killed process loses no whole tag;
  // false when they did not all get there (a full disk).
  bool Flush();
  // Forgets what is buffered and cuts the file at `size` (after a failed write), and
  // positions there.
  bool Discard(int64_t size);
  int Error() const { return error_; }  // errno of the last failed write or flush
  // The path of the open file ("" for a stream or an attached FILE).
  const std::string& Path() const { return path_; }
  bool HasFile() const { return file_ != nullptr; }

 private:
  FILE* file_ = nullptr;
  IReadStream* stream_ = nullptr;
  std::string path_;
  char* buffer_ = nullptr;  // the open file's stdio buffer, ours to free after closing
  int error_ = 0;
};

struct CLIPSAVE_API FlvTag {
  uint8_t* buffer;
  int filled;
  int capacity;
  int reserve;

  FlvTag(int capacity = 0, int reserve = 0);
  FlvTag(const FlvTag& other);
  FlvTag& operator=(const FlvTag&) = delete;
  ~FlvTag();

  void SetPrevTagSize(uint32_t size);
  uint32_t GetPrevTagSize() const;
  void SetType(uint8_t type);
  uint8_t GetType() const;
  void SetDataSize(int size);
  int GetDataSize() const;
  void SetTimeStamp(uint32_t ts);
  uint32_t GetTimeStamp() const;
  void SetStreamID(uint32_t id);
  uint32_t GetStreamID() const;
  bool isKeyFrame() const;
  bool isCfgFrame() const;
  bool AllocData(int size);
  uint8_t* GetData();
  int Size() const;
  uint8_t* GetPayLoad(int offset, int& length);
  bool Read(FLVIO& io);
  bool ReadHdr(FLVIO& io, int max);
  bool ReadBody(FLVIO& io, int max);
  bool SkipBody(FLVIO& io);
  bool Next(FLVIO& io);
  bool Prev(FLVIO& io);
  uint64_t TagPos(FLVIO& io);
  bool WriteHdr(FLVIO& io);
  bool Write(FLVIO& io);
  bool Write2(FLVIO& io);
  void Dump(bool hex, const char* title);
};
