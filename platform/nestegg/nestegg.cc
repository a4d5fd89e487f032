// nestegg's calls over libwebm's WebmParser. The parser is driven through a
// reader that pauses it after every block, so one Feed gives one packet.
#include "nestegg/nestegg.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <webm/callback.h>
#include <webm/reader.h>
#include <webm/status.h>
#include <webm/webm_parser.h>

// Gives nestegg's C interface for reading WebM files on top of libwebm's parser. The nestegg
// struct is both the parser's byte source and the receiver of its events: nestegg_init feeds the
// parser up to the first cluster to learn the tracks, and nestegg_read_packet goes on to the end
// of the next block. The events fill packet, set ready and raise pause, which makes the following
// read report "would block" and so brings control back out of the parser. Seeking relies on the
// cluster positions collected along the way. Packets belong to the caller, and the data pointers
// handed out belong to the packet or the context.
struct nestegg_packet {
  unsigned track = 0;
  uint64_t tstamp = 0;
  int keyframe = -1;
  std::vector<std::vector<unsigned char>> chunks;
};

namespace {

// The frame size comes from the file and memory is reserved before the bytes are read, so OnFrame
// refuses anything above 64 MiB.
constexpr uint64_t kMaxFrameBytes = 64 * 1024 * 1024;
// A negative status made up here for failed callbacks and oversized frames. It is neither the
// pause nor the end code, so Next turns it into -1.
constexpr webm::Status::Code kIoError = static_cast<webm::Status::Code>(-4);

// What is known of one track. Both parameter structs are filled whatever the type, and the getters
// check the type before they hand one out.
struct Track {
  uint64_t number = 0;
  int type = NESTEGG_TRACK_UNKNOWN;
  int codec = NESTEGG_CODEC_UNKNOWN;
  nestegg_video_params video{};
  nestegg_audio_params audio{};
  std::vector<std::vector<unsigned char>> codec_data;  // Vorbis: its three headers; Opus: the private data
};

// Vorbis's private data: the header count less one, the sizes of all headers
// but the last in Xiph lacing (runs of 255 and a final smaller byte), then
// the headers. Empty when the data does not add up.
std::vector<std::vector<unsigned char>> SplitXiphHeaders(const std::vector<std::uint8_t>& data) {
  std::vector<std::vector<unsigned char>> headers;
  if (data.empty()) return headers;
  const size_t count = static_cast<size_t>(data[0]) + 1;
  if (count != 3) return headers;  // identification, comment, setup
  size_t pos = 1;
  std::vector<size_t> sizes;
  for (size_t i = 0; i + 1 < count; ++i) {
    size_t size = 0;
    // Sizes of 30 and 300 are stored as the bytes 30, 255, 45: the first ends at once, while the
    // second adds 255 + 45. A size of exactly 255 needs a 0 after it.
    for (;;) {
      if (pos >= data.size()) return headers;
      const unsigned char b = data[pos++];
      size += b;
      if (b != 255) break;
    }
    sizes.push_back(size);
  }
  size_t total = 0;
  for (size_t size : sizes) total += size;
  // pos is at most data.size() here, so the subtraction cannot wrap. The check keeps the size of
  // the last header from wrapping below zero and the copies within the data.
  if (total > data.size() - pos) return headers;
  sizes.push_back(data.size() - pos - total);
  for (size_t size : sizes) {
    headers.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                         data.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
  }
  return headers;
}

}  // namespace

