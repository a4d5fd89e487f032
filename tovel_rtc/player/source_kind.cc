/*
 * Picks the reader for a URL from its text alone, without opening it.
 */
#include "tovel_rtc/player/source_kind.h"

#include <strings.h>

#include <string>

namespace tovel_rtc {

bool IsHttpUrl(const char* url) { return url && strncasecmp(url, "http", 4) == 0; }

SourceKind ClassifyUrl(const char* url, bool* isHttp) {
  if (isHttp) *isHttp = false;
  if (!url) return kSourceNone;
  const std::string text = url;
  const size_t sep = text.find("://");
  const std::string scheme = sep == std::string::npos ? std::string() : text.substr(0, sep);
  if (scheme == "rtmp") return kSourceRtmp;
  if (isHttp) *isHttp = IsHttpUrl(scheme.c_str());
  // The last dot of the whole URL counts, query included: "a.mp4?k=1" still matches ".mp4", but
  // "a.mp4?v=1.2" is judged by ".2" and matches nothing.
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos) return kSourceNone;
  const char* ext = url + dot;
  static const struct {
    const char* prefix;
    SourceKind kind;
  } kByExtension[] = {{".web", kSourceWebm}, {".mp4", kSourceMp4}, {".flv", kSourceFlv}, {".mp3", kSourceMp3}, {".wav", kSourceWav}};
  for (const auto& e : kByExtension)
    if (strncasecmp(ext, e.prefix, 4) == 0) return e.kind;
  return kSourceNone;
}

}  // namespace tovel_rtc
