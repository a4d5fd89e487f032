/*
 * Turns UTF-8 text into positioned quads over one 8-bit glyph atlas, with FreeType for rasterizing
 * and fontconfig for characters the chosen fonts lack. Layout carries the work: it decodes a
 * character, picks a font through FontFor, gets the cached or newly drawn glyph from GetGlyph and
 * hands the placed result to a callback; Measure runs the same path to collect extents. Changed
 * atlas pixels gather in one dirty rectangle until TakeDirty hands it over. When TakeDirty also
 * reports growth, quads produced earlier no longer match the atlas, because it was enlarged or
 * cleared.
 */
#include "fontstash.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fontconfig/fontconfig.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/CCConsole.h"

namespace nvgtext {

// The file and face index of the system font that fontconfig prefers for a
// character among those that have it; false when no installed font has it.
bool SystemFontFor(uint32_t codepoint, std::string* path, int* index) {
  return SystemFontFor(codepoint, "sans-serif", false, false, path, index);
}

// The outputs are written only on success; on false they keep what the caller had in them.
bool SystemFontFor(uint32_t codepoint, const std::string& family, bool bold, bool italic, std::string* path,
                   int* index) {
  // Runs once per process, and a failed start is remembered too: later calls return false at once.
  static const bool ready = FcInit();
  if (!ready) return false;
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return false;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcCharSet* chars = FcCharSetCreate();
  FcCharSetAddChar(chars, codepoint);
  FcPatternAddCharSet(pattern, FC_CHARSET, chars);
  // The pattern keeps its own reference to the set, so this drops only the local one.
  FcCharSetDestroy(chars);
  // FcFontMatch expects a pattern that has been through both the configured rules and the
  // defaults.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return false;
  FcChar8* file = nullptr;
  FcCharSet* covered = nullptr;
  // The character set is only a preference in the match: fontconfig returns its closest font even
  // when that lacks the character, so the coverage is checked here.
  bool found = FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file &&
               FcPatternGetCharSet(match, FC_CHARSET, 0, &covered) == FcResultMatch &&
               FcCharSetHasChar(covered, codepoint);
  if (found) {
    *path = reinterpret_cast<const char*>(file);
    if (FcPatternGetInteger(match, FC_INDEX, 0, index) != FcResultMatch) *index = 0;
  }
  // `file` and `covered` point into the match, so the path has to be copied before this.
  FcPatternDestroy(match);
  return found;
}

// A regular file of at most `limit` bytes; empty otherwise.
std::vector<unsigned char> ReadRegularFile(const std::string& path, size_t limit) {
  struct stat st;
  // The type is checked before opening, since opening a pipe could block, and the size before any
  // byte is read.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > limit)
    return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

constexpr int kMaxAtlas = 4096;
// This limit and the next also bound the fields of the glyph key in GetGlyph: 512 pixels is 5120
// tenths, which fits the 15 bits there, and the blur has to stay below 32 to fit its 5.
constexpr float kMaxPixelSize = 512;
constexpr int kMaxBlur = 20;

FT_Library Library(void* p) { return static_cast<FT_Library>(p); }

// Two passes of a box blur each way: close enough to a Gaussian for glyph shadows.
void Blur(unsigned char* data, int w, int h, int stride, int radius) {
  if (radius < 1) return;
  std::vector<int> line(static_cast<size_t>(std::max(w, h)));
  // One pass handles `count` lines of `length` pixels; `step` leads from line to line and `along`
  // from pixel to pixel, so swapping them turns rows into columns. Each line is copied first
  // because the averages are written in place.
  auto pass = [&](int count, int length, int step, int along) {
    for (int i = 0; i < count; ++i) {
      unsigned char* p = data + i * step;
      for (int k = 0; k < length; ++k) line[k] = p[k * along];
      for (int k = 0; k < length; ++k) {
        int sum = 0, n = 0;
        for (int d = -radius; d <= radius; ++d) {
          int j = k + d;
          if (j >= 0 && j < length) sum += line[j], ++n;
        }
        p[k * along] = static_cast<unsigned char>(sum / std::max(1, n));
      }
    }
  };
  for (int round = 0; round < 2; ++round) {
    pass(h, w, stride, 1);
    pass(w, h, 1, stride);
  }
}

}  // namespace

// Kept behind a unique_ptr, so a Font stays at its address while fonts_ grows; FontFor relies on
// this when SystemFallback adds a font while it holds the base.
struct FontStash::Font {
  std::string name;
  std::vector<unsigned char> data;  // FreeType reads the face from here
  FT_Face face = nullptr;
  float ascender = 0, descender = 0, lineh = 0;  // per pixel of size
  // Ids into fonts_, tried in this order.
  std::vector<int> fallbacks;
  // The pixel size last set on the face, to skip setting it again; -1 before the first.
  float sizeSet = -1;
};

FontStash::FontStash() {
  atlas_.assign(static_cast<size_t>(atlasW_) * atlasH_, 0);
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) {
    cocos2d::log("nanovg: FreeType does not start; text draws nothing");
    lib = nullptr;
  }
  // Left null on failure, which makes AddFont refuse every font, so no id becomes valid.
  library_ = lib;
}

