// Sends the program's log folder, packed into one ZIP archive, to the log-collection service.
// Only one upload runs at a time; each call blocks, so callers run it on a worker thread.
#ifndef SHELL_LOG_UPLOAD_H_
#define SHELL_LOG_UPLOAD_H_

#include <functional>
#include <string>

#include "zip_archive.h"

enum LogUploadResult {
  kLogUploadOk = 0,           // posted and answered 2xx; the archive is deleted
  kLogUploadBusy = 1,         // another upload is running; nothing was done
  kLogUploadNoArchive = 2,    // no log folder, or the archive could not be written
  kLogUploadPostFailed = 3,   // transfer error or a status outside 2xx; the archive stays
};

// The service's address (default: the build's TOVEL_LOG_UPLOAD_URL) and the CA bundle for
// https (empty: the system's). Certificate and host-name checks always stay on.
void SetLogUploadUrl(const std::string& url);
void SetLogUploadCaFile(const std::string& path);
// Where the room configuration value "userId" is read from; the source takes its own lock,
// since the value is written on the main thread while uploads run on workers.
void SetLogUploadUserIdSource(std::function<bool(std::string*)> source);

int UploadLogArchive();

// <writable folder><client mode>[.<user id>]_MM-DD_hhmmss.zip; the user id is reduced to one
// harmless file-name component first.
std::string MakeLogArchiveName();
// "username" of the JSON file "userdata" in |writable|, else userInfo.username; "" otherwise.
std::string ReadStoredUserName(const std::string& writable);
// Closes the current log file and packs the whole log folder, names relative to it.
bool ZipLogFolder(const std::string& archive);
// Adds the contents of |folder| under names that drop its first |root_length| bytes. Names
// starting with "." are skipped, links are never followed; false when any file could not be
// added.
bool ZipFolder(launcher::ZipArchive& zip, const std::string& folder, size_t root_length);
bool PostLogArchive(const std::string& archive);

#endif  // SHELL_LOG_UPLOAD_H_
