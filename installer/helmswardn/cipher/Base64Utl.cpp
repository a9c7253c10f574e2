/*
 * Packs bytes three at a time into a 24-bit number and cuts it into four sextets for the text
 * form, and runs the same steps backwards for decoding. Both directions rest on one alphabet
 * string: encoding indexes it, decoding uses a table inverted from it. That table is built on the
 * first decode and is the only state kept between calls.
 */
#include "installer/helmswardn/cipher/Base64Utl.h"

#include <algorithm>
#include <array>

namespace Base64Utl {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet of every byte value; -1 outside the alphabet.
std::array<int, 256> makeTable() {
  std::array<int, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

}  // namespace

std::string encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  if (bytes.empty()) return out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const std::uint32_t b0 = bytes[i];
    const std::uint32_t b1 = left > 1 ? bytes[i + 1] : 0;
    const std::uint32_t b2 = left > 2 ? bytes[i + 2] : 0;
    const std::uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

bool decode(const std::string& text, std::vector<std::uint8_t>& bytes) {
  static const std::array<int, 256> table = makeTable();
  // Without a "=" find returns npos, the largest size_t, so min picks the whole length.
  const std::size_t n = std::min(text.find('='), text.size());
  std::vector<int> sextets;
  sextets.reserve(n + 3);
  for (std::size_t i = 0; i < n; ++i) {
    const int value = table[static_cast<unsigned char>(text[i])];
    if (value < 0) return false;
    sextets.push_back(value);
  }
  while (sextets.size() % 4 != 0) sextets.push_back(0);
  std::vector<std::uint8_t> out;
  out.reserve(sextets.size() / 4 * 3);
  for (std::size_t i = 0; i < sextets.size(); i += 4) {
    const std::uint32_t group =
        (static_cast<std::uint32_t>(sextets[i]) << 18) | (static_cast<std::uint32_t>(sextets[i + 1]) << 12) |
        (static_cast<std::uint32_t>(sextets[i + 2]) << 6) | static_cast<std::uint32_t>(sextets[i + 3]);
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }
  // The zero sextets that filled the last group produced extra bytes, dropped here. "TQ==" has n =
  // 2 and sextets 19, 16, 0, 0, so the group is 0x4D0000 and only 0x4D ("M") stays.
  if (n % 4 == 2) out.resize(out.size() - 2);
  if (n % 4 == 3) out.resize(out.size() - 1);
  bytes.swap(out);
  return true;
}

}  // namespace Base64Utl
