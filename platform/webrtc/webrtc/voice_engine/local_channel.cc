/*
 * Plays a caller's stream into the speaker mix and carries a channel's audio as 16-bit PCM over
 * RTP. For local playing, MixInto or AddBlock pulls blocks through ReadBlock, scales them and adds
 * them to the caller's 32-bit sums. For packets, SendAudio resamples and cuts recorded audio into
 * packets, while ReceiveRtp queues samples that MixReceived later resamples and mixes. File, send,
 * receive and transport state each have their own lock, so a slow stream or transport does not
 * hold up the other sides. A codec must be set before audio flows in its direction.
 */
#include "webrtc/voice_engine/local_channel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "webrtc/base/logging.h"

namespace webrtc {

// The 11025 Hz family does not divide evenly by 100, so its blocks are rounded down: 110 samples
// instead of 110.25. The result 0 is how StartPlaying recognises a refused rate.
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
  // These sizes fix how much ReadBlock asks for and which block length AddBlock accepts. A new
  // stream replaces the old one, and clearing pending_ keeps the old one's leftover samples out of
  // the mix.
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

// The caller must hold file_lock_ and have a non-null stream_. A failed Read counts as 0 bytes and
// so takes the rewind path too. For a 320-byte block, a Read of 100 followed by a good Rewind asks
// for the other 220 at offset 100. Whatever is still unfilled becomes silence, so block_ is valid
// even when the result is false and callers mix it before dropping the stream.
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

int LocalChannel::play_rate() {
  std::lock_guard<std::mutex> lock(file_lock_);
  return stream_ ? rate_ : 0;
}

bool LocalChannel::AddBlock(int32_t* sum, size_t samples, int rate) {
  std::lock_guard<std::mutex> lock(file_lock_);
  // A mismatch returns before ReadBlock, so no audio of the stream is used up.
  if (!stream_ || rate != rate_ || samples != block_.size()) return false;
  const bool more = ReadBlock();
  const float gain = file_scaling_ * volume.load();
  for (size_t i = 0; i < samples; ++i) sum[i] += static_cast<int32_t>(block_[i] * gain);
  if (!more) {
    LOG(LS_INFO) << "channel " << id_ << ": the stream ended, local playing stops";
    stream_ = nullptr;
  }
  return true;
}

void LocalChannel::MixInto(int32_t* mix, size_t count, int mix_rate) {
  std::lock_guard<std::mutex> lock(file_lock_);
  // Samples can remain in pending_ after the stream has ended; they are still played out here.
  if (!stream_ && pending_.empty()) return;
  if (resampler_.InitializeIfNeeded(rate_, mix_rate, 1) != 0) return;
  // One block at the mix rate plus 16 spare samples: 440 samples from 44100 to 48000 Hz make room
  // for 478 + 16 = 494.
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
  // Blocks and mix frames need not match in length, so the surplus waits in pending_ for the next
  // call. If too little is there, the rest of mix is left as it was.
  const size_t n = std::min(count, pending_.size());
  for (size_t i = 0; i < n; ++i) mix[i] += static_cast<int32_t>(pending_[i] * gain);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace webrtc

// ---------------------------------------------------------------------------
// The packet side

namespace webrtc {

namespace {

constexpr size_t kRtpHeader = 12;
// Received audio kept standing: 15 frames of 10 ms, the oldest go first.
constexpr int kMaxReceivedMs = 150;

uint32_t NewSsrc() {
  // The atomic counter gives channels created on different threads different numbers.
  static std::atomic<uint32_t> next{0x5a17e000};
  return next++;
}

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* at, uint32_t v) {
  Put16(at, static_cast<uint16_t>(v >> 16));
  Put16(at + 2, static_cast<uint16_t>(v));
}

}  // namespace

LocalChannel::LocalChannel(int id) : id_(id), ssrc_(NewSsrc()) {}

// The rate check comes first because the packet size is tested against it. At 16000 Hz pacsize may
// be 160 to 960 in steps of 160. The payload type must fit the 7 bits it has in the RTP header.
bool LocalChannel::CodecUsable(const CodecInst& codec) {
  const int rate = codec.plfreq;
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return false;
  if (codec.channels != 1 || codec.pltype < 0 || codec.pltype > 127) return false;
  return codec.pacsize >= rate / 100 && codec.pacsize <= rate * 6 / 100 && codec.pacsize % (rate / 100) == 0;
}

bool LocalChannel::SetSendCodec(const CodecInst& codec) {
  if (!CodecUsable(codec)) return false;
  std::lock_guard<std::mutex> lock(send_lock_);
  send_codec_ = codec;
  // The waiting samples are at the old codec's rate and cannot go into a packet of the new one.
  // Sequence number and timestamp run on.
  send_pending_.clear();
  return true;
}

bool LocalChannel::SetReceiveCodec(const CodecInst& codec) {
  if (!CodecUsable(codec)) return false;
  std::lock_guard<std::mutex> lock(receive_lock_);
  receive_codec_ = codec;
  received_.clear();
  receive_pending_.clear();
  return true;
}

void LocalChannel::SetTransport(Transport* transport) {
  std::lock_guard<std::mutex> lock(transport_lock_);
  transport_ = transport;
}

void LocalChannel::SendAudio(const int16_t* samples, size_t count, int rate) {
  if (!sending || !samples || count == 0) return;
  std::vector<std::vector<uint8_t>> packets;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    const int codec_rate = send_codec_.plfreq;
    // The rate is 0 until SetSendCodec has succeeded.
    if (codec_rate == 0 || send_resampler_.InitializeIfNeeded(rate, codec_rate, 1) != 0) return;
    send_converted_.resize(count * static_cast<size_t>(codec_rate) / static_cast<size_t>(rate) + 16);
    const int n = send_resampler_.Resample(samples, count, send_converted_.data(), send_converted_.size());
    if (n > 0) send_pending_.insert(send_pending_.end(), send_converted_.begin(), send_converted_.begin() + n);
    const size_t per_packet = static_cast<size_t>(send_codec_.pacsize);
    // With pacsize 320 at 16000 Hz, two 10 ms frames fill one packet of 12 + 640 bytes and the
    // timestamp moves on by 320. A remainder waits for the next frame.
    while (send_pending_.size() >= per_packet) {
      std::vector<uint8_t> packet(kRtpHeader + per_packet * 2);
      // RTP version 2 with no padding, extension or contributing sources.
      packet[0] = 0x80;
      packet[1] = static_cast<uint8_t>(send_codec_.pltype & 0x7f);
      Put16(&packet[2], sequence_++);
      Put32(&packet[4], timestamp_);
      Put32(&packet[8], ssrc_);
      for (size_t i = 0; i < per_packet; ++i)
        Put16(&packet[kRtpHeader + 2 * i], static_cast<uint16_t>(send_pending_[i]));
      timestamp_ += static_cast<uint32_t>(per_packet);
      send_pending_.erase(send_pending_.begin(), send_pending_.begin() + static_cast<std::ptrdiff_t>(per_packet));
      packets.push_back(std::move(packet));
    }
  }
  // Sending happens after send_lock_ is released, so a codec change need not wait for the
  // transport. With no transport the packets are dropped, though their sequence numbers are used.
  std::lock_guard<std::mutex> lock(transport_lock_);
  for (const auto& packet : packets)
    if (transport_) transport_->SendRtp(packet.data(), packet.size(), PacketOptions());
}

bool LocalChannel::ReceiveRtp(const uint8_t* data, size_t length) {
  if (!data || length < kRtpHeader) return false;
  if ((data[0] >> 6) != 2) return false;
  size_t at = kRtpHeader + 4 * static_cast<size_t>(data[0] & 0x0f);  // contributing sources
  if (at > length) return false;
  if (data[0] & 0x10) {  // header extension: 4 bytes, then its length in words
    if (at + 4 > length) return false;
    const size_t words = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
    // The length field leaves out the extension's own 4 bytes, hence the extra 4.
    at += 4 + 4 * words;
    if (at > length) return false;
  }
  size_t end = length;
  if (data[0] & 0x20) {  // padding: its length is the last byte
    const size_t padding = data[length - 1];
    // The checks above keep at no greater than end, so the subtraction cannot wrap.
    if (padding == 0 || padding > end - at) return false;
    end -= padding;
  }
  const int payload_type = data[1] & 0x7f;
  const size_t bytes = end - at;
  if (bytes % 2 != 0) return false;
  std::lock_guard<std::mutex> lock(receive_lock_);
  // Checked under the lock because the codec can change while a packet is being parsed.
  if (!receiving || receive_codec_.plfreq == 0 || payload_type != receive_codec_.pltype) return false;
  if (bytes / 2 > static_cast<size_t>(receive_codec_.plfreq) * 6 / 100) return false;  // above 60 ms
  for (size_t i = at; i < end; i += 2)
    received_.push_back(static_cast<int16_t>(static_cast<uint16_t>((data[i] << 8) | data[i + 1])));
  // At 16000 Hz this keeps 2400 samples, which bounds both memory and playing delay.
  const size_t limit = static_cast<size_t>(receive_codec_.plfreq) * kMaxReceivedMs / 1000;
  if (received_.size() > limit)
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(received_.size() - limit));
  return true;
}

