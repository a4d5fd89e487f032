/*
 * Maps the user's locale to a UI language id and serves the texts of that language's section in
 * lang.ini. Before main runs, the environment's locale name becomes a Windows-style locale id and
 * then a section name, which SetLangId can replace later. Text lookups go through
 * TryGetLocalizedString, which picks the section afresh on each call, so a new id takes effect at
 * the next lookup. The UTF-16 variants wrap the same path with the two converters at the end,
 * which put U+FFFD in place of malformed input they detect.
 */
#include "lang.h"

#include <cstdlib>
#include <cstring>

#include "ini.h"

namespace {

struct LangRow {
  int primary;
  const char* id;
};

// Searched by number in LangIdFromLcid and by id in LcidFromLocaleName; both settle Chinese before
// they reach the search.
const LangRow kLangTable[] = {
    {1, "ar"},  {2, "bg"},  {3, "ca"},  {4, "zh"},  {5, "cs"},  {6, "da"},  {7, "de"},  {8, "el"},
    {9, "en"},  {10, "es"}, {11, "fi"}, {12, "fr"}, {13, "he"}, {14, "hu"}, {15, "is"}, {16, "it"},
    {17, "ja"}, {18, "ko"}, {19, "nl"}, {20, "no"}, {21, "pl"}, {22, "pt"}, {24, "ro"}, {25, "ru"},
    {26, "hr"}, {27, "sk"}, {28, "sq"}, {29, "sv"}, {30, "th"}, {31, "tr"}, {32, "ur"}, {33, "id"},
    {34, "uk"}, {35, "be"}, {36, "sl"}, {37, "et"}, {38, "lv"}, {39, "lt"}, {41, "fa"}, {42, "vi"},
    {43, "hy"}, {44, "az"}, {45, "eu"}, {47, "mk"}, {54, "af"}, {55, "ka"}, {56, "fo"}, {57, "hi"},
    {62, "ms"}, {63, "kk"}, {64, "ky"}, {65, "sw"}, {67, "uz"}, {68, "tt"}, {70, "pa"}, {71, "gu"},
    {73, "ta"}, {74, "te"}, {75, "kn"}, {78, "mr"}, {79, "sa"}, {80, "mn"}, {86, "gl"},
};

// Must stay declared above g_lang_id_init: objects in one source file are constructed in order,
// and the initialiser assigns to this string.
std::string g_lang_id;

// Set from the user's locale before start-up begins.
struct LangIdInit {
  LangIdInit() { g_lang_id = InitLangId(); }
} g_lang_id_init;

}  // namespace

CIni& LangIni() {
  static CIni ini("lang.ini");
  return ini;
}

std::string LangIdFromLcid(uint32_t lcid) {
  // The low byte is enough for the table's numbers: 0x0416 gives 0x16 = 22, "pt". A number without
  // a row gives an empty id.
  uint32_t primary = lcid & 0xFF;
  if (primary == 4) return lcid == 0x7C04 ? "zh-TW" : "zh-CN";
  for (const LangRow& row : kLangTable)
    if (static_cast<uint32_t>(row.primary) == primary) return row.id;
  return std::string();
}

