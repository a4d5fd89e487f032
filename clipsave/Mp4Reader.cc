/*
 * Reads an MP4 file through mp4v2 and hands its samples to a sink with times in milliseconds:
 * H.264 video with start codes, and AAC, MP3 or Opus audio. Opening chooses at most one track of
 * each kind, fills the public properties and sends the H.264 and AAC decoder configuration to the
 * sink ahead of the samples. ReadFrame then picks the track whose next sample is due first, and
 * ReadVideo or ReadAudio delivers it and advances that track's sample id, which counts from 1.
 * Seek moves the same ids. Times in both directions go through the track's edit list, so sink
 * times and seek times share one scale.
 */
#include "clipsave/Mp4Reader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clipsave/Bitstream.h"
#include "clipsave/FlvFormat.h"
#include "clipsave/Guard.h"
#include "clipsave/Logger.h"
#include "clipsave/SpsParser.h"
#include "mp4v2/mp4v2.h"

namespace {
const char kTag[] = "Mp4Reader";
const char kStartCode[4] = {0, 0, 0, 1};

// Multiplies before dividing to keep the milliseconds: 180000 ticks at a scale of 90000 give 2000.
// A scale of 0 gives 0 instead of a division by zero.
unsigned ToMs(uint64_t ticks, unsigned scale) { return scale ? static_cast<unsigned>(ticks * 1000 / scale) : 0; }

// Presentation time (ms) of a track time (ticks) after the track's edit list; media before
// the first shown time (an encoder's priming, reordering delay) counts as 0.
unsigned ShowMs(uint64_t ticks, unsigned scale, int64_t mediaStart, unsigned delayMs) {
  if (!scale) return 0;
  // Wide arithmetic: a file's times and edit start can be anything up to 64 bits.
  __int128 ms = static_cast<__int128>(delayMs) + (static_cast<__int128>(ticks) - mediaStart) * 1000 / scale;
  // With no delay, a media start of 1024 and a scale of 48000, tick 49024 gives 1000 ms, while
  // tick 0 comes out at -21 and is raised to 0. Values beyond 32 bits stop at the maximum instead
  // of wrapping.
  return ms < 0 ? 0 : ms > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<unsigned>(ms);
}

// The track time (ticks) shown at a presentation time.
uint64_t MediaTicks(unsigned ms, unsigned scale, int64_t mediaStart, unsigned delayMs) {
  // Times inside the initial delay map to the media start, and the test keeps the unsigned
  // subtraction from wrapping. For 1500 ms with a delay of 500, a scale of 90000 and a media start
  // of 3000, the result is 1000 * 90000 / 1000 + 3000 = 93000.
  __int128 shown = ms > delayMs ? ms - delayMs : 0;
  __int128 t = shown * scale / 1000 + mediaStart;
  return t < 0 ? 0 : t > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(t);
}

// The leading empty edits (a delay) and the media time of the first edit that shows.
void ReadEdits(MP4FileHandle file, MP4TrackId track, unsigned* delayMs, int64_t* mediaStart) {
  *delayMs = 0;
  *mediaStart = 0;
  // Edit durations count in the movie's time scale, while the media start counts in the track's
  // own, so the two must not be mixed.
  uint32_t movieScale = MP4GetTimeScale(file);
  if (!movieScale) movieScale = 1000;
  MP4EditId edits = MP4GetTrackNumberOfEdits(file, track);
  uint64_t delay = 0;
  for (MP4EditId id = 1; id <= edits; ++id) {
    MP4Timestamp start = MP4GetTrackEditMediaStart(file, track, id);
    MP4Duration length = MP4GetTrackEditDuration(file, track, id);
    // An edit without a media start shows nothing; its length just postpones what follows.
    if (start == MP4_INVALID_TIMESTAMP) {
      if (length != MP4_INVALID_DURATION) delay += length;
      continue;
    }
    *mediaStart = start < (1ull << 62) ? static_cast<int64_t>(start) : 0;
    // Only the first edit that shows media is used; later ones do not affect the times.
    break;
  }
  // An empty edit of 300 at a movie scale of 600 gives a delay of 500 ms.
  uint64_t ms = delay * 1000 / movieScale;
  *delayMs = ms > 0x7FFFFFFF ? 0 : static_cast<unsigned>(ms);
  if (edits) LogLine(kTag, "track %u: %u edits, shows after %u ms from media time %lld", track, edits, *delayMs,
                     static_cast<long long>(*mediaStart));
}

bool IsAacObjectType(uint8_t o) {
  // MPEG-4 audio, and the MPEG-2 AAC profiles (main, LC, SSR) that the writer here uses.
  return o == MP4_MPEG4_AUDIO_TYPE || o == MP4_MPEG2_AAC_MAIN_AUDIO_TYPE || o == MP4_MPEG2_AAC_LC_AUDIO_TYPE ||
         o == MP4_MPEG2_AAC_SSR_AUDIO_TYPE;
}
}  // namespace

