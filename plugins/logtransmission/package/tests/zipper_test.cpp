// The zip writer read back with minizip's reader, the date-time text, the name hash, the
// information.json writer and the PPD keywords.
#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/logtransmission/package/Zipper.h"
#include "plugins/logtransmission/package/information_json.h"
#include "plugins/logtransmission/package/name_hash.h"
#include "plugins/logtransmission/package/ppd_reader.h"
#include "plugins/logtransmission/package/tests/lidra_test_util.h"
#include "testsupport/machine_root.h"

using namespace lidra_test;
using tessaband::lidra::JsonValue;
using TimeUtl::DateTime;

namespace {

// The vector holds the characters alone, without a terminating zero byte, so the sizes handed to
// addFile match the text read back.
std::vector<char> bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

std::wstring wpath(const fs::path& p) { return StringUtl::fromUtf8(p.string()); }

}  // namespace

TEST(Zipper, EntriesInOrderDeflatedWithDosTimesAndUtf8FlagOnlyOnNonAscii) {
  tessaband::test::MachineRoot machine;
  const fs::path archive = machine.path() / "a.zip";
  {
    // The inner scope destroys the writer before the archive is read, because a zip can be listed
    // only once its central directory has been written at the end.
    auto zip = Zipper::create(wpath(archive));
    ASSERT_NE(zip, nullptr);
    // The odd second is deliberate: 09:05:03 here and 09:05:02 on the third entry must come back
    // as the same DOS time.
    EXPECT_TRUE(zip->addFile(L"first\\a.json", bytes("aaaa aaaa aaaa"), DateTime{2025, 3, 7, 9, 5, 3}));
    EXPECT_TRUE(zip->addFile(L"zweite-\u00e9.json", bytes("second"), DateTime{}));
    EXPECT_TRUE(zip->addFile(L"third", bytes("3"), DateTime{2025, 3, 7, 9, 5, 2}));
  }
  const auto entries = readZipFile(archive);
  // Stops the test on a wrong count, since the loop below indexes three entries.
  ASSERT_EQ(entries.size(), 3u);
  struct Expected {
    const char* name;
    const char* data;
    unsigned long dosDate;
    bool utf8Flag;
  };
  // A DOS date keeps the day in bits 0 to 4, the month from bit 5 and the years since 1980 from
  // bit 9: 7 + 96 + 23040 = 23143. It forms the upper half of dosDate, the time the lower half.
  const unsigned long march7 = 7 + (3 << 5) + ((2025 - 1980) << 9);
  const unsigned long at090502 = 1 + (5 << 5) + (9 << 11);  // seconds in two-second steps
  // The default record has year 0, which a DOS date cannot hold, so 1980 is expected: day 1 plus
  // month 1 shifted by 5 gives 33, with a time of zero.
  const Expected expected[] = {
      {"first\\a.json", "aaaa aaaa aaaa", (march7 << 16) | at090502, false},
      {"zweite-\xc3\xa9.json", "second", (33ul << 16), true},  // the default record: 1980-01-01 00:00:00
      {"third", "3", (march7 << 16) | at090502, false},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].data, expected[i].data);
    // Method 8 is deflate, expected even for the one-byte entry that compression cannot shrink.
    EXPECT_EQ(entries[i].method, 8);
    EXPECT_EQ(entries[i].dosDate, expected[i].dosDate);
    // Bit 11 of the general purpose flag tells a reader that the name is UTF-8; plain ASCII names
    // must leave it clear.
    EXPECT_EQ((entries[i].flag & (1u << 11)) != 0, expected[i].utf8Flag);
  }
}

// A refused entry must not spoil the archive: the two rejected calls come first, and the good one
// after them is still the only entry found.
TEST(Zipper, RefusesEmptyNamesAndDataAndWorksOnlyWhenOpen) {
  tessaband::test::MachineRoot machine;
  const fs::path archive = machine.path() / "b.zip";
  {
    auto zip = Zipper::create(wpath(archive));
    ASSERT_NE(zip, nullptr);
    EXPECT_FALSE(zip->addFile(L"", bytes("x"), DateTime{}));
    EXPECT_FALSE(zip->addFile(L"empty", {}, DateTime{}));
    EXPECT_TRUE(zip->addFile(L"kept", bytes("x"), DateTime{}));
  }
  EXPECT_EQ(names(readZipFile(archive)), std::vector<std::string>{"kept"});
  // This object was never opened, so addFile has to report failure instead of writing.
  Zipper closed;
  EXPECT_FALSE(closed.addFile(L"x", bytes("x"), DateTime{}));
  // The parent folder does not exist and create is not expected to make it; failure shows as a
  // null pointer.
  EXPECT_EQ(Zipper::create(wpath(machine.path() / "missing" / "c.zip")), nullptr);
}

TEST(Zipper, CreateModeReplacesAnExistingFileAndNeverWritesThroughALink) {
  tessaband::test::MachineRoot machine;
  const fs::path archive = machine.path() / "c.zip";
  {
    auto zip = Zipper::create(wpath(archive));
    ASSERT_NE(zip, nullptr);
    ASSERT_TRUE(zip->addFile(L"old", bytes("old"), DateTime{}));
  }
  {
    auto zip = Zipper::create(wpath(archive));
    ASSERT_NE(zip, nullptr);
  }
  // The second writer added nothing, so an empty listing shows both that "old" is gone and that an
  // archive without entries is still readable.
  EXPECT_TRUE(readZipFile(archive).empty());

  const fs::path victim = machine.path() / "victim";
  writeFile(victim, "precious");
  const fs::path planted = machine.path() / "planted.zip";
  // The link points at a file with known content. Creating the archive must replace the link
  // itself with a regular file and leave the target's bytes alone.
  fs::create_symlink(victim, planted);
  {
    auto zip = Zipper::create(wpath(planted));
    ASSERT_NE(zip, nullptr);
    ASSERT_TRUE(zip->addFile(L"new", bytes("new"), DateTime{}));
  }
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(names(readZipFile(planted)), std::vector<std::string>{"new"});
}

