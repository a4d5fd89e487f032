// Embedded video: a stream definition collects its frames as the timeline
// brings them; an instance shows the frame its place ratio names, decoded by
// libavcodec (Sorenson H.263, VP6, VP6 with alpha) in order from the stream's
// start, and drawn as a bitmap over the stream's box.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

#include "gameswf/gameswf_impl.h"

namespace gameswf {

namespace {

constexpr int kMaxVideoFrames = 65535;

class video_instance : public generic_character {
 public:
  using generic_character::generic_character;
  void display() override;
};

}  // namespace

class video_stream_def : public character_def {
 public:
  ~video_stream_def() override { close(); }
  character* create_instance(player* p, character* parent, int id) override {
    auto* v = p->alloc<video_instance>(parent, id);
    v->m_def = this;
    return v;
  }
  rect get_bound() const override {
    return {0, static_cast<float>(m_width) * 20, 0, static_cast<float>(m_height) * 20};
  }
  bool point_test(float x, float y) const override { return get_bound().point_test(x, y); }

  // The bitmap of frame n (the latest frame at or before it that decodes); null when none.
  bitmap_info* frame(int n);

  int m_width = 0, m_height = 0, m_codec = 0;
  std::shared_ptr<const std::vector<uint8_t>> m_data;
  std::map<int, std::pair<size_t, size_t>> m_frames;  // frame number: start, end in m_data

