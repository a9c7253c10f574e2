#pragma once
// The cipher settings of the tests and the texts encrypted under them by the openssl tool
// (enc -aes-128-cbc / -aes-256-cbc with -K and -iv; the AES-256 key derived from
// `openssl dgst -sha1` of the passphrase by the 0x36/0x5C procedure).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace cipher_test {

inline constexpr const char kPassphrase[] = "Tb-Test-01!";
inline constexpr const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f";
inline constexpr const char kIvHex[] = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
// The AES-256 key derived from the passphrase (for the record; the tests only compare texts).
inline constexpr const char kDerivedKeyHex[] =
    "47d4122709f6108593cf624d0daa299d8038a2e7ccbc928d7cf00a795da0a174";

struct KnownAnswer {
  const wchar_t* plain;
  std::size_t utf8Bytes;
  const wchar_t* aes128;  // CipherBCryptAPIImpl
  const wchar_t* aes256;  // CipherCryptAPIImpl
};

inline const KnownAnswer kKnownAnswers[] = {
    {L"a", 1, L"GyWoAfSwja4Okc2Sqpuwfg==", L"OE3SWmlIpe7Sh+QZ9wslZQ=="},
    {L"abcdefghijklmno", 15, L"4Niu5RWIuDYabeu9fw9/Wg==", L"9l9LJUBgq0pw4xbORQi+vw=="},
    {L"0123456789abcdef", 16, L"Z9F0PmOAvj92YmWNgCKb/EgGrfnOkl4kQa4fXCcRc9Y=",
     L"28fXNE47d7akCDt2Q0iqmvx+gIb7JG0uRhwUmoNz4Uw="},
    {L"p\u00e4ss-w\u00f6rd-12345", 17, L"g1qtEPKnyyFfdxXXNDPq4pQTAB28rPG7f1kAkY+IgdY=",
     L"7/5qEP0fbBFeINSa9FnCyzi2EpSYhm5mcsXycAiwP1Q="},
    {L"P\u00e4ssw\u00f6rter und Schl\u00fcssel 1234", 32,
     L"EYnyjrzgv+M9asqq9qbvemkGKgbQP2qqXXS6ljH6aZ0UP+qi0z+SKP0FovkbRbQ5",
     L"vxUHMI27vS6QKM4RpZbiGBCXBXQdopI2ZPqrHsOwlE1ccViQ2E+BpV4BSwYEp6WX"},
    {L"pw-\U0001F600-x", 9, L"LTD2pNUC1UtVfCBur0NxiA==", L"vUPVYKwDJpygyZqLlFDFlA=="},
};

// The bytes ff fe (not UTF-8), encrypted.
inline constexpr const wchar_t kNotUtf8Aes128[] = L"NrdQcmWcs1kMRgCf/f0/PQ==";
inline constexpr const wchar_t kNotUtf8Aes256[] = L"L+azYzUmVMDYNaBPBxKmSQ==";

inline std::string settingsJson(const std::string& passphrase = kPassphrase, const std::string& key = kKeyHex,
                                const std::string& iv = kIvHex) {
  return "{\"passphrase\": \"" + passphrase + "\", \"key_material\": \"" + key + "\", \"iv\": \"" + iv +
         "\"}";
}

// Writes $root/etc/proxy_cipher.json (root's, as the tests run as root) with the mode.
inline void writeSettings(const std::filesystem::path& root, const std::string& json, mode_t mode = 0644) {
  std::filesystem::create_directories(root / "etc");
  ::chmod((root / "etc").c_str(), 0755);
  const auto file = root / "etc" / "proxy_cipher.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << json;
  ::chmod(file.c_str(), mode);
}

}  // namespace cipher_test
