/*
 * Turns encoded frames with millisecond times into MP4 samples through mp4v2. Open creates the
 * file, and a track is added only when its first usable frame arrives. From then on one sample per
 * track is held back, because its duration is known only once the next one comes. Close writes the
 * held samples and finishes the file. Open, Close and the two write calls take the same mutex, so
 * video and audio may come from different threads.
 */
#include "clipsave/Mp4Writer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "clipsave/Bitstream.h"
#include "clipsave/FlvFormat.h"
#include "clipsave/Guard.h"
#include "clipsave/Logger.h"
#include "clipsave/SpsParser.h"
#include "mp4v2/mp4v2.h"

namespace {
const char kTag[] = "Mp4";
// Milliseconds for a video sample that has neither a successor nor a predecessor to measure by,
// used when no frame rate was given. With 30 fps set, Close takes 1000 / 30 = 33 instead.
const unsigned kDefaultVideoDuration = 40;
}  // namespace

Mp4Writer::Mp4Writer()
    : mutex(new Mutex()),
      audioSampleRate(44100),
      audioChannels(1),
      audioProfile(2),
      audioCodec(-1),
      videoCodec(-1),
      videoWidth(0),
      videoHeight(0),
      videoFps(0),
      file(nullptr),
      audioTrack(0),
      videoTrack(0),
      sampleBuffer(nullptr),
      sampleBufferSize(0),
      lastVideoTs(0),
      lastAudioTs(0),
      lastVideoDuration(0),
      lastAudioDuration(0),
      firstVideoTs(0),
      firstAudioTs(0),
      writeFailed(false) {}

// Close has to come first: it locks the mutex and writes out the samples still held.
Mp4Writer::~Mp4Writer() {
  Close();
  std::free(sampleBuffer);
  delete mutex;
}

// A width or height below 1 leaves the size to the first SPS in WriteVideo. The frame rate only
// serves as a fallback duration in Close.
int Mp4Writer::SetVideo(int codec, int width, int height, int fps) {
  videoCodec = codec;
  videoWidth = width;
  videoHeight = height;
  videoFps = fps;
  LogLine(kTag, "SetVideo %d %dx%d@%d", codec, width, height, fps);
  return 0;
}

// For AAC with ADTS headers, WriteAudio replaces the rate, channels and profile given here with
// those of the stream.
int Mp4Writer::SetAudio(int codec, int sampleRate, int channels, int profile) {
  audioCodec = codec;
  audioSampleRate = sampleRate;
  audioChannels = channels;
  audioProfile = profile;
  LogLine(kTag, "SetAudio %d %dx%d profile %d", codec, channels, sampleRate, profile);
  // Sound set up after Open is waited for too: the first fragment fixes the tracks that a
  // file cut off by a kill keeps.
  MutexScope lock(mutex);
  if (file && (codec == flv::kSoundAac || codec == flv::kSoundOpus)) MP4SetExpectedTrackCount(file, 2);
  return 0;
}

bool Mp4Writer::Open(const char* path) {
  CLIPSAVE_TRY
  MutexScope lock(mutex);
  if (!path) return false;
  if (file) {
    LogLine(kTag, "Open %s while a file is open: closing it first", path);
    Close();  // the lock is recursive
  }
  RouteMp4Log();
  file = MP4Create(path, 0);
  if (!file) return false;
  LogLine(kTag, "Open %s", path);
  writeFailed = false;
  // The unfinished file describes its tracks before its first fragment: wait for audio
  // when the caller announced it.
  MP4SetExpectedTrackCount(file, audioCodec == flv::kSoundAac || audioCodec == flv::kSoundOpus ? 2 : 1);
  return true;
  CLIPSAVE_CATCH(kTag, false)
}

// Writes the held sample, if there is one, and frees its slot. A sample held at 1000 ms whose
// successor comes at 1033 gets a duration of 33.
void Mp4Writer::Flush(uint32_t track, Pending& pending, unsigned nextTs, unsigned fallback) {
  if (!pending.valid) return;
  // At the end (fallback given) the last sample takes the fallback; timestamps that go
  // backwards give 0 rather than a wrapped duration.
  unsigned duration = fallback ? fallback : (nextTs >= pending.ts ? nextTs - pending.ts : 0);
  // A failure is logged once per file and remembered until the next Open. The sample itself is
  // dropped, not retried.
  if (!MP4WriteSample(file, track, pending.bytes.data(), static_cast<uint32_t>(pending.bytes.size()), duration,
                      static_cast<MP4Duration>(pending.offset), pending.sync) &&
      !writeFailed) {
    LogLine(kTag, "writing a sample failed: the recording ends before it");
    writeFailed = true;
  }
  // The address of the slot tells which track this is. Close reuses the stored duration for that
  // track's final sample.
  if (&pending == &pendingVideo) lastVideoDuration = duration;
  else lastAudioDuration = duration;
  pending.valid = false;
}

