// The player's sound: compressed packets are decoded when the voice engine
// asks for more than the ring holds, every block is brought to 16 kHz mono on
// the way in, and the tempo, pause and mute are applied on the way out.
#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dr_mp3.h"
#include "mediapak/CAACDecoder.h"
#include "webrtc/modules/audio_coding/codecs/opus/audio_decoder_opus.h"
#include "webrtc/voice_engine/level_indicator.h"
#include "tovel_rtc/player/flv_player.h"
#include "tovel_rtc/player/vorbis_decoder.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"

namespace tovel_rtc {

#define PLOG(sev) LOG(sev) << id_ << "> "

namespace {

constexpr int kFlvMp3 = 2;

}  // namespace

// channel_ is -1 while no stream plays, so a second call changes nothing.
void FlvPlayer::StartAudioStream() {
  // Under the thread lock: a stop either comes after and ends the stream, or
  // came before and no stream starts.
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (channel_.load() != -1 || !started_.load() || Stopped()) return;
  // 320 samples at 16 kHz make blocks of 20 ms, mono.
  webrtc::CodecInst codec{100, "L16", kOutRate, 320, 1, 320000};
  channel_ = JanusDevice::GetInstance()->StartPlayingStream(this, codec, -1);
}

void FlvPlayer::StopAudioStream() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  // The exchange gives the channel to one caller only, and PushPcm() and OnAudio() see -1 from
  // here on and drop what still arrives.
  const int channel = channel_.exchange(-1);
  if (channel == -1) return;
  JanusDevice::GetInstance()->StopPlayingStream(channel);
}

bool FlvPlayer::set_volume(float v) {
  const int channel = channel_.load();
  const bool result = channel != -1 && JanusDevice::GetInstance()->SetPlayingVolume(v, channel);
  PLOG(LS_INFO) << "set_volume " << v << " return " << result;
  return result;
}

float FlvPlayer::volume() {
  const int channel = channel_.load();
  return channel == -1 ? 1.0f : JanusDevice::GetInstance()->GetPlayingVolume(channel);
}

int FlvPlayer::audioLevel() {
  std::lock_guard<std::mutex> lock(levelMutex_);
  // Read() measures only once this object exists, so metering begins with the first query.
  if (!level_) level_ = std::make_unique<webrtc::voe::AudioLevel>();
  return level_->Level();
}

// Each pointer is emptied before its decoder is deleted, so a second call finds null.
// DecodeAudio() works on the plain pointer it loaded and must not run at the same time.
void FlvPlayer::DeleteAudioDecoders() {
  if (CAACDecoder* aac = aac_.exchange(nullptr)) CAACDecoder::DeleteDecoder(aac);
  delete opus_.exchange(nullptr);
  delete vorbis_.exchange(nullptr);
}

// The decoder that is set decides the path, in the order AAC, Opus, Vorbis; MP3 comes last and
// goes by the codec number. A packet that matches none is dropped silently.
void FlvPlayer::DecodeAudio(const uint8_t* data, int len, unsigned ts) {
  if (CAACDecoder* aac = aac_.load()) {
    if (!aac->Decode(data, len)) return;
    AACDecoderInfo info{};
    aac->GetInfo(&info);
    int bytes = 0;
    const int16_t* pcm = aac->GetPcm(&bytes);
    if (pcm && bytes > 0) PushPcm(pcm, bytes, static_cast<int>(info.sampleRate), info.channels, ts);
    return;
  }
  if (webrtc::AudioDecoderOpus* opus = opus_.load()) {
    // Room for the longest Opus packet (120 ms) at 48 kHz stereo.
    int16_t pcm[5760 * 2];
    webrtc::AudioDecoderOpus::SpeechType type;
    // Decode() counts the samples of all channels together, so two bytes for each give the size of
    // the block.
    const int samples = opus->Decode(data, static_cast<size_t>(len), audio_.sampleRate, sizeof(pcm), pcm, &type);
    if (samples > 0) PushPcm(pcm, samples * 2, audio_.sampleRate, static_cast<int>(opus->Channels()), ts);
    return;
  }
  if (VorbisDecoder* vorbis = vorbis_.load()) {
    vorbisPcm_.clear();
    const int frames = vorbis->Decode(data, static_cast<size_t>(len), &vorbisPcm_);
    if (frames > 0)
      PushPcm(vorbisPcm_.data(), static_cast<int>(vorbisPcm_.size() * 2), vorbis->rate(), vorbis->channels(), ts);
    return;
  }
  if (audio_.codec == kFlvMp3) {
    // Frame by frame; every frame of the packet carries the packet's time.
    drmp3d_sample_t pcm[DRMP3_MAX_SAMPLES_PER_FRAME];
    while (len > 0) {
      drmp3dec_frame_info info{};
      const int samples = drmp3dec_decode_frame(mp3Frames_.get(), data, len, pcm, &info);
      if (samples > 0) PushPcm(pcm, samples * info.channels * 2, info.hz, info.channels, ts);
      // No bytes used means the rest holds no frame; without the break the loop would not end.
      if (info.frame_bytes <= 0) break;
      data += info.frame_bytes;
      len -= info.frame_bytes;
    }
  }
}

