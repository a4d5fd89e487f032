// Glyphs of the system's fonts for texts whose font embeds no outlines: the
// font's name picks a fontconfig family (the generic names _sans, _serif and
// _typewriter the generic families, other names what fontconfig makes of them,
// which is sans-serif for a name it does not know), and fontconfig picks an
// installed font of it per character, so Chinese text finds a CJK face.
// FreeType gives the outline, which is flattened and filled like an embedded
// glyph. Faces and glyphs are kept for the life of the program.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <map>
#include <mutex>
#include <tuple>

#include "fontstash.h"
#include "gameswf/gameswf_impl.h"

namespace gameswf {

namespace {

constexpr size_t kMaxFontBytes = 64u << 20;
constexpr int kMaxFaces = 16;
constexpr size_t kMaxCachedGlyphs = 8192;
constexpr int kCurveSteps = 8;

struct face_entry {
  std::vector<unsigned char> data;  // FreeType reads the face from it
  FT_Face face = nullptr;
};

// Flattens an outline into segments in em units, y down.
struct flattener {
  std::vector<float>* segs;
  float scale;
  float x = 0, y = 0, sx = 0, sy = 0;
  void line(float nx, float ny) {
    segs->insert(segs->end(), {x, y, nx, ny});
    x = nx;
    y = ny;
  }
  void close() {
    if (x != sx || y != sy) line(sx, sy);
  }
  float px(const FT_Vector* v) const { return static_cast<float>(v->x) * scale; }
  float py(const FT_Vector* v) const { return -static_cast<float>(v->y) * scale; }
};

int move_to(const FT_Vector* to, void* user) {
  auto* f = static_cast<flattener*>(user);
  f->close();
  f->x = f->sx = f->px(to);
  f->y = f->sy = f->py(to);
  return 0;
}

int line_to(const FT_Vector* to, void* user) {
  auto* f = static_cast<flattener*>(user);
  f->line(f->px(to), f->py(to));
  return 0;
}

int conic_to(const FT_Vector* c, const FT_Vector* to, void* user) {
  auto* f = static_cast<flattener*>(user);
  float x0 = f->x, y0 = f->y, cx = f->px(c), cy = f->py(c), x1 = f->px(to), y1 = f->py(to);
  for (int i = 1; i <= kCurveSteps; i++) {
    float t = static_cast<float>(i) / kCurveSteps, u = 1 - t;
    f->line(u * u * x0 + 2 * u * t * cx + t * t * x1, u * u * y0 + 2 * u * t * cy + t * t * y1);
  }
  return 0;
}

int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* f = static_cast<flattener*>(user);
  float x0 = f->x, y0 = f->y, ax = f->px(c1), ay = f->py(c1), bx = f->px(c2), by = f->py(c2);
  float x1 = f->px(to), y1 = f->py(to);
  for (int i = 1; i <= kCurveSteps; i++) {
    float t = static_cast<float>(i) / kCurveSteps, u = 1 - t;
    f->line(u * u * u * x0 + 3 * u * u * t * ax + 3 * u * t * t * bx + t * t * t * x1,
            u * u * u * y0 + 3 * u * u * t * ay + 3 * u * t * t * by + t * t * t * y1);
  }
  return 0;
}

class device_fonts {
 public:
  static device_fonts& get() {
    static device_fonts* fonts = new device_fonts();  // lives to the end: glyphs may be drawn at exit
    return *fonts;
  }

  const device_glyph* glyph(const device_font& font, uint32_t codepoint) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto key = std::make_tuple(font.family, font.bold, font.italic, codepoint);
    auto known = m_glyphs.find(key);
    if (known != m_glyphs.end()) return &known->second;
    if (m_glyphs.size() >= kMaxCachedGlyphs) return nullptr;
    device_glyph g;
    FT_Face face = face_for(font, codepoint);
    if (!face) face = face_for(font, 'A');
    if (face && face->units_per_EM > 0) {
      float scale = 1.0f / face->units_per_EM;
      // Characters no installed font has fall to the face's missing-glyph box.
      FT_UInt index = FT_Get_Char_Index(face, codepoint);
      if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
          face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        std::vector<float> segs;
        flattener f{&segs, scale};
        FT_Outline_Funcs funcs{move_to, line_to, conic_to, cubic_to, 0, 0};
        if (FT_Outline_Decompose(&face->glyph->outline, &funcs, &f) == 0) {
          f.close();
          tessellate_even_odd(segs, &g.triangles);
        }
        g.advance = static_cast<float>(face->glyph->advance.x) * scale;
      }
    } else {
      log_error("error: no system font draws character U+%04X\n", codepoint);
    }
    return &m_glyphs.emplace(key, std::move(g)).first->second;
  }

  // Ascent and descent of the family's base face, in ems.
  void metrics(const device_font& font, float* ascent, float* descent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    FT_Face face = face_for(font, 'A');
    *ascent = 0.8f;
    *descent = 0.2f;
    if (face && face->units_per_EM > 0) {
      *ascent = static_cast<float>(face->ascender) / face->units_per_EM;
      *descent = -static_cast<float>(face->descender) / face->units_per_EM;
    }
  }

 private:
  device_fonts() {
    if (FT_Init_FreeType(&m_library) != 0) {
      log_error("error: FreeType does not start; device fonts are not drawn\n");
      m_library = nullptr;
    }
  }

  // The file and face index fontconfig prefers for a character in the family
  // among the fonts that have it; false when no installed font has it.
  static bool match(const device_font& font, uint32_t codepoint, std::string* path, int* index) {
    return nvgtext::SystemFontFor(codepoint, font.family, font.bold, font.italic, path, index);
  }

  FT_Face face_for(const device_font& font, uint32_t codepoint) {
    std::string path;
    int index = 0;
    if (!m_library || !match(font, codepoint, &path, &index)) return nullptr;
    std::string key = path + "#" + std::to_string(index);
    auto known = m_faces.find(key);
    if (known != m_faces.end()) return known->second.face;
    if (static_cast<int>(m_faces.size()) >= kMaxFaces) return nullptr;
    face_entry& e = m_faces[key];
    e.data = nvgtext::ReadRegularFile(path, kMaxFontBytes);
    if (e.data.empty() || FT_New_Memory_Face(m_library, e.data.data(), static_cast<FT_Long>(e.data.size()),
                                             index, &e.face) != 0) {
      log_error("error: cannot read system font %s\n", key.c_str());
      e.face = nullptr;
    }
    return e.face;
  }

  std::mutex m_mutex;
  FT_Library m_library = nullptr;
  std::map<std::string, face_entry> m_faces;
  std::map<std::tuple<std::string, bool, bool, uint32_t>, device_glyph> m_glyphs;
};

}  // namespace

device_font device_font_for(const std::string& name, bool bold, bool italic) {
  static const std::pair<const char*, const char*> kGeneric[] = {
      {"_sans", "sans-serif"}, {"_serif", "serif"}, {"_typewriter", "monospace"}};
  device_font font{"sans-serif", bold, italic};
  std::string trimmed = name.substr(0, name.find('\0'));  // authoring tools count a closing zero
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  if (trimmed.empty()) return font;
  for (const auto& [generic, family] : kGeneric)
    if (trimmed == generic) {
      font.family = family;
      return font;
    }
  font.family = trimmed;
  return font;
}

const device_glyph* get_device_glyph(const device_font& font, uint32_t codepoint) {
  return device_fonts::get().glyph(font, codepoint);
}

void get_device_font_metrics(const device_font& font, float* ascent, float* descent) {
  device_fonts::get().metrics(font, ascent, descent);
}

}  // namespace gameswf
