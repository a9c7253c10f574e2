// This test program embeds a version block and a licence text at build time.
#include <gtest/gtest.h>

#include "programhelpers/VersionInfoUtl.h"

TEST(EmbeddedResourcesTest, VersionStringsAndLicence) {
  std::wstring version, copyright, missing;
  ASSERT_TRUE(VersionInfoUtl::getProductVersion(version));
  EXPECT_EQ(version, L"9.8.7.6");
  ASSERT_TRUE(VersionInfoUtl::getLegalCopyright(copyright));
  EXPECT_EQ(copyright, L"Copyright \u00a9 Tessaband test");
  // The embedded block has no such string, so the lookup must fail.
  EXPECT_FALSE(VersionInfoUtl::queryStringValue(L"CompanyName", missing));
  std::vector<std::uint8_t> block;
  ASSERT_TRUE(VersionInfoUtl::loadVersionInfo(block));
  std::string prefix;
  ASSERT_TRUE(VersionInfoUtl::buildStringFileInfoPath(block, prefix));
  EXPECT_EQ(prefix, "\\StringFileInfo\\041104b0\\");

  std::wstring licence;
  ASSERT_TRUE(ResourceUtl::loadResourceText(nullptr, licence));
  EXPECT_NE(licence.find(L"test licence \u65e5\u672c"), std::wstring::npos);
  // The two bytes already there show whether loading appends or overwrites.
  std::vector<std::uint8_t> bytes{1, 2};
  ASSERT_TRUE(ResourceUtl::loadResourceData(nullptr, bytes));
  EXPECT_EQ(bytes[0], 1);  // appended
  // The size counts UTF-8 bytes: 13 for "test licence ", three for each of the two characters and
  // one for the line feed make 20, so 22 with the bytes before. A terminating null would break the
  // equality.
  EXPECT_EQ(bytes.size(), 2 + std::string("test licence \xe6\x97\xa5\xe6\x9c\xac\n").size());
}

TEST(EmbeddedResourcesTest, VersionText) {
  EXPECT_EQ(VersionInfoUtl::createVersionText(L"Tessaband Manager", L"MIT"),
            L"Tessaband Manager\nVersion 9.8.7.6\n\nCopyright \u00a9 Tessaband test\n\nMIT");
}
