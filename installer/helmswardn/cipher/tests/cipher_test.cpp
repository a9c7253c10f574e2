// The proxy-password cipher: known answers of both forms against texts made by the openssl tool,
// decryption faults, the Base64 rules, the choice of the form by system version, and the settings
// file (its faults and its writer).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <tuple>

#include "common/SystemInfo.h"
#include "installer/helmswardn/cipher/Base64Utl.h"
#include "installer/helmswardn/cipher/Cipher.h"
#include "installer/helmswardn/cipher/CipherSettings.h"
#include "installer/helmswardn/cipher/tests/cipher_test_support.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

namespace {
// The initialiser registers the log capture before any test runs. GoogleTest owns the environment
// and deletes it, so the pointer is never freed here.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"ciphertest"));

using tessaband::Cipher;
using tessaband::CipherSettings;
using tessaband::test::LogCapture;
using tessaband::test::MachineRoot;

// A system of a given version (or one whose query fails).
class VersionedSystem : public SystemInfo {
 public:
  // With answers set to false the query fails and the two version numbers play no part.
  VersionedSystem(std::uint32_t major, std::uint32_t minor, bool answers = true)
      : m_major(major), m_minor(minor), m_answers(answers) {}
  bool getOSVersionInfo(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& build, std::wstring& sp,
                        std::uint8_t& type) override {
    // The outputs stay unwritten on failure, so a caller has to go by the return value.
    if (!m_answers) return false;
    major = m_major;
    minor = m_minor;
    build = 0;
    sp.clear();
    type = 1;
    return true;
  }

