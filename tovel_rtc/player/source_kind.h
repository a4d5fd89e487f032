// Which reader plays a URL: by its scheme (rtmp) or by the extension.
#ifndef TOVEL_RTC_PLAYER_SOURCE_KIND_H_
#define TOVEL_RTC_PLAYER_SOURCE_KIND_H_

namespace tovel_rtc {

enum SourceKind { kSourceNone = 0, kSourceWav = 1, kSourceMp3 = 2, kSourceMp4 = 3, kSourceFlv = 4, kSourceWebm = 5, kSourceRtmp = 6 };

// "rtmp://" (exactly) is RTMP. Otherwise `isHttp` tells whether the scheme
// begins with "http" in any case, and the text from the URL's last '.' picks
// the reader (".web", ".mp4", ".flv", ".mp3", ".wav" over their first four
// characters, in any case); a null URL, no '.' or no match is kSourceNone.
SourceKind ClassifyUrl(const char* url, bool* isHttp);

// Whether a URL names an http source ("http" in any case over 4 characters).
bool IsHttpUrl(const char* url);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_PLAYER_SOURCE_KIND_H_