void LocalChannel::MixReceived(int32_t* mix, size_t count, int mix_rate) {
  int peak = 0;
  {
    std::lock_guard<std::mutex> lock(receive_lock_);
    const int rate = receive_codec_.plfreq;
    if (receiving && rate != 0 && receive_resampler_.InitializeIfNeeded(rate, mix_rate, 1) == 0) {
      const size_t block = static_cast<size_t>(rate / 100);
      receive_out_.resize(block * static_cast<size_t>(mix_rate) / static_cast<size_t>(rate) + 16);
      // Takes only as many 10 ms blocks as this frame needs; the rest stays in received_, where
      // the 150 ms limit applies.
      while (receive_pending_.size() < count && !received_.empty()) {
        const size_t n = std::min(block, received_.size());
        receive_block_.assign(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
        const int got = receive_resampler_.Resample(receive_block_.data(), n, receive_out_.data(), receive_out_.size());
        if (got > 0) receive_pending_.insert(receive_pending_.end(), receive_out_.begin(), receive_out_.begin() + got);
      }
      const float gain = volume.load();
      const size_t n = std::min(count, receive_pending_.size());
      for (size_t i = 0; i < n; ++i) {
        const int v = static_cast<int>(receive_pending_[i] * gain);
        mix[i] += v;
        // Measured after the gain, so a muted channel reports 0.
        peak = std::max(peak, std::abs(v));
      }
      receive_pending_.erase(receive_pending_.begin(), receive_pending_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  // Stored on every path, so a channel that is not receiving falls back to 0. The cap is needed
  // because the gain can lift samples above the 16-bit range.
  received_peak_ = std::min(peak, 32767);
}

}  // namespace webrtc
