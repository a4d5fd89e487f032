// Which pages get the page bridge (TLInvoke, TLCall, TLRegisterCallback, cefQuery): the
// program's own pages, the start page's origin, the build's page hosts and the origins of
// config.ini [App] BridgeOrigins. Both sides ask: the renderer before it installs the
// functions in a frame, the browser before it takes a request from one.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "include/cef_browser.h"

namespace tovel_cef {

// The internal pseudo-host's prefix ("http://" + host + "/").
extern const char kInternalPrefix[];

class BridgeTrust {
 public:
  // file: pages under <program folder>404/ and the pseudo-host.
  void SetProgramFolder(const std::string& folder);
  // The page the program opened at start, whatever its scheme.
  void AddStartPage(const std::string& url);
  // A host trusted over http and https on any port.
  void AddHost(const std::string& host);
  // Origins separated by commas or spaces ("https://a.example", "http://127.0.0.1:8080").
  void AddOrigins(const std::string& list);
  void Clear();

  bool IsTrusted(const std::string& url) const;

  // "scheme://host[:port]" with the scheme's default port left out; "" when the URL has
  // no network origin.
  static std::string OriginOf(const std::string& url);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> origins_;
  std::vector<std::string> hosts_;
  std::vector<std::string> folders_;  // file: folders, ending with '/'
};

BridgeTrust& GetBridgeTrust();
bool IsBridgeUrl(const std::string& url);
// A frame whose page and every ancestor's page are trusted: a trusted page framed by
// another site gets nothing (the framing page could drive it). `url` is the frame's
// own address when the caller knows it better than the frame does (empty: the frame's).
bool IsBridgeFrame(CefRefPtr<CefFrame> frame, const std::string& url = std::string());

}  // namespace tovel_cef