// The sink may be null: properties, seeking and reading still work, but nothing is delivered. This
// class does not delete the sink.
Mp4Reader::Mp4Reader(IReader* s)
    : videoDuration(0),
      videoWidth(0),
      videoHeight(0),
      videoFps(0),
      videoCodec(-1),
      audioDuration(0),
      audioSampleRate(0),
      audioChannels(0),
      audioCodec(-1),
      sink(s),
      file(nullptr),
      videoTrack(0),
      videoSampleId(0),
      videoTimeScale(0),
      videoSampleCount(0),
      lastSync(false),
      audioTrack(0),
      audioSampleId(0),
      audioTimeScale(0),
      audioSampleCount(0),
      duration(0),
      videoDelayMs(0),
      videoMediaStart(0),
      audioDelayMs(0),
      audioMediaStart(0) {}

Mp4Reader::~Mp4Reader() { Close(); }

bool Mp4Reader::Open(const char* path) {
  // This macro opens a try block that CLIPSAVE_CATCH closes at the end of the function, so the two
  // must stay paired. The second argument of the catch is the value returned after an exception.
  CLIPSAVE_TRY
  RouteMp4Log();
  MP4FileHandle h = path ? MP4Read(path) : MP4_INVALID_FILE_HANDLE;
  if (!h) {
    LogLine(kTag, "unable to open file %s", path ? path : "(null)");
    return false;
  }
  return open(h);
  CLIPSAVE_CATCH(kTag, false)
}

bool Mp4Reader::OpenProvider(const char* name, MP4FileProvider_s* provider) {
  CLIPSAVE_TRY
  RouteMp4Log();
  MP4FileHandle h = name ? MP4ReadProvider(name, provider) : MP4_INVALID_FILE_HANDLE;
  if (!h) {
    LogLine(kTag, "unable to OpenProvider %s", name ? name : "(null)");
    return false;
  }
  return open(h);
  CLIPSAVE_CATCH(kTag, false)
}

