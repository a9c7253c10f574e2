/*
 * Exercises module paths, version blocks, embedded resources and message boxes through their
 * public functions. The version test builds blocks and queries them by backslash-separated path.
 * The resource and message box tests change state that outlives a single call, so a lookup is
 * checked before and after registration, and the message box hooks are reset at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/version_resource.h"

namespace platform = tessaband::platform;

TEST(ModuleTest, ExecutablePathIsTheKernelsWholePath) {
  std::string path = platform::executablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
  EXPECT_EQ(platform::modulePath(nullptr), path);
  // An address inside a shared library names that library.
  std::string libc = platform::modulePath(reinterpret_cast<const void*>(&::getpid));
  EXPECT_NE(libc.find("libc"), std::string::npos);
}

TEST(VersionResourceTest, BlockQueries) {
  auto block = platform::buildVersionBlock({{0x0411, 0x04b0}}, {{"ProductVersion", "1.0=a"}});
  std::vector<std::uint8_t> value;
  ASSERT_TRUE(platform::queryVersionValue(block, "\\VarFileInfo\\Translation", value));
  // Language and code page come out as 16-bit little-endian values, so 0x0411 and 0x04b0 give 11
  // 04 b0 04; the string path below spells the same pair as 041104b0.
  EXPECT_EQ(value, (std::vector<std::uint8_t>{0x11, 0x04, 0xb0, 0x04}));
  ASSERT_TRUE(platform::queryVersionValue(block, "\\StringFileInfo\\041104b0\\ProductVersion", value));
  EXPECT_EQ(std::string(value.begin(), value.end()), "1.0=a");
  // Product is only the start of the stored key ProductVersion; a lookup must match the whole
  // name.
  EXPECT_FALSE(platform::queryVersionValue(block, "\\StringFileInfo\\041104b0\\Product", value));
  auto two = platform::buildVersionBlock({{0x0411, 0x04b0}, {0x0409, 0x04e4}}, {});
  ASSERT_TRUE(platform::queryVersionValue(two, "\\VarFileInfo\\Translation", value));
  // Two pairs at four bytes each.
  EXPECT_EQ(value.size(), 8u);
  std::string broken = "\\VarFileInfo\\Translation=0411zz\n";
  // The zz is not hex, so the query must fail rather than return the two bytes before it.
  EXPECT_FALSE(platform::queryVersionValue(std::vector<std::uint8_t>(broken.begin(), broken.end()),
                                           "\\VarFileInfo\\Translation", value));
}

TEST(VersionResourceTest, RegisteredResources) {
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(platform::findEmbeddedResource("T", "N", out));
  EXPECT_EQ(platform::versionInfoSize(), 0u);  // this program embeds no version block
  static const unsigned char data[] = {1, 2, 3};
  platform::EmbeddedResource resource{"T", "N", data, sizeof data};
  platform::registerEmbeddedResources(&resource, 1);
  ASSERT_TRUE(platform::findEmbeddedResource("T", "N", out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(MessageBoxTest, DefaultIsALogLineAndABoxCanBeInstalled) {
  std::vector<std::wstring> lines;
  platform::setMessageBoxLineWriter([&](const std::wstring& line) { lines.push_back(line); });
  EXPECT_EQ(platform::showMessageBox(L"text", L"caption", platform::message_box_style::ok),
            platform::message_box_result_ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], L"message box [caption] text");

  struct Box : platform::MessageBoxIF {
    int show(const std::wstring&, const std::wstring&, std::uint32_t style) override {
      lastStyle = style;
      return 99;
    }
    std::uint32_t lastStyle = 0;
  };
  auto box = std::make_shared<Box>();
  platform::setMessageBox(box);
  EXPECT_EQ(platform::showMessageBox(
                L"t", L"c", platform::message_box_style::right | platform::message_box_style::rtl_reading),
            99);
  EXPECT_EQ(box->lastStyle, 0x180000u);
  // Still one: the installed box took the second call, so no log line was written.
  EXPECT_EQ(lines.size(), 1u);
  platform::setMessageBox(nullptr);
  // The writer captures the local lines by reference, so it must be removed before this test
  // returns.
  platform::setMessageBoxLineWriter(nullptr);
}
