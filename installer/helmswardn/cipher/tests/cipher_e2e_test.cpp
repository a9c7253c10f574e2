// Passwords cross processes encrypted: a child process encrypts under the machine's settings file
// and this process decrypts; without usable settings the child answers empty texts.
#include <gtest/gtest.h>

#include <sstream>

#include "common/StringUtl.h"
#include "installer/helmswardn/cipher/Cipher.h"
#include "installer/helmswardn/cipher/tests/cipher_test_support.h"
#include "testsupport/machine_root.h"

namespace {

using tessaband::test::MachineRoot;

// The newline at the end of the text adds no empty element: "a\nb\n" gives two lines. An empty
// line in between is kept and counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CipherE2ETest, ChildEncryptsParentDecrypts) {
  MachineRoot root;
  // The settings must be in place before the child runs and before create() below, since both
  // sides read them from this root.
  cipher_test::writeSettings(root.path(), cipher_test::settingsJson());
  std::vector<std::string> argv{std::string(TB_TOOLS_DIR) + "/cipher_encrypt"};
  for (const auto& k : cipher_test::kKnownAnswers) argv.push_back(StringUtl::toUtf8(k.plain));
  const auto result = tessaband::test::runProcess(argv);
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const auto texts = lines(result.output);
  // The loop below uses the index of a line as the index into the known answers, so a wrong count
  // has to stop the test here.
  ASSERT_EQ(texts.size(), std::size(cipher_test::kKnownAnswers)) << result.output;
  const auto cipher = tessaband::Cipher::create();
  ASSERT_NE(cipher, nullptr);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& k = cipher_test::kKnownAnswers[i];
    // The fixed answer checks the child's encryption on its own; the next line then checks this
    // process's decryption of what the child really sent.
    EXPECT_EQ(StringUtl::fromUtf8(texts[i]), k.aes128) << "this system takes the AES-128 form";
    EXPECT_EQ(cipher->decryptString(StringUtl::fromUtf8(texts[i])), k.plain) << k.utf8Bytes;
  }
}

TEST(CipherE2ETest, ChildWithoutUsableSettingsAnswersEmpty) {
  // Mode 0664 makes the file writable by the group, which load() refuses although its content is
  // good.
  for (const mode_t mode : {mode_t{0}, mode_t{0664}}) {  // 0: no file
    MachineRoot root;
    if (mode != 0) cipher_test::writeSettings(root.path(), cipher_test::settingsJson(), mode);
    const auto result =
        tessaband::test::runProcess({std::string(TB_TOOLS_DIR) + "/cipher_encrypt", "secret"});
    // The child ends with 0 even when it cannot encrypt; the failure shows only in the text it
    // prints.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "<empty>\n") << mode;
  }
}

}  // namespace
