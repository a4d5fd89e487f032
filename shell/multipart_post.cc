/*
 * Sends one file and its text fields as a form in a single blocking libcurl transfer.
 * PostMultipartFile builds the handle, header list and form, runs the transfer while CollectBody
 * gathers the answer, then frees all three. Transfer errors end up in curl_code; an HTTP error
 * status still counts as a finished transfer.
 */
#include "multipart_post.h"

#include <curl/curl.h>

#include <algorithm>

#include "webrtc/base/logging.h"

namespace {

size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  std::string* body = static_cast<std::string*>(out);
  size_t n = size * count;
  if (body->size() < MultipartResponse::kMaxBody)
    body->append(data, std::min(n, MultipartResponse::kMaxBody - body->size()));
  // Reports the full count even when bytes past kMaxBody were dropped; a smaller number would make
  // libcurl abort the transfer.
  return n;
}

}  // namespace

MultipartResponse PostMultipartFile(const MultipartPost& post, const char* what) {
  MultipartResponse r;
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.curl_code = CURLE_FAILED_INIT;
    return r;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* file = curl_mime_addpart(form);
  curl_mime_name(file, post.file_part.c_str());
  curl_mime_filedata(file, post.file_path.c_str());
  curl_mime_type(file, "application/octet-stream");
  for (const auto& field : post.fields) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, field.first.c_str());
    curl_mime_data(part, field.second.data(), field.second.size());
  }
  curl_easy_setopt(curl, CURLOPT_URL, post.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1);
  if (!post.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, post.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  CURLcode rc = curl_easy_perform(curl);
  r.curl_code = rc;
  if (rc == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  else
    LOG(LS_WARNING) << what << " upload failed: " << curl_easy_strerror(rc);
  // libcurl does not take over the form or the headers; they must outlive the transfer and be
  // freed here.
  curl_mime_free(form);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}