// Without an open file this does nothing and returns true, so repeated calls are harmless.
bool Mp4Writer::Close() {
  CLIPSAVE_TRY
  MutexScope lock(mutex);
  if (file) {
    LogLine(kTag, "Close");
    // The last sample of each track lasts as long as the one before it.
    if (videoTrack)
      Flush(videoTrack, pendingVideo, 0,
            lastVideoDuration ? lastVideoDuration : (videoFps > 0 ? 1000u / videoFps : kDefaultVideoDuration));
    if (audioTrack) {
      // An AAC frame holds 1024 samples, so at 44100 Hz a single one lasts 1024000 / 44100 = 23 ms
      // after rounding down. Otherwise 20 ms is assumed.
      unsigned frame = audioCodec == flv::kSoundAac && audioSampleRate > 0 ? 1024000u / audioSampleRate : 20;
      Flush(audioTrack, pendingAudio, 0, lastAudioDuration ? lastAudioDuration : frame);
    }
    pendingVideo.valid = pendingAudio.valid = false;
    audioTrack = videoTrack = 0;
    lastVideoTs = lastAudioTs = 0;
    lastVideoDuration = lastAudioDuration = 0;
    // Audio must be announced again through SetAudio before the next recording, or WriteAudio adds
    // no track.
    audioCodec = videoCodec = -1;
    bool finished = MP4Close(file, 0);
    // Cleared even when finishing failed, so that a later Close or the destructor does not close
    // the handle twice.
    file = nullptr;
    if (!finished) {
      LogLine(kTag, "Close could not finish the file: it plays up to its last whole fragment");
      return false;
    }
  }
  return true;
  CLIPSAVE_CATCH(kTag, false)
}

// Both tracks count from their own first sample; the one that starts later is delayed
// by an empty edit, so that sound and picture keep the distance they were given.
void Mp4Writer::TrackStarted(bool video, unsigned ts) {
  (video ? firstVideoTs : firstAudioTs) = ts;
  if (!videoTrack || !audioTrack) return;
  // With video first at 5000 and audio first at 5120, start is 5000: video needs no edit and audio
  // is delayed by 120 ms.
  unsigned start = firstVideoTs < firstAudioTs ? firstVideoTs : firstAudioTs;
  for (auto [track, first] : {std::pair<uint32_t, unsigned>{videoTrack, firstVideoTs}, {audioTrack, firstAudioTs}}) {
    // Edits are numbered from 1 and the rest move down, so deleting the first until that fails
    // empties the list.
    while (MP4DeleteTrackEdit(file, track, 1)) {
    }
    if (first == start) continue;
    // An edit without a media time shows nothing for the length of the gap; the next edit then
    // starts the media at its time 0.
    MP4AddTrackEdit(file, track, MP4_INVALID_EDIT_ID, MP4_INVALID_TIMESTAMP, first - start);
    MP4AddTrackEdit(file, track, MP4_INVALID_EDIT_ID, 0, 0);
    LogLine(kTag, "%s starts %u ms after the %s", track == videoTrack ? "video" : "audio", first - start,
            track == videoTrack ? "audio" : "video");
  }
}