// Faces go before the library they belong to, and both before the members are destroyed, which
// frees the bytes the faces read.
FontStash::~FontStash() {
  for (auto& f : fonts_)
    if (f->face) FT_Done_Face(f->face);
  if (library_) FT_Done_FreeType(Library(library_));
}

// Returns the font's index in fonts_, which serves as its id, or -1.
int FontStash::AddFont(const std::string& name, std::vector<unsigned char> data, int faceIndex) {
  if (!library_ || data.empty() || data.size() > kMaxFontBytes || faceIndex < 0) {
    cocos2d::log("nanovg: font \"%s\": no data of at most %zu bytes", name.c_str(), kMaxFontBytes);
    return -1;
  }
  auto font = std::make_unique<Font>();
  font->name = name;
  font->data = std::move(data);
  // FreeType does not copy the bytes, so they are moved into the Font first and must stay
  // unchanged as long as the face lives.
  FT_Error err = FT_New_Memory_Face(Library(library_), font->data.data(), static_cast<FT_Long>(font->data.size()),
                                    faceIndex, &font->face);
  // GetGlyph asks for arbitrary sizes, which needs outlines, and the metrics below divide by
  // units_per_EM.
  if (err != 0 || !font->face || !(font->face->face_flags & FT_FACE_FLAG_SCALABLE) || font->face->units_per_EM == 0) {
    cocos2d::log("nanovg: font \"%s\" (face %d) cannot be read (FreeType error %d)", name.c_str(), faceIndex, err);
    if (font->face) FT_Done_Face(font->face);
    return -1;
  }
  float em = static_cast<float>(font->face->units_per_EM);
  // With 1000 units per em, an ascender of 800 and a descender of -200 give 0.8, -0.2 and a line
  // height of 1.0; a face height of 1200 raises that to 1.2.
  font->ascender = font->face->ascender / em;
  font->descender = font->face->descender / em;
  font->lineh = (font->face->ascender - font->face->descender) / em;
  if (font->face->height > 0) font->lineh = std::max(font->lineh, font->face->height / em);
  fonts_.push_back(std::move(font));
  return static_cast<int>(fonts_.size()) - 1;
}

// With duplicate names the font added first wins.
int FontStash::FindFont(const std::string& name) const {
  for (size_t i = 0; i < fonts_.size(); ++i)
    if (fonts_[i]->name == name) return static_cast<int>(i);
  return -1;
}

// FontFor looks only at the base font's own list; the fallbacks of a fallback are not followed.
bool FontStash::AddFallback(int base, int fallback) {
  if (!Valid(base) || !Valid(fallback)) return false;
  Font& f = *fonts_[base];
  if (static_cast<int>(f.fallbacks.size()) >= kMaxFallbacks) return false;
  f.fallbacks.push_back(fallback);
  return true;
}

void FontStash::ResetFallbacks(int base) {
  if (Valid(base)) fonts_[base]->fallbacks.clear();
}

// The descender is normally negative, below the baseline. Null outputs are skipped.
bool FontStash::Metrics(const TextStyle& style, float* ascender, float* descender, float* lineh) {
  if (!Valid(style.font)) return false;
  const Font& f = *fonts_[style.font];
  if (ascender) *ascender = f.ascender * style.size;
  if (descender) *descender = f.descender * style.size;
  if (lineh) *lineh = f.lineh * style.size;
  return true;
}