// Takes over the handle: it is closed by Close, by the next open, or right here when no track is
// usable.
bool Mp4Reader::open(void* handle) {
  CLIPSAVE_TRY
  if (!handle) return false;
  if (file && file != handle) MP4Close(file, 0);  // one file at a time
  file = handle;
  MP4Dump(file, false);
  uint32_t tracks = MP4GetNumberOfTracks(file, nullptr, 0);
  for (uint32_t i = 0; i < tracks; ++i) {
    char* info = MP4Info(file, MP4FindTrackId(file, static_cast<uint16_t>(i), nullptr, 0));
    LogLine(kTag, "%d> %s", static_cast<int>(i), info ? info : "");
    // mp4v2 allocated the text, so it has to be released with the library's own MP4Free.
    MP4Free(info);
  }

  videoTrack = MP4FindTrackId(file, 0, MP4_VIDEO_TRACK_TYPE, 0);
  const char* name = videoTrack ? MP4GetTrackMediaDataName(file, videoTrack) : nullptr;
  // Only "avc1" video is read. With any other sample entry the video track is dropped and the file
  // can still open for its audio.
  if (videoTrack && (!name || std::strcmp(name, "avc1") != 0)) videoTrack = 0;
  if (videoTrack) {
    videoTimeScale = MP4GetTrackTimeScale(file, videoTrack);
    MP4Duration ticks = MP4GetTrackDuration(file, videoTrack);
    videoSampleCount = MP4GetTrackNumberOfSamples(file, videoTrack);
    videoWidth = MP4GetTrackVideoWidth(file, videoTrack);
    videoHeight = MP4GetTrackVideoHeight(file, videoTrack);
    double fps = MP4GetTrackVideoFrameRate(file, videoTrack);
    // The fraction is cut off, so 29.97 becomes 29. The range test also turns NaN and huge values
    // into 0, which could not be converted to int.
    videoFps = (fps > 0 && fps < 1e6) ? static_cast<int>(fps) : 0;
    uint32_t maxSize = MP4GetTrackMaxSampleSize(file, videoTrack);
    // ReadVideo passes this buffer to the library, so it must hold the largest sample: a maximum
    // of 5000 bytes gives 5016, and small or unknown maxima give 1040.
    videoBuffer.resize((maxSize < 1024 ? 1024 : maxSize) + 16);
    videoSampleId = 1;
    videoCodec = flv::kVideoH264;
    uint8_t** seq = nullptr;
    uint8_t** pict = nullptr;
    uint32_t* seqSize = nullptr;
    uint32_t* pictSize = nullptr;
    // Both lists end with a null entry. The caller owns each entry as well as the four arrays, and
    // all are freed with MP4Free once copied.
    if (MP4GetTrackH264SeqPictHeaders(file, videoTrack, &seq, &seqSize, &pict, &pictSize)) {
      // Cleared first, so that a reader opened again does not add to the parameter sets of the
      // earlier file.
      spsPps.clear();
      for (int i = 0; seq[i]; ++i) {
        spsPps.append(kStartCode, 4);
        spsPps.append(reinterpret_cast<const char*>(seq[i]), seqSize[i]);
        ParseSpsSize(seq[i], seqSize[i], &videoWidth, &videoHeight);
        MP4Free(seq[i]);
      }
      for (int i = 0; pict[i]; ++i) {
        spsPps.append(kStartCode, 4);
        spsPps.append(reinterpret_cast<const char*>(pict[i]), pictSize[i]);
        MP4Free(pict[i]);
      }
      MP4Free(seq);
      MP4Free(seqSize);
      MP4Free(pict);
      MP4Free(pictSize);
    }
    videoDuration = ToMs(ticks, videoTimeScale);
    ReadEdits(file, videoTrack, &videoDelayMs, &videoMediaStart);
    LogLine(kTag, "video %d duration %d ms, samples %d, %dx%d@%d", videoTrack, videoDuration, videoSampleCount,
            videoWidth, videoHeight, videoFps);
    // The parameter sets reach the sink before the first sample, at time 0 and marked as sync,
    // because a decoder cannot start without them. They go out as a copy, which leaves spsPps
    // unchanged for MakeSeqNal.
    if (sink && !spsPps.empty()) {
      if (videoBuffer.size() < spsPps.size()) videoBuffer.resize(spsPps.size());
      std::memcpy(videoBuffer.data(), spsPps.data(), spsPps.size());
      sink->OnVideo(videoBuffer.data(), static_cast<int>(spsPps.size()), 0, 0, true);
    }
  }

  audioTrack = MP4FindTrackId(file, 0, MP4_AUDIO_TRACK_TYPE, 0);
  if (audioTrack) {
    MP4Duration ticks = MP4GetTrackDuration(file, audioTrack);
    audioSampleCount = MP4GetTrackNumberOfSamples(file, audioTrack);
    audioChannels = MP4GetTrackAudioChannels(file, audioTrack);
    audioTimeScale = MP4GetTrackTimeScale(file, audioTrack);
    // The track's time scale serves as the sample rate unless an AAC configuration supplies one
    // below.
    audioSampleRate = static_cast<int>(audioTimeScale);
    audioDuration = ToMs(ticks, audioTimeScale);
    ReadEdits(file, audioTrack, &audioDelayMs, &audioMediaStart);
    uint32_t maxSize = MP4GetTrackMaxSampleSize(file, audioTrack);
    // If the library reports no maximum size, a new reader's buffer stays empty, and ReadAudio
    // then lets the library allocate each sample.
    if (maxSize > 0) audioBuffer.resize(maxSize);
    const char* dataName = MP4GetTrackMediaDataName(file, audioTrack);
    std::string format = dataName ? dataName : "";
    uint8_t o = MP4GetTrackEsdsObjectTypeId(file, audioTrack);
    // An Opus sample entry carries no object type, which reads as 0 here; it is recognised by its
    // name and joins the branch below.
    if (o == 0 && format == "Opus") o = 231;
    if (o == 231) {
      audioSampleId = 1;
      audioCodec = flv::kSoundOpus;
      if (audioChannels < 1) audioChannels = 1;
      LogLine(kTag, "audio %d,%d duration %d ms,samples %d, %dx%d", audioTrack, o, audioDuration, audioSampleCount,
              audioSampleRate, audioChannels);
    } else if (IsAacObjectType(o) && format == "mp4a") {
      // This finer type goes to the log line only; the choice of codec does not depend on it.
      int type = o == MP4_MPEG4_AUDIO_TYPE ? MP4GetTrackAudioMpeg4Type(file, audioTrack) : o;
      audioSampleId = 1;
      audioCodec = flv::kSoundAac;
      uint8_t* config = nullptr;
      uint32_t configSize = 0;
      if (MP4GetTrackESConfiguration(file, audioTrack, &config, &configSize) && config) {
        aacConfig.assign(reinterpret_cast<const char*>(config), configSize);
        // The decoder runs at the configuration's rate, whatever the track counts in.
        int rate = 0;
        // The parser needs two bytes of configuration; with fewer, the rate from the time scale
        // stays.
        if (configSize >= 2) ParseAudioSpecificConfig(config, &rate, nullptr, nullptr);
        if (rate > 0) audioSampleRate = rate;
        // The configuration is freed right after this call, so the sink must copy what it wants to
        // keep.
        if (sink) sink->OnAudio(config, static_cast<int>(configSize), 0);
        MP4Free(config);
      } else if (sink) {
        // The sink still gets its first audio call, with null and length 0, when the track has no
        // configuration.
        sink->OnAudio(nullptr, 0, 0);
      }
      LogLine(kTag, "audio %d,%d duration %d ms,samples %d, %dx%d", audioTrack, type, audioDuration, audioSampleCount,
              audioSampleRate, audioChannels);
    } else if (o == MP4_MPEG2_AUDIO_TYPE || o == MP4_MPEG1_AUDIO_TYPE) {
      audioSampleId = 1;
      audioCodec = flv::kSoundMp3;
      LogLine(kTag, "audio %d,%d duration %d ms,samples %d, %dx%d", audioTrack, o, audioDuration, audioSampleCount,
              audioSampleRate, audioChannels);
    } else {
      // Unknown audio, and MPEG-4 audio in a sample entry other than "mp4a": not readable here.
      LogLine(kTag, "audio %d of object type %d (%s) is not supported", audioTrack, o, format.c_str());
      // Clearing the track id makes the reading and seeking methods treat the file as one without
      // audio.
      audioTrack = 0;
    }
  }

  // With nothing to read, the handle is closed here and cleared, so that a later Close does not
  // close it a second time.
  if (!videoTrack && !audioTrack) {
    MP4Close(file, 0);
    file = nullptr;
    return false;
  }
  duration = videoDuration > audioDuration ? videoDuration : audioDuration;
  return true;
  CLIPSAVE_CATCH(kTag, false)
}