// The key flag is ignored: whether a sample is a sync point comes from the IDR found in the data.
// Frames before the first IDR that carries an SPS are dropped, yet return 0.
int Mp4Writer::WriteVideo(uint8_t* data, int len, unsigned ts, bool, int cts) {
  CLIPSAVE_TRY
  MutexScope lock(mutex);
  if (!file) return -1;
  if (!data || len <= 0) return 0;
  int need = static_cast<int>(MaxLengthPrefixedSize(static_cast<unsigned>(len))) + 32;
  if (sampleBufferSize < need) {
    // The old contents are not needed, so nothing is copied. If the allocation fails, the old
    // buffer stays in place and only this frame is lost.
    auto* grown = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(need)));
    if (!grown) {
      LogLine(kTag, "no memory for a frame of %d bytes", len);
      return 0;
    }
    std::free(sampleBuffer);
    sampleBuffer = grown;
    sampleBufferSize = need;
  }
  unsigned length = 0;
  ByteString sps, pps;
  bool idr = false;
  SplitAccessUnit(data, len, sampleBuffer, &length, &sps, &pps, &idr);
  if (videoTrack == 0 && idr && sps.size() >= 3) {
    if (videoWidth < 1 || videoHeight < 1) {
      int w = 0, h = 0;
      if (ParseSpsSize(sps.data(), static_cast<unsigned>(sps.size()), &w, &h)) {
        videoWidth = w;
        videoHeight = h;
      }
    }
    // The bytes after the SPS header byte are profile, compatibility flags and level. The final 3
    // is the length field size minus one, meaning four-byte NAL lengths.
    videoTrack = MP4AddH264VideoTrack(file, 1000, MP4_INVALID_DURATION, static_cast<uint16_t>(videoWidth),
                                      static_cast<uint16_t>(videoHeight), sps[1], sps[2], sps.size() > 3 ? sps[3] : 0, 3);
    if (videoTrack) TrackStarted(true, ts);
  }
  if (videoTrack) {
    if (!sps.empty() && sps.size() <= 0xFFFF)
      MP4AddH264SequenceParameterSet(file, videoTrack, sps.data(), static_cast<uint16_t>(sps.size()));
    if (!pps.empty() && pps.size() <= 0xFFFF)
      MP4AddH264PictureParameterSet(file, videoTrack, pps.data(), static_cast<uint16_t>(pps.size()));
    // The held frame must go out before its slot is overwritten below; this frame's time ends it.
    Flush(videoTrack, pendingVideo, ts, 0);
    pendingVideo.bytes.assign(sampleBuffer, sampleBuffer + length);
    pendingVideo.ts = ts;
    pendingVideo.offset = cts;
    pendingVideo.sync = idr;
    pendingVideo.valid = true;
  }
  lastVideoTs = ts;
  // A -1 reports an earlier sample that failed, since the frame just passed in is still waiting.
  return writeFailed ? -1 : 0;
  CLIPSAVE_CATCH(kTag, 0)
}

int Mp4Writer::WriteAudio(uint8_t* data, int len, unsigned ts) {
  CLIPSAVE_TRY
  MutexScope lock(mutex);
  if (!file) return -1;
  if (!data || len <= 0) return 0;
  // These two bytes mark an ADTS header without a checksum, which is 7 bytes long. MP4 stores bare
  // AAC frames, so the header is cut off and its values go into the track's configuration.
  if (audioCodec == flv::kSoundAac && len > 7 && data[0] == 0xFF && data[1] == 0xF1) {
    unsigned rate = 0, channels = 0, type = 0;
    ParseAdtsHeader(data, &rate, &channels, &type);
    audioProfile = static_cast<int>(type);
    audioSampleRate = static_cast<int>(rate);
    audioChannels = static_cast<int>(channels);
    data += 7;
    len -= 7;
  }
  // The format is fixed by the first frame. A codec other than AAC or Opus gets no track, and its
  // frames are dropped with 0 returned.
  if (audioTrack == 0) {
    if (audioCodec == flv::kSoundAac) {
      audioTrack = MP4AddAudioTrack(file, 1000, MP4_INVALID_DURATION, MP4_MPEG2_AAC_LC_AUDIO_TYPE);
      uint8_t config[2];
      MakeAudioSpecificConfig(config, audioSampleRate, audioChannels, audioProfile);
      if (audioTrack) MP4SetTrackESConfiguration(file, audioTrack, config, 2);
    } else if (audioCodec == flv::kSoundOpus) {
      audioTrack = MP4AddOpusAudioTrack(file, 1000, static_cast<uint16_t>(audioChannels),
                                        static_cast<uint32_t>(audioSampleRate));
    }
    if (audioTrack) TrackStarted(false, ts);
  }
  if (audioTrack) {
    Flush(audioTrack, pendingAudio, ts, 0);
    pendingAudio.bytes.assign(data, data + len);
    pendingAudio.ts = ts;
    pendingAudio.offset = 0;
    pendingAudio.sync = true;
    pendingAudio.valid = true;
  }
  lastAudioTs = ts;
  return writeFailed ? -1 : 0;
  CLIPSAVE_CATCH(kTag, 0)
}
