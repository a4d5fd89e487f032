// Vorbis sound of WebM files: set up from the track's three headers, then one
// packet at a time into interleaved 16-bit samples (libvorbis underneath).
#ifndef TOVEL_RTC_PLAYER_VORBIS_DECODER_H_
#define TOVEL_RTC_PLAYER_VORBIS_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tovel_rtc {

class VorbisDecoder {
 public:
  struct Header {
    const uint8_t* data;
    size_t length;
  };
  static constexpr int kMaxChannels = 8;

  // Null, with a logged reason, unless the headers are Vorbis's
  // identification, comment and setup headers of a stream the player can
  // play (1 to 8 channels, 8 to 192 kHz).
  static std::unique_ptr<VorbisDecoder> Create(const std::vector<Header>& headers);
  ~VorbisDecoder();
  VorbisDecoder(const VorbisDecoder&) = delete;
  VorbisDecoder& operator=(const VorbisDecoder&) = delete;

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // Appends the packet's samples (interleaved, clipped to 16 bits) to `pcm`
  // and returns the frames added; -1, logged, for a packet that does not
  // decode (the stream goes on with the next one).
  int Decode(const uint8_t* data, size_t length, std::vector<int16_t>* pcm);

 private:
  struct State;
  explicit VorbisDecoder(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
  int rate_ = 0;
  int channels_ = 0;
  int64_t packet_number_ = 3;  // after the headers
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_PLAYER_VORBIS_DECODER_H_
