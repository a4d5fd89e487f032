// What the pages' speech requests may reach: the hosts of the recognition services. Audio
// files a page names must lie in the recording folders; models and dictionaries may also
// come from the program's folder and the speech model folder.
#pragma once

#include <string>
#include <vector>

namespace tovel_cef {

struct SpeechPageSettings {
  // Hosts a page may point the recognisers at (ws:// or wss:// only); empty: none.
  std::vector<std::string> service_hosts;
};

void SetSpeechPageSettings(SpeechPageSettings settings);

// "host1, host2" as a list of lower-case hosts.
std::vector<std::string> SplitHostList(const std::string& text);

}  // namespace tovel_cef