struct nestegg : public webm::Callback, public webm::Reader {
  nestegg_io io{};
  // The offset in the source, kept in step by Read, Skip and nestegg_track_seek. The parser asks
  // for it through Position, and the cluster positions used for seeking depend on it.
  uint64_t pos = 0;
  // While set, Read and Skip move no bytes and answer "would block", at which the parser returns
  // and keeps its state for the next Feed.
  bool pause = false;
  webm::WebmParser parser;
  std::vector<Track> tracks;
  // Track number in the file to index in tracks. The interface works with the index, and numbers
  // in a file need not be consecutive.
  std::map<uint64_t, unsigned> by_number;
  // Nanoseconds per tick; the default of 1000000 makes a tick one millisecond.
  uint64_t scale = 1000000;
  double duration = 0;
  bool has_duration = false;
  uint64_t cluster_tc = 0;
  bool cluster_seen = false;
  std::map<uint64_t, uint64_t> clusters;  // time (ns) -> position
  std::unique_ptr<nestegg_packet> packet;
  bool skip_block = false;
  // Set when packet holds a whole block; Next clears it as it hands the packet over.
  bool ready = false;

  // webm::Reader over the callbacks.
  webm::Status Read(std::size_t n, std::uint8_t* buffer, std::uint64_t* got) override {
    *got = 0;
    if (pause) return webm::Status(webm::Status::kWouldBlock);
    if (n == 0) return webm::Status(webm::Status::kOkCompleted);
    const int r = io.read(buffer, n, io.userdata);
    // The callback gives all n bytes or none: 1 for success, 0 for the end of the source, anything
    // else for an error. There are no partial reads to account for.
    if (r == 1) {
      *got = n;
      pos += n;
      return webm::Status(webm::Status::kOkCompleted);
    }
    return webm::Status(r == 0 ? webm::Status::kEndOfFile : kIoError);
  }
  webm::Status Skip(std::uint64_t n, std::uint64_t* skipped) override {
    *skipped = 0;
    if (pause) return webm::Status(webm::Status::kWouldBlock);
    // The callback takes a signed offset, so a larger distance must be refused before the cast
    // could turn it negative.
    if (n > static_cast<uint64_t>(INT64_MAX) || io.seek(static_cast<int64_t>(n), SEEK_CUR, io.userdata) != 0)
      return webm::Status(kIoError);
    *skipped = n;
    pos += n;
    return webm::Status(webm::Status::kOkCompleted);
  }
  std::uint64_t Position() const override { return pos; }