// Needs *s < end, as the first byte is read unchecked. Malformed input consumes one byte and
// yields U+FFFD, so a caller's loop advances and can pick up again at the next valid character.
uint32_t FontStash::DecodeUtf8(const char** s, const char* end) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(*s);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(end);
  unsigned char c = *p;
  int extra;
  uint32_t cp;
  if (c < 0x80) {
    extra = 0, cp = c;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07;
  } else {
    *s += 1;
    return 0xFFFD;
  }
  if (e - p < extra + 1) {
    *s += 1;
    return 0xFFFD;
  }
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      *s += 1;
      return 0xFFFD;
    }
    // The bytes E4 B8 AD go 0x4, 0x138, 0x4E2D.
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The smallest value that needs each length: C0 80 decodes to 0 in two bytes, below 0x80, and is
  // rejected as overlong. Surrogates and values past U+10FFFF go the same way.
  static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *s += 1;
    return 0xFFFD;
  }
  *s += extra + 1;
  return cp;
}

// `font` must be valid. The result is not null; an index of 0 with the base font means that
// nothing has the character.
FontStash::Font* FontStash::FontFor(int font, uint32_t codepoint, unsigned* glyphIndex) {
  Font* base = fonts_[font].get();
  *glyphIndex = FT_Get_Char_Index(base->face, codepoint);
  if (*glyphIndex != 0) return base;
  for (int id : base->fallbacks) {
    if (!Valid(id)) continue;
    Font* f = fonts_[id].get();
    unsigned index = FT_Get_Char_Index(f->face, codepoint);
    if (index != 0) {
      *glyphIndex = index;
      return f;
    }
  }
  // Neither the font nor its fallbacks: the installed font that fontconfig
  // chooses for the character (Chinese text in a Latin font, say).
  int system = SystemFallback(codepoint);
  if (system >= 0) {
    unsigned index = FT_Get_Char_Index(fonts_[system]->face, codepoint);
    if (index != 0) {
      *glyphIndex = index;
      return fonts_[system].get();
    }
  }
  return base;  // the base font's missing-glyph box
}

// Failures are remembered as -1 as well, so fontconfig is asked at most once per character.
int FontStash::SystemFallback(uint32_t codepoint) {
  auto known = systemFontOf_.find(codepoint);
  if (known != systemFontOf_.end()) return known->second;
  int id = -1;
  std::string path;
  int index = 0;
  if (codepoint >= 0x20 && SystemFontFor(codepoint, &path, &index)) {
    // The path and face index form the name, so characters served by the same face share one
    // loaded font.
    std::string name = "system:" + path + "#" + std::to_string(index);
    id = FindFont(name);
    // At the limit no more files are loaded, but system fonts already present are still found by
    // name.
    if (id < 0 && systemFonts_ < kMaxSystemFonts) {
      std::vector<unsigned char> data = ReadRegularFile(path, kMaxFontBytes);
      if (!data.empty()) id = AddFont(name, std::move(data), index);
      if (id >= 0) ++systemFonts_;
    }
  }
  systemFontOf_.emplace(codepoint, id);
  return id;
}

// Fills shelves from left to right with a free pixel between glyphs: a width of 10 at x = 1 moves
// the cursor to 12. A glyph that does not fit the row opens a new shelf below the tallest one of
// the current shelf.
bool FontStash::Allocate(int w, int h, int* x, int* y) {
  if (w + 2 > atlasW_) return false;
  if (cursorX_ + w + 1 > atlasW_) {
    shelfY_ += shelfH_ + 1;
    shelfH_ = 0;
    cursorX_ = 1;
  }
  if (shelfY_ + h + 1 > atlasH_) return false;
  *x = cursorX_;
  *y = shelfY_;
  cursorX_ += w + 1;
  shelfH_ = std::max(shelfH_, h);
  return true;
}

void FontStash::Grow() {
  int nw = std::min(atlasW_ * 2, kMaxAtlas), nh = std::min(atlasH_ * 2, kMaxAtlas);
  if (nw == atlasW_ && nh == atlasH_) {
    // Full at the largest size: start again empty.
    if (!warnedFull_) cocos2d::log("nanovg: the glyph atlas is full; it is cleared");
    warnedFull_ = true;
    std::fill(atlas_.begin(), atlas_.end(), 0);
    glyphs_.clear();
    shelfY_ = 1, shelfH_ = 0, cursorX_ = 1;
  } else {
    // Rows are copied one by one because the stride changes. Glyphs keep their pixel positions, so
    // the cache stays valid, but their normalized coordinates change.
    std::vector<unsigned char> grown(static_cast<size_t>(nw) * nh, 0);
    for (int y = 0; y < atlasH_; ++y)
      std::memcpy(&grown[static_cast<size_t>(y) * nw], &atlas_[static_cast<size_t>(y) * atlasW_], atlasW_);
    // The shelves continue below the old area, across the new width.
    shelfY_ += shelfH_ + 1;
    shelfH_ = 0;
    cursorX_ = 1;
    atlas_.swap(grown);
    atlasW_ = nw;
    atlasH_ = nh;
  }
  grew_ = true;
  dirtyAny_ = true;
  // Either way the whole atlas has to be uploaded again.
  dirty_[0] = 0, dirty_[1] = 0, dirty_[2] = atlasW_, dirty_[3] = atlasH_;
}

