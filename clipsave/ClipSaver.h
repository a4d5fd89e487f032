// The FLV writer and reader: frames from an encoder to a file and to live sinks,
// with metadata and a keyframe index; tags back from a file or a stream, with seeking.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clipsave/ClipSaveApi.h"
#include "clipsave/FlvTag.h"

namespace Flash {
class AS_Value;
}

class CLIPSAVE_API ClipSaver : public IAvWriter {
 public:
  explicit ClipSaver(bool keyframeIndex = false);
  ClipSaver(const ClipSaver&) = delete;
  ClipSaver& operator=(const ClipSaver&) = delete;
  ~ClipSaver() override;

  // Writing.
  int SetVideo(int codec, int width, int height, int fps) override;
  int SetAudio(int codec, int sampleRate, int channels, int profile) override;
  bool Open(const char* path) override;
  bool Close() override;
  int WriteVideo(uint8_t* data, int length, unsigned timestamp, bool key, int compositionTime) override;
  int WriteAudio(uint8_t* data, int length, unsigned timestamp) override;

  void Reset();
  int WriteTag(uint8_t type, unsigned timestamp, const void* part1, int len1, const void* part2, int len2);
  void WriteHeader();
  int makeHeader(uint8_t* out);
  int WriteMetaData();
  uint8_t AudioType();
  void WriteAacSeqInfo(unsigned timestamp);
  unsigned getTime(unsigned timestamp);
  int MakeAVCc(char* out, int outLength);
  static int MakeAVCc(const char* source, int sourceLength, char* out, int outLength);
  bool AddWriter(IWriteStream* sink);
  bool DelWriter(IWriteStream* sink);
  int WriterCount();
  bool isOpen();
  FLVIO& io();

  // Reading and seeking.
  bool Open(const char* path, FLVIO::Mode mode);
  bool AttachOpen(IReadStream* stream);
  bool FirstTag(FlvTag& tag);
  bool LastTag(FlvTag& tag);
  bool ReadTag(FlvTag& tag);
  int SeekTag(unsigned milliseconds, int mode);
  uint8_t ParseTag(FlvTag& tag, int& offset, uint8_t convert, unsigned* time);
  int ParseAVCc(uint8_t* record, int length);
  int MakeSeqNal(uint8_t* out, int outLength);
  bool hasSeqVideo() const;
  int genAdtsHeader(uint8_t* out, int payloadLength);

  // Whole-file tools.
  static bool AddKeyFrame(const char* source, const char* destination, bool force);
  bool AddFlv(const char* path, int64_t gap);
  int AddSpace(unsigned milliseconds);

  // What was read or configured (the reader refills these from the file).
  int VideoCodec() const { return videoCodec_; }
  int AudioCodec() const { return audioCodec_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  float FrameRate() const { return frameRate_; }
  int Channels() const { return channels_; }
  int SampleRate() const { return sampleRate_; }
  int AacObjectType() const { return aacObjectType_; }
  unsigned LastTimestamp() const { return lastTimestamp_; }
  const std::map<uint64_t, int64_t>& KeyFrames() const { return keyFrames_; }

 private:
  void AnnounceStreams();
  bool CheckHeader();
  int Check(bool withHeader);
  void buildKeyFrame();
  bool OpenCreate(const char* path, int mode);
  void LoadMetaData(FlvTag& tag);
  bool RewriteWithMetaData(const uint8_t* body, int bodySize, int64_t oldSize);
  bool UpdateMetaData();
  bool BuildMetaData(Flash::AS_Value& array, int reserve, int64_t oldSize, std::vector<uint8_t>& body);
  bool WriteMetaDataInPlace(const std::vector<uint8_t>& body);
  bool FlushFile();
  void WriteFailed();
  std::string TargetPath() const;
  void RemoveLeftoverCopy();
  bool TestKeyFrameAt(int64_t tagOffset, FlvTag& tag);
  bool LastTagByScan(FlvTag& tag);
  bool TagIsWhole(const FlvTag& tag);
  int64_t FindNextTag(int64_t from);
  bool GrowConversionBuffer(int needed);
  unsigned Rebase(unsigned timestamp, unsigned* streamLast);
  void RestartTimeline(unsigned offset);

  int videoCodec_;
  int audioCodec_;
  int width_;
  int height_;
  float frameRate_;
  int channels_;
  int sampleRate_;
  int aacObjectType_;
  unsigned lastTimestamp_;
  int64_t videoBytes_;
  std::unique_ptr<FlvTag> audioConfigTag_;
  std::unique_ptr<FlvTag> videoConfigTag_;
  std::unique_ptr<FlvTag> workTag_;
  std::map<uint64_t, int64_t> keyFrames_;
  bool keyframeIndex_;
  FLVIO io_;
  std::vector<IWriteStream*> sinks_;
  int openMode_;
  std::unique_ptr<Mutex> lock_;
  std::basic_string<uint8_t> sps_;
  std::basic_string<uint8_t> pps_;
  uint8_t* convBuffer_;
  int convCapacity_;
  bool aacConfigPending_;
  bool firstVideoPending_;
  unsigned timeBase_;
  unsigned timeOffset_;
  bool timeBaseSet_;        // the base is the first frame's stamp, 0 included
  unsigned lastVideoTime_;  // rebased times of each stream, which never go back
  unsigned lastAudioTime_;
  bool sinksOnly_;  // opened with ".flv": tags go to the sinks alone
  // Tags are buffered and reach the file at each key frame and at least once a second.
  // After a failed write the file ends with what reached it, and nothing more is written.
  bool writeFailed_;
  int64_t durableEnd_;         // the file's end after its last successful flush
  unsigned durableTimestamp_;  // the time of the last tag that reached the file
  unsigned bufferedTimestamp_; // the time of the last tag written to the buffer
  int64_t lastFlushMs_;
  bool indexScanned_;  // the index of a file without one was built by a seek, once
  // The header's stream flags for the tags written so far (audio, video); before the
  // first tag the configured codecs stand in for them.
  uint8_t heldStreams_ = 0;
};
