// The player's read thread: one reader per kind of URL turns the source into
// audio and video packets (FLV, MP4 and RTMP) and honours the seek protocol
// and the read pacing.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "clipsave/ClipSaver.h"
#include "clipsave/FlvTag.h"
#include "clipsave/Mp4Reader.h"
#include "mediapak/CAACDecoder.h"
#include "mp4v2/mp4v2.h"
#include "nestegg/nestegg.h"
#include "srs_librtmp/srs_kernel_error.h"
#include "tovel_rtc/capture/rtmp_context.h"
#include "tovel_rtc/player/flv_player.h"
#include "tovel_rtc/player/source_kind.h"
#include "webrtc/base/logging.h"
#include "webrtc/modules/audio_coding/codecs/opus/audio_decoder_opus.h"
#include "tovel_rtc/player/vorbis_decoder.h"

namespace tovel_rtc {

#define PLOG(sev) LOG(sev) << id_ << "> "

namespace {

constexpr int kFlvAac = 10;
constexpr int kFlvMp3 = 2;
// An FLV number, compared with what the readers report. video_.codecType uses other numbers, where
// 7 means no video.
constexpr int kFlvAvc = 7;
// How far a stream that the FLV header leaves out is looked for: in a stream from the
// network no further than playing may wait; in a file as far as a capture's first picture
// may come late (a recording cut off by a kill keeps the header it was opened with).
constexpr int kUnannouncedProbeTags = 300;
// Whichever limit is passed first ends the search: 300 media tags, or 2000 ms after the first one.
constexpr unsigned kUnannouncedProbeMs = 2000;
constexpr int kUnannouncedFileProbeTags = 5000;
constexpr unsigned kUnannouncedFileProbeMs = 30000;

// The MP4 reader opens http names through a provider without a context: the
// streams it opens belong to the player whose read thread asks, so that
// stopping that player can close them.
thread_local std::set<HttpStream*>* tls_streams = nullptr;
// Points to the player's providerMutex_. It is set and cleared together with tls_streams, so
// testing that one pointer is enough.
thread_local std::mutex* tls_streams_mutex = nullptr;

// Opens http names for reading only; anything else gives null, which tells the MP4 library that
// the open failed.
void* ProviderOpen(const char* name, MP4FileMode mode) {
  if (!name || mode != FILEMODE_READ || !IsHttpUrl(name)) return nullptr;
  auto* stream = new HttpStream();
  if (tls_streams) {
    std::lock_guard<std::mutex> lock(*tls_streams_mutex);
    // Registered before Open(), so that a stop can also close a stream that is still connecting.
    tls_streams->insert(stream);
  }
  if (stream->Open(name)) return stream;
  if (tls_streams) {
    std::lock_guard<std::mutex> lock(*tls_streams_mutex);
    // Out of the set before the delete, or CloseProviderStreams() could reach a freed stream.
    tls_streams->erase(stream);
  }
  delete stream;
  return nullptr;
}

// The library's callbacks return 0 for success and nonzero for failure.
int ProviderSeek(void* handle, int64_t pos) { return static_cast<HttpStream*>(handle)->Seek(pos, 0) == 0 ? 0 : 1; }

// All or nothing: a short read counts as a failure, and nin is written only on success.
int ProviderRead(void* handle, void* buffer, int64_t size, int64_t* nin, int64_t) {
  if (size < 0 || size > INT32_MAX) return 1;
  const int n = static_cast<HttpStream*>(handle)->Read(static_cast<uint8_t*>(buffer), static_cast<int>(size));
  if (n != size) return 1;
  if (nin) *nin = n;
  return 0;
}

// Streams are opened for reading only, so every write fails.
int ProviderWrite(void*, const void*, int64_t, int64_t*, int64_t) { return 1; }

int ProviderClose(void* handle) {
  auto* stream = static_cast<HttpStream*>(handle);
  if (tls_streams) {
    std::lock_guard<std::mutex> lock(*tls_streams_mutex);
    // Taken out under the lock first: a stop on another thread is then either done with this
    // stream or no longer finds it.
    tls_streams->erase(stream);
  }
  stream->Close();
  delete stream;
  return 0;
}

MP4FileProvider kHttpProvider = {ProviderOpen, ProviderSeek, ProviderRead, ProviderWrite, ProviderClose};

// The demuxer's input: 1 only for a whole read, 0 at the end, -1 otherwise.
int FileRead(void* buffer, size_t length, void* user) {
  FILE* f = static_cast<FILE*>(user);
  if (length == 0) return 1;
  if (fread(buffer, 1, length, f) == length) return 1;
  // A read that is cut short by the end of the file counts as the end, too.
  return feof(f) ? 0 : -1;
}
// whence goes through unchanged, since the demuxer's seek constants have the same values as those
// of stdio.
int FileSeek(int64_t offset, int whence, void* user) { return fseeko(static_cast<FILE*>(user), offset, whence) == 0 ? 0 : -1; }
int64_t FileTell(void* user) { return ftello(static_cast<FILE*>(user)); }

// A short read is no success: the demuxer would parse a half-filled buffer.
int StreamRead(void* buffer, size_t length, void* user) {
  auto* s = static_cast<HttpStream*>(user);
  if (length == 0) return 1;
  if (length > INT32_MAX) return -1;
  // The position before the read tells the end from a broken transfer. With 1000 bytes in all, a
  // read at 1000 that brings nothing returns 0; a read of 10 at 995 brings 5 and returns -1.
  const int64_t before = s->Pos();
  const int n = s->Read(static_cast<uint8_t*>(buffer), static_cast<int>(length));
  if (n == static_cast<int>(length)) return 1;
  return n == 0 && before >= s->Size() ? 0 : -1;
}
int StreamSeek(int64_t offset, int whence, void* user) { return static_cast<HttpStream*>(user)->Seek(offset, whence) == 0 ? 0 : -1; }
int64_t StreamTell(void* user) { return static_cast<HttpStream*>(user)->Pos(); }

}  // namespace

// Runs one reader from start to finish. The loops return on a stop or when their source fails; the
// cleanup after the switch is common to all of them.
void FlvPlayer::ReadThreadMain() {
  // Linux takes thread names of at most 15 characters and refuses longer ones, so a long id is
  // cut.
  const std::string name = ("Flv " + id_).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  std::set<HttpStream*> streams;
  tls_streams = &streams;
  tls_streams_mutex = &providerMutex_;
  {
    // From here on another thread can find the streams of this one through CloseProviderStreams().
    std::lock_guard<std::mutex> lock(providerMutex_);
    providerStreams_ = &streams;
  }
  bool isHttp = false;
  const SourceKind kind = ClassifyUrl(url_.c_str(), &isHttp);
  eof_ = false;
  switch (kind) {
    case kSourceFlv: FlvReadLoop(); break;
    case kSourceRtmp: RtmpReadLoop(); break;
    case kSourceMp4: Mp4ReadLoop(); break;
    case kSourceWebm: WebmReadLoop(); break;
    case kSourceWav: PcmReadLoop(false); break;
    case kSourceMp3: PcmReadLoop(true); break;
    default: PLOG(LS_WARNING) << "unknown format"; break;
  }
  {
    // The set lives on this thread's stack, so the pointer to it must be gone before the function
    // returns.
    std::lock_guard<std::mutex> lock(providerMutex_);
    providerStreams_ = nullptr;
  }
  tls_streams = nullptr;
  tls_streams_mutex = nullptr;
  OnClose(0);
  // This may delete the player, so it has to be the last step: no member may be used after it.
  Release();  // the reference start() took for this thread
}

// Closes the streams but leaves deleting them to ProviderClose() on the read thread. Holding the
// mutex throughout keeps each stream alive while it is being closed.
void FlvPlayer::CloseProviderStreams() {
  std::lock_guard<std::mutex> lock(providerMutex_);
  if (providerStreams_)
    for (HttpStream* s : *providerStreams_) s->Close();
}

// Passes one audio tag on: MP3 data goes straight to the queue, AAC is split into its
// configuration (kind 0) and its frames (kind 1). False means the tag was not understood.
bool FlvPlayer::HandleAudioTag(FlvTag& tag, ClipSaver& reader) {
  int offset = 0;
  unsigned ts = 0;
  if (reader.AudioCodec() == kFlvMp3) {
    reader.ParseTag(tag, offset, 0, &ts);
    int length = 0;
    if (const uint8_t* payload = tag.GetPayLoad(offset, length)) OnAudio(payload, length, tag.GetTimeStamp());
    return true;
  }
  const uint8_t kind = reader.ParseTag(tag, offset, 0, &ts);
  if (reader.AudioCodec() != kFlvAac) return false;
  int length = 0;
  const uint8_t* payload = tag.GetPayLoad(offset, length);
  if (kind == 0) {
    // The configuration can come more than once: FlvReadLoop() probes the first tags and then
    // reads them again. The decoder that already runs is kept.
    if (aac_.load()) return true;
    PLOG(LS_INFO) << "CAACDecoder::CreateDecoder";
    CAACDecoder* decoder = CAACDecoder::CreateDecoder();
    if (!decoder) return true;
    if (payload && length > 0 && decoder->StartDecode2(payload, length)) {
      aac_ = decoder;  // visible to the decoding thread only once it works
    } else {
      PLOG(LS_WARNING) << "StartDecode2 error, reset AACDecode";
      CAACDecoder::DeleteDecoder(decoder);
    }
    return true;
  }
  if (kind == 1) {
    // AAC frames before a working configuration are dropped, as nothing could decode them.
    if (aac_.load() && payload) OnAudio(payload, length, tag.GetTimeStamp());
    return true;
  }
  tag.Dump(false, "unknown audio");
  return false;
}

// Kind 0 brings the decoder configuration, kinds 2 and 3 bring pictures, 3 being a key picture. ts
// is the decoding time, pts the time to show it.
void FlvPlayer::HandleVideoTag(FlvTag& tag, ClipSaver& reader) {
  const unsigned ts = tag.GetTimeStamp();
  int offset = 0;
  unsigned pts = 0;
  const uint8_t kind = reader.ParseTag(tag, offset, 1, &pts);
  if (reader.VideoCodec() != kFlvAvc) return;
  int length = 0;
  const uint8_t* payload = tag.GetPayLoad(offset, length);
  if (kind == 0) {
    std::lock_guard<std::recursive_mutex> lock(state_);
    video_.codecType = webrtc::kVideoCodecH264;
    // Called twice: with null it returns the size needed, then it fills the buffer. A negative
    // answer leaves the buffer empty.
    seqNal_.resize(static_cast<size_t>(std::max(0, reader.MakeSeqNal(nullptr, 0))));
    seqNalLength_ = reader.MakeSeqNal(seqNal_.data(), static_cast<int>(seqNal_.size()));
    return;
  }
  if (kind == 2 || kind == 3) {
    if (payload && length > 0) OnVideo(payload, length, ts, pts, kind == 3);
    return;
  }
  if (kind != 255) tag.Dump(false, "unknown video");
}

// Works in two passes. The first reads tags until the parameters of both streams are known or
// given up; then the file is rewound, the buffers are flushed and the second pass plays from the
// start.
void FlvPlayer::FlvReadLoop() {
  ClipSaver reader;
  if (IsHttpUrl(url_.c_str())) {
    if (!http_.Open(url_.c_str()) || !reader.AttachOpen(&http_)) return;
  } else if (!reader.Open(url_.c_str(), FLVIO::ModeUpdate)) {
    PLOG(LS_WARNING) << "unable to open flv " << url_;
    return;
  }
  FlvTag tag;
  const bool remote = IsHttpUrl(url_.c_str());
  const int probeTags = remote ? kUnannouncedProbeTags : kUnannouncedFileProbeTags;
  const unsigned probeMs = remote ? kUnannouncedProbeMs : kUnannouncedFileProbeMs;
  // The header's flags announce the streams, but writers get them wrong: a stream the
  // header does not announce is looked for in the first tags too.
  const bool announcedVideo = reader.VideoCodec() != -1;
  const bool announcedAudio = reader.AudioCodec() != -1;
  bool needVideo = true;
  bool needAudio = true;
  bool hasVideoHeader = announcedVideo;
  {
    int probed = 0;
    bool firstSeen = false;
    unsigned first = 0;
    // Also ends at a stop or when no more tags can be read, so a short file gets through with
    // whatever was found.
    while ((needVideo || needAudio) && !Stopped() && reader.ReadTag(tag)) {
      const uint8_t type = tag.GetType();
      if (type == 8 || type == 9) {
        if (!firstSeen) first = tag.GetTimeStamp(), firstSeen = true;
        // Past the limit only streams that the header does not announce are given up. With audio
        // alone announced, the search for video ends here, while audio without parameters is still
        // looked for.
        if (++probed > probeTags || tag.GetTimeStamp() - first > probeMs) {
          needVideo = needVideo && announcedVideo;
          needAudio = needAudio && announcedAudio;
          if (!needVideo && !needAudio) break;
        }
      }
      // Any video tag counts, even when its parameters never become known.
      if (type == 9) hasVideoHeader = true;
      if (type == 8 && needAudio) {
        HandleAudioTag(tag, reader);
        audio_.channels = reader.Channels();
        audio_.codec = reader.AudioCodec();
        audio_.sampleRate = reader.SampleRate();
        if (audio_.codec == kFlvAac && !aac_.load()) audio_.sampleRate = 0;  // not before its configuration
        needAudio = audioParam() == nullptr;
      } else if (type == 9 && needVideo) {
        HandleVideoTag(tag, reader);
        video_.width = reader.Width();
        video_.height = reader.Height();
        video_.fps = static_cast<int>(reader.FrameRate());
        // Without a frame rate in the stream, 30 is assumed once the picture size is known.
        if (video_.fps == 0 && video_.width != 0) video_.fps = 30;
        needVideo = videoParam() == nullptr;
      } else if (type == 18) {
        int offset = 0;
        reader.ParseTag(tag, offset, 1, nullptr);
      }
    }
    // The FLV header is 9 bytes long, so reading starts again right behind it. What the probe
    // queued is flushed, or the first tags would play twice.
    reader.io().Seek(9, SEEK_SET);
    FlushBuffers();
  }
  duration_ = reader.LastTimestamp();
  OnOpen(url_.c_str());
  const bool hasVideo = videoParam() != nullptr || hasVideoHeader;
  // A scheduled seek is served before the pacing check, so a full buffer cannot delay it.
  while (!Stopped()) {
    if (seekState_.load() == kSeekScheduled) {
      unsigned target;
      {
        std::lock_guard<std::recursive_mutex> lock(state_);
        target = seekTarget_;
      }
      // Only a negative result is a failure; it is passed on as the result of the seek, anything
      // else becomes 0.
      const int found = reader.SeekTag(target, 1);
      ApplySeek(target, found < 0 ? found : 0, videoParam() != nullptr && hasVideo);
      continue;
    }
    if (IsJitterFull()) {
      if (WaitStop(10)) break;
      continue;
    }
    if (!reader.ReadTag(tag)) {
      // eof_ keeps the end from being reported again on later rounds.
      if (!eof_.load()) {
        PLOG(LS_INFO) << "file read end of file, reset jitter and set paused";
        eof_ = true;
        set_max_cts(0);
        OnClose(1);
      }
      continue;
    }
    // The 15 bytes are the tag's 11-byte header and the 4-byte size that follows each tag.
    AddStatBytes(tag.GetDataSize() + 15);
    UpdateStats();
    if (tag.GetType() == 8)
      HandleAudioTag(tag, reader);
    else if (tag.GetType() == 9)
      HandleVideoTag(tag, reader);
  }
}

// Sets up the connection step by step, then leaves the playing to OnOpenRtmp(). Once the
// connection exists, each way out destroys it.
void FlvPlayer::RtmpReadLoop() {
  PLOG(LS_INFO) << "srs librtmp version: " << kSrsLibrtmpVersion;
  Context* rtmp = CreateConnection(url_.c_str());
  if (!rtmp) {
    PLOG(LS_WARNING) << "unable to create rtmp.";
    return;
  }
  // Each step needs the one before; code keeps the first failure and the rest are skipped.
  int code = ParseUrl(rtmp);
  if (code == 0) code = ResolveHost(rtmp);
  if (code == 0) code = ConnectServer(rtmp);
  if (code == 0) code = SimpleHandshake(rtmp);
  if (code != 0) {
    PLOG(LS_WARNING) << "simple handshake failed. " << code;
    DestroyConnection(rtmp);
    return;
  }
  PLOG(LS_INFO) << "simple handshake success";
  // The parser is never opened on a file: it only interprets the tags built from packets.
  ClipSaver parser;
  FlvTag tag(0, 8);
  if (ConnectApp(rtmp) != 0) {
    PLOG(LS_WARNING) << "unable to connect to " << url_;
  } else if (PlayStream(rtmp) != 0) {
    PLOG(LS_WARNING) << "play stream " << url_ << " failed.";
  } else {
    OnOpenRtmp(rtmp, parser, tag);
  }
  PLOG(LS_INFO) << "Done Play!";
  DestroyConnection(rtmp);
}

// Copies each RTMP packet into an FLV tag, so the same handlers serve both sources. Sound and
// picture start separately, each when its own parameters are known.
void FlvPlayer::OnOpenRtmp(Context* rtmp, ClipSaver& parser, FlvTag& tag) {
  // Parameters come with the first tags; the stream starts at once.
  audio_.sampleRate = 0;
  OnOpen(url_.c_str());
  PLOG(LS_INFO) << "Playing " << url_;
  while (!Stopped()) {
    char type = 0;
    uint32_t ts = 0;
    char* data = nullptr;
    int size = 0;
    const int code = ReadPacket(rtmp, &type, &ts, &data, &size);
    // A timeout only means that nothing came; the connection is kept and read again after up to 50
    // ms. Other errors end the stream.
    if (code == ERROR_SOCKET_TIMEOUT) {
      if (WaitStop(50)) break;
      continue;
    }
    if (code != 0) {
      PLOG(LS_WARNING) << "srs read packet error " << code << ", break";
      break;
    }
    AddStatBytes(size);
    UpdateStats();
    if ((type == 8 || type == 9) && size > 0 && tag.AllocData(size)) {
      tag.SetTimeStamp(ts);
      tag.SetType(static_cast<uint8_t>(type));
      tag.SetDataSize(size);
      std::memcpy(tag.GetData(), data, static_cast<size_t>(size));
      tag.filled = size;
      if (type == 8) {
        HandleAudioTag(tag, parser);
        // With AAC the decoder must exist as well. Until StartAudioStream() has set the channel,
        // OnAudio() drops the packets.
        if (!audioParam() && parser.SampleRate() != 0 && (parser.AudioCodec() != kFlvAac || aac_.load())) {
          audio_.channels = parser.Channels();
          audio_.codec = parser.AudioCodec();
          audio_.sampleRate = parser.SampleRate();
          StartAudioStream();
        }
      } else {
        HandleVideoTag(tag, parser);
        // joinable() is true once the thread runs, so later pictures do not start a second one.
        if (videoParam() && !videoThread_.joinable()) StartVideoThread();
      }
    }
    // The tag holds its own copy, so the packet's buffer is freed on each round, also for types
    // that are not played.
    delete[] data;
  }
}

// Sets up the decoders from the file's tables before OnOpen(), so no probing is needed as with
// FLV. ReadFrame() returns only a byte count here; the media does not pass through this loop.
void FlvPlayer::Mp4ReadLoop() {
  Mp4Reader reader(this);
  // Over http the reader works on streams that kHttpProvider opens, not on http_;
  // CloseProviderStreams() is what closes those on a stop.
  const bool opened = IsHttpUrl(url_.c_str()) ? reader.OpenProvider(url_.c_str(), &kHttpProvider)
                                              : reader.Open(url_.c_str());
  if (!opened) {
    PLOG(LS_WARNING) << "unable to open mp4 " << url_;
    return;
  }
  duration_ = static_cast<unsigned>(reader.getDuration());
  if (reader.hasAudio()) {
    audio_.channels = reader.audioChannels;
    audio_.codec = reader.audioCodec;
    if (reader.audioCodec == kFlvAac) {
      int length = 0;
      const char* config = reader.getAacCfg(length);
      if (config && length > 0) {
        CAACDecoder* decoder = CAACDecoder::CreateDecoder();
        if (decoder && decoder->StartDecode2(reinterpret_cast<const uint8_t*>(config), length)) {
          // Published only after the configuration was accepted, so the decoding thread never sees
          // a decoder that failed to start.
          aac_ = decoder;
        } else {
          PLOG(LS_WARNING) << "StartDecode2 error, reset AACDecode";
          if (decoder) CAACDecoder::DeleteDecoder(decoder);
        }
      }
    } else if (reader.audioCodec == 13) {
      // The exchange returns the former decoder, or null, and the delete disposes of it.
      delete opus_.exchange(new webrtc::AudioDecoderOpus(static_cast<size_t>(reader.audioChannels)));
    } else {
      PLOG(LS_WARNING) << "no decoder for mp4 audio codec " << reader.audioCodec << " in this build";
    }
    audio_.sampleRate = reader.audioSampleRate;
  }
  if (reader.hasVideo()) {
    video_.width = reader.videoWidth;
    video_.height = reader.videoHeight;
    video_.fps = reader.videoFps;
    if (reader.videoCodec == kFlvAvc) {
      // The codec and its configuration change together under the lock, as in HandleVideoTag().
      std::lock_guard<std::recursive_mutex> lock(state_);
      video_.codecType = webrtc::kVideoCodecH264;
      seqNal_.resize(static_cast<size_t>(std::max(0, reader.MakeSeqNal(nullptr, 0))));
    seqNalLength_ = reader.MakeSeqNal(seqNal_.data(), static_cast<int>(seqNal_.size()));
    }
  }
  OnOpen(url_.c_str());
  while (!Stopped()) {
    if (seekState_.load() == kSeekScheduled) {
      unsigned target;
      {
        std::lock_guard<std::recursive_mutex> lock(state_);
        target = seekTarget_;
      }
      const unsigned result = reader.Seek(target, false);
      PLOG(LS_INFO) << "Mp4Seek " << target << " return " << static_cast<int>(result);
      // The reader returns an unsigned time, so failure is the largest value, -1 converted.
      ApplySeek(target, result == static_cast<unsigned>(-1) ? -1 : 0, reader.hasVideo() && videoParam());
      continue;
    }
    if (IsJitterFull()) {
      if (WaitStop(10)) break;
      continue;
    }
    const int got = reader.ReadFrame();
    // An error while reading is treated like the end of the file: both report close code 1.
    if (got <= 0) {
      if (!eof_.load()) {
        PLOG(LS_INFO) << "file read end of file, reset jitter and set paused";
        eof_ = true;
        set_max_cts(0);
        OnClose(1);
      }
      continue;
    }
    AddStatBytes(got);
    UpdateStats();
  }
  reader.Close();
}

// Gives the demuxer three callbacks over a file or an http stream, chooses the tracks, then turns
// demuxed packets into queue entries. Times come in nanoseconds and are kept in milliseconds.
void FlvPlayer::WebmReadLoop() {
  FILE* file = nullptr;
  nestegg_io io{};
  if (IsHttpUrl(url_.c_str())) {
    http_.set_id("%s", id_.c_str());
    if (!http_.Open(url_.c_str())) {
      PLOG(LS_WARNING) << "unable to open url " << url_;
      return;
    }
    io = {StreamRead, StreamSeek, StreamTell, &http_};
  } else {
    file = fopen(url_.c_str(), "rb");
    if (!file) {
      PLOG(LS_WARNING) << "unable to open file " << url_;
      return;
    }
    io = {FileRead, FileSeek, FileTell, file};
  }
  // Exactly one input is open: file is null when http_ is used.
  auto closeInput = [&] {
    if (file) fclose(file);
    else http_.Close();
  };
  nestegg* demuxer = nullptr;
  // The last argument, -1, sets no limit on how far the demuxer may read for the headers.
  const int code = nestegg_init(&demuxer, io, nullptr, -1);
  if (code != 0) {
    PLOG(LS_WARNING) << "nestegg_init error " << code;
    Notify([&](PlayEvent* e) { e->OnClose(code); });
    closeInput();
    return;
  }
  uint64_t ns = 0;
  // A file without a duration still plays; only duration_ is not set.
  const int d = nestegg_duration(demuxer, &ns);
  if (d == 0) {
    PLOG(LS_INFO) << "Duration: " << ns;
    duration_ = static_cast<unsigned>(ns / 1000000);
  } else {
    PLOG(LS_INFO) << "nestegg_duration error: " << d;
  }
  unsigned tracks = 0;
  nestegg_track_count(demuxer, &tracks);
  PLOG(LS_INFO) << "Tracks: " << tracks;
  // -1 means none. With several usable tracks of one type the last one wins, since each overwrites
  // the index.
  int videoTrack = -1, audioTrack = -1;
  for (unsigned i = 0; i < tracks; ++i) {
    const int codec = nestegg_track_codec_id(demuxer, i);
    const int type = nestegg_track_type(demuxer, i);
    PLOG(LS_INFO) << "Track " << i << " codec id: " << codec << " type " << type;
    if (type == NESTEGG_TRACK_VIDEO) {
      nestegg_video_params v{};
      if (nestegg_track_video_params(demuxer, i, &v) != 0) continue;
      PLOG(LS_INFO) << "video " << v.width << "x" << v.height << " (d: " << v.display_width << "x" << v.display_height
                    << ")";
      videoTrack = static_cast<int>(i);
      video_.width = static_cast<int>(v.width);
      video_.height = static_cast<int>(v.height);
      video_.fps = 30;
      if (codec == NESTEGG_CODEC_VP8)
        video_.codecType = webrtc::kVideoCodecVP8;
      else if (codec == NESTEGG_CODEC_VP9)
        video_.codecType = webrtc::kVideoCodecVP9;
      else
        PLOG(LS_WARNING) << "unknown video codec " << codec;
    } else if (type == NESTEGG_TRACK_AUDIO) {
      nestegg_audio_params a{};
      if (nestegg_track_audio_params(demuxer, i, &a) != 0) continue;
      PLOG(LS_INFO) << "audio " << a.rate << " " << a.channels << " channels " << " depth " << a.depth;
      audioTrack = static_cast<int>(i);
      audio_.channels = static_cast<int>(a.channels);
      if (codec == NESTEGG_CODEC_OPUS) {
        audio_.codec = 13;
        delete opus_.exchange(new webrtc::AudioDecoderOpus(a.channels));
      } else if (codec == NESTEGG_CODEC_VORBIS) {
        std::vector<VorbisDecoder::Header> headers;
        unsigned count = 0;
        // Vorbis has three setup headers, so a larger count is not read and Create() gets an empty
        // list.
        if (nestegg_track_codec_data_count(demuxer, i, &count) == 0 && count <= 3) {
          for (unsigned h = 0; h < count; ++h) {
            unsigned char* bytes = nullptr;
            size_t length = 0;
            if (nestegg_track_codec_data(demuxer, i, h, &bytes, &length) == 0) headers.push_back({bytes, length});
          }
        }
        std::unique_ptr<VorbisDecoder> vorbis = VorbisDecoder::Create(headers);
        if (vorbis) {
          a.rate = vorbis->rate();  // the stream's own, over the container's
          a.channels = static_cast<unsigned>(vorbis->channels());
          audio_.channels = vorbis->channels();
        } else {
          PLOG(LS_WARNING) << "vorbis track " << i << " without usable headers, played silent";
        }
        // Without usable headers this stores null, and the read loop then queues no sound for the
        // track.
        delete vorbis_.exchange(vorbis.release());
      } else {
        PLOG(LS_WARNING) << "unsupported audio codec " << codec;
      }
      // The rate is a floating-point number from the file. Converting one outside int's range is
      // undefined, so zero, negative, NaN and huge values all become 0.
      audio_.sampleRate = a.rate > 0 && a.rate < 1e6 ? static_cast<int>(a.rate) : 0;
    }
  }
  if (videoTrack < 0 && audioTrack < 0) {
    PLOG(LS_WARNING) << "nothing to play " << tracks;
    nestegg_destroy(demuxer);
    closeInput();
    return;
  }
  OnOpen(url_.c_str());
  const bool hasVideo = videoTrack >= 0 && videoParam() != nullptr;
  while (!Stopped()) {
    if (seekState_.load() == kSeekScheduled) {
      unsigned target;
      {
        std::lock_guard<std::recursive_mutex> lock(state_);
        target = seekTarget_;
      }
      // The seek goes by the video track when there is one, and by the sound only in files without
      // pictures.
      const int track = videoTrack >= 0 ? videoTrack : audioTrack;
      // Milliseconds to nanoseconds: 1500 becomes 1500000000. In 32 bits anything past 4294 ms
      // would overflow.
      const int result = nestegg_track_seek(demuxer, static_cast<unsigned>(track), uint64_t{target} * 1000000);
      PLOG(LS_INFO) << "WebmSeek " << track << ", " << target << " return " << result;
      ApplySeek(target, result, hasVideo);
      continue;
    }
    if (IsJitterFull()) {
      if (WaitStop(10)) break;
      continue;
    }
    nestegg_packet* packet = nullptr;
    const int r = nestegg_read_packet(demuxer, &packet);
    if (r < 0) {
      PLOG(LS_WARNING) << "nestegg_read_packet return " << r << " call OnClose and paused";
      // A demuxer error reports -1 and pauses the player, but the thread stays in its loop for a
      // seek or a stop.
      Notify([&](PlayEvent* e) { e->OnClose(-1); });
      paused_ = true;
      eof_ = true;
      continue;
    }
    if (r == 0) {
      if (!eof_.load()) {
        PLOG(LS_INFO) << "nestegg_read_packet reach eof,set paused";
        eof_ = true;
        set_max_cts(0);
        OnClose(1);
      }
      continue;
    }
    unsigned track = 0, chunks = 0;
    uint64_t tstamp = 0;
    nestegg_packet_track(packet, &track);
    nestegg_packet_tstamp(packet, &tstamp);
    nestegg_packet_count(packet, &chunks);
    const unsigned ts = static_cast<unsigned>(tstamp / 1000000);
    // One packet can carry several chunks; all of them get the packet's time. A chunk that cannot
    // be read is skipped and the others still go out.
    for (unsigned i = 0; i < chunks; ++i) {
      unsigned char* data = nullptr;
      size_t size = 0;
      if (nestegg_packet_data(packet, i, &data, &size) != 0 || size > INT32_MAX) continue;
      AddStatBytes(static_cast<int64_t>(size));
      UpdateStats();
      // The demuxer gives one time per packet, so it serves as both dts and pts and never raises
      // the picture delay in OnVideo().
      if (static_cast<int>(track) == videoTrack)
        OnVideo(data, static_cast<int>(size), ts, ts, nestegg_packet_has_keyframe(packet) == 1);
      else if (static_cast<int>(track) == audioTrack && (opus_.load() || vorbis_.load()))
        OnAudio(data, static_cast<int>(size), ts);
    }
    // The chunk pointers end with the packet; the queues hold copies made by Push().
    nestegg_free_packet(packet);
  }
  closeInput();
  nestegg_destroy(demuxer);
}

// Without a playing channel nothing would empty the queue, so the packet is dropped.
void FlvPlayer::OnAudio(const uint8_t* data, int len, unsigned ts) {
  if (channel_.load() == -1) return;
  // After a seek the source may resume before the target: with target 5000 and a start at 4200,
  // sound from 4200 to 4999 is dropped and 5000 is the first to be queued.
  if (seekState_.load() == kSeekDrop) {
    std::lock_guard<std::recursive_mutex> lock(state_);
    if (ts < seekTarget_) return;
  }
  if (len > 0) audioQueue_.Push(data, static_cast<uint32_t>(len), ts, ts, false);
}

// While waitKey_ is set, pictures are skipped up to the next key, because a decoder cannot begin
// with one that depends on others.
void FlvPlayer::OnVideo(const uint8_t* data, int len, unsigned dts, unsigned pts, bool key) {
  if (key) {
    waitKey_ = false;
  } else if (waitKey_.load()) {
    PLOG(LS_VERBOSE) << "skip tag " << dts << " for wait key";
    return;
  }
  // Keeps the largest gap between decoding and showing: dts 1000 with pts 1080 raises it to 80, a
  // later gap of 40 changes nothing. FillFromRing() sizes its reserve by it.
  if (pts != 0 && pts != dts && pts > dts && static_cast<int>(pts - dts) > maxCts_.load())
    set_max_cts(static_cast<int>(pts - dts));
  // With video muted, a new key makes all older pictures useless, so the queue restarts at this
  // key and does not grow without end. The clear must come before the push, which records the
  // key's time again.
  if (videoMuted_.load() && key) videoQueue_.Clear();
  if (len > 0) videoQueue_.Push(data, static_cast<uint32_t>(len), dts, pts, key);
}

}  // namespace tovel_rtc
