/*
 * Scans the text of a PPD file line by line for three keywords and fills a DriverInfo from them.
 * readPpdDriverInfo() collects the values first and converts the manufacturer after the loop,
 * because the encoding line may follow it. unquote() yields raw bytes, charsetOf() names the
 * character set to read them in, and parseFileVersion() packs the version into one number.
 */
#include "plugins/logtransmission/package/ppd_reader.h"

#include <map>
#include <optional>

#include "common/StringUtl.h"
#include "platform/host_facts.h"

namespace tessaband::lidra {

namespace {

std::string trim(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  std::size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted value's bytes: the text between the quotes, <hex> substrings decoded.
std::string unquote(const std::string& value) {
  std::string text = trim(value);
  if (text.size() >= 2 && text.front() == '"') {
    // Text after the closing quote is dropped; without a closing quote the rest of the line counts
    // as the value.
    std::size_t end = text.find('"', 1);
    text = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else {
    // An unquoted value is returned trimmed, with its <hex> parts left as they stand.
    return text;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '<') {
      out.push_back(text[i]);
      continue;
    }
    std::size_t close = text.find('>', i);
    if (close == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    // Holds the first digit of a pair until the second arrives: in <4D 41> the 4 waits for D and
    // gives 0x4D, then 0x41. A single digit left over at the end is dropped.
    int high = -1;
    for (std::size_t j = i + 1; j < close; ++j) {
      int d = hexDigit(text[j]);
      if (d < 0) continue;  // blanks between the digits
      if (high < 0) {
        high = d;
      } else {
        out.push_back(static_cast<char>(high * 16 + d));
        high = -1;
      }
    }
    i = close;
  }
  return out;
}

std::string charsetOf(const std::string& encoding) {
  static const std::map<std::string, std::string> kNames = {
      {"ISOLatin1", "ISO-8859-1"}, {"ISOLatin2", "ISO-8859-2"}, {"ISOLatin5", "ISO-8859-9"},
      {"WindowsANSI", "CP1252"},   {"JIS83-RKSJ", "SHIFT_JIS"}, {"MacStandard", "MACINTOSH"},
      {"UTF-8", "UTF-8"},          {"None", "ISO-8859-1"},
  };
  auto it = kNames.find(encoding);
  // An encoding that is not in the table is read as ISO-8859-1.
  return it == kNames.end() ? std::string("ISO-8859-1") : it->second;
}

}  // namespace

std::uint64_t parseFileVersion(const std::string& text) {
  std::uint64_t version = 0;
  std::size_t pos = 0;
  const std::string value = trim(text);
  for (int part = 0; part < 4; ++part) {
    std::uint64_t number = 0;
    // After the last piece pos is size + 1, so the parts still to come stay 0: "1.2" gives
    // 0x0001000200000000.
    if (pos <= value.size()) {
      std::size_t end = value.find('.', pos);
      const std::string piece = value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      // Five digits are enough for 65535 and keep std::stoull from overflowing; 70000 passes here
      // and becomes 0 by the range check below.
      bool ok = !piece.empty() && piece.size() <= 5;
      for (char c : piece) ok = ok && c >= '0' && c <= '9';
      if (ok) number = std::stoull(piece);
      if (number > 0xFFFF) number = 0;
      pos = end == std::string::npos ? value.size() + 1 : end + 1;
    }
    version = (version << 16) | number;
  }
  return version;
}

DriverInfo readPpdDriverInfo(const std::string& ppd) {
  std::optional<std::string> manufacturer;
  std::optional<std::string> fileVersion;
  std::string encoding = "ISOLatin1";
  std::size_t pos = 0;
  while (pos < ppd.size()) {
    std::size_t end = ppd.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = ppd.size();
    const std::string line = ppd.substr(pos, end - pos);
    // Steps over one line-end character. The second one of a "\r\n" pair gives an empty line,
    // which the size check skips.
    pos = end + 1;
    if (line.size() < 2 || line[0] != '*') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string keyword = trim(line.substr(1, colon - 1));
    const std::string value = line.substr(colon + 1);
    // The first Manufacturer and the first FileVersion count, whereas a later LanguageEncoding
    // replaces an earlier one.
    if (keyword == "Manufacturer" && !manufacturer)
      manufacturer = unquote(value);
    else if (keyword == "FileVersion" && !fileVersion)
      fileVersion = unquote(value);
    else if (keyword == "LanguageEncoding")
      encoding = trim(value);
  }
  DriverInfo info;
  if (manufacturer) {
    auto utf8 = platform::host::convertToUtf8(*manufacturer, charsetOf(encoding));
    // When the conversion fails, the unconverted bytes are decoded as UTF-8 instead, so a declared
    // maker is still reported.
    info.manufacturer = utf8 ? StringUtl::fromUtf8Lossy(*utf8) : StringUtl::fromUtf8Lossy(*manufacturer);
  }
  info.version = 3;
  info.fileVersion = fileVersion ? parseFileVersion(*fileVersion) : 0;
  return info;
}

}  // namespace tessaband::lidra
