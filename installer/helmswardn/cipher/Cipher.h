#pragma once
// The string cipher of proxy passwords: AES in CBC mode from a fixed IV with PKCS#7 padding,
// carried as Base64 text. Two forms, chosen by the system version (checkSupportEncryptMethod):
//   CipherCryptAPIImpl  AES-256 with the key derived from the SHA-1 hash of the passphrase;
//   CipherBCryptAPIImpl AES-128 with the 16 bytes of key material as the key.
// Both run over OpenSSL's EVP interface with a fresh context for every operation, so the same text
// always gives the same bytes. The values come from the cipher settings file (CipherSettings.h).
// No exception leaves the cipher; every failure gives false or the empty string.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SystemInfo;

namespace tessaband {

// 0: CipherCryptAPIImpl, 1: CipherBCryptAPIImpl, 2: no supported method. Major version 6 or above
// gives 1, 5 with minor version 1 or above gives 0, anything else (a failed query too) 2.
int checkSupportEncryptMethod();
int checkSupportEncryptMethod(SystemInfo& systemInfo);

class Cipher {
 public:
  virtual bool EncryptAES(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& encrypted) = 0;
  virtual bool DecryptAES(const std::vector<std::uint8_t>& encrypted, std::vector<std::uint8_t>& plain) = 0;
  virtual ~Cipher();
  virtual bool initialize() = 0;

  // False for an empty text; otherwise the virtual EncryptAES of its bytes.
  bool EncryptAES(const std::string& utf8, std::vector<std::uint8_t>& encrypted);
  // False for empty input; otherwise the virtual DecryptAES, whose plaintext is appended to utf8.
  bool DecryptAES(const std::vector<std::uint8_t>& encrypted, std::string& utf8);

  // The Base64 text of the encrypted text; empty on any failure (and for the empty text).
  std::wstring encryptString(const std::wstring& text);
  // The decrypted text; empty on any failure.
  std::wstring decryptString(const std::wstring& encrypted);

  // A new, initialised cipher of the form for this system, or null when none is supported. The
  // object is returned also when its initialisation failed; it then fails every operation.
  static std::shared_ptr<Cipher> create();
  static std::shared_ptr<Cipher> create(SystemInfo& systemInfo);
};

class CipherCryptAPIImpl : public Cipher {
 public:
  CipherCryptAPIImpl();
  bool EncryptAES(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& encrypted) override;
  bool DecryptAES(const std::vector<std::uint8_t>& encrypted, std::vector<std::uint8_t>& plain) override;
  ~CipherCryptAPIImpl() override;
  bool initialize() override;

  using Cipher::DecryptAES;
  using Cipher::EncryptAES;

 private:
  bool generateHash(const std::string& passphrase);
  bool generateCryptKey(const std::array<std::uint8_t, 16>& iv);
  void finalize();

  struct Evp;
  std::unique_ptr<Evp> m_evp;  // the cipher, the key, the hash and the IV; wiped by finalize
};

class CipherBCryptAPIImpl : public Cipher {
 public:
  CipherBCryptAPIImpl();
  bool EncryptAES(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& encrypted) override;
  bool DecryptAES(const std::vector<std::uint8_t>& encrypted, std::vector<std::uint8_t>& plain) override;
  ~CipherBCryptAPIImpl() override;
  bool initialize() override;

  using Cipher::DecryptAES;
  using Cipher::EncryptAES;

 private:
  bool setIVKey(const std::array<std::uint8_t, 16>& iv);
  bool setSymmetricKey(const std::array<std::uint8_t, 16>& keyMaterial);

  struct Evp;
  std::unique_ptr<Evp> m_evp;  // the cipher, the key and the IV; wiped when the object goes
};

}  // namespace tessaband
