// Bitmap decoders: JPEG (with the movie's shared tables, complete, with an
// alpha plane) through libjpeg with an error manager that returns instead of
// ending the process, and the zlib-compressed lossless formats.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <setjmp.h>
#include <zlib.h>

#include <cstring>

#include "gameswf/gameswf_impl.h"

namespace gameswf {

namespace {

// libjpeg hands its callbacks only cinfo->err, a jpeg_error_mgr pointer. Since mgr is the first
// member, that pointer is also the address of the whole struct, and jpeg_error_exit can cast back
// to reach jump and message. Moving mgr from the front would break the cast.
struct jpeg_error {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg expects error_exit not to return. The text is formatted first, while cinfo still
// describes the failure, then control lands at the setjmp in read_jpeg, which logs and frees.
void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<jpeg_error*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

// Warnings and trace messages are dropped, so a damaged stream that libjpeg can still recover from
// decodes silently with whatever pixels it yields.
void jpeg_quiet(j_common_ptr, int) {}

// Two prefixes come before the image's own start marker: the erroneous header
// FF D9 FF D8 of older movies, and an empty image FF D8 FF D9 (as ffmpeg writes
// its frames). Both go; a start marker that is the image's own stays.
std::vector<uint8_t> clean_jpeg(const uint8_t* data, size_t size) {
  // skip never passes size, so size - skip in the checks below cannot wrap around.
  size_t skip = 0;
  auto at = [&](size_t i, uint8_t a, uint8_t b) { return size - skip >= i + 2 && data[skip + i] == a && data[skip + i + 1] == b; };
  // Loops because prefixes can be stacked. FF D8 FF D9 FF D8 FF DB loses its first four bytes and
  // then stops, since FF D8 FF DB matches neither prefix.
  while (size - skip >= 4 && data[skip] == 0xFF) {
    bool erroneous = at(0, 0xFF, 0xD9) && at(2, 0xFF, 0xD8);
    bool empty_image = at(0, 0xFF, 0xD8) && at(2, 0xFF, 0xD9);
    if (!erroneous && !empty_image) break;
    // The erroneous header's start marker is the image's when no other follows.
    if (erroneous && !at(4, 0xFF, 0xD8)) {
      // FF D9 FF D8 FF DB becomes FF D8 FF DB: only the stray end marker goes, or the stream would
      // have no start marker left.
      skip += 2;
      break;
    }
    skip += 4;
  }
  return std::vector<uint8_t>(data + skip, data + size);
}

// Decodes a complete JPEG stream to RGB; null with a logged error when it is not one.
std::unique_ptr<image::rgb> read_jpeg(const std::vector<uint8_t>& bytes, bool header_only, int* w, int* h) {
  // Four bytes is the least that could hold a start and an end marker. The upper bound is 64 MiB
  // of compressed data; the pixel dimensions are checked separately after the header is read.
  if (bytes.size() < 4 || bytes.size() > (64u << 20)) {
    log_error("error: JPEG data of %zu bytes is not readable\n", bytes.size());
    return nullptr;
  }
  jpeg_decompress_struct cinfo;
  jpeg_error err;
  // err has to outlive cinfo, which keeps a pointer to it. jpeg_std_error fills in all the default
  // callbacks, so the two overrides must come after it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  // Held in a volatile pointer: it is set after setjmp and freed after a longjmp.
  image::rgb* volatile im = nullptr;
  // setjmp returns 0 on the first pass and 1 when jpeg_error_exit jumps back. A longjmp runs no
  // destructors, so nothing with a destructor may be alive between here and the end of decoding,
  // which is why the image is held as a raw pointer.
  if (setjmp(err.jump)) {
    log_error("error: JPEG data cannot be decoded: %s\n", err.message);
    jpeg_destroy_decompress(&cinfo);
    delete im;
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  // The source reads straight from bytes without copying, so the vector must stay unchanged until
  // the decompressor is destroyed.
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Written before the size check, so a header-only call reports the dimensions of an image that a
  // full decode would refuse.
  if (w) *w = static_cast<int>(cinfo.image_width);
  if (h) *h = static_cast<int>(cinfo.image_height);
  if (header_only) {
    jpeg_destroy_decompress(&cinfo);
    // An empty image serves as a non-null success mark; jpeg_header tests only for null.
    return std::make_unique<image::rgb>();
  }
  if (!image::size_ok(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height))) {
    log_error("error: JPEG of %ux%u pixels is past the size limit\n", cinfo.image_width, cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  // Must stand between jpeg_read_header, which sets the default output space, and
  // jpeg_start_decompress, which acts on it. Greyscale and YCbCr sources then arrive as three
  // bytes a pixel; a source libjpeg cannot convert to RGB ends in the error branch above.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  im = image::create_rgb(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height)).release();
  if (!im || cinfo.output_components != 3) {
    jpeg_destroy_decompress(&cinfo);
    delete im;
    return nullptr;
  }
  // libjpeg advances output_scanline itself with each row read, so the loop needs no counter of
  // its own.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = im->scanline(static_cast<int>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return std::unique_ptr<image::rgb>(im);
}

// Passes a decoded image on in one of three ways: into target if given, else to a bitmap made by
// the render handler, else to a bitmap that holds the image itself. With a target the result is
// null even on success, so callers that pass one cannot read null as failure.
std::shared_ptr<bitmap_info> hand_over(const image::image_base& im, bitmap_info* target) {
  if (target) {
    if (im.m_type == image::id_image::RGBA) target->set_rgba_image(static_cast<const image::rgba&>(im));
    else target->set_rgb_image(static_cast<const image::rgb&>(im));
    return nullptr;
  }
  if (render_handler* r = get_render_handler()) {
    bitmap_info* bi = im.m_type == image::id_image::RGBA
                          ? r->create_bitmap_rgba(static_cast<const image::rgba*>(&im))
                          : r->create_bitmap_rgb(static_cast<const image::rgb*>(&im));
    return std::shared_ptr<bitmap_info>(bi);
  }
  return std::make_shared<image_bitmap_info>(im);
}

}  // namespace

// Inflates until the stream ends, the output is full or the input runs out, and returns the bytes
// produced. Only a failed inflateInit gives -1; damaged or short data gives the count reached so
// far, which callers compare with the size they expected.
long inflate_buffer(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
  z_stream zs{};
  int rc = inflateInit(&zs);
  if (rc != Z_OK) {
    log_error("error: inflate_wrapper() inflateInit() returned %d\n", rc);
    return -1;
  }
  size_t produced = 0;
  // zlib counts in 32 bits: feed and drain in pieces.
  while (true) {
    // Input and output are set up again from the running totals on each pass, at most 1 GiB each,
    // so whatever inflate left unread is offered again.
    size_t in_left = in_size - (zs.total_in);
    zs.next_in = const_cast<uint8_t*>(in + zs.total_in);
    zs.avail_in = static_cast<uInt>(in_left > (1u << 30) ? (1u << 30) : in_left);
    size_t out_left = out_size - produced;
    zs.next_out = out + produced;
    zs.avail_out = static_cast<uInt>(out_left > (1u << 30) ? (1u << 30) : out_left);
    uInt before = zs.avail_out;
    rc = inflate(&zs, Z_SYNC_FLUSH);
    produced += before - zs.avail_out;
    if (rc == Z_STREAM_END || produced == out_size) break;
    if (rc != Z_OK) {
      // Z_BUF_ERROR means no progress was possible. Full output has already left the loop, so here
      // it means the input ended early, which the caller sees as a short count.
      if (rc != Z_BUF_ERROR) log_error("error: inflate_wrapper() inflate() returned %d\n", rc);
      break;
    }
  }
  rc = inflateEnd(&zs);
  if (rc != Z_OK) log_error("error: inflate_wrapper() inflateEnd() return %d\n", rc);
  return static_cast<long>(produced);
}

bool jpeg_header(const uint8_t* data, size_t size, int* width, int* height) {
  return read_jpeg(clean_jpeg(data, size), true, width, height) != nullptr;
}

std::shared_ptr<bitmap_info> decode_jpeg(const uint8_t* data, size_t size, bitmap_info* target) {
  auto im = read_jpeg(clean_jpeg(data, size), false, nullptr, nullptr);
  if (!im) return nullptr;
  return hand_over(*im, target);
}

std::shared_ptr<bitmap_info> decode_jpeg_with_tables(const uint8_t* data, size_t size, movie_def_impl* m,
                                                     bitmap_info* target) {
  if (!m || !m->m_has_jpeg_tables) return decode_jpeg(data, size, target);
  // The shared tables (without their end marker) followed by the image (without its start marker).
  std::vector<uint8_t> tables = clean_jpeg(m->m_jpeg_tables.data(), m->m_jpeg_tables.size());
  std::vector<uint8_t> body = clean_jpeg(data, size);
  // Tables that were only an empty image leave nothing to put before the image.
  if (tables.size() < 4) {
    auto im = read_jpeg(body, false, nullptr, nullptr);
    return im ? hand_over(*im, target) : nullptr;
  }
  // Left in place, the end marker would stop the decoder before the image. Tables FF D8 T FF D9
  // and image FF D8 I FF D9 join to FF D8 T I FF D9.
  if (tables.size() >= 2 && tables[tables.size() - 2] == 0xFF && tables.back() == 0xD9) tables.resize(tables.size() - 2);
  size_t skip = body.size() >= 2 && body[0] == 0xFF && body[1] == 0xD8 ? 2 : 0;
  tables.insert(tables.end(), body.begin() + static_cast<long>(skip), body.end());
  auto im = read_jpeg(tables, false, nullptr, nullptr);
  if (!im) return nullptr;
  return hand_over(*im, target);
}

// The first jpeg_size bytes are a JPEG, and the rest is a zlib stream with one alpha byte per
// pixel, row after row without padding.
std::shared_ptr<bitmap_info> decode_jpeg_alpha(const uint8_t* data, size_t size, size_t jpeg_size,
                                               bitmap_info* target) {
  if (jpeg_size > size) {
    log_error("error: JPEG data of %zu bytes is past its tag of %zu\n", jpeg_size, size);
    return nullptr;
  }
  auto rgb = read_jpeg(clean_jpeg(data, jpeg_size), false, nullptr, nullptr);
  if (!rgb) return nullptr;
  auto im = image::create_rgba(rgb->m_width, rgb->m_height);
  if (!im) return nullptr;
  size_t pixels = static_cast<size_t>(rgb->m_width) * rgb->m_height;
  // Starting at 255 makes pixels opaque when the alpha data is absent, short or cannot be
  // inflated.
  std::vector<uint8_t> alpha(pixels, 255);
  if (size > jpeg_size) {
    long n = inflate_buffer(data + jpeg_size, size - jpeg_size, alpha.data(), pixels);
    if (n >= 0 && static_cast<size_t>(n) < pixels) log_error("error: alpha plane has %ld of %zu bytes\n", n, pixels);
  }
  for (int y = 0; y < rgb->m_height; y++) {
    const uint8_t* s = rgb->scanline(y);
    uint8_t* d = im->scanline(y);
    for (int x = 0; x < rgb->m_width; x++) {
      d[x * 4] = s[x * 3];
      d[x * 4 + 1] = s[x * 3 + 1];
      d[x * 4 + 2] = s[x * 3 + 2];
      d[x * 4 + 3] = alpha[static_cast<size_t>(y) * rgb->m_width + x];
    }
  }
  return hand_over(*im, target);
}

// The inflated data is an optional colour table followed by the rows. Format 3 has one index byte
// per pixel, format 4 two bytes with five bits per channel, format 5 four bytes. Tag type 36 adds
// alpha to the table or pixels, and format 4 is refused for it.
std::shared_ptr<bitmap_info> decode_lossless(const uint8_t* data, size_t size, int tag_type, int format, int width,
                                             int height, bitmap_info* target) {
  if (!image::size_ok(width, height)) {
    log_error("error: bitmap of %dx%d pixels is empty or past the size limit\n", width, height);
    return nullptr;
  }
  bool alpha = tag_type == 36;
  size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  size_t table_entries = 0, pitch;
  if (format == 3) {
    if (size < 1) return nullptr;
    // The byte ahead of the compressed data holds the entry count less one: 0 means 1 entry, 255
    // means 256. There is thus always an entry 0 to fall back on.
    table_entries = data[0] + 1u;
    data++;
    size--;
    // Rows are padded to a multiple of four bytes: 5 pixels take (5 + 3) & ~3 = 8 bytes. Format 4
    // pads its two-byte pixels likewise, so 3 pixels take 8.
    pitch = (w + 3) & ~size_t{3};
  } else if (format == 4 && !alpha) {
    pitch = (w * 2 + 3) & ~size_t{3};
  } else if (format == 5) {
    pitch = w * 4;
  } else {
    log_error("error: lossless bitmap format %d is not known\n", format);
    return nullptr;
  }
  size_t table_bytes = table_entries * (alpha ? 4 : 3);
  std::vector<uint8_t> raw(table_bytes + pitch * h, 0);
  long n = inflate_buffer(data, size, raw.data(), raw.size());
  if (n < 0) return nullptr;
  if (static_cast<size_t>(n) < raw.size())
    log_error("error: lossless bitmap inflates to %ld of %zu bytes; the rest stays blank\n", n, raw.size());
  std::unique_ptr<image::image_base> im;
  if (alpha) im = image::create_rgba(width, height);
  else im = image::create_rgb(width, height);
  if (!im) return nullptr;
  const uint8_t* table = raw.data();
  const uint8_t* pix = raw.data() + table_bytes;
  int bpp = alpha ? 4 : 3;
  for (size_t y = 0; y < h; y++) {
    uint8_t* d = im->scanline(static_cast<int>(y));
    const uint8_t* s = pix + y * pitch;
    for (size_t x = 0; x < w; x++) {
      uint8_t r, g, b, a = 255;
      if (format == 3) {
        size_t idx = s[x];
        // Pixel data may name an entry past the table; using entry 0 keeps the read inside the
        // table.
        if (idx >= table_entries) idx = 0;
        const uint8_t* c = table + idx * (alpha ? 4 : 3);
        r = c[0], g = c[1], b = c[2];
        if (alpha) a = c[3];
      } else if (format == 4) {
        // High byte first, top bit unused. Each five-bit channel is stretched to 0..255: 31 gives
        // 255, and 16 gives 16 * 255 / 31 = 131.
        unsigned v = (s[x * 2] << 8) | s[x * 2 + 1];
        r = static_cast<uint8_t>(((v >> 10) & 31) * 255 / 31);
        g = static_cast<uint8_t>(((v >> 5) & 31) * 255 / 31);
        b = static_cast<uint8_t>((v & 31) * 255 / 31);
      } else {
        // Format 5 stores alpha ahead of the colours while the image wants it last. Without alpha,
        // that first byte is ignored.
        a = alpha ? s[x * 4] : 255;
        r = s[x * 4 + 1], g = s[x * 4 + 2], b = s[x * 4 + 3];
      }
      d[x * bpp] = r;
      d[x * bpp + 1] = g;
      d[x * bpp + 2] = b;
      if (alpha) d[x * bpp + 3] = a;
    }
  }
  return hand_over(*im, target);
}

// ---- bitmaps that keep their image -----------------------------------------------------------

void image_bitmap_info::decode_if_deferred() {
  if (!m_pending) return;
  // Cleared before decoding, so a bitmap whose data fails to decode is not tried again at every
  // access; only forget sets it back.
  m_pending = false;
  deferred d = std::move(m_deferred);
  m_deferred = {};
  if (!d.data || d.start > d.end || d.end > d.data->size()) return;
  const uint8_t* p = d.data->data() + d.start;
  size_t n = d.end - d.start;
  auto movie = d.movie.lock();
  switch (d.kind) {
    case 101:
      // Only this kind needs the movie, for its shared tables. If the movie is gone, nothing is
      // decoded and the bitmap stays without an image.
      if (movie) decode_jpeg_with_tables(p, n, movie.get(), this);
      break;
    case 102:
      decode_jpeg(p, n, this);
      break;
    case 103: {
      // extra is the end of the JPEG part counted from the start of the data, like start itself:
      // start 100 and extra 400 give 300 JPEG bytes, with alpha after them.
      size_t jpeg = static_cast<size_t>(d.extra) > d.start ? static_cast<size_t>(d.extra) - d.start : 0;
      decode_jpeg_alpha(p, n, jpeg, this);
      break;
    }
    default:
      // For the lossless formats, kind carries the format number and extra the tag type.
      decode_lossless(p, n, d.extra, d.kind, d.width, d.height, this);
  }
}

// Frees the pixels and arms the deferred decode again from m_record, so the next access rebuilds
// them. Without a record the image could not be rebuilt, so it is kept. Pointers from an earlier
// get_data must not be used after this.
void image_bitmap_info::forget() {
  if (!m_record.data) return;
  m_image = image::image_base();
  m_has_image = false;
  m_deferred = m_record;
  m_pending = true;
}

// May decode on first use, so the call can be slow; null when there is no image after that.
const uint8_t* image_bitmap_info::get_data() {
  decode_if_deferred();
  return m_has_image ? m_image.m_data.data() : nullptr;
}

int image_bitmap_info::get_bytes_per_pixel() {
  decode_if_deferred();
  return m_has_image ? m_image.bytes_per_pixel() : 0;
}

}  // namespace gameswf
