// File-name parts that come from pages or scripts (a room id, a teacher's
// name, a user id) are reduced to one harmless path component before they join a path.
#pragma once

#include <string>

// Keeps letters, digits, '-', '_', '.', blanks and non-ASCII UTF-8 text;
// every separator, control or reserved character becomes '_'. Leading dots
// and blanks and trailing dots and blanks are dropped (no "..", no hidden
// files), and the result is cut to maxBytes on a character boundary. An
// empty result gives fallback.
std::string SafeFileName(const std::string& part, const std::string& fallback, size_t maxBytes = 64);