// Returns false when nothing was open, so a second call does no harm. The properties and the
// stored decoder configuration keep their values.
bool Mp4Reader::Close() {
  if (!file) return false;
  MP4Close(file, 0);
  file = nullptr;
  videoTrack = audioTrack = 0;
  return true;
}

// Delivers one sample and returns its size in bytes. 0 stands for no track, the end of the track,
// a failed read or an empty sample alike.
int Mp4Reader::ReadVideo() {
  CLIPSAVE_TRY
  if (!file || !videoTrack) return 0;
  if (videoSampleCount > 0 && videoSampleId > videoSampleCount) {
    LogLine(kTag, "ReadVideo reach end of tracker");
    return 0;
  }
  uint8_t* buffer = videoBuffer.data();
  uint32_t size = static_cast<uint32_t>(videoBuffer.size());
  MP4Timestamp start = 0;
  MP4Duration sampleDuration = 0, renderingOffset = 0;
  bool ok = MP4ReadSample(file, videoTrack, videoSampleId, &buffer, &size, &start, &sampleDuration, &renderingOffset,
                          &lastSync);
  // Advanced even when the read failed, so the next call goes on to the following sample instead
  // of meeting the same error again.
  ++videoSampleId;
  if (!ok) return 0;
  // Length fields to start codes, in place; a length running past the sample stays.
  uint32_t pos = 0;
  // Each 4-byte length is replaced by a start code of equal size, so nothing moves. In a 16-byte
  // sample with units of 5 and 3 bytes, `pos` goes from 0 to 9 to 16.
  while (pos + 4 <= size) {
    uint32_t n = static_cast<uint32_t>(buffer[pos]) << 24 | buffer[pos + 1] << 16 | buffer[pos + 2] << 8 | buffer[pos + 3];
    // The sum is 64 bits wide because a length near 2^32 would wrap in 32 bits and pass the check
    // below.
    uint64_t next = static_cast<uint64_t>(pos) + 4 + n;
    if (next > size) break;
    std::memcpy(buffer + pos, kStartCode, 4);
    pos = static_cast<uint32_t>(next);
  }
  if (sink && size) {
    unsigned dts = VideoMs(start);
    // The rendering offset is added in ticks before the conversion, so the edit list applies to
    // the presentation time as a whole.
    unsigned pts = VideoMs(start + renderingOffset);
    sink->OnVideo(buffer, static_cast<int>(size), dts, pts, lastSync);
  }
  return static_cast<int>(size);
  CLIPSAVE_CATCH(kTag, 0)
}

