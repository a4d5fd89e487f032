// The installation check of a version folder against its file list md5.json, the list
// generator (and packer) for publishing, and clearing the per-user install root.
#ifndef LAUNCHER_INSTALL_CHECK_H_
#define LAUNCHER_INSTALL_CHECK_H_

#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace launcher {

enum CheckResult {
  kCheckOk = 0,
  kCheckNoDir = 1,
  kCheckNoExe = 2,
  kCheckNoList = 3,
  kCheckMismatch = 4,
};

// Largest md5.json read.
constexpr size_t kMaxMd5ListBytes = 16u << 20;

struct Md5Entry {
  std::string file;  // as listed ('\' or '/' separated)
  std::string md5;
};
// Parses md5.json text. False when it is no JSON; a root that is not an array gives no
// entries; elements or members of the wrong type read as empty texts.
bool ParseMd5List(const std::string& text, std::vector<Md5Entry>* entries);

// Checks |folder| (and the program |exe| in it when not empty) against its md5.json.
// |out| (may be null) gets the path the result names.
int CheckInstallation(const std::string& folder, const std::string& exe, std::string* out);

// Sets the execute bits (where the read bits are) of the program |exe| in |folder|, a
// regular file reached without following links: archives not packed here lose them.
bool MakeProgramExecutable(const std::string& folder, const std::string& exe);

// Writes md5.json of |folder| and, when |archive| is not empty, packs the folder into it.
// 0, or -1 when the folder does not exist.
int GenerateMd5List(const std::string& folder, const std::string& archive);

// Appends one element per file below |root|/|relative| (names beginning with a dot and links
// skipped) and returns how many.
int CollectMd5Entries(const std::string& root, const std::string& relative, Json::Value& list);

// Packs the folder's content into a new archive; false when an entry could not be added.
bool ZipFolder(const std::string& folder, const std::string& archive);

// Empties <local data>/<program> except its kept files ("Config.ini", "config.json",
// "userdata", in any letter case) and names beginning with a dot. Returns 0.
int ClearCache(const std::string& program);

}  // namespace launcher

#endif  // LAUNCHER_INSTALL_CHECK_H_