// Null when FreeType fails or no room is found, and that is not cached. Use the pointer before the
// next call, which may clear the cache through Grow.
const FontStash::Glyph* FontStash::GetGlyph(Font* font, unsigned glyphIndex, float size, float blur) {
  // Sizes are rounded to tenths so that near-equal ones share a bitmap: 12.34 becomes 123, drawn
  // at 12.3 pixels.
  int tenths = static_cast<int>(std::lround(std::clamp(size, 1.0f, kMaxPixelSize) * 10));
  int iblur = std::clamp(static_cast<int>(blur), 0, kMaxBlur);
  size_t fontIndex = 0;
  for (size_t i = 0; i < fonts_.size(); ++i)
    if (fonts_[i].get() == font) fontIndex = i;
  // Blur takes bits 0 to 4, tenths start at bit 5, the glyph index at 20 and the font index at 48.
  uint64_t key = (static_cast<uint64_t>(fontIndex) << 48) ^ (static_cast<uint64_t>(glyphIndex) << 20) ^
                 (static_cast<uint64_t>(tenths) << 5) ^ static_cast<uint64_t>(iblur);
  auto it = glyphs_.find(key);
  if (it != glyphs_.end()) return &it->second;

  float px = tenths / 10.0f;
  if (font->sizeSet != px) {
    // At 72 dpi a point is a pixel; the size is in 1/64 units.
    if (FT_Set_Char_Size(font->face, 0, static_cast<FT_F26Dot6>(px * 64), 72, 72) != 0) return nullptr;
    font->sizeSet = px;
  }
  if (FT_Load_Glyph(font->face, glyphIndex, FT_LOAD_DEFAULT) != 0 ||
      FT_Render_Glyph(font->face->glyph, FT_RENDER_MODE_NORMAL) != 0)
    return nullptr;
  FT_GlyphSlot slot = font->face->glyph;
  const FT_Bitmap& bm = slot->bitmap;
  Glyph g;
  g.advance = slot->advance.x / 64.0f;
  // A blur of 4 pads 5 pixels on each side, so a bitmap 10 wide takes 20. The offsets below move
  // back by the same amount to keep the ink in place.
  int pad = iblur + 1;
  int bw = static_cast<int>(bm.width), bh = static_cast<int>(bm.rows);
  // Such a glyph gets no quad but keeps its advance.
  if (bw > 2048 || bh > 2048 || bm.pixel_mode != FT_PIXEL_MODE_GRAY) bw = bh = 0;  // nothing sane to draw
  g.w = bw > 0 && bh > 0 ? bw + pad * 2 : 0;
  g.h = bw > 0 && bh > 0 ? bh + pad * 2 : 0;
  g.xoff = static_cast<float>(slot->bitmap_left - pad);
  g.yoff = static_cast<float>(-slot->bitmap_top - pad);
  g.inkMinX = static_cast<float>(slot->bitmap_left);
  g.inkMaxX = static_cast<float>(slot->bitmap_left + bw);
  if (g.w > 0) {
    int x, y, attempts = 0;
    while (!Allocate(g.w, g.h, &x, &y)) {
      // Grow may have to double the atlas several times, or clear it, before the glyph fits.
      if (++attempts > 8) return nullptr;
      Grow();  // larger, or cleared at the largest size
    }
    g.x = x;
    g.y = y;
    for (int r = 0; r < g.h; ++r) std::memset(&atlas_[static_cast<size_t>(y + r) * atlasW_ + x], 0, g.w);
    for (int r = 0; r < bh; ++r) {
      const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
      std::memcpy(&atlas_[static_cast<size_t>(y + pad + r) * atlasW_ + x + pad], src, bw);
    }
    if (iblur > 0) Blur(&atlas_[static_cast<size_t>(y) * atlasW_ + x], g.w, g.h, atlasW_, iblur);
    // The rectangle is a union since the last TakeDirty, with exclusive right and bottom edges.
    if (!dirtyAny_) {
      dirty_[0] = x, dirty_[1] = y, dirty_[2] = x + g.w, dirty_[3] = y + g.h;
    } else {
      dirty_[0] = std::min(dirty_[0], x), dirty_[1] = std::min(dirty_[1], y);
      dirty_[2] = std::max(dirty_[2], x + g.w), dirty_[3] = std::max(dirty_[3], y + g.h);
    }
    dirtyAny_ = true;
  }
  return &glyphs_.emplace(key, g).first->second;
}

