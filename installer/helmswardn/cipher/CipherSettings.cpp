/*
 * Loads and creates the JSON file that holds the three values of the proxy-password cipher. load()
 * reads the file through the root-only check, parses it, tests the form of every field and takes
 * the values over only when all of them pass, so a failed load leaves the object as it was.
 * createIfMissing() draws random values and writes them in the very form load() accepts. Failures
 * are logged by file and field name, and working buffers are overwritten once they have served.
 */
#include "installer/helmswardn/cipher/CipherSettings.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/BoundedJson.h"
#include "common/Logging.h"
#include "platform/machine.h"
#include "platform/protected_file.h"

namespace tessaband {

namespace {

// Wipes a string's bytes before it goes.
struct WipedString {
  std::string text;
  ~WipedString() {
    // OPENSSL_cleanse is used because a plain memset on memory about to be released may be dropped
    // by the compiler.
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
};

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which parseHex
// takes as a refusal.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
bool parseHex(const std::string& text, std::array<std::uint8_t, N>& out) {
  // The exact length is required, so an empty or missing field fails here; for N = 16 the text
  // must have 32 digits.
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The high digit comes first: "1f" gives 1 * 16 + 15 = 31. On a later bad digit the earlier
    // bytes stay in out, so the caller must not use it after false.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool isPassphrase(const std::string& text) {
  if (text.size() != CipherSettings::kPassphraseLength) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Writes two lower-case digits per byte, high half first, so 0x2f becomes "2f" and parseHex reads
// the same byte back.
void appendHex(std::string& out, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out += "0123456789abcdef"[bytes[i] >> 4];
    out += "0123456789abcdef"[bytes[i] & 15];
  }
}

}  // namespace

CipherSettings::~CipherSettings() {
  if (!m_passphrase.empty()) OPENSSL_cleanse(&m_passphrase[0], m_passphrase.size());
  OPENSSL_cleanse(m_keyMaterial.data(), m_keyMaterial.size());
  OPENSSL_cleanse(m_iv.data(), m_iv.size());
}

std::filesystem::path CipherSettings::path() { return platform::machineRoot() / "etc" / "proxy_cipher.json"; }

bool CipherSettings::load() {
  const std::filesystem::path file = path();
  const std::wstring name = logging::widen(file.string());
  WipedString content;
  std::string why;
  if (!platform::readRootOnlyFile(file, content.text, why)) {
    TB_LOG_ERROR(L"cipher settings " << name << L" " << logging::widen(why) << L".");
    return false;
  }
  // The parser's own messages may quote the text; none of them is logged.
  nlohmann::json json = BoundedJson::parse(content.text);
  // Malformed text and valid JSON of another kind, such as an array, both end here.
  if (!json.is_object()) {
    TB_LOG_ERROR(L"cipher settings " << name << L" is not a JSON object.");
    return false;
  }
  const char* field = nullptr;
  WipedString passphrase;
  std::array<std::uint8_t, kKeyLength> key{};
  std::array<std::uint8_t, kIvLength> iv{};
  // A missing member and one that is not a string both give the empty string, which each form
  // check below refuses, so neither needs a case of its own.
  const auto member = [&json](const char* key) -> std::string {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  WipedString keyText{member("key_material")};
  WipedString ivText{member("iv")};
  passphrase.text = member("passphrase");
  if (!isPassphrase(passphrase.text))
    field = "passphrase";
  else if (!parseHex(keyText.text, key))
    field = "key_material";
  else if (!parseHex(ivText.text, iv))
    field = "iv";
  // The parsed tree holds its own copies of the values, so they are overwritten before any return
  // below, on success as on failure.
  if (json.is_object()) {
    for (auto& [k, v] : json.items())
      if (v.is_string()) {
        std::string& s = v.get_ref<std::string&>();
        if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
      }
  }
  if (field != nullptr) {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
    TB_LOG_ERROR(L"cipher settings " << name << L": the field \"" << logging::widen(field)
                                     << L"\" is missing or not of its form.");
    return false;
  }
  // The swap hands the previous passphrase to the local WipedString, whose destructor overwrites
  // it.
  m_passphrase.swap(passphrase.text);
  m_keyMaterial = key;
  m_iv = iv;
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  return true;
}

bool CipherSettings::createIfMissing() {
  const std::filesystem::path file = path();
  const std::wstring name = logging::widen(file.string());
  // Letters and digits need no JSON escaping, so the passphrase can be put between quotes as it
  // is.
  static constexpr char kPassphraseAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";  // 62 characters
  WipedString passphrase;
  while (passphrase.text.size() < kPassphraseLength) {
    unsigned char r[16];
    if (!platform::randomBytes(r, sizeof r)) {
      TB_LOG_ERROR(L"cipher settings " << name << L": no random bytes.");
      return false;
    }
    // Bytes from 248 up are dropped because 248 = 4 * 62: each character then stands for exactly
    // four byte values and none is favoured. Byte 247 gives 247 % 62 = 61, the last character. If
    // fewer than 11 characters come out of 16 bytes, the outer loop draws again.
    for (unsigned char c : r)
      if (c < 248 && passphrase.text.size() < kPassphraseLength)
        passphrase.text += kPassphraseAlphabet[c % 62];
    OPENSSL_cleanse(r, sizeof r);
  }
  // One draw serves both values: the first 16 bytes are the key material, the last 16 the IV.
  std::uint8_t bytes[kKeyLength + kIvLength];
  if (!platform::randomBytes(bytes, sizeof bytes)) {
    TB_LOG_ERROR(L"cipher settings " << name << L": no random bytes.");
    return false;
  }
  WipedString text;
  // The finished text has 124 characters, so it fits without a reallocation, which would free a
  // buffer still holding secrets.
  text.text.reserve(160);
  text.text += "{\"passphrase\": \"";
  text.text += passphrase.text;  // appended into the reserved buffer: no copy of it is left behind
  text.text += "\", \"key_material\": \"";
  appendHex(text.text, bytes, kKeyLength);
  text.text += "\", \"iv\": \"";
  appendHex(text.text, bytes + kKeyLength, kIvLength);
  text.text += "\"}\n";
  OPENSSL_cleanse(bytes, sizeof bytes);

  std::error_code ec;
  if (platform::createRootOnlyFile(file, text.text, ec)) return true;
  if (ec == std::errc::file_exists) {
    // A file of ours stays as it is; anything else at the name (a planted link) is refused.
    std::error_code statEc;
    // symlink_status looks at the name itself, so a link to a regular file is still seen as a
    // link.
    const auto status = std::filesystem::symlink_status(file, statEc);
    if (!statEc && status.type() == std::filesystem::file_type::regular) return true;
  }
  TB_LOG_ERROR(L"cipher settings " << name << L" cannot be created: " << logging::widen(ec.message()));
  return false;
}

}  // namespace tessaband