int Mp4Reader::ReadAudio() {
  CLIPSAVE_TRY
  if (!file || !audioTrack) return 0;
  if (audioSampleCount > 0 && audioSampleId > audioSampleCount) {
    LogLine(kTag, "ReadAudio reach end of tracker");
    return 0;
  }
  // A null buffer asks the library to allocate the sample itself; otherwise it fills audioBuffer.
  uint8_t* buffer = audioBuffer.empty() ? nullptr : audioBuffer.data();
  uint32_t size = static_cast<uint32_t>(audioBuffer.size());
  MP4Timestamp start = 0;
  bool ok = MP4ReadSample(file, audioTrack, audioSampleId, &buffer, &size, &start, nullptr, nullptr, &lastSync);
  ++audioSampleId;
  if (!ok) return 0;
  if (sink && size) sink->OnAudio(buffer, static_cast<int>(size), AudioMs(start));
  if (audioBuffer.empty()) MP4Free(buffer);  // allocated by the read
  return static_cast<int>(size);
  CLIPSAVE_CATCH(kTag, 0)
}

int Mp4Reader::ReadFrame() {
  if (videoTrack && audioTrack) {
    auto nextTime = [this](uint32_t track, uint32_t id, unsigned count, unsigned scale) -> unsigned {
      if (scale == 0) return 0;
      // Matters when both tracks are finished: the id is held at the last sample so a time can
      // still be looked up, and the read chosen below then returns 0.
      uint32_t sample = (count > 0 && id > count) ? count : id;
      MP4Timestamp t = MP4GetSampleTime(file, track, sample);
      if (t == MP4_INVALID_TIMESTAMP) return 0;
      return track == videoTrack ? VideoMs(t) : AudioMs(t);
    };
    // A track that has delivered all its samples leaves the rest of the other one to read.
    bool videoDone = videoSampleCount > 0 && videoSampleId > videoSampleCount;
    bool audioDone = audioSampleCount > 0 && audioSampleId > audioSampleCount;
    if (videoDone && !audioDone) return ReadAudio();
    if (audioDone && !videoDone) return ReadVideo();
    unsigned audio = nextTime(audioTrack, audioSampleId, audioSampleCount, audioTimeScale);
    unsigned video = nextTime(videoTrack, videoSampleId, videoSampleCount, videoTimeScale);
    // The earlier sample goes first, and video wins a tie: audio at 40 ms and video at 33 ms reads
    // video.
    if (videoTimeScale != 0 && audio < video) return ReadAudio();
    return ReadVideo();
  }
  if (videoTrack) return ReadVideo();
  if (audioTrack) return ReadAudio();
  return 0;
}

