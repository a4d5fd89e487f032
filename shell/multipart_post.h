// One file posted as a multipart form over libcurl (crash dumps, log archives).
#ifndef SHELL_MULTIPART_POST_H_
#define SHELL_MULTIPART_POST_H_

#include <string>
#include <utility>
#include <vector>

struct MultipartPost {
  std::string url;
  std::string file_part;  // form name of the file part
  std::string file_path;  // sent under its base name
  std::vector<std::pair<std::string, std::string>> fields;  // further text parts (name, value)
  std::string ca_file;    // CA bundle for https (empty: the system's); verification always stays on
};

struct MultipartResponse {
  int curl_code = 0;  // libcurl's result of the transfer
  long status = 0;    // HTTP status; 0 when the transfer failed
  std::string body;   // the answer, at most kMaxBody bytes
  static constexpr size_t kMaxBody = 64 * 1024;
};

// Blocking; sends no "Expect: 100-continue". A transfer error is logged with |what| naming
// the upload.
MultipartResponse PostMultipartFile(const MultipartPost& post, const char* what);

#endif  // SHELL_MULTIPART_POST_H_
