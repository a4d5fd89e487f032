/*
 * Paints rectangles, pictures and text into an RGBA byte buffer and copies that buffer, or a part
 * of it, to the current GL context's back buffer. Drawing is cut to a clip rectangle, which Resize
 * sets to the full canvas, so a canvas is resized before it is painted. Text goes from UTF-8 to
 * code points, from each code point to a font face, and from there to a cached glyph whose
 * coverage values are blended pixel by pixel. One font cache serves all canvases, and the text
 * functions hold its mutex while they use glyphs.
 */
#include "duilib/UIRender.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fontconfig/fontconfig.h>
#include <sys/stat.h>

#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

namespace DuiLib {
namespace {

// The first face of every text; characters it lacks come from the fonts that
// fontconfig names for them (CJK, kana, Hangul, full-width punctuation...).
const char* const kFontFiles[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
};
// 64 << 20 is 67108864 bytes; ReadFontFile treats a larger file like a missing one.
constexpr std::streamoff kMaxFontBytes = 64 << 20;
// With this many faces loaded, AddFace refuses new ones, and characters that none of them has are
// drawn with face 0.
constexpr size_t kMaxFaces = 16;

// One rendered character. `coverage` holds width * height bytes, row by row from the top, 0 for
// untouched and 255 for fully covered pixels. `xoff` and `yoff` lead from the pen position on the
// baseline to the bitmap's top left corner; `advance` moves the pen on.
struct Glyph {
  int width = 0;
  int height = 0;
  int xoff = 0;
  int yoff = 0;
  int advance = 0;
  std::vector<uint8_t> coverage;
};

// `info` points into `data`, so the bytes must neither change nor move once stbtt_InitFont has
// run.
struct Face {
  std::string path;
  int index = 0;
  std::string data;
  stbtt_fontinfo info{};
};

// Reads a regular font file of bounded size; empty when it is anything else.
std::string ReadFontFile(const std::string& path) {
  struct stat st;
  // Checked before opening, because opening something like a FIFO could block.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxFontBytes)
    return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every control's text; glyphs are rendered once per face and pixel size. A
// character goes to the first loaded face that has it, else to the face that
// fontconfig sorts first among those covering it; with none, the first face's
// missing-glyph box is drawn.
class FontCache {
 public:
  // A function-local static is constructed once, even when several threads make the first call
  // together.
  static FontCache& Get() {
    static FontCache* cache = new FontCache();  // lives until exit, shared by all windows
    return *cache;
  }
  // GlyphOf and Ascent index into the faces without a check, so callers ask this first.
  bool ok() const { return !faces_.empty(); }
  // The caller holds `mu`. The returned reference stays valid while more glyphs are added, since
  // map nodes do not move and no entry is erased.
  const Glyph& GlyphOf(uint32_t cp, int size) {
    int face_id = FaceFor(cp);
    // The face takes the bits from 48 up, the size bits 32 to 47 and the character the low 32.
    // Face 1, size 14 and 'A' give 0x0001000E00000041. Sizes up to 65535 keep the fields apart.
    auto key = (static_cast<uint64_t>(face_id) << 48) | (static_cast<uint64_t>(size) << 32) | cp;
    auto it = glyphs_.find(key);
    if (it != glyphs_.end()) return it->second;
    const stbtt_fontinfo* info = &faces_[face_id]->info;
    Glyph g;
    float scale = ScaleOf(*info, size);
    int glyph = stbtt_FindGlyphIndex(info, static_cast<int>(cp));
    int advance = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(info, glyph, &advance, &lsb);
    // Font units become pixels, rounded to the nearest: 7.6 + 0.5 is cut to 8.
    g.advance = static_cast<int>(advance * scale + 0.5f);
    // With an x scale of 0, stb_truetype uses the y scale for both directions.
    unsigned char* bitmap = stbtt_GetGlyphBitmap(info, 0, scale, glyph, &g.width, &g.height, &g.xoff, &g.yoff);
    // A glyph without an outline, such as a space, has no bitmap; it is cached all the same for
    // its advance.
    if (bitmap) {
      g.coverage.assign(bitmap, bitmap + static_cast<size_t>(g.width) * g.height);
      stbtt_FreeBitmap(bitmap, nullptr);
    }
    return glyphs_.emplace(key, std::move(g)).first->second;
  }
  // Taken from the first face for every text, so that characters from different fonts stand on one
  // baseline.
  int Ascent(int size) {
    const stbtt_fontinfo& info = faces_[0]->info;
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    return static_cast<int>(ascent * ScaleOf(info, size) + 0.5f);
  }
  // Guards the faces and both maps. The class does not lock it itself: callers hold it over a
  // whole run of GlyphOf calls.
  std::mutex mu;

 private:
  FontCache() {
    FcInit();
    for (const char* path : kFontFiles)
      if (AddFace(path, 0) >= 0) return;
    // No DejaVu Sans: the system's sans-serif face.
    std::string path;
    int index = 0;
    if (MatchFont(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")), 0, &path, &index) &&
        AddFace(path, index) >= 0)
      return;
    Log(rtc::LS_ERROR, "no font found for the window texts (install fonts-dejavu-core)");
  }

  // Faces differ in their em box; every face is scaled to the same pixel height.
  static float ScaleOf(const stbtt_fontinfo& info, int size) {
    return stbtt_ScaleForPixelHeight(&info, static_cast<float>(size));
  }

  // Returns the position in `faces_`, or -1 when the font cannot be used. Faces are only ever
  // appended, so the ids kept in `face_of_` stay valid.
  int AddFace(const std::string& path, int index) {
    for (size_t i = 0; i < faces_.size(); ++i)
      if (faces_[i]->path == path && faces_[i]->index == index) return static_cast<int>(i);
    if (faces_.size() >= kMaxFaces) return -1;
    auto face = std::make_unique<Face>();
    face->path = path;
    face->index = index;
    face->data = ReadFontFile(path);
    if (face->data.empty()) return -1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(face->data.data());
    // A font collection holds several faces; the offset is negative when the file has no face with
    // this index.
    int offset = stbtt_GetFontOffsetForIndex(bytes, index);
    if (offset < 0 || !stbtt_InitFont(&face->info, bytes, offset)) {
      Log(rtc::LS_WARNING, "the font " + path + " cannot be read");
      return -1;
    }
    // Only the pointer moves, the Face stays where it is, and with it the bytes that `info` refers
    // to.
    faces_.push_back(std::move(face));
    return static_cast<int>(faces_.size()) - 1;
  }

  // Takes ownership of `pattern`; true with the file and face index of the best
  // font for it that covers `cp` (0: any).
  static bool MatchFont(FcPattern* pattern, uint32_t cp, std::string* path, int* index) {
    if (!pattern) return false;
    if (cp != 0) {
      FcCharSet* chars = FcCharSetCreate();
      FcCharSetAddChar(chars, cp);
      // The pattern keeps its own reference to the set, so ours can be released right after.
      FcPatternAddCharSet(pattern, FC_CHARSET, chars);
      FcCharSetDestroy(chars);
    }
    // fontconfig expects both substitutions before matching: first the configured rules, then
    // defaults for what is still unset.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return false;
    bool found = false;
    FcChar8* file = nullptr;
    FcCharSet* covered = nullptr;
    int face_index = 0;
    // FcFontMatch returns the closest font even when it lacks the character, hence the test of its
    // character set. `file` points into `match`, so the path is copied before `match` is
    // destroyed.
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file &&
        (cp == 0 || (FcPatternGetCharSet(match, FC_CHARSET, 0, &covered) == FcResultMatch &&
                     FcCharSetHasChar(covered, cp)))) {
      if (FcPatternGetInteger(match, FC_INDEX, 0, &face_index) != FcResultMatch) face_index = 0;
      *path = reinterpret_cast<const char*>(file);
      *index = face_index;
      found = true;
    }
    FcPatternDestroy(match);
    return found;
  }

  // Looks through the loaded faces in order first and asks fontconfig only when none has the
  // character.
  int FaceFor(uint32_t cp) {
    auto known = face_of_.find(cp);
    if (known != face_of_.end()) return known->second;
    int chosen = 0;
    // Tells "face 0 has it" from "no face has it", as `chosen` is 0 in both cases.
    bool has = false;
    for (size_t i = 0; i < faces_.size() && !has; ++i) {
      if (stbtt_FindGlyphIndex(&faces_[i]->info, static_cast<int>(cp)) != 0) {
        chosen = static_cast<int>(i);
        has = true;
      }
    }
    std::string path;
    int index = 0;
    // Control characters such as a line feed are not worth a font search; they stay with face 0.
    if (!has && cp >= 0x20 &&
        MatchFont(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")), cp, &path, &index)) {
      int id = AddFace(path, index);
      // The loaded face is asked again, since its own character table decides what can be drawn.
      if (id >= 0 && stbtt_FindGlyphIndex(&faces_[id]->info, static_cast<int>(cp)) != 0) chosen = id;
    }
    // Failures are remembered too, so fontconfig is queried at most once for each character.
    face_of_.emplace(cp, chosen);
    return chosen;
  }

  std::vector<std::unique_ptr<Face>> faces_;
  std::unordered_map<uint32_t, int> face_of_;
  std::map<uint64_t, Glyph> glyphs_;
};

// Decodes UTF-8; a broken sequence gives U+FFFD and resynchronises.
std::vector<uint32_t> Utf8ToCodepoints(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3; 0xF0 >> 3
    // is 30, so 4. A stray continuation byte such as 0x80 gives 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The lead byte's payload bits come first, then six from each following byte: C3 A9 gives
    // 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool bad = false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) bad = true;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(bad ? 0xFFFD : cp);
    // After a broken sequence only the lead byte is skipped, so C3 41 gives U+FFFD and then 'A'
    // instead of losing the letter.
    i += bad ? 1 : len;
  }
  return out;
}

}  // namespace

// {0,0,10,10} and {5,5,20,20} give {5,5,10,10}. Areas that do not meet give a default RECT instead
// of one with swapped edges.
RECT IntersectRect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  return r.IsEmpty() ? RECT{} : r;
}

// An empty rectangle is left out, so that its coordinates cannot stretch the box.
RECT UnionRect(const RECT& a, const RECT& b) {
  if (a.IsEmpty()) return b.IsEmpty() ? RECT{} : b;
  if (b.IsEmpty()) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// Negative sizes count as 0. The old picture is dropped for zeroed pixels, and a narrowed clip is
// lost.
void CRenderCanvas::Resize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  pixels_.assign(static_cast<size_t>(width_) * height_ * 4, 0);
  clip_ = {0, 0, width_, height_};
}

// The clip can only shrink here, so nested calls have to be undone in reverse order with the
// returned values.
RECT CRenderCanvas::SetClip(const RECT& rc) {
  RECT previous = clip_;
  clip_ = IntersectRect(rc, clip_);
  return previous;
}

// Covers the whole canvas whatever the clip is, and forces the colour opaque so that nothing of
// the old picture shines through.
void CRenderCanvas::Clear(ARGB color) {
  RECT previous = clip_;
  clip_ = {0, 0, width_, height_};
  FillRect(clip_, color | 0xFF000000u);
  clip_ = previous;
}

// The clip test is also the bounds check for the index into `pixels_`, so the clip has to lie
// within the canvas. Coverage scales the colour's alpha: 128 with coverage 128 gives 128 * 128 /
// 255 = 64.
void CRenderCanvas::Blend(int x, int y, ARGB color, int coverage) {
  if (!clip_.Contains({x, y})) return;
  int alpha = static_cast<int>((color >> 24) & 0xFF) * coverage / 255;
  if (alpha <= 0) return;
  uint8_t* p = &pixels_[(static_cast<size_t>(y) * width_ + x) * 4];
  const int rgb[3] = {static_cast<int>((color >> 16) & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                      static_cast<int>(color & 0xFF)};
  // With alpha 64, 200 over 100 becomes (200 * 64 + 100 * 191) / 255 = 125.
  for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((rgb[k] * alpha + p[k] * (255 - alpha)) / 255);
  p[3] = 255;
}

void CRenderCanvas::FillRect(const RECT& rc, ARGB color) {
  if ((color >> 24) == 0) return;
  RECT r = IntersectRect(rc, clip_);
  if ((color >> 24) == 0xFF) {
    // Opaque: the pixels are written, not blended.
    const uint8_t px[4] = {static_cast<uint8_t>(color >> 16), static_cast<uint8_t>(color >> 8),
                           static_cast<uint8_t>(color), 0xFF};
    for (int y = r.top; y < r.bottom; ++y) {
      uint8_t* p = &pixels_[(static_cast<size_t>(y) * width_ + r.left) * 4];
      for (int x = r.left; x < r.right; ++x, p += 4) std::copy_n(px, 4, p);
    }
    return;
  }
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) Blend(x, y, color, 255);
}

void CRenderCanvas::DrawImage(const RECT& rc, const uint8_t* rgba, int width, int height) {
  if (!rgba || width <= 0 || height <= 0 || rc.Width() <= 0 || rc.Height() <= 0) return;
  RECT r = IntersectRect(IntersectRect(rc, clip_), RECT{0, 0, width_, height_});
  for (int y = r.top; y < r.bottom; ++y) {
    // Nearest source pixel of each target pixel.
    int sy = static_cast<int>(static_cast<int64_t>(y - rc.top) * height / rc.Height());
    const uint8_t* row = rgba + static_cast<size_t>(sy) * width * 4;
    uint8_t* p = &pixels_[(static_cast<size_t>(y) * width_ + r.left) * 4];
    for (int x = r.left; x < r.right; ++x, p += 4) {
      // Measured from `rc`, not from the clipped `r`, so a partial repaint picks the same source
      // pixels. A picture 4 wide over 8 pixels maps offset 5 to 5 * 4 / 8 = 2. The product is
      // 64-bit so that large sizes do not overflow.
      int sx = static_cast<int>(static_cast<int64_t>(x - rc.left) * width / rc.Width());
      std::copy_n(row + static_cast<size_t>(sx) * 4, 3, p);
      p[3] = 0xFF;
    }
  }
}

// The border lies inside `rc`. The side bars leave out the corners, which would otherwise be
// blended twice with a translucent colour.
void CRenderCanvas::DrawRect(const RECT& rc, int size, ARGB color) {
  if (size <= 0) return;
  FillRect({rc.left, rc.top, rc.right, rc.top + size}, color);
  FillRect({rc.left, rc.bottom - size, rc.right, rc.bottom}, color);
  FillRect({rc.left, rc.top + size, rc.left + size, rc.bottom - size}, color);
  FillRect({rc.right - size, rc.top + size, rc.right, rc.bottom - size}, color);
}

// Adds up the advances without kerning, just as DrawText moves its pen. It locks the font mutex
// itself, so a caller must not hold it.
int CRenderCanvas::MeasureText(const std::string& utf8, int font_size) {
  FontCache& font = FontCache::Get();
  if (!font.ok()) return 0;
  std::lock_guard<std::mutex> lock(font.mu);
  int w = 0;
  for (uint32_t cp : Utf8ToCodepoints(utf8)) w += font.GlyphOf(cp, font_size).advance;
  return w;
}

void CRenderCanvas::DrawText(const RECT& rc, const std::string& utf8, ARGB color, int font_size, UINT align) {
  FontCache& font = FontCache::Get();
  if (!font.ok() || utf8.empty() || font_size <= 0) return;
  // Measured before the lock below, because MeasureText takes the same non-recursive mutex.
  int text_width = MeasureText(utf8, font_size);
  std::lock_guard<std::mutex> lock(font.mu);
  int x = rc.left;
  if (align & DT_CENTER) x = rc.left + (rc.Width() - text_width) / 2;
  // Comes after the centring, so DT_RIGHT wins when both flags are set.
  if (align & DT_RIGHT) x = rc.right - text_width;
  int baseline = rc.top + font.Ascent(font_size);
  // Text is centred vertically unless DT_TOP is given, with or without DT_VCENTER. A top of 10, a
  // height of 30 and a size of 14 put the text line's top at 10 + 8 = 18.
  if (!(align & DT_TOP)) baseline = rc.top + (rc.Height() - font_size) / 2 + font.Ascent(font_size);
  RECT previous = SetClip(IntersectRect(rc, clip_));
  for (uint32_t cp : Utf8ToCodepoints(utf8)) {
    const Glyph& g = font.GlyphOf(cp, font_size);
    for (int gy = 0; gy < g.height; ++gy)
      for (int gx = 0; gx < g.width; ++gx)
        Blend(x + g.xoff + gx, baseline + g.yoff + gy, color, g.coverage[static_cast<size_t>(gy) * g.width + gx]);
    x += g.advance;
  }
  clip_ = previous;
}

void DrawCanvasToCurrentContext(const CRenderCanvas& canvas) {
  DrawCanvasToCurrentContext(canvas, {0, 0, canvas.Width(), canvas.Height()});
}

void DrawCanvasToCurrentContext(const CRenderCanvas& canvas, const RECT& rc) {
  RECT r = IntersectRect(rc, {0, 0, canvas.Width(), canvas.Height()});
  if (r.IsEmpty()) return;
  // These states would alter or cut the copied pixels. They are left this way on return, as are
  // the viewport and program 0.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glViewport(0, 0, canvas.Width(), canvas.Height());
  glUseProgram(0);
  // With an unpack buffer bound, GL would take the data pointer as an offset into that buffer.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Row length and skips make GL read just the part `r` out of the full-width rows.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, canvas.Width());
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, r.left);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, r.top);
  // Rows are stored top-down: start at the part's top edge and draw downwards.
  glWindowPos2i(r.left, canvas.Height() - r.top);
  // Window positions count from the bottom: a canvas 600 high with `r.top` 100 starts at 500. The
  // negative zoom puts each further row below the last.
  glPixelZoom(1.0f, -1.0f);
  glDrawPixels(r.Width(), r.Height(), GL_RGBA, GL_UNSIGNED_BYTE, canvas.Data());
  // Zoom and unpack settings belong to the context and would distort later uploads, so the
  // defaults come back.
  glPixelZoom(1.0f, 1.0f);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
}

}  // namespace DuiLib
