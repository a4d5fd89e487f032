// Where recordings and captures may be written. Scripts and pages name the
// targets; every operation that writes one checks it here first.
#ifndef TOVEL_RTC_RECORD_RECORD_PATH_H_
#define TOVEL_RTC_RECORD_RECORD_PATH_H_

#include <initializer_list>
#include <string>
#include <vector>

namespace tovel_rtc {

// The folders the program allows recordings in (the writable folder and the
// user's chosen save folder), set once at start-up; empty entries are
// skipped. Without any, every file target is refused.
void SetRecordFolders(const std::vector<std::string>& folders);
std::vector<std::string> GetRecordFolders();

struct RecordTargetRule {
  std::initializer_list<const char*> extensions;  // with the dot, lower case
  bool rtmp = false;        // a well-formed rtmp:// URL with a host
  bool bare_words = false;  // the file-less "mp3" and "wav"
  bool bare_flv = false;    // the casting server's file-less ".flv"
};

// True when `path` may be written under `rule`: a file whose folder (with
// separators, "..", and symbolic links resolved) lies in an allowed folder,
// that is not a link to a place outside them, and whose extension the
// operation writes. A refusal is logged with the reason.
bool CheckRecordTarget(const char* path, const RecordTargetRule& rule);

// True when `path` names an existing entry (a regular file, or a folder when `folder`) whose
// real place (links resolved) lies in a record folder or in one of `extra_folders`: the
// check of a file a script or page asks to be read. A refusal is logged with the reason.
bool CheckRecordSource(const char* path, const std::vector<std::string>& extra_folders, bool folder = false);

// The rules of the operations.
extern const RecordTargetRule kMicRecordTarget;  // .wav .mp3, "mp3", "wav"
extern const RecordTargetRule kCaptureTarget;    // .flv .mp4 .m3u8, rtmp://, ".flv"
extern const RecordTargetRule kMp3FileTarget;    // .mp3
extern const RecordTargetRule kRecognizerCopyTarget;  // .wav .mp3 .pcm .raw

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_RECORD_RECORD_PATH_H_
