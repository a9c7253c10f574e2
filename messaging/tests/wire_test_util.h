#pragma once
// Byte vectors written by hand: hex pairs, with ASCII text between single quotes, blanks ignored.
//   bytes("a2'to' 80") == {0xa2, 't', 'o', 0x80}
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaband::test {

inline std::vector<std::uint8_t> bytes(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) throw std::invalid_argument("unterminated text");
      out.insert(out.end(), text.begin() + static_cast<long>(i) + 1, text.begin() + static_cast<long>(end));
      i = end + 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

inline std::string hex(const std::vector<std::uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// The header entries of the request used throughout: to mtessntf/alice, from mtesskrn/"",
// request id "r1", method POST, resource "/a/".
inline const std::string kTo = "a2'to' 82 a6'plugin' a8'mtessntf' a4'user' a5'alice'";
inline const std::string kFrom = "a4'from' 82 a6'plugin' a8'mtesskrn' a4'user' a0";
inline const std::string kRequestId = "aa'request_id' a2'r1'";
inline const std::string kMethod = "a6'method' 01";
inline const std::string kResource = "a8'resource' a3'/a/'";
inline const std::string kHeader = kTo + " " + kFrom + " " + kRequestId + " " + kMethod + " " + kResource;
inline const std::string kEmptyData = "a4'data' 80";

}  // namespace tessaband::test
