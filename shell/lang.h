// Localised texts from lang.ini and the UI language id.
#ifndef SHELL_LANG_H_
#define SHELL_LANG_H_

#include <cstdint>
#include <string>
#include <vector>

class CIni;

// The lang.ini object beside the program, built on first use, never saved.
CIni& LangIni();

// UI language id from a Windows-style locale id (primary language in the low 10 bits).
std::string LangIdFromLcid(uint32_t lcid);
// Locale id for a POSIX locale name such as "pt_BR.UTF-8" (0 when unknown or "C").
uint32_t LcidFromLocaleName(const std::string& locale);
// The user's locale from LC_ALL, LC_MESSAGES or LANG (the first one set), mapped.
std::string InitLangId();

const std::string& GetLangId();
void SetLangId(const std::string& id);

bool HasLangSection(const std::string& id);
bool HasLangKey(const std::string& section, const std::string& key);
std::string GetLocalizedString(const std::string& key);
bool TryGetLocalizedString(const std::string& key, std::string& out);
std::u16string GetLocalizedWString(const std::string& key);
bool TryGetLocalizedWString(const std::u16string& key, std::u16string& out);
std::string FormatLocalized(const std::string& key, const std::vector<std::string>& args);
std::string FormatText(const std::string& text, const std::vector<std::string>& args);
void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);

std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);

#endif  // SHELL_LANG_H_
