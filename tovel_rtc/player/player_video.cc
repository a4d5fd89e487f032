// The player's video thread: decodes queued packets, keeps decoded frames in
// timestamp order, and hands one frame at a time to the listener, paced by
// the frame distance, the speed and the audio position.
#include <pthread.h>

#include "tovel_rtc/player/flv_player.h"
#include "tovel_rtc/player/frame_timing.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"

namespace tovel_rtc {

// Needs id_ in scope, so it works only inside the player's own methods.
#define PLOG(sev) LOG(sev) << id_ << "> "

// Does nothing while videoThread_ is joinable, so a repeated call starts no second thread. The
// reference is taken before the thread exists, because the new thread gives it back with Release()
// and could get there first.
void FlvPlayer::StartVideoThread() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (!started_.load() || Stopped() || videoThread_.joinable()) return;
  AddRef();  // held by the thread until it ends
  videoThread_ = std::thread([this] { VideoThreadMain(); });
}

// Moves the thread out of the member under the lock but joins it unlocked, so a long join does not
// hold threadMutex_. No stop is signalled here: the loop ends once Stopped() is true, and a join
// blocks until then. The video thread cannot join itself, so on that thread wait must be false.
void FlvPlayer::StopVideoThread(bool wait) {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    thread.swap(videoThread_);
  }
  if (!thread.joinable()) return;
  if (wait)
    thread.join();
  else
    thread.detach();
}

// decoder_ is set only after InitDecode succeeds, so a failed attempt leaves it null and
// DecodeFrame tries again with the next packet. An existing decoder is kept whatever the type; the
// flush marker is what clears it for a new codec.
bool FlvPlayer::CreateVideoDecoder(int type) {
  if (decoder_) return true;
  const auto decoderType = webrtc::VideoDecoder::CodecTypeToDecoderType(static_cast<webrtc::VideoCodecType>(type));
  std::unique_ptr<webrtc::VideoDecoder> decoder(type == webrtc::kVideoCodecVP8 || type == webrtc::kVideoCodecVP9 ||
                                                        type == webrtc::kVideoCodecH264
                                                    ? webrtc::VideoDecoder::Create(decoderType)
                                                    : nullptr);
  if (!decoder) {
    PLOG(LS_WARNING) << "unable to create VideoDecoder " << type;
    return false;
  }
  const webrtc::VideoCodec settings = webrtc::DefaultVideoCodec(static_cast<webrtc::VideoCodecType>(type));
  if (decoder->InitDecode(&settings, 1) != webrtc::WEBRTC_VIDEO_CODEC_OK) {
    PLOG(LS_WARNING) << "unable to create VideoDecoder " << type;
    return false;
  }
  decoder->RegisterDecodeCompleteCallback(this);
  decoder_ = std::move(decoder);
  return true;
}

void FlvPlayer::DecodeFrame(const uint8_t* data, int len, unsigned dts, unsigned pts, bool key) {
  if (!data || len <= 0) {
    PLOG(LS_INFO) << "DecodeVideo without data";
    return;
  }
  // The mutex is recursive, so Decoded() can lock it again when the decoder calls back from inside
  // Decode().
  std::lock_guard<std::recursive_mutex> lock(state_);
  if (!decoder_) {
    const int type = video_.codecType;
    if (type == webrtc::kVideoCodecVP8 || type == webrtc::kVideoCodecVP9) {
      CreateVideoDecoder(type);
    } else if (type == webrtc::kVideoCodecH264 && CreateVideoDecoder(type) && seqNalLength_ > 0) {
      // A new H.264 decoder first learns the stored parameter sets.
      std::vector<uint8_t> sets(seqNal_.begin(), seqNal_.begin() + seqNalLength_);
      sets.resize(sets.size() + Packet::kPadding);
      webrtc::EncodedImage image(sets.data(), static_cast<size_t>(seqNalLength_), sets.size());
      image._frameType = webrtc::kVideoFrameKey;
      image._completeFrame = true;
      decoder_->Decode(image, false, nullptr, nullptr, -1);
    }
  }
  if (!decoder_) {
    PLOG(LS_VERBOSE) << "skip " << len << " video data without video_decoder_";
    return;
  }
  PLOG(LS_VERBOSE) << frames_.size() << " DecodeFrame " << pts << "," << dts << " len=" << len;
  // The buffer must really have Packet::kPadding bytes after len, since the image declares them in
  // its size.
  webrtc::EncodedImage image(const_cast<uint8_t*>(data), static_cast<size_t>(len),
                             static_cast<size_t>(len) + Packet::kPadding);
  image._frameType = key ? webrtc::kVideoFrameKey : webrtc::kVideoFrameDelta;
  image._timeStamp = dts;
  // The pts rides through the decoder in ntp_time_ms_, where Decoded() picks it up as the frame's
  // timestamp.
  image.ntp_time_ms_ = pts;
  image.capture_time_ms_ = 0;
  image._completeFrame = true;
  decoder_->Decode(image, false, nullptr, nullptr, -1);
}

