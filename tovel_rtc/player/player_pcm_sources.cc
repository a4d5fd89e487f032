// The player's WAV and MP3 sources: dr_wav and dr_mp3 decode on the read
// thread straight into the ring, paced by the ring's fill.
#include <algorithm>
#include <memory>
#include <vector>

#include "dr_mp3.h"
#include "dr_wav.h"
#include "tovel_rtc/player/flv_player.h"
#include "tovel_rtc/player/source_kind.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

#define PLOG(sev) LOG(sev) << id_ << "> "

namespace {

// One decoder behind the calls the loop needs.
class PcmDecoder {
 public:
  // The loop owns its decoder through this base, so the destructor must be virtual for the
  // library's state to be released.
  virtual ~PcmDecoder() = default;
  virtual int channels() const = 0;
  virtual int rate() const = 0;
  virtual uint64_t frames() = 0;  // 0 when unknown
  virtual uint64_t Read(uint64_t frames, int16_t* out) = 0;
  virtual bool SeekToFrame(uint64_t frame) = 0;
};

// Read callback for both libraries. A failed read becomes 0 bytes, which they take as the end of
// the data.
size_t StreamRead(void* user, void* out, size_t bytes) {
  if (bytes > INT32_MAX) bytes = INT32_MAX;
  const int n = static_cast<HttpStream*>(user)->Read(static_cast<uint8_t*>(out), static_cast<int>(bytes));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// One body serves the origin enums of both libraries: 0 is the start, anything else the current
// position. HttpStream reports success as 0, the libraries expect nonzero, hence the inversion.
template <typename Origin>
unsigned StreamSeek(void* user, int offset, Origin origin) {
  return static_cast<HttpStream*>(user)->Seek(offset, origin == Origin(0) ? 0 : 1) == 0 ? 1 : 0;
}

class WavDecoder : public PcmDecoder {
 public:
  ~WavDecoder() override {
    // Only a decoder whose init succeeded may be uninitialised.
    if (open_) drwav_uninit(&wav_);
  }
  bool Open(const std::string& path, HttpStream* stream) {
    open_ = stream ? drwav_init(&wav_, StreamRead, StreamSeek<drwav_seek_origin>, stream, nullptr)
                   : drwav_init_file(&wav_, path.c_str(), nullptr);
    return open_;
  }
  int channels() const override { return wav_.channels; }
  int rate() const override { return static_cast<int>(wav_.sampleRate); }
  uint64_t frames() override { return wav_.totalPCMFrameCount; }
  uint64_t Read(uint64_t n, int16_t* out) override { return drwav_read_pcm_frames_s16(&wav_, n, out); }
  bool SeekToFrame(uint64_t frame) override { return drwav_seek_to_pcm_frame(&wav_, frame); }

 private:
  drwav wav_{};
  bool open_ = false;
};

class Mp3Decoder : public PcmDecoder {
 public:
  ~Mp3Decoder() override {
    if (open_) drmp3_uninit(&mp3_);
  }
  // With a stream the library keeps the raw pointer for its callbacks, so the stream must outlive
  // this decoder.
  bool Open(const std::string& path, HttpStream* stream) {
    open_ = stream ? drmp3_init(&mp3_, StreamRead, StreamSeek<drmp3_seek_origin>, stream, nullptr)
                   : drmp3_init_file(&mp3_, path.c_str(), nullptr);
    return open_;
  }
  int channels() const override { return static_cast<int>(mp3_.channels); }
  int rate() const override { return static_cast<int>(mp3_.sampleRate); }
  uint64_t frames() override { return drmp3_get_pcm_frame_count(&mp3_); }
  uint64_t Read(uint64_t n, int16_t* out) override { return drmp3_read_pcm_frames_s16(&mp3_, n, out); }
  bool SeekToFrame(uint64_t frame) override { return drmp3_seek_to_pcm_frame(&mp3_, frame); }

 private:
  drmp3 mp3_;
  bool open_ = false;
};

}  // namespace

// Decodes block by block into the ring through PushPcm(), past the packet queue. After the end of
// the file it stays in the loop, so that a later seek can still be served, until a stop.
void FlvPlayer::PcmReadLoop(bool mp3) {
  const bool http = IsHttpUrl(url_.c_str());
  if (http) {
    http_.set_id("%s", id_.c_str());
    if (!http_.Open(url_.c_str())) {
      PLOG(LS_WARNING) << "unable to open url " << url_;
      return;
    }
  }
  std::unique_ptr<PcmDecoder> decoder;
  if (mp3) {
    auto d = std::make_unique<Mp3Decoder>();
    if (d->Open(url_, http ? &http_ : nullptr)) decoder = std::move(d);
  } else {
    auto d = std::make_unique<WavDecoder>();
    if (d->Open(url_, http ? &http_ : nullptr)) decoder = std::move(d);
  }
  // Rate and channels are divisors below, so zero must be turned away here.
  if (!decoder || decoder->channels() <= 0 || decoder->rate() <= 0) {
    PLOG(LS_WARNING) << "unable to decode " << url_;
    if (http) http_.Close();
    return;
  }
  const int channels = decoder->channels();
  const int rate = decoder->rate();
  audio_.channels = channels;
  audio_.sampleRate = rate;
  audio_.codec = mp3 ? 2 : 1;
  // An MP3 over http would be read whole to count its frames: its length stays unknown.
  if (!(mp3 && http)) duration_ = static_cast<unsigned>(decoder->frames() * 1000 / static_cast<uint64_t>(rate));
  OnOpen(url_.c_str());
  // The ring is the only way out for this sound, and PushPcm() refuses blocks without a channel.
  if (channel_.load() == -1) {
    PLOG(LS_WARNING) << "no playing stream for " << url_;
    if (http) http_.Close();
    return;
  }
  // About 1024 samples whatever the layout: stereo gives 512 frames, and at least one frame is
  // left for very many channels.
  const int block = std::max(1, 1024 / channels);
  std::vector<int16_t> pcm(static_cast<size_t>(block) * static_cast<size_t>(channels));
  uint64_t done = 0;
  while (!Stopped()) {
    if (seekState_.load() == kSeekScheduled) {
      unsigned target;
      {
        // The lock covers only the copy of the target; the seek itself may take long over http.
        std::lock_guard<std::recursive_mutex> lock(state_);
        target = seekTarget_;
      }
      // 1500 ms at 44100 Hz is frame 66150; the 64-bit product keeps long files from overflowing.
      const uint64_t frame = uint64_t{target} * static_cast<uint64_t>(rate) / 1000;
      const bool ok = decoder->SeekToFrame(frame);
      PLOG(LS_INFO) << (mp3 ? "Mp3Seek " : "WavSeek ") << target << " return " << (ok ? 1 : 0);
      done = frame;
      ApplySeek(target, ok ? 0 : 1, false);
      continue;
    }
    // Read ahead to four fifths of the jitter, but at least 200 ms beyond the largest picture
    // delay: jitter 1000 and delay 0 give 800 ms.
    const int limit = std::max(maxCts_.load() + 200, jitter_.load() * 4 / 5);
    if (eof_.load() || audio_jitter() >= limit) {
      if (WaitStop(10)) break;
      continue;
    }
    const uint64_t got = decoder->Read(static_cast<uint64_t>(block), pcm.data());
    if (got > 0) {
      done += got;
      // done already includes this block, so its start is done - got.
      PushPcm(pcm.data(), static_cast<int>(got) * channels * 2, rate, channels,
              static_cast<unsigned>((done - got) * 1000 / static_cast<uint64_t>(rate)));
    }
    // A short block is the end; its frames were pushed above, so the tail is not lost.
    if (got < static_cast<uint64_t>(block)) {
      PLOG(LS_INFO) << "file read end of file, reset jitter and set paused";
      eof_ = true;
      set_max_cts(0);
      OnClose(1);
    }
  }
  // The decoder holds a pointer to http_, so it goes first.
  decoder.reset();
  if (http) http_.Close();
}

}  // namespace tovel_rtc
