/*
 * Decides which pages may use the bridge. A URL with a host is reduced to its origin and looked up
 * among the listed origins, then its host among the listed hosts; a file URL is decoded to a path
 * that must start with a listed folder. Setup calls fill these lists and a mutex guards them, so
 * checks may run on other threads. A frame passes only if its own URL and those of its parents
 * pass.
 */
#include "bridge_origins.h"

#include <cctype>

#include "include/cef_parser.h"

namespace tovel_cef {

const char kInternalPrefix[] = "http://tovel.internal/";

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values, so the char goes through unsigned char first.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The decoded path of a file: URL; "" when it holds a parent step or a NUL.
std::string FilePath(const std::string& url) {
  CefURLParts parts;
  if (!CefParseURL(url, parts) || parts.scheme.ToString() != "file") return "";
  const std::string& raw = parts.path.ToString();
  std::string path;
  // Decoding comes before the check for parent steps, so a raw path "/a/%2E%2E/b" becomes
  // "/a/../b" and is refused. A percent sign without two hex digits after it is kept as it is.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      path += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += raw[i] == '\\' ? '/' : raw[i];
    }
  }
  if (path.find('\0') != std::string::npos) return "";
  if (path == ".." || path.find("/../") != std::string::npos || path.rfind("../", 0) == 0 ||
      (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
    return "";
  return path;
}

}  // namespace

std::string BridgeTrust::OriginOf(const std::string& url) {
  CefURLParts parts;
  if (!CefParseURL(url, parts)) return "";
  std::string scheme = parts.scheme.ToString();
  std::string host = parts.host.ToString();
  if (host.empty() || scheme == "file") return "";
  std::string port = parts.port.ToString();
  if ((scheme == "http" || scheme == "ws") && port == "80") port.clear();
  if ((scheme == "https" || scheme == "wss") && port == "443") port.clear();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

void BridgeTrust::SetProgramFolder(const std::string& folder) {
  std::string f = folder;
  if (f.empty()) return;
  // The closing slash makes the later prefix test stop at a folder boundary: "/app/404/" does not
  // match "/app/4040/x".
  if (f.back() != '/') f += '/';
  std::lock_guard<std::mutex> lock(mutex_);
  folders_.push_back(f + "404/");
  origins_.push_back(OriginOf(kInternalPrefix));
}

void BridgeTrust::AddStartPage(const std::string& url) {
  std::string origin = OriginOf(url);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!origin.empty()) {
    origins_.push_back(origin);
    return;
  }
  std::string path = FilePath(url);
  // A local start page admits its whole folder: "/srv/ui/index.html" adds "/srv/ui/".
  if (!path.empty() && path.find('/') != std::string::npos) folders_.push_back(path.substr(0, path.rfind('/') + 1));
}

void BridgeTrust::AddHost(const std::string& host) {
  if (host.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  hosts_.push_back(Lower(host));
}

void BridgeTrust::AddOrigins(const std::string& list) {
  std::string item;
  auto flush = [&] {
    // Separators in a row produce empty items, which are skipped; items without an origin are
    // ignored.
    if (item.empty()) return;
    std::string origin = OriginOf(item);
    if (!origin.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      origins_.push_back(origin);
    }
    item.clear();
  };
  for (char c : list) {
    if (c == ',' || c == ';' || isspace(static_cast<unsigned char>(c)))
      flush();
    else
      item += c;
  }
  // The last item has no separator after it, so it is added here.
  flush();
}

void BridgeTrust::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  origins_.clear();
  hosts_.clear();
  folders_.clear();
}

bool BridgeTrust::IsTrusted(const std::string& url) const {
  std::string origin = OriginOf(url);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!origin.empty()) {
    for (const std::string& o : origins_)
      if (o == origin) return true;
    CefURLParts parts;
    CefParseURL(url, parts);
    std::string scheme = parts.scheme.ToString();
    // The host list ignores the port but covers only http and https; a ws URL has to match a
    // listed origin.
    if (scheme == "http" || scheme == "https")
      for (const std::string& h : hosts_)
        if (h == parts.host.ToString()) return true;
    return false;
  }
  std::string path = FilePath(url);
  if (path.empty()) return false;
  for (const std::string& f : folders_)
    if (path.rfind(f, 0) == 0) return true;
  return false;
}

BridgeTrust& GetBridgeTrust() {
  static BridgeTrust trust;
  return trust;
}

bool IsBridgeUrl(const std::string& url) { return GetBridgeTrust().IsTrusted(url); }

bool IsBridgeFrame(CefRefPtr<CefFrame> frame, const std::string& url) {
  if (!frame || !IsBridgeUrl(url.empty() ? frame->GetURL().ToString() : url)) return false;
  int depth = 0;
  for (CefRefPtr<CefFrame> f = frame->GetParent(); f; f = f->GetParent()) {
    // 64 parents are still accepted; the 65th ends the walk with a refusal.
    if (++depth > 64) return false;  // no page nests frames this deep
    if (!IsBridgeUrl(f->GetURL().ToString())) return false;
  }
  return true;
}

}  // namespace tovel_cef
