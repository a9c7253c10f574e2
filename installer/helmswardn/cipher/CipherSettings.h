#pragma once
// The cipher settings of the proxy-password cipher: the passphrase (11 ASCII characters), the key
// material (16 bytes) and the IV (16 bytes) that every process which encrypts or decrypts proxy
// passwords holds identically. They live in $TESSABAND_ROOT/etc/proxy_cipher.json:
//
//   {"passphrase": "...", "key_material": "<32 hex digits>", "iv": "<32 hex digits>"}
//
// owned by root with mode 0644 (the notifier runs as each logged-on user and reads it; nobody else
// may write it). The values never go into a log line or an exception text, and the buffers that
// held them are wiped when they are released.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tessaband {

class CipherSettings {
 public:
  static constexpr std::size_t kPassphraseLength = 11;
  static constexpr std::size_t kKeyLength = 16;
  static constexpr std::size_t kIvLength = 16;

  CipherSettings() = default;
  ~CipherSettings();
  CipherSettings(const CipherSettings&) = delete;
  CipherSettings& operator=(const CipherSettings&) = delete;

  // $TESSABAND_ROOT/etc/proxy_cipher.json.
  static std::filesystem::path path();

  // Reads the file (no link, owned by root, not writable by group or others, every field of its
  // form). A fault is written as one "[Error]" line naming the file and the field, never a value.
  bool load();

  // Makes the file with fresh random values when it is missing (root only): the folder etc/ is
  // made root-owned with mode 0755, the file is root-owned with mode 0644 and appears whole. An
  // existing file is never replaced: true when it exists already. False, with an "[Error]" line,
  // when it cannot be made (a link planted at the name is refused).
  static bool createIfMissing();

  const std::string& passphrase() const { return m_passphrase; }
  const std::array<std::uint8_t, kKeyLength>& keyMaterial() const { return m_keyMaterial; }
  const std::array<std::uint8_t, kIvLength>& iv() const { return m_iv; }

 private:
  std::string m_passphrase;
  std::array<std::uint8_t, kKeyLength> m_keyMaterial{};
  std::array<std::uint8_t, kIvLength> m_iv{};
};

}  // namespace tessaband