// Positions both tracks and returns the time the audio was sought to, or `ms` itself when there is
// no audio; failure gives the largest unsigned value.
unsigned Mp4Reader::Seek(unsigned ms, bool toNextKey) {
  CLIPSAVE_TRY
  if (!file) return static_cast<unsigned>(-1);
  if (videoTrack) {
    MP4Timestamp t = MediaTicks(ms, videoTimeScale, videoMediaStart, videoDelayMs);
    MP4SampleId id;
    // With key frames at samples 1, 31 and 61 and a time that falls in sample 40, this moves to
    // 61. Otherwise the loop below walks back to 31, where a decoder can start, and stops at
    // sample 1 at the latest.
    if (toNextKey) {
      id = MP4GetSampleIdFromTime(file, videoTrack, t, true);
    } else {
      id = MP4GetSampleIdFromTime(file, videoTrack, t, false);
      while (id > 1 && MP4GetSampleSync(file, videoTrack, id) != 1) --id;
    }
    if (id == 0) return static_cast<unsigned>(-1);
    videoSampleId = id;
  }
  if (!audioTrack) return ms;
  // Audio follows the key frame actually chosen, which may lie well after the requested time. This
  // relies on videoSampleId being set above.
  if (toNextKey && videoTrack) ms = getVideoTsp();
  MP4SampleId id = MP4GetSampleIdFromTime(file, audioTrack, MediaTicks(ms, audioTimeScale, audioMediaStart, audioDelayMs), true);
  if (id == 0) return static_cast<unsigned>(-1);
  audioSampleId = id;
  return ms;
  CLIPSAVE_CATCH(kTag, static_cast<unsigned>(-1))
}

// Gives the time of the next sample to be read, not of the last one delivered, because ReadVideo
// has already advanced the id.
unsigned Mp4Reader::getVideoTsp() {
  if (!file || !videoTrack || !videoTimeScale) return 0;
  MP4Timestamp t = MP4GetSampleTime(file, videoTrack, videoSampleId);
  return t == MP4_INVALID_TIMESTAMP ? 0 : VideoMs(t);
}

unsigned Mp4Reader::getAudioTsp() {
  if (!file || !audioTrack || !audioTimeScale) return 0;
  MP4Timestamp t = MP4GetSampleTime(file, audioTrack, audioSampleId);
  return t == MP4_INVALID_TIMESTAMP ? 0 : AudioMs(t);
}

unsigned Mp4Reader::VideoMs(uint64_t ticks) const { return ShowMs(ticks, videoTimeScale, videoMediaStart, videoDelayMs); }

unsigned Mp4Reader::AudioMs(uint64_t ticks) const { return ShowMs(ticks, audioTimeScale, audioMediaStart, audioDelayMs); }

// The pointer refers to the reader's own storage and holds until another file is opened or the
// reader is destroyed. Use `length`, as the bytes are binary and may contain zeros.
const char* Mp4Reader::getAacCfg(int& length) {
  length = static_cast<int>(aacConfig.size());
  return aacConfig.data();
}

// Call it with a null destination to learn the size needed, then again with a buffer. A buffer
// that is too small gets nothing and the result is 0, as it is when there are no parameter sets.
int Mp4Reader::MakeSeqNal(uint8_t* destination, int capacity) {
  if (!destination) return static_cast<int>(spsPps.size());
  if (capacity < static_cast<int>(spsPps.size())) return 0;
  std::memcpy(destination, spsPps.data(), spsPps.size());
  return static_cast<int>(spsPps.size());
}