 private:
  std::uint32_t m_major, m_minor;
  bool m_answers;
};

// Reads the bytes unchanged; a file that cannot be opened gives the empty string, not an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Goes by the string's length, so a zero byte inside the text is kept.
std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

class CipherTest : public ::testing::Test {
 protected:
  // Each test gets a fixture and root of its own. The file is written before the test body because
  // a cipher takes its settings when create() initialises it.
  void SetUp() override { cipher_test::writeSettings(m_root.path(), cipher_test::settingsJson()); }
  MachineRoot m_root;
};

TEST(CipherChoiceTest, FormBySystemVersion) {
  // The cases sit on the borders: 6.0 is the lowest version for method 1 and 5.1 the lowest for
  // method 0. 4.9 shows that a high minor version does not make up for a major version below 5.
  const struct {
    std::uint32_t major, minor;
    bool answers;
    int method;
  } cases[] = {{10, 0, true, 1}, {6, 0, true, 1}, {5, 2, true, 0}, {5, 1, true, 0},
               {5, 0, true, 2},  {4, 9, true, 2}, {0, 0, false, 2}};
  for (const auto& c : cases) {
    VersionedSystem system(c.major, c.minor, c.answers);
    EXPECT_EQ(tessaband::checkSupportEncryptMethod(system), c.method) << c.major << "." << c.minor;
  }
  // An unsupported version gives null, unlike unusable settings, where create() still returns an
  // object.
  VersionedSystem old(5, 0);
  EXPECT_EQ(Cipher::create(old), nullptr);
  // This system answers 10.0 whatever the kernel, so every process here takes the AES-128 form.
  SystemInfo real;
  // Every start value differs from the expected answer, so the comparison below also proves that
  // all five outputs are written.
  std::uint32_t major = 0, minor = 9, build = 9;
  std::wstring sp = L"x";
  std::uint8_t type = 0;
  ASSERT_TRUE(real.getOSVersionInfo(major, minor, build, sp, type));
  EXPECT_EQ(std::make_tuple(major, minor, build, sp, type),
            std::make_tuple(10u, 0u, 0u, std::wstring(), std::uint8_t{1}));
  EXPECT_EQ(tessaband::checkSupportEncryptMethod(), 1);
}

TEST_F(CipherTest, KnownAnswersOfBothForms) {
  // 6.1 selects the AES-128 form and 5.1 the AES-256 form, so one process can test both whatever
  // system it runs on.
  VersionedSystem cng(6, 1), cryptApi(5, 1);
  const auto aes128 = Cipher::create(cng);
  const auto aes256 = Cipher::create(cryptApi);
  // The cast gives null for the wrong class and for a null cipher alike, so the test stops before
  // the pointers are used.
  ASSERT_NE(dynamic_cast<tessaband::CipherBCryptAPIImpl*>(aes128.get()), nullptr);
  ASSERT_NE(dynamic_cast<tessaband::CipherCryptAPIImpl*>(aes256.get()), nullptr);
  for (const auto& k : cipher_test::kKnownAnswers) {
    // Checks the table itself: the length in UTF-8 bytes, not in characters, decides how much
    // padding is added.
    ASSERT_EQ(StringUtl::toUtf8(k.plain).size(), k.utf8Bytes);
    EXPECT_EQ(aes128->encryptString(k.plain), k.aes128) << k.utf8Bytes;
    EXPECT_EQ(aes256->encryptString(k.plain), k.aes256) << k.utf8Bytes;
    // Encrypting a second time with the same object would give other bytes if chaining state were
    // carried over from the operation before.
    EXPECT_EQ(aes128->encryptString(k.plain), k.aes128) << "the same text gives the same bytes";
    EXPECT_EQ(aes128->decryptString(k.aes128), k.plain) << k.utf8Bytes;
    EXPECT_EQ(aes256->decryptString(k.aes256), k.plain) << k.utf8Bytes;
  }
  // A text of exactly 16 bytes gets a whole block of padding, so 32 bytes are encoded: 11 groups
  // of 4 characters make 44.
  EXPECT_EQ(aes128->encryptString(L"0123456789abcdef").size(), 44u);
  for (const auto& cipher : {aes128, aes256}) {
    EXPECT_EQ(cipher->encryptString(L""), L"");
    EXPECT_EQ(cipher->decryptString(L""), L"");
    // 0xD800 is one half of a surrogate pair and has no valid UTF-8 form, so there are no bytes to
    // encrypt.
    EXPECT_EQ(cipher->encryptString(std::wstring(1, static_cast<wchar_t>(0xD800))), L"")
        << "a lone surrogate";
  }
  // Text-level forms: empty input is refused, plaintext is appended.
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(aes128->EncryptAES(std::string(), out));
  // The text already in the string must survive, since this overload appends the plaintext.
  std::string plain = "x:";
  std::vector<std::uint8_t> encrypted;
  ASSERT_TRUE(aes128->EncryptAES(std::string("abc"), encrypted));
  ASSERT_TRUE(aes128->DecryptAES(encrypted, plain));
  EXPECT_EQ(plain, "x:abc");
  EXPECT_FALSE(aes128->DecryptAES(std::vector<std::uint8_t>(), plain));
}

TEST_F(CipherTest, FaultyCipherTextsDecryptToEmpty) {
  VersionedSystem cng(10, 0), cryptApi(5, 2);
  const auto aes128 = Cipher::create(cng);
  const auto aes256 = Cipher::create(cryptApi);
  const std::wstring good128 = cipher_test::kKnownAnswers[0].aes128;
  const std::wstring good256 = cipher_test::kKnownAnswers[0].aes256;
  // Twenty Base64 characters carry 15 bytes, one short of a block. The text of A's decodes to 16
  // bytes, a whole block, so it passes the length rule and a later step has to refuse it. The
  // other form's text is well formed too, but under this key it gives bytes that do not pass as
  // padded UTF-8.
  const struct {
    const char* what;
    std::wstring for128, for256;
  } cases[] = {
      {"a character outside the alphabet", L"GyWoAfSwja4Okc2S*puwfg==", L"OE3SWmlIpe7Sh+QZ-wslZQ=="},
      {"a byte above 127", L"GyWoAfSwja4Okc2S\u00e9puwfg==", L"OE3SWmlIpe7Sh+QZ\u00e9wslZQ=="},
      {"a length that is not a multiple of 16", good128.substr(0, 20), good256.substr(0, 20)},
      {"bad padding", L"AAAAAAAAAAAAAAAAAAAAAA==", L"AAAAAAAAAAAAAAAAAAAAAA=="},
      {"plaintext that is not UTF-8", cipher_test::kNotUtf8Aes128, cipher_test::kNotUtf8Aes256},
      {"the other form's text", good256, good128},
  };
  for (const auto& c : cases) {
    // The empty text is the only sign of failure a caller gets, whichever step refused the input.
    EXPECT_EQ(aes128->decryptString(c.for128), L"") << c.what;
    EXPECT_EQ(aes256->decryptString(c.for256), L"") << c.what;
  }
}

TEST(Base64Test, EncodeAndDecodeRules) {
  const struct {
    // A std::string with an explicit length can hold the zero byte of the last pair. There ff fe
    // 00 splits into the 6-bit values 63, 63, 56 and 0, which are written "//4A".
    std::string bytes;
    std::string text;
  } pairs[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& p : pairs) {
    EXPECT_EQ(Base64Utl::encode(bytesOf(p.bytes)), p.text);
    // The byte already in the vector must be gone afterwards: decode replaces the content and does
    // not append to it.
    std::vector<std::uint8_t> out{9};
    ASSERT_TRUE(Base64Utl::decode(p.text, out)) << p.text;
    EXPECT_EQ(out, bytesOf(p.bytes)) << p.text;
  }
  // Decoding is lenient about padding but strict about characters: it stops at the first "=" and
  // refuses anything outside the alphabet before that point.
  const struct {
    const char* text;
    bool ok;
    std::string bytes;
  } decodes[] = {
      {"Zm8", true, "fo"},           // no padding, n mod 4 == 3
      {"Zg", true, "f"},             // n mod 4 == 2
      {"Zg==Zm9v", true, "f"},       // "=" in the middle: the rest is not read
      {"=Zm9v", true, ""},           // "=" first
      {"Zm9vYg==!!", true, "foob"},  // after the "=" nothing counts
      {"Zm 9v", false, ""},          // a blank
      {"Zm9v\n", false, ""},         // a line break
      {"Zm9\xc3\xa9", false, ""},    // bytes above 127
      {"Zm-_", false, ""},           // the URL alphabet
  };
  for (const auto& d : decodes) {
    std::vector<std::uint8_t> out{7, 7};
    EXPECT_EQ(Base64Utl::decode(d.text, out), d.ok) << d.text;
    // On failure the output must still hold its two start bytes, so decode may not hand over a
    // partial result.
    const std::vector<std::uint8_t> expected = d.ok ? bytesOf(d.bytes) : std::vector<std::uint8_t>{7, 7};
    EXPECT_EQ(out, expected) << d.text;
  }
}

TEST(CipherSettingsTest, FaultsGiveNoCipherUseAndOneErrorLine) {
  // Thirty digits make the key one byte short. Putting "zz" in front of the rest keeps the length
  // at 32, so that case fails on the digits and not on the length.
  const std::string keyHex = cipher_test::kKeyHex;
  const std::string ivHex = cipher_test::kIvHex;
  const struct {
    const char* what;
    // The "not JSON" case carries the key digits without quotes, so a parser message that quoted
    // its input would put them in the log, where the search for secrets below would find them.
    std::string json;  // empty: no file
    mode_t mode;
    bool link;
    const char* named;  // what the error line names
  } cases[] = {
      {"missing file", "", 0644, false, "does not exist"},
      {"short key", cipher_test::settingsJson(cipher_test::kPassphrase, keyHex.substr(0, 30)), 0644, false,
       "\"key_material\""},
      {"key not hex", cipher_test::settingsJson(cipher_test::kPassphrase, "zz" + keyHex.substr(2)), 0644,
       false, "\"key_material\""},
      {"short passphrase", cipher_test::settingsJson("Tb-Test-01"), 0644, false, "\"passphrase\""},
      {"iv missing", "{\"passphrase\": \"Tb-Test-01!\", \"key_material\": \"" + keyHex + "\"}", 0644, false,
       "\"iv\""},
      {"not JSON", "{\"passphrase\": " + keyHex, 0644, false, "not a JSON object"},
      {"group-writable file", cipher_test::settingsJson(), 0664, false, "writable by group or others"},
      {"world-writable file", cipher_test::settingsJson(), 0646, false, "writable by group or others"},
      {"link", cipher_test::settingsJson(), 0644, true, "symbolic link"},
  };
  for (const auto& c : cases) {
    // A fresh root for every case keeps the file or link of one case from reaching the next.
    MachineRoot root;
    const auto file = root.path() / "etc" / "proxy_cipher.json";
    if (!c.json.empty()) {
      cipher_test::writeSettings(root.path(), c.json, c.mode);
      if (c.link) {
        // The real file keeps its good content and mode under another name, so the link is the
        // only fault left.
        std::filesystem::rename(file, root.path() / "etc" / "real.json");
        std::filesystem::create_symlink(root.path() / "etc" / "real.json", file);
      }
    }
    for (const auto& system : {VersionedSystem(10, 0), VersionedSystem(5, 1)}) {
      // The elements of the braced list are const, while create() takes a reference it may change,
      // so each one is copied.
      VersionedSystem s = system;
      // Taken before create(), because the error line is written while the cipher initialises.
      const auto mark = LogCapture::mark();
      const auto cipher = Cipher::create(s);
      ASSERT_NE(cipher, nullptr) << c.what;
      EXPECT_EQ(cipher->encryptString(L"secret"), L"") << c.what;
      const std::string log = LogCapture::since(mark);
      // Exactly one line: the encryption that follows the failed initialisation must not report
      // the fault again.
      EXPECT_EQ(tessaband::test::countOf(log, "[Error]"), 1u) << c.what << "\n" << log;
      EXPECT_NE(log.find(file.string()), std::string::npos) << c.what << "\n" << log;
      EXPECT_NE(log.find(c.named), std::string::npos) << c.what << "\n" << log;
      EXPECT_EQ(cipher->decryptString(cipher_test::kKnownAnswers[0].aes128), L"") << c.what;
      const std::string all = LogCapture::since(mark);
      // Parts of the values are searched as well as the whole ones, so a shortened quotation is
      // also caught. The log is read again after the decryption to cover that call too.
      for (const std::string& secret : {keyHex, ivHex, keyHex.substr(0, 30), ivHex.substr(0, 16),
                                        std::string(cipher_test::kPassphrase), std::string("Tb-Test-01")})
        EXPECT_EQ(all.find(secret), std::string::npos) << c.what << ": a value in the log";
    }
  }
}

TEST(CipherSettingsTest, WriterMakesRootOnlyFileOnceAndRefusesLinks) {
  // The file and its folder must end up owned by user 0, which another user cannot bring about.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  MachineRoot root;
  const auto file = CipherSettings::path();
  ASSERT_EQ(file, root.path() / "etc" / "proxy_cipher.json");
  ASSERT_TRUE(CipherSettings::createIfMissing());
  struct stat st {};
  // lstat does not follow a link, so the checks apply to the name itself. The mask 07777 takes in
  // the set-id and sticky bits, so the mode has to match exactly.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const std::string written = slurp(file);
  const auto json = nlohmann::json::parse(written);
  const std::string passphrase = json.at("passphrase").get<std::string>();
  EXPECT_EQ(passphrase.size(), 11u);
  for (const char* field : {"key_material", "iv"}) {
    // Two digits per byte make 32 for 16 bytes; the search then allows lower-case digits only, as
    // appendHex writes them.
    const std::string hex = json.at(field).get<std::string>();
    EXPECT_EQ(hex.size(), 32u) << field;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << field;
  }
  // Equal values would mean that the same half of the random bytes had been written twice.
  EXPECT_NE(json.at("key_material"), json.at("iv"));
  // Reading the new file back ties the writer to the reader: what createIfMissing() makes has to
  // pass every check in load().
  CipherSettings loaded;
  EXPECT_TRUE(loaded.load());
  EXPECT_EQ(loaded.passphrase(), passphrase);
  // The default iterator marks the end, so the distance counts the entries of the folder, and the
  // settings file must be the only one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1)
      << "no temporary left";

  // A second run leaves the file as it is; the cipher works under it.
  ASSERT_TRUE(CipherSettings::createIfMissing());
  // The bytes must be identical: newly drawn values would make every password encrypted under the
  // old ones unreadable.
  EXPECT_EQ(slurp(file), written);
  const auto cipher = Cipher::create();
  ASSERT_NE(cipher, nullptr);
  // A failure on either side gives the empty text, which differs from the password, so this one
  // comparison covers both directions.
  EXPECT_EQ(cipher->decryptString(cipher->encryptString(L"pa\u00dfword")), L"pa\u00dfword");

  // A link planted at the name is refused, and its target stays untouched.
  MachineRoot planted;
  // The mode given at creation is narrowed by the umask, so it is set explicitly afterwards. With
  // the folder in order, the link is the only reason for a refusal.
  std::filesystem::create_directories(planted.path() / "etc");
  ::chmod((planted.path() / "etc").c_str(), 0755);
  const auto target = planted.path() / "target";
  std::ofstream(target) << "untouched";
  // path() now follows the root made last, although the first one is still alive; otherwise the
  // name would already be taken here.
  std::filesystem::create_symlink(target, CipherSettings::path());
  const auto mark = LogCapture::mark();
  EXPECT_FALSE(CipherSettings::createIfMissing());
  // Writing through the link would have changed this file outside etc/.
  EXPECT_EQ(slurp(target), "untouched");
  EXPECT_EQ(tessaband::test::countOf(LogCapture::since(mark), "[Error]"), 1u);

  // A folder others may write is refused as well.
  MachineRoot open;
  std::filesystem::create_directories(open.path() / "etc");
  ::chmod((open.path() / "etc").c_str(), 0777);
  EXPECT_FALSE(CipherSettings::createIfMissing());
  // The refusal has to come before anything is created, so no settings file may be left in the
  // open folder.
  EXPECT_FALSE(std::filesystem::exists(CipherSettings::path()));
}

}  // namespace
