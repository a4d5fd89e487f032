#include "webrtc/voice_engine/local_channel.h"

#include <algorithm>
#include <cstring>

#include "webrtc/base/logging.h"

namespace webrtc {

size_t LocalChannel::BlockSamples(int rate) {
  switch (rate) {
    case 8000:
    case 16000:
    case 32000:
    case 48000:
      return static_cast<size_t>(rate / 100);
    case 11025:
      return 110;
    case 22050:
      return 220;
    case 44100:
      return 440;
    default:
      return 0;
  }
}

bool LocalChannel::StartPlaying(InStream* stream, int rate, float file_scaling) {
  const size_t block = BlockSamples(rate);
  if (!stream || block == 0) return false;
  std::lock_guard<std::mutex> lock(file_lock_);
  stream_ = stream;
  rate_ = rate;
  file_scaling_ = file_scaling;
  bytes_.assign(block * sizeof(int16_t), 0);
  block_.assign(block, 0);
  pending_.clear();
  return true;
}

void LocalChannel::StopPlaying() {
  std::lock_guard<std::mutex> lock(file_lock_);
  stream_ = nullptr;
  pending_.clear();
}

bool LocalChannel::playing() {
  std::lock_guard<std::mutex> lock(file_lock_);
  return stream_ != nullptr;
}

bool LocalChannel::ReadBlock() {
  const size_t want = bytes_.size();
  int got = stream_->Read(bytes_.data(), want);
  if (got < 0) got = 0;
  size_t have = std::min(static_cast<size_t>(got), want);
  bool more = true;
  if (have < want) {
    if (stream_->Rewind() != -1) {
      const int again = stream_->Read(bytes_.data() + have, want - have);
      if (again > 0) have += std::min(static_cast<size_t>(again), want - have);
    } else {
      more = false;
    }
    std::memset(bytes_.data() + have, 0, want - have);
  }
  std::memcpy(block_.data(), bytes_.data(), want);
  return more;
}

void LocalChannel::MixInto(int32_t* mix, size_t count, int mix_rate) {
  std::lock_guard<std::mutex> lock(file_lock_);
  if (!stream_ && pending_.empty()) return;
  if (resampler_.InitializeIfNeeded(rate_, mix_rate, 1) != 0) return;
  converted_.resize(block_.size() * static_cast<size_t>(mix_rate) / static_cast<size_t>(rate_) + 16);
  // A stream whose blocks convert to nothing stops the loop after a few tries.
  for (int tries = 0; stream_ && pending_.size() < count && tries < 64; ++tries) {
    const bool more = ReadBlock();
    const int n = resampler_.Resample(block_.data(), block_.size(), converted_.data(), converted_.size());
    if (n > 0) pending_.insert(pending_.end(), converted_.begin(), converted_.begin() + n);
    if (!more) {
      LOG(LS_INFO) << "channel " << id_ << ": the stream ended, local playing stops";
      stream_ = nullptr;
    }
  }
  const float gain = file_scaling_ * volume.load();
  const size_t n = std::min(count, pending_.size());
  for (size_t i = 0; i < n; ++i) mix[i] += static_cast<int32_t>(pending_[i] * gain);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace webrtc
