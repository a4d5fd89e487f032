/*
 * Encrypts and decrypts byte strings by turning them into 32-bit words, running XXTEA over the
 * whole word array in place, and turning the words back into bytes. Both directions share the
 * mixing function and the key preparation, and the length word added before encryption tells
 * decryption where the padding starts.
 */
#include "xxtea.h"

#include <cstdint>
#include <vector>

namespace cocos2d {
namespace {

constexpr uint32_t kDelta = 0x9e3779b9;

uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const uint32_t* k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void Encrypt(std::vector<uint32_t>& v, const uint32_t* k) {
  size_t n = v.size();
  if (n < 2) return;
  uint32_t z = v[n - 1], y, sum = 0;
  // Short blocks get more rounds: 2 words give 32, 53 or more give 6.
  for (uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n); rounds > 0; --rounds) {
    sum += kDelta;
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = 0; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    // The words form a ring, so the last one has v[0] as its neighbour. p is n - 1 here, and Mx
    // needs that value.
    y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, k);
  }
}

void Decrypt(std::vector<uint32_t>& v, const uint32_t* k) {
  size_t n = v.size();
  if (n < 2) return;
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = rounds * kDelta, y = v[0], z;
  // Undoes the rounds backwards. The sum starts where Encrypt ended, modulo 2^32, and reaches 0
  // after the same number of rounds.
  while (sum != 0) {
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = n - 1; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

// Little-endian words; with_length appends the byte length as a last word.
std::vector<uint32_t> ToWords(const std::string& data, bool withLength) {
  // Rounds up to whole words, the rest zero-filled: 5 bytes take 2 words.
  size_t n = (data.size() + 3) / 4;
  std::vector<uint32_t> v(n + (withLength ? 1 : 0), 0);
  for (size_t i = 0; i < data.size(); ++i)
    v[i >> 2] |= static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << ((i & 3) << 3);
  if (withLength) v[n] = static_cast<uint32_t>(data.size());
  return v;
}

// length must not exceed 4 * v.size().
std::string ToBytes(const std::vector<uint32_t>& v, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>((v[i >> 2] >> ((i & 3) << 3)) & 0xff);
  return out;
}

void KeyWords(const std::string& key, uint32_t k[4]) {
  std::string padded = key.substr(0, 16);
  padded.resize(16, '\0');
  std::vector<uint32_t> words = ToWords(padded, false);
  for (int i = 0; i < 4; ++i) k[i] = words[i];
}

}  // namespace

// One byte gives 8 bytes, the least that decryption accepts; 5 bytes give 12.
std::string xxtea_encrypt(const std::string& data, const std::string& key) {
  if (data.empty()) return std::string();
  uint32_t k[4];
  KeyWords(key, k);
  std::vector<uint32_t> v = ToWords(data, true);
  Encrypt(v, k);
  return ToBytes(v, v.size() * 4);
}

std::string xxtea_decrypt(const std::string& data, const std::string& key, bool* ok) {
  if (ok) *ok = false;
  if (data.size() < 8 || data.size() % 4 != 0) return std::string();
  uint32_t k[4];
  KeyWords(key, k);
  std::vector<uint32_t> v = ToWords(data, false);
  Decrypt(v, k);
  // For 12 bytes of input the capacity is 8, so lengths 5 to 8 pass.
  size_t capacity = (v.size() - 1) * 4;
  size_t length = v.back();
  // The stored length must fit the block and leave at most 3 bytes of padding.
  if (length > capacity || length + 3 < capacity) return std::string();
  if (ok) *ok = true;
  return ToBytes(v, length);
}

}  // namespace cocos2d
