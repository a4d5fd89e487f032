// XXTEA block cipher over byte strings, as used for encrypted scripts: the
// plain length is kept in the last 32-bit word of the encrypted block, and
// the key is cut or zero-padded to 16 bytes.
#pragma once

#include <cstddef>
#include <string>

namespace cocos2d {

std::string xxtea_encrypt(const std::string& data, const std::string& key);
// Empty and *ok = false when the data is not a valid encrypted block.
std::string xxtea_decrypt(const std::string& data, const std::string& key, bool* ok = nullptr);

}  // namespace cocos2d