// bytes covers all channels and ts is the start of the block; audioTsp_ becomes its end. For
// example, 4096 bytes of stereo are 1024 frames, 23 ms at 44100 Hz, so ts 1000 gives 1023.
bool FlvPlayer::PushPcm(const int16_t* pcm, int bytes, int rate, int channels, unsigned ts) {
  if (channel_.load() == -1 || rate <= 0 || channels <= 0) return false;
  const int frames = bytes / 2 / channels;
  audioTsp_ = ts + static_cast<unsigned>(static_cast<int64_t>(frames) * 1000 / rate);
  if (bytes <= 0 || !pcm) return false;
  if (rate == kOutRate) {
    ring_.Write(pcm, static_cast<size_t>(frames), static_cast<size_t>(channels));
    return true;
  }
  std::lock_guard<std::mutex> lock(resampleMutex_);
  // One resampler per stream, carrying its phase from block to block; a new
  // one when the stream's rate or channels change.
  if (!resampler_ || resampleRate_ != rate || resampleChannels_ != channels) {
    resampler_ = std::make_unique<CResample>();
    resampleRate_ = rate;
    resampleChannels_ = channels;
    // A refused resampler stays in place with its rate and channels recorded, so the warning comes
    // once per format and not with every block.
    if (!resampler_->Init(1, channels, kOutRate, rate)) {
      PLOG(LS_WARNING) << "no resampling from " << channels << " channels at " << rate << ", sound dropped";
      return true;
    }
  }
  if (resampler_->in_channels() == 0) return true;  // refused above: the blocks are dropped
  int16_t out[CResample::kMaxOutputFrames];
  const int n = resampler_->Resample(pcm, frames, out);
  if (n > 0) ring_.Write(out, static_cast<size_t>(n));
  return true;
}

// Decodes until the ring holds n samples plus a reserve for the largest picture delay, at 16
// samples per ms: 80 ms ask for 1280 more. Half the ring's capacity caps the reserve. WAV and MP3
// sources fill the ring themselves and leave the queue empty, so the loop ends at the first pop.
int FlvPlayer::FillFromRing(int16_t* out, int n) {
  const size_t reserve = static_cast<size_t>(std::max(0, maxCts_.load())) * 16;
  while (ring_.held() < static_cast<size_t>(n) + std::min(reserve, ring_.capacity() / 2)) {
    PacketPtr packet = audioQueue_.PopFront();
    if (!packet) break;
    DecodeAudio(packet->bytes(), static_cast<int>(packet->length), static_cast<unsigned>(packet->dts));
  }
  return static_cast<int>(ring_.ReadInterleaved(out, static_cast<size_t>(n)));
}

int FlvPlayer::Read(void* buf, size_t len) {
  auto* out = static_cast<int16_t*>(buf);
  if (!buf) return 0;
  int n = static_cast<int>(len / 2);
  // Silence goes out before the ring or the queue is touched, so the sound and its clock stand
  // still during a pause.
  if (paused_.load()) {
    std::memset(buf, 0, len);
    return static_cast<int>(len);
  }
  const float speed = speed_.load();
  int filled = 0;
  if (speed > 0 && speed != 1.0f) {
    std::lock_guard<std::mutex> lock(tempoMutex_);
    if (!tempo_) {
      tempo_ = std::make_unique<soundtouch::SoundTouch>();
      tempo_->setSampleRate(kOutRate);
      tempo_->setChannels(1);
    }
    // SoundTouch reports input over output as the inverse of the tempo, 0.5 at double speed; the
    // tempo is set again only when the wanted speed has really changed.
    if (std::fabs(tempo_->getInputOutputSampleRatio() - 1.0 / speed) > 0.01) {
      tempo_->setTempo(speed);
      tempo_->setRate(1.0);
    }
    std::vector<float> in(static_cast<size_t>(n)), got(static_cast<size_t>(n));
    // The stretched sound comes in uneven amounts: what exceeds this call stays in surplus_ for
    // the next one. out serves as scratch space until the final copy.
    while (static_cast<int>(surplus_.size()) < n) {
      const int fresh = FillFromRing(out, n);
      if (fresh <= 0) {
        // The input ran dry: n shrinks to what is there, so the copy below stays inside surplus_.
        n = static_cast<int>(surplus_.size());
        break;
      }
      for (int i = 0; i < fresh; ++i) in[static_cast<size_t>(i)] = out[i] / 32768.0f;
      tempo_->putSamples(in.data(), static_cast<unsigned>(fresh));
      for (;;) {
        const unsigned r = tempo_->receiveSamples(got.data(), static_cast<unsigned>(n));
        if (r == 0) break;
        // The clamp is needed because a float of 1.0 becomes 32768, one more than int16_t holds.
        for (unsigned i = 0; i < r; ++i)
          surplus_.push_back(static_cast<int16_t>(std::clamp(std::lround(got[i] * 32768.0f), -32768L, 32767L)));
      }
    }
    filled = n;
    std::copy(surplus_.begin(), surplus_.begin() + n, out);
    std::fill(out + n, out + len / 2, 0);
    surplus_.erase(surplus_.begin(), surplus_.begin() + n);
  } else {
    filled = FillFromRing(out, n);
  }
  if (filled > 0) {
    // The clock the pictures follow: where the sound handed out now ends.
    audioReadPos_ = static_cast<int64_t>(AudioPosition());
    audioReadTick_ = rtc::TimeMillis();
  }
  // The tempo branch may have shortened n; the level is taken over the whole buffer.
  n = static_cast<int>(len / 2);
  // Muting comes last, so muted sound still drains the ring and moves the clock.
  if (audioMuted_.load()) std::memset(buf, 0, len);
  std::lock_guard<std::mutex> lock(levelMutex_);
  if (level_) level_->ComputeLevel(out, static_cast<size_t>(n));
  return static_cast<int>(len);
}

// Ring and surplus both hold decoded sound from the old position, so both must go. The compressed
// packets in audioQueue_ are not touched here.
int FlvPlayer::Rewind() {
  ring_.Clear();
  std::lock_guard<std::mutex> lock(tempoMutex_);
  surplus_.clear();
  return 0;
}

}  // namespace tovel_rtc