// "pt_BR.UTF-8" splits into language "pt" and territory "BR"; row 22 with bit 10 set gives 0x0416.
// Only Chinese looks at the territory.
uint32_t LcidFromLocaleName(const std::string& locale) {
  // language[_territory][.codeset][@modifier]
  std::string lang = locale.substr(0, locale.find_first_of("_.@-"));
  if (lang.empty() || lang == "C" || lang == "POSIX") return 0;
  for (char& c : lang) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // The size check keeps substr in range when the name is a bare language such as "de", which has
  // no separator to step over.
  std::string rest = locale.size() > lang.size() ? locale.substr(lang.size() + 1) : std::string();
  std::string territory = rest.substr(0, rest.find_first_of(".@"));
  if (lang == "zh") {
    // Traditional script only when the locale names it; the territory alone keeps the
    // Windows mapping (zh_TW is 0x0404, shown in the simplified texts).
    if (locale.find("Hant") != std::string::npos || locale.find("hant") != std::string::npos) return 0x7C04;
    if (territory == "TW") return 0x0404;
    if (territory == "HK") return 0x0C04;
    return 0x0804;
  }
  // The table knows Norwegian only as "no", so both written forms are folded into it before the
  // search.
  if (lang == "nb" || lang == "nn") lang = "no";
  for (const LangRow& row : kLangTable)
    if (lang == row.id) return static_cast<uint32_t>(row.primary) | (1u << 10);
  // A language outside the table: primary number 0 maps to no id.
  return 0;
}

std::string InitLangId() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(var);
    // The first non-empty variable decides, even when it maps to nothing: with LC_ALL=C, LANG is
    // not consulted.
    if (v && *v) return LangIdFromLcid(LcidFromLocaleName(v));
  }
  return std::string();
}

const std::string& GetLangId() { return g_lang_id; }
void SetLangId(const std::string& id) { g_lang_id = id; }

bool HasLangSection(const std::string& id) { return LangIni().HasSection(id); }

bool HasLangKey(const std::string& section, const std::string& key) { return LangIni().HasKey(section, key); }

namespace {
// English steps in only when the whole section is missing, not for a single key absent from an
// existing section.
std::string ChosenSection() { return HasLangSection(g_lang_id) ? g_lang_id : std::string("en"); }
}  // namespace

bool TryGetLocalizedString(const std::string& key, std::string& out) {
  std::string section = ChosenSection();
  if (key.empty() || !HasLangKey(section, key)) return false;
  const char* v = LangIni().GetStr(section.c_str(), key.c_str(), nullptr);
  if (!v) return false;
  // Written only on success, so callers keep their previous text when false is returned.
  out = v;
  return true;
}

std::string GetLocalizedString(const std::string& key) {
  std::string out;
  // An unknown key comes back as its own text, so callers always have something to show.
  return TryGetLocalizedString(key, out) ? out : key;
}

std::u16string GetLocalizedWString(const std::string& key) { return Utf8ToUtf16(GetLocalizedString(key)); }

bool TryGetLocalizedWString(const std::u16string& key, std::u16string& out) {
  std::string text;
  if (!TryGetLocalizedString(Utf16ToUtf8(key), text)) return false;
  out = Utf8ToUtf16(text);
  return true;
}

void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
  // An empty pattern matches at every position, so the loop below would not end.
  if (pattern.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string::npos) {
    text.replace(pos, pattern.size(), replacement);
    // Steps over the inserted text, so a replacement that contains the pattern is not replaced
    // again: "a" to "aa" ends.
    pos += replacement.size();
  }
}

std::string FormatText(const std::string& text, const std::vector<std::string>& args) {
  std::string out = text;
  // "$0 of $1" with {"3", "10"} becomes "3 of 10"; placeholders without an argument stay as they
  // are.
  for (size_t i = 0; i < args.size(); ++i) ReplaceAll(out, "$" + std::to_string(i), args[i]);
  return out;
}

std::string FormatLocalized(const std::string& key, const std::vector<std::string>& args) {
  return FormatText(GetLocalizedString(key), args);
}

std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else { out.push_back(0xFFFD); ++i; continue; }
    // A sequence cut off by the end of the text yields one U+FFFD and ends the conversion.
    if (i + len > s.size()) { out.push_back(0xFFFD); break; }
    bool bad = false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) { bad = true; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Only the lead byte is dropped, so the byte that broke the sequence is read again: E2 41
    // gives U+FFFD, then "A".
    if (bad) { out.push_back(0xFFFD); ++i; continue; }
    i += len;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // U+1F600 leaves 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      out.push_back(0xFFFD);
    }
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}