 private:
  bool open();
  void close();
  bool decode(int n);

  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVFrame* m_scratch = nullptr;
  AVPacket* m_packet = nullptr;
  SwsContext* m_sws = nullptr;
  bool m_failed = false;
  int m_decoded = -1;  // the last frame number handed to the decoder
  std::shared_ptr<bitmap_info> m_bitmap;
  int m_bitmap_frame = -1;
};

namespace {

void video_instance::display() {
  if (!m_visible) return;
  auto* def = static_cast<video_stream_def*>(m_def);
  render_handler* r = get_render_handler();
  bitmap_info* bi = r ? def->frame(m_ratio) : nullptr;
  if (!bi) return;
  r->set_matrix(get_world_matrix());
  r->set_color_transform(get_world_cxform());
  // Twips of the stream's box to the picture's pixels.
  matrix to_pixels;
  to_pixels.m_[0][0] = def->m_width > 0 ? static_cast<float>(bi->get_width()) / (def->m_width * 20.0f) : 0;
  to_pixels.m_[1][1] = def->m_height > 0 ? static_cast<float>(bi->get_height()) / (def->m_height * 20.0f) : 0;
  r->set_fill_bitmap(0, bi, to_pixels, 1, 0);
  float w = def->m_width * 20.0f, h = def->m_height * 20.0f;
  const float quad[] = {0, 0, w, 0, 0, h, w, 0, w, h, 0, h};
  r->draw_triangles(quad, 6);
}

}  // namespace

bool video_stream_def::open() {
  if (m_ctx) return true;
  if (m_failed) return false;
  AVCodecID id = m_codec == 2 ? AV_CODEC_ID_FLV1 : m_codec == 4 ? AV_CODEC_ID_VP6F : m_codec == 5 ? AV_CODEC_ID_VP6A
                                                                                                  : AV_CODEC_ID_NONE;
  const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
  m_failed = true;  // until everything below is made
  if (!codec) {
    log_error("error: video stream %d has codec %d, which this player does not decode\n", m_id, m_codec);
    return false;
  }
  m_ctx = avcodec_alloc_context3(codec);
  m_frame = av_frame_alloc();
  m_scratch = av_frame_alloc();
  m_packet = av_packet_alloc();
  if (!m_ctx || !m_frame || !m_scratch || !m_packet) {
    close();
    return false;
  }
  m_ctx->width = m_width;
  m_ctx->height = m_height;
  if (id != AV_CODEC_ID_FLV1) {
    // VP6 frames begin with a byte of size adjustments that the decoder takes as extra data.
    m_ctx->extradata = static_cast<uint8_t*>(av_mallocz(1 + AV_INPUT_BUFFER_PADDING_SIZE));
    m_ctx->extradata_size = m_ctx->extradata ? 1 : 0;
  }
  if (avcodec_open2(m_ctx, codec, nullptr) < 0) {
    log_error("error: the decoder of video stream %d does not open\n", m_id);
    close();
    return false;
  }
  m_failed = false;
  return true;
}

void video_stream_def::close() {
  sws_freeContext(m_sws);
  m_sws = nullptr;
  av_packet_free(&m_packet);
  av_frame_free(&m_frame);
  av_frame_free(&m_scratch);
  avcodec_free_context(&m_ctx);
  m_decoded = -1;
}

// Hands frame n to the decoder; true when a picture came out.
bool video_stream_def::decode(int n) {
  auto it = m_frames.find(n);
  m_decoded = n;
  if (it == m_frames.end()) return false;
  size_t start = it->second.first, end = it->second.second;
  if (m_codec != 2 && end > start) {
    m_ctx->extradata[0] = (*m_data)[start];
    start++;
  }
  if (m_codec == 5 && end - start >= 3) start += 3;  // the offset of the alpha picture
  if (end <= start || end - start > (64u << 20)) return false;
  if (av_new_packet(m_packet, static_cast<int>(end - start)) < 0) return false;
  std::copy(m_data->begin() + static_cast<long>(start), m_data->begin() + static_cast<long>(end), m_packet->data);
  int rc = avcodec_send_packet(m_ctx, m_packet);
  av_packet_unref(m_packet);
  if (rc < 0) return false;
  // A call that finds no picture empties the frame it is given: the last picture is kept apart.
  bool got = false;
  while (avcodec_receive_frame(m_ctx, m_scratch) == 0) {
    av_frame_unref(m_frame);
    av_frame_move_ref(m_frame, m_scratch);
    got = true;
  }
  return got;
}

bitmap_info* video_stream_def::frame(int n) {
  if (m_bitmap_frame == n && m_bitmap) return m_bitmap.get();
  if (m_frames.empty() || !open()) return m_bitmap.get();
  if (n < m_decoded) {
    // Backwards: decode again from the stream's start.
    avcodec_flush_buffers(m_ctx);
    m_decoded = -1;
  }
  bool got = false;
  int first = m_decoded + 1;
  for (auto it = m_frames.lower_bound(first); it != m_frames.end() && it->first <= n; ++it) got = decode(it->first);
  m_decoded = std::max(m_decoded, n);
  if (!got) return m_bitmap.get();
  int w = m_frame->width, h = m_frame->height;
  if (!image::size_ok(w, h)) return m_bitmap.get();
  bool alpha = m_frame->format == AV_PIX_FMT_YUVA420P;
  AVPixelFormat out = alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
  m_sws = sws_getCachedContext(m_sws, w, h, static_cast<AVPixelFormat>(m_frame->format), w, h, out,
                               SWS_BICUBIC | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (!m_sws) return m_bitmap.get();
  std::unique_ptr<image::image_base> im;
  if (alpha) im = image::create_rgba(w, h);
  else im = image::create_rgb(w, h);
  if (!im) return m_bitmap.get();
  uint8_t* dst[4] = {im->m_data.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {im->m_pitch, 0, 0, 0};
  sws_scale(m_sws, m_frame->data, m_frame->linesize, 0, h, dst, dst_stride);
  if (alpha) {
    // Bitmaps with alpha are premultiplied.
    for (int y = 0; y < h; y++) {
      uint8_t* p = im->scanline(y);
      for (int x = 0; x < w; x++, p += 4)
        for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>(p[c] * p[3] / 255);
    }
  }
  render_handler* r = get_render_handler();
  if (!r) return m_bitmap.get();
  m_bitmap.reset(alpha ? r->create_bitmap_rgba(static_cast<image::rgba*>(im.get()))
                       : r->create_bitmap_rgb(static_cast<image::rgb*>(im.get())));
  m_bitmap_frame = n;
  return m_bitmap.get();
}

void define_video_stream_loader(stream* in, int, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  auto v = std::make_shared<video_stream_def>();
  in->read_u16();  // frame count: the frames themselves say
  v->m_width = in->read_u16();
  v->m_height = in->read_u16();
  in->read_u8();  // deblocking and smoothing
  v->m_codec = in->read_u8();
  v->m_data = m->m_data;
  if (in->failed()) return;
  if (!image::size_ok(v->m_width, v->m_height)) {
    log_error("error: video stream %d of %dx%d pixels is empty or past the size limit\n", id, v->m_width,
              v->m_height);
    return;
  }
  m->add_character(id, v);
}

void video_frame_loader(stream* in, int, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  int n = in->read_u16();
  if (in->failed()) return;
  auto* v = dynamic_cast<video_stream_def*>(m->get_character_def(id));
  if (!v) {
    log_error("error: video frame of unknown stream %d\n", id);
    return;
  }
  if (v->m_frames.size() >= kMaxVideoFrames && !v->m_frames.count(n)) return;
  v->m_frames[n] = {in->get_position(), in->get_tag_end_position()};
}

}  // namespace gameswf