int32_t FlvPlayer::Decoded(webrtc::VideoFrame& decoded) {
  // Frames are ordered and shown by their presentation time.
  webrtc::VideoFrame frame = decoded;
  frame.set_timestamp(static_cast<uint32_t>(decoded.ntp_time_ms()));
  std::lock_guard<std::recursive_mutex> lock(state_);
  PLOG(LS_VERBOSE) << frames_.size() << " OnDecoded " << frame.timestamp() << "," << frame.render_time_ms();
  if (seekState_.load() == kSeekDrop) {
    // With a target of 5000, a frame at 4960 is kept only as lastSkipped_ and one at 5000 ends the
    // seek. Once the stream has ended and the queue is empty, an earlier frame ends it too, as no
    // later one is queued.
    if (frame.timestamp() < seekTarget_ && !(eof_.load() && videoQueue_.size() == 0)) {
      ++skipCount_;
      lastSkipped_ = frame;
      hasLastSkipped_ = true;
      PLOG(LS_VERBOSE) << "skip " << skipCount_ << " cache frame " << frame.timestamp() << " for seek " << seekTarget_;
      return 0;
    }
    EndSeekWith(frame);
    return 0;
  }
  frames_[frame.timestamp()] = frame;
  if (video_jitter() >= jitter_.load()) {
    auto victim = std::prev(frames_.end());
    // When the buffer is too long, the oldest frame normally goes. If the newest is at least half
    // of jitter_ ahead of the frame just added, the newest goes instead: with jitter_ 1000, adding
    // 5000 while 9000 is stored erases 9000. The subtraction cannot wrap, because the last key is
    // never below the one just inserted.
    if (victim->first - frame.timestamp() < static_cast<unsigned>(jitter_.load() / 2)) victim = frames_.begin();
    PLOG(LS_WARNING) << frames_.size() << " clear old frame " << victim->first;
    frames_.erase(victim);
  }
  return 0;
}

// Callers hold state_. The state goes idle before OnSeekDone, so nothing here overwrites a new
// seek that the listener starts from that callback, and target still names the finished one.
void FlvPlayer::EndSeekWith(webrtc::VideoFrame& frame) {
  const unsigned target = seekTarget_;
  if (skipCount_ != 0) {
    PLOG(LS_INFO) << "skip " << skipCount_ << " frames for seek " << target;
    skipCount_ = 0;
  }
  RenderFrame(frame);
  lastSkipped_ = webrtc::VideoFrame();
  hasLastSkipped_ = false;
  seekState_ = kSeekIdle;
  Notify([&](PlayEvent* e) { e->OnSeekDone(target, 0); });
  PLOG(LS_INFO) << "onSeekDone " << target << ", video";
}

// A seek near the end whose stream ended (the reader says so only after the last picture
// may have been decoded and skipped) ends with the last picture it skipped.
bool FlvPlayer::EndSeekAtTheEnd() {
  std::lock_guard<std::recursive_mutex> lock(state_);
  if (seekState_.load() != kSeekDrop || !eof_.load() || videoQueue_.size() != 0 || !hasLastSkipped_) return false;
  // A copy, because EndSeekWith clears lastSkipped_ while it still has its argument by reference.
  webrtc::VideoFrame last = lastSkipped_;
  EndSeekWith(last);
  return true;
}

// Takes the frame with the lowest timestamp; on an empty buffer holder keeps its old content.
bool FlvPlayer::PopFrame(webrtc::VideoFrame* holder) {
  std::lock_guard<std::recursive_mutex> lock(state_);
  if (frames_.empty()) return false;
  *holder = frames_.begin()->second;
  frames_.erase(frames_.begin());
  PLOG(LS_VERBOSE) << frames_.size() << " PopFrame " << holder->timestamp() << ", " << holder->render_time_ms();
  return true;
}