TEST(Zipper, AppendModeAddsToAnExistingArchive) {
  tessaband::test::MachineRoot machine;
  const fs::path archive = machine.path() / "d.zip";
  {
    auto zip = Zipper::create(wpath(archive));
    ASSERT_NE(zip, nullptr);
    ASSERT_TRUE(zip->addFile(L"one", bytes("1"), DateTime{}));
  }
  {
    Zipper zip;
    // The second argument selects append mode; the earlier entry has to survive and stay ahead of
    // the new one.
    ASSERT_TRUE(zip.open(wpath(archive), true));
    ASSERT_TRUE(zip.addFile(L"two", bytes("2"), DateTime{}));
  }
  EXPECT_EQ(names(readZipFile(archive)), (std::vector<std::string>{"one", "two"}));
}

TEST(DateTimeText, DefaultAndFilledRecords) {
  // The year is padded with blanks to four places while the other fields are padded with zeros;
  // month and day default to 1, not 0.
  EXPECT_EQ(DateTime{}.toString(), L"   0-01-01 00:00:00");
  EXPECT_EQ((DateTime{2025, 3, 7, 9, 5, 2}.toString()), L"2025-03-07 09:05:02");
}

TEST(NameHash, FoldedFnvOverUtf16LittleEndianBytes) {
  // The reference works on the UTF-16LE bytes written out by hand.
  auto reference = [](std::initializer_list<unsigned char> utf16le) {
    // FNV-1a in 64 bits, starting from its standard offset basis: each byte is xored in before the
    // multiplication.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : utf16le) h = (h ^ b) * 0x100000001b3ull;
    // The fold xors the upper 32 bits into the lower 32 and keeps the upper half, so the result is
    // still a 64-bit decimal number.
    return std::to_wstring(h ^ (h >> 32));
  };
  // The literal pins the value independently, so a mistake shared by the reference and hashName
  // would still show.
  EXPECT_EQ(tessaband::lidra::hashName(L"abc"), L"14899682271984839752");
  EXPECT_EQ(tessaband::lidra::hashName(L"abc"), reference({'a', 0, 'b', 0, 'c', 0}));
  // U+1F600 is the surrogate pair D83D DE00.
  EXPECT_EQ(tessaband::lidra::hashName(L"P\U0001F600"), reference({'P', 0, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(tessaband::lidra::hashName(L"Dr\u00e9\u65e5"),
            reference({'D', 0, 'r', 0, 0xE9, 0x00, 0xE5, 0x65}));
}

// Keys come out in byte order, not insertion order: "Z" (5A), "a" (61), "b" (62), then the key
// starting with C3.
TEST(InformationJsonWriter, GoldenBytesForEscapesAndKeyOrder) {
  JsonValue root;
  root.set("b", JsonValue::object());
  root.set("\xc3\xa9", "x");
  JsonValue list = JsonValue::array();
  list.push("1");
  list.push("");
  root.set("Z", list);
  root.set("a", std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xff<"));
  EXPECT_EQ(root.serialize(),
            "{\"Z\":[\"1\",\"\"],"
            "\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f \xc3\xa9\xff<\","
            "\"b\":{},"
            "\"\xc3\xa9\":\"x\"}");
}

TEST(PpdReader, ManufacturerAndFileVersionFromTheDeclaredEncoding) {
  struct Case {
    const char* ppd;
    const wchar_t* manufacturer;  // null: none
    const char* version;
  };
  // The fourth case names its encoding after the manufacturer, so the whole text must be scanned
  // before the hex bytes C3 A9 are decoded. In the fifth, "x" is no number and 70000 exceeds 16
  // bits; both become 0 while 3 keeps its third place. Missing parts also count as 0.
  const Case cases[] = {
      {"*PPD-Adobe: \"4.3\"\n*Manufacturer: \"MARVU\"\n*FileVersion: \"1.2\"\n", L"MARVU", "1.2.0.0"},
      {"*Manufacturer:\t\"QUELLMARK\"\r\n*FileVersion: \"1.2.3.4\"\r\n", L"QUELLMARK", "1.2.3.4"},
      {"*LanguageEncoding: ISOLatin1\n*Manufacturer: \"Dr\xe9\"\n", L"Dr\u00e9", "0.0.0.0"},
      {"*Manufacturer: \"Dr<C3A9>\"\n*LanguageEncoding: UTF-8\n*FileVersion: \"7\"\n", L"Dr\u00e9",
       "7.0.0.0"},
      {"*LanguageEncoding: WindowsANSI\n*Manufacturer: \"A\x80\"\n*FileVersion: \"x.70000.3\"\n", L"A\u20ac",
       "0.0.3.0"},
      {"*NickName: \"No maker\"\n", nullptr, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppd);
    const auto info = tessaband::lidra::readPpdDriverInfo(c.ppd);
    // Must hold before the value is dereferenced below.
    ASSERT_EQ(info.manufacturer.has_value(), c.manufacturer != nullptr);
    if (c.manufacturer) {
      EXPECT_EQ(*info.manufacturer, c.manufacturer);
    }
    const std::uint64_t v = info.fileVersion;
    EXPECT_EQ(std::to_string(v >> 48) + "." + std::to_string((v >> 32) & 0xFFFF) + "." +
                  std::to_string((v >> 16) & 0xFFFF) + "." + std::to_string(v & 0xFFFF),
              c.version);
    EXPECT_EQ(info.version, 3u);
  }
}
