// Log lines that carry session descriptions or gateway bodies go through here
// first: ICE passwords and credential values are replaced by "***", the rest
// of the text stays as it was so that the log still shows the exchange.
#pragma once

#include <string>
#include <string_view>

namespace tovel_rtc {

// Masks the value after every "a=ice-pwd:" (raw or inside a JSON string, where
// the line end is escaped) and the string value of the JSON members "apisecret",
// "token", "credential", "password" and "pwd".
std::string MaskLogSecrets(std::string_view text);

}  // namespace tovel_rtc