int FlvPlayer::ComputeDelay(const webrtc::VideoFrame& frame) {
  FrameClock clock;
  clock.videoTs = videoTs_.load();
  clock.renderTick = renderTick_.load();
  clock.speed = speed_.load();
  const int64_t now = rtc::TimeMillis();
  // The sound is the clock while it is handed out; a stream that stalled, ended or
  // never started leaves the pictures to their own distances.
  const int64_t readTick = audioReadTick_.load();
  clock.audioStream = channel_.load() != -1 && readTick != 0 && now - readTick < kAudioClockStaleMs;
  if (clock.audioStream) clock.audioPos = HeardPosition(audioReadPos_.load(), readTick, now, clock.speed);
  return ComputeFrameDelay(frame.timestamp(), clock, now);
}

// The tick is taken before the listener runs, so time spent in OnRenderFrame counts towards the
// wait for the next frame. The listener gets a pointer to a local frame, valid only during the
// call.
void FlvPlayer::RenderFrame(webrtc::VideoFrame& frame) {
  const int64_t now = rtc::TimeMillis();
  PLOG(LS_VERBOSE) << "RenderFrame " << videoTs_.load() << ", delay " << 0 << ",real " << now - renderTick_.load();
  videoTs_ = frame.timestamp();
  renderTick_ = now;
  webrtc::VideoFrame shown(frame.video_frame_buffer(), frame.timestamp(), 0, webrtc::kVideoRotation_0);
  Notify([&](PlayEvent* e) { e->OnRenderFrame(&shown); });
  ++statFrames_;
}

void FlvPlayer::VideoThreadMain() {
  // Linux allows thread names of 15 characters plus the terminator; a longer one is refused.
  const std::string name = ("Video " + id_).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  videoTs_ = 0;
  FramePacer pacer([] { return rtc::TimeMillis(); }, [this](int ms) { return WaitStop(ms); });
  webrtc::VideoFrame holder;
  while (!Stopped()) {
    const bool seeking = seekState_.load() == kSeekDrop;
    // A paused player still decodes during a seek so that the picture at the target can be shown;
    // muted video waits even then.
    if (videoMuted_.load() || (paused_.load() && !seeking)) {
      WaitStop(10);
      continue;
    }
    // Decoding order can differ from display order, so frames are held until video_jitter()
    // exceeds maxCts_, leaving time for an earlier picture to arrive. With maxCts_ at 80, a value
    // of 80 still decodes more and 120 shows a frame. At the end of the stream the limit falls to
    // 0.
    const int threshold = eof_.load() || seeking ? 0 : maxCts_.load();
    if (!seeking && video_jitter() > threshold) {
      // The buffer may have been emptied since the check above, as state_ is not held in between.
      if (PopFrame(&holder)) {
        if (!pacing_.load() || pacer.Wait(ComputeDelay(holder))) RenderFrame(holder);
      } else {
        WaitStop(10);
      }
      continue;
    }
    PacketPtr packet = videoQueue_.PopFront();
    if (!packet) {
      if (!seeking || !EndSeekAtTheEnd()) WaitStop(10);
      continue;
    }
    const uint64_t key = videoQueue_.key_timestamp();
    const int64_t audioPos = static_cast<int64_t>(audioTsp_.load()) - audio_jitter();
    // Video that lags behind the sound jumps to the next key frame, but only if that is over 200
    // past this packet and the audio has reached it. For dts 1000 and key 3000, audio at 3100
    // jumps and audio at 2900 does not. If nothing is left after the drop, the packet in hand is
    // decoded.
    if (packet != FlushMarker() && channel_.load() != -1 && key > packet->dts + 200 &&
        audioPos >= static_cast<int64_t>(key)) {
      const int dropped = videoQueue_.DropUntilKey();
      PLOG(LS_INFO) << "clear " << dropped << " video frames for av delay, now video decode at " << key
                    << ", audioTsp " << audioPos;
      if (PacketPtr at_key = videoQueue_.PopFront()) packet = at_key;
    }
    // Checked after the jump, so a marker that replaced the packet is handled too. The next packet
    // builds a new decoder from the current codecType; frames already decoded stay in frames_.
    if (packet == FlushMarker()) {
      std::lock_guard<std::recursive_mutex> lock(state_);
      if (decoder_) decoder_->Release();
      decoder_.reset();
      continue;
    }
    DecodeFrame(packet->bytes(), static_cast<int>(packet->length), static_cast<unsigned>(packet->dts),
                static_cast<unsigned>(packet->pts), packet->key);
  }
  // Release() may destroy the player, so the picture is let go first and no member is used
  // afterwards.
  holder = webrtc::VideoFrame();
  Release();
}

}  // namespace tovel_rtc
