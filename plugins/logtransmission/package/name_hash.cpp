/*
 * Reduces a wide name to a 64-bit number by mixing in its UTF-16 units byte by byte, and writes
 * that number as decimal text.
 */
#include "plugins/logtransmission/package/name_hash.h"

#include "common/StringUtl.h"

namespace tessaband::lidra {

std::uint64_t nameHashValue(const std::wstring& name) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](unsigned char byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  for (char16_t unit : StringUtl::toUtf16(name)) {
    // Low byte first by arithmetic, so the machine's byte order does not change the hash.
    mix(static_cast<unsigned char>(unit & 0xFF));
    mix(static_cast<unsigned char>(unit >> 8));
  }
  return h ^ (h >> 32);
}

std::wstring hashName(const std::wstring& name) { return std::to_wstring(nameHashValue(name)); }

}  // namespace tessaband::lidra