  // webm::Callback.
  webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override {
    // A scale of 0 in the file falls back to the default, as BeginBlock divides by it.
    scale = info.timecode_scale.value() ? info.timecode_scale.value() : 1000000;
    // The comparison is also false for a value that is not a number, so such a duration counts as
    // absent.
    has_duration = info.duration.is_present() && info.duration.value() >= 0;
    duration = info.duration.value();
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& e) override {
    Track t;
    t.number = e.track_number.value();
    const auto type = e.track_type.value();
    t.type = type == webm::TrackType::kVideo ? NESTEGG_TRACK_VIDEO
             : type == webm::TrackType::kAudio ? NESTEGG_TRACK_AUDIO
                                                : NESTEGG_TRACK_UNKNOWN;
    const std::string& id = e.codec_id.value();
    t.codec = id == "V_VP8"      ? NESTEGG_CODEC_VP8
              : id == "V_VP9"    ? NESTEGG_CODEC_VP9
              : id == "A_VORBIS" ? NESTEGG_CODEC_VORBIS
              : id == "A_OPUS"   ? NESTEGG_CODEC_OPUS
                                 : NESTEGG_CODEC_UNKNOWN;
    const webm::Video& v = e.video.value();
    t.video.width = static_cast<unsigned>(v.pixel_width.value());
    t.video.height = static_cast<unsigned>(v.pixel_height.value());
    t.video.display_width = static_cast<unsigned>(v.display_width.is_present() ? v.display_width.value() : v.pixel_width.value());
    t.video.display_height =
        static_cast<unsigned>(v.display_height.is_present() ? v.display_height.value() : v.pixel_height.value());
    const webm::Audio& a = e.audio.value();
    t.audio.rate = a.sampling_frequency.value();
    t.audio.channels = static_cast<unsigned>(a.channels.value());
    t.audio.depth = static_cast<unsigned>(a.bit_depth.value());
    t.audio.codec_delay = e.codec_delay.value();
    t.audio.seek_preroll = e.seek_pre_roll.value();
    const std::vector<std::uint8_t>& codec_private = e.codec_private.value();
    if (t.codec == NESTEGG_CODEC_VORBIS)
      t.codec_data = SplitXiphHeaders(codec_private);
    else if (!codec_private.empty())
      t.codec_data.emplace_back(codec_private.begin(), codec_private.end());
    // The first entry wins when a number appears twice. Indices already given out keep their
    // meaning.
    if (!by_number.count(t.number)) {
      by_number[t.number] = static_cast<unsigned>(tracks.size());
      tracks.push_back(t);
    }
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnClusterBegin(const webm::ElementMetadata& m, const webm::Cluster& c, webm::Action*) override {
    cluster_tc = c.timecode.value();
    // emplace keeps the first position for a time, so reading a cluster again after a seek changes
    // nothing.
    if (m.position != webm::kUnknownElementPosition) clusters.emplace(cluster_tc * scale, m.position);
    if (!cluster_seen) {
      cluster_seen = true;
      pause = true;  // the tracks are known: initialisation ends here
    }
    return webm::Status(webm::Status::kOkCompleted);
  }
  // Starts a packet for either kind of block. Blocks of a track that was not announced are skipped
  // and yield no packet.
  webm::Status BeginBlock(const webm::Block& b, int key, webm::Action* action) {
    auto it = by_number.find(b.track_number);
    skip_block = it == by_number.end();
    if (skip_block) {
      *action = webm::Action::kSkip;
      return webm::Status(webm::Status::kOkCompleted);
    }
    packet = std::make_unique<nestegg_packet>();
    packet->track = it->second;
    // The cluster's time is any 64-bit number from the file: the sums saturate.
    uint64_t ticks = cluster_tc;
    if (b.timecode >= 0) {
      const uint64_t ahead = static_cast<uint64_t>(b.timecode);
      ticks = ticks > UINT64_MAX - ahead ? UINT64_MAX : ticks + ahead;
    } else {
      // Block times are signed and relative to the cluster. With a cluster at 1000 and a block at
      // -5, the packet is at tick 995, or 995000000 ns at the default scale.
      const uint64_t back = static_cast<uint64_t>(-static_cast<int32_t>(b.timecode));
      ticks = ticks < back ? 0 : ticks - back;
    }
    packet->tstamp = ticks > UINT64_MAX / scale ? UINT64_MAX : ticks * scale;
    packet->keyframe = key;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& b, webm::Action* a) override {
    return BeginBlock(b, b.is_key_frame ? 1 : 0, a);
  }
  webm::Status OnBlockBegin(const webm::ElementMetadata&, const webm::Block& b, webm::Action* a) override {
    // A plain block carries no keyframe flag of its own, so the answer is -1 for unknown.
    return BeginBlock(b, -1, a);
  }
  webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader, std::uint64_t* remaining) override {
    // The base class's version passes over the frame's bytes, which keeps the parser in step with
    // the source.
    if (skip_block || !packet) return Callback::OnFrame({}, reader, remaining);
    if (*remaining > kMaxFrameBytes) return webm::Status(kIoError);
    std::vector<unsigned char> chunk(static_cast<size_t>(*remaining));
    size_t at = 0;
    while (*remaining > 0) {
      std::uint64_t got = 0;
      const webm::Status s = reader->Read(static_cast<size_t>(*remaining), chunk.data() + at, &got);
      at += got;
      *remaining -= got;
      // On a failed read the chunk is dropped, so a packet does not get a frame cut short.
      if (!s.completed_ok() && *remaining > 0) return s;
    }
    // A block with lacing holds several frames, and each becomes a chunk of the same packet.
    packet->chunks.push_back(std::move(chunk));
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status EndBlock() {
    if (!skip_block && packet) {
      ready = true;
      pause = true;  // one packet per Feed
    }
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnSimpleBlockEnd(const webm::ElementMetadata&, const webm::SimpleBlock&) override { return EndBlock(); }
  webm::Status OnBlockEnd(const webm::ElementMetadata&, const webm::Block&) override { return EndBlock(); }

  // 1 packet, 0 end, -1 error.
  int Next(std::unique_ptr<nestegg_packet>* out) {
    // Feeds the parser until a block is complete. ready is tested before the status, so a packet
    // finished just as the source ends is still delivered, and the end is reported by the
    // following call.
    for (;;) {
      if (ready) {
        ready = false;
        *out = std::move(packet);
        return 1;
      }
      pause = false;
      const webm::Status s = parser.Feed(this, this);
      if (ready) continue;
      // A pause without a packet is no result for the caller; clearing pause and feeding again
      // carries on.
      if (s.code == webm::Status::kWouldBlock) continue;
      if (s.code == webm::Status::kOkCompleted || s.code == webm::Status::kEndOfFile) return 0;
      return -1;
    }
  }
};

extern "C" {

// Reads the headers and hands out a context. Any failure returns -1 with *context null, and the
// half-built object is freed by its unique_ptr.
int nestegg_init(nestegg** context, nestegg_io io, nestegg_log, int64_t) {
  if (!context || !io.read || !io.seek || !io.tell) return -1;
  *context = nullptr;
  auto ctx = std::make_unique<nestegg>();
  ctx->io = io;
  const int64_t at = io.tell(io.userdata);
  // The source may already stand past its start, and positions count from its own beginning. A
  // tell that fails counts as 0.
  ctx->pos = at > 0 ? static_cast<uint64_t>(at) : 0;
  const webm::Status s = ctx->parser.Feed(ctx.get(), ctx.get());
  // The normal outcome is the pause at the first cluster. A file that ends cleanly without one is
  // accepted as well, provided it has a track.
  const bool paused = s.code == webm::Status::kWouldBlock && ctx->cluster_seen;
  if ((!paused && !s.completed_ok()) || ctx->tracks.empty()) return -1;
  *context = ctx.release();
  return 0;
}

void nestegg_destroy(nestegg* context) { delete context; }

int nestegg_duration(nestegg* context, uint64_t* duration_ns) {
  if (!context || !duration_ns || !context->has_duration) return -1;
  // A file's duration is a double in ticks: one past what 64 bits of nanoseconds hold (or
  // not a number) is no duration, not an undefined conversion.
  const double ns = context->duration * static_cast<double>(context->scale);
  if (!(ns >= 0 && ns < 18446744073709551616.0)) return -1;
  *duration_ns = static_cast<uint64_t>(ns);
  return 0;
}

int nestegg_track_count(nestegg* context, unsigned int* tracks) {
  if (!context || !tracks) return -1;
  *tracks = static_cast<unsigned>(context->tracks.size());
  return 0;
}

int nestegg_track_codec_id(nestegg* context, unsigned int track) {
  if (!context || track >= context->tracks.size()) return -1;
  return context->tracks[track].codec;
}

int nestegg_track_type(nestegg* context, unsigned int track) {
  if (!context || track >= context->tracks.size()) return -1;
  return context->tracks[track].type;
}

int nestegg_track_video_params(nestegg* context, unsigned int track, nestegg_video_params* params) {
  if (!context || !params || track >= context->tracks.size() || context->tracks[track].type != NESTEGG_TRACK_VIDEO)
    return -1;
  *params = context->tracks[track].video;
  return 0;
}

int nestegg_track_audio_params(nestegg* context, unsigned int track, nestegg_audio_params* params) {
  if (!context || !params || track >= context->tracks.size() || context->tracks[track].type != NESTEGG_TRACK_AUDIO)
    return -1;
  *params = context->tracks[track].audio;
  return 0;
}

int nestegg_track_codec_data_count(nestegg* context, unsigned int track, unsigned int* count) {
  if (!context || !count || track >= context->tracks.size()) return -1;
  const Track& t = context->tracks[track];
  // A track without codec data, or whose Vorbis headers did not add up, gives an error and not a
  // count of 0.
  if (t.codec_data.empty()) return -1;
  *count = static_cast<unsigned>(t.codec_data.size());
  return 0;
}

// The pointer leads into the context's own memory: the caller must not free it, nor use it after
// nestegg_destroy.
int nestegg_track_codec_data(nestegg* context, unsigned int track, unsigned int item, unsigned char** data,
                             size_t* length) {
  if (!context || !data || !length || track >= context->tracks.size()) return -1;
  Track& t = context->tracks[track];
  if (item >= t.codec_data.size()) return -1;
  *data = t.codec_data[item].data();
  *length = t.codec_data[item].size();
  return 0;
}

// Moves to the last known cluster that starts at or before the target. Packets then come from the
// start of that cluster, so the caller may get some from before the target. The track is checked
// but does not affect the position, as a cluster is shared by all tracks.
int nestegg_track_seek(nestegg* context, unsigned int track, uint64_t tstamp_ns) {
  if (!context || track >= context->tracks.size()) return -1;
  // Clusters are learnt while reading: read on until one starts after the target.
  while (context->clusters.empty() || context->clusters.rbegin()->first <= tstamp_ns) {
    std::unique_ptr<nestegg_packet> skipped;
    // The end of the file or an error stops the search, and the clusters found so far have to do.
    if (context->Next(&skipped) != 1) break;
  }
  if (context->clusters.empty()) return -1;
  // With clusters at 0, 5 and 10 s and a target of 7 s, upper_bound finds 10 and the step back
  // gives 5. A target before the first cluster stays at the first.
  auto it = context->clusters.upper_bound(tstamp_ns);
  if (it != context->clusters.begin()) --it;
  if (context->io.seek(static_cast<int64_t>(it->second), SEEK_SET, context->io.userdata) != 0) return -1;
  context->pos = it->second;
  // Tells the parser that the source has moved, so it drops its half-read state. The source and
  // pos must be in place before the next Feed, and the packet collected while searching is dropped
  // below.
  context->parser.DidSeek();
  context->packet.reset();
  context->ready = false;
  context->pause = false;
  return 0;
}

// Returns 1 with a packet, 0 at the end and -1 on an error; in the last two cases *packet is null.
// The caller owns the packet and frees it with nestegg_free_packet.
int nestegg_read_packet(nestegg* context, nestegg_packet** packet) {
  if (!context || !packet) return -1;
  *packet = nullptr;
  std::unique_ptr<nestegg_packet> out;
  const int r = context->Next(&out);
  if (r == 1) *packet = out.release();
  return r;
}

void nestegg_free_packet(nestegg_packet* packet) { delete packet; }

int nestegg_packet_track(nestegg_packet* packet, unsigned int* track) {
  if (!packet || !track) return -1;
  *track = packet->track;
  return 0;
}

int nestegg_packet_tstamp(nestegg_packet* packet, uint64_t* tstamp_ns) {
  if (!packet || !tstamp_ns) return -1;
  *tstamp_ns = packet->tstamp;
  return 0;
}

// 1 or 0 where the block says so, and -1 when that is unknown or the packet is null.
int nestegg_packet_has_keyframe(nestegg_packet* packet) { return packet ? packet->keyframe : -1; }

int nestegg_packet_count(nestegg_packet* packet, unsigned int* count) {
  if (!packet || !count) return -1;
  *count = static_cast<unsigned>(packet->chunks.size());
  return 0;
}

// Points into the packet, so the data is gone after nestegg_free_packet. An empty frame gives a
// length of 0, and its pointer may be null.
int nestegg_packet_data(nestegg_packet* packet, unsigned int item, unsigned char** data, size_t* length) {
  if (!packet || !data || !length || item >= packet->chunks.size()) return -1;
  *data = packet->chunks[item].data();
  *length = packet->chunks[item].size();
  return 0;
}
}