bool FontStash::TakeDirty(int* rect, bool* grew) {
  if (!dirtyAny_) return false;
  std::memcpy(rect, dirty_, sizeof(dirty_));
  *grew = grew_;
  dirtyAny_ = false;
  grew_ = false;
  return true;
}

// `y` is the baseline, and a null `end` means the string is zero-terminated. The callback stops
// the layout by returning false.
void FontStash::Layout(const TextStyle& style, float x, float y, const char* str, const char* end,
                       const std::function<bool(const GlyphStep&)>& step) {
  if (!Valid(style.font) || !str) return;
  if (!end) end = str + std::strlen(str);
  Font* prevFont = nullptr;
  unsigned prevIndex = 0;
  for (const char* s = str; s < end;) {
    const char* start = s;
    uint32_t cp = DecodeUtf8(&s, end);
    unsigned index = 0;
    Font* font = FontFor(style.font, cp, &index);
    const Glyph* g = GetGlyph(font, index, style.size, style.blur);
    // Glyph indices mean something only within their own font, so there is no kerning across a
    // font change or next to a missing glyph. The result is in 1/64 pixel: -96 moves the pen back
    // 1.5.
    if (prevFont == font && prevIndex && index && FT_HAS_KERNING(font->face)) {
      FT_Vector kern;
      if (FT_Get_Kerning(font->face, prevIndex, index, FT_KERNING_DEFAULT, &kern) == 0) x += kern.x / 64.0f;
    }
    GlyphStep st{};
    st.str = start;
    st.next = s;
    st.codepoint = cp;
    st.x = x;
    float advance = g ? g->advance : 0;
    st.nextx = x + advance + style.spacing;
    // A blank glyph, such as a space, has no ink, so its extent runs from the pen over its
    // advance.
    st.minx = x + (g && g->w ? g->inkMinX : 0);
    st.maxx = x + (g && g->w ? g->inkMaxX : advance);
    if (g && g->w > 0) {
      st.hasQuad = true;
      st.quad.x0 = x + g->xoff;
      st.quad.y0 = y + g->yoff;
      st.quad.x1 = st.quad.x0 + g->w;
      st.quad.y1 = st.quad.y0 + g->h;
      // Relative to the atlas size right now: x = 64 is 0.125 in a width of 512 but 0.0625 once it
      // is 1024.
      st.quad.s0 = static_cast<float>(g->x) / atlasW_;
      st.quad.t0 = static_cast<float>(g->y) / atlasH_;
      st.quad.s1 = static_cast<float>(g->x + g->w) / atlasW_;
      st.quad.t1 = static_cast<float>(g->y + g->h) / atlasH_;
    }
    if (!step(st)) return;
    x = st.nextx;
    prevFont = font;
    prevIndex = index;
  }
}

// Returns the pen's travel, kerning and trailing spacing included. It goes through Layout, so
// measuring also draws missing glyphs into the atlas and may grow it. An invalid font gives 0 and
// bounds collapsed onto the start point.
float FontStash::Measure(const TextStyle& style, float x, float y, const char* str, const char* end, float* bounds) {
  float startx = x, minx = x, maxx = x, endx = x;
  float asc = 0, desc = 0, lineh = 0;
  Metrics(style, &asc, &desc, &lineh);
  // The height covers at least the font's line: at y = 100 and size 20, 0.8 and -0.2 give 84 to
  // 104.
  float miny = y - asc, maxy = y - desc;
  Layout(style, x, y, str, end, [&](const GlyphStep& st) {
    if (st.hasQuad) {
      minx = std::min(minx, st.quad.x0);
      maxx = std::max(maxx, st.quad.x1);
      miny = std::min(miny, st.quad.y0);
      maxy = std::max(maxy, st.quad.y1);
    }
    endx = st.nextx;
    return true;
  });
  // Trailing blanks have no quad, so the pen's end position has to widen the box.
  maxx = std::max(maxx, endx);
  if (bounds) {
    bounds[0] = minx;
    bounds[1] = miny;
    bounds[2] = maxx;
    bounds[3] = maxy;
  }
  return endx - startx;
}

}  // namespace nvgtext
