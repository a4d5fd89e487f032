// Fonts of a drawing context: faces loaded by FreeType (which refuses broken
// files instead of reading past them), glyphs rasterised into one alpha atlas
// on demand, and the layout of UTF-8 text into glyph quads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace nvgtext {

// The file and face index of the system font that fontconfig prefers for a
// character among those that have it; false when no installed font has it.
bool SystemFontFor(uint32_t codepoint, std::string* path, int* index);
// The same within a family (a name or an alias such as "serif") and style; the
// family is handed to fontconfig as it is, never parsed as a pattern.
bool SystemFontFor(uint32_t codepoint, const std::string& family, bool bold, bool italic, std::string* path,
                   int* index);
// A regular file of at most `limit` bytes; empty otherwise.
std::vector<unsigned char> ReadRegularFile(const std::string& path, size_t limit);

struct TextStyle {
  int font = -1;
  float size = 16;     // pixels, already scaled to the raster
  float blur = 0;      // pixels
  float spacing = 0;   // extra advance, pixels
};

struct GlyphQuad {
  float x0, y0, s0, t0;  // top left, atlas coordinates 0..1
  float x1, y1, s1, t1;  // bottom right
};

// One step of a layout: the glyph that starts at `str` (its UTF-8 sequence
// ends at `next`), the pen position before it and the ink extent.
struct GlyphStep {
  const char* str;
  const char* next;
  uint32_t codepoint;
  float x;            // pen x before the glyph
  float nextx;        // pen x after it
  float minx, maxx;   // ink (or the advance, for glyphs without ink)
  bool hasQuad;
  GlyphQuad quad;
};

class FontStash {
 public:
  static constexpr size_t kMaxFontBytes = 64u << 20;
  static constexpr int kMaxFallbacks = 20;
  static constexpr int kMaxSystemFonts = 8;

  FontStash();
  ~FontStash();
  FontStash(const FontStash&) = delete;
  FontStash& operator=(const FontStash&) = delete;

  // The new font's id, or -1 (logged) when FreeType cannot read the data.
  int AddFont(const std::string& name, std::vector<unsigned char> data, int faceIndex);
  int FindFont(const std::string& name) const;
  bool Valid(int font) const { return font >= 0 && font < static_cast<int>(fonts_.size()); }
  bool AddFallback(int base, int fallback);
  void ResetFallbacks(int base);

  // Ascender (positive, up), descender (negative) and line height at a size.
  bool Metrics(const TextStyle& style, float* ascender, float* descender, float* lineh);

  // Lays out text from (x, y) on its baseline; `step` returns false to stop.
  // Glyphs are rasterised into the atlas as needed.
  void Layout(const TextStyle& style, float x, float y, const char* str, const char* end,
              const std::function<bool(const GlyphStep&)>& step);
  // Advance of the text; bounds (minx, miny, maxx, maxy) of its ink and line.
  float Measure(const TextStyle& style, float x, float y, const char* str, const char* end, float* bounds);

  // The alpha atlas and the part of it changed since the last call of TakeDirty.
  int AtlasWidth() const { return atlasW_; }
  int AtlasHeight() const { return atlasH_; }
  const unsigned char* AtlasData() const { return atlas_.data(); }
  // False when nothing changed. A grown atlas reports its whole area and `grew`.
  bool TakeDirty(int* rect, bool* grew);

  // Decodes one UTF-8 sequence; invalid bytes read as U+FFFD, one byte each.
  static uint32_t DecodeUtf8(const char** s, const char* end);

 private:
  struct Font;
  struct Glyph {
    int x = 0, y = 0, w = 0, h = 0;  // atlas rectangle, padding included
    float xoff = 0, yoff = 0;        // top left relative to the pen
    float advance = 0;
    float inkMinX = 0, inkMaxX = 0;
  };
  Font* FontFor(int font, uint32_t codepoint, unsigned* glyphIndex);
  // The id of the installed font loaded for a character no given font has, or -1.
  int SystemFallback(uint32_t codepoint);
  const Glyph* GetGlyph(Font* font, unsigned glyphIndex, float size, float blur);
  bool Allocate(int w, int h, int* x, int* y);
  void Grow();

  void* library_ = nullptr;  // FT_Library
  std::vector<std::unique_ptr<Font>> fonts_;
  std::unordered_map<uint32_t, int> systemFontOf_;
  int systemFonts_ = 0;
  std::unordered_map<uint64_t, Glyph> glyphs_;
  std::vector<unsigned char> atlas_;
  int atlasW_ = 512, atlasH_ = 512;
  int shelfY_ = 1, shelfH_ = 0, cursorX_ = 1;
  int dirty_[4] = {0, 0, 0, 0};
  bool dirtyAny_ = false, grew_ = false;
  bool warnedFull_ = false;
};

}  // namespace nvgtext
