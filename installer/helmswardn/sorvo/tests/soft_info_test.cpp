// Software records over real data-stream files in the temporary folders of a machine of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/sorvo/SoftInfo.h"
#include "installer/helmswardn/sorvo/SorvoDefs.h"
#include "messaging/MessageResponse.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"

namespace {
// Registered while the program's globals are initialized, before any test runs. googletest owns
// the environment, and the pointer only gives the call a place to stand.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"softinfotest"));
}  // namespace

namespace fs = std::filesystem;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::sorvo::SoftExtInfo;
using tessaband::sorvo::SoftInfo;
using tessaband::test::LogCapture;

namespace {

// Gives each test a machine root of its own and the temporary folder in it, where the readers
// accept data streams. answer() builds the message that carries such a stream.
class SoftInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::enable(L"softinfotest");
    // The root has to exist before the next line asks for the temporary folder, which is meant to
    // lie inside it.
    machine.emplace();
    temp = fs::path(StringUtl::toUtf8(tessaband::TempStorage(L"mtessman").getPath()));
    // A fatal failure in SetUp() keeps the test body from running. With an empty path the bodies
    // would write their files into the working directory.
    ASSERT_FALSE(temp.empty());
  }

  // The stream is a temporary and is closed before the return, so the file is complete when a
  // reader opens the path.
  fs::path write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path writeTemp(const std::string& name, const std::string& bytes) { return write(temp / name, bytes); }

  // The download module's answer, sent by `senderUser`, with `stream` under `key`.
  static Message answer(const std::string& key, const fs::path& stream,
                        const std::wstring& senderUser = L"") {
    // The first actor is the destination and the second the source. An answer keeps the actors of
    // its request, so the one who sends the data is the destination here. StreamOwnedByTheSender
    // builds a request, where the same user goes into the second actor.
    Message message(MessageActor(L"mtessaxb", senderUser), MessageActor(L"mtessman", L""), L"id",
                    Message::METHOD_GET, L"/soft/info/");
    message.setResponse(tessaband::plugin::MessageResponse::createComplete());
    // An empty key leaves the stream out, for a test that wants to put something else under the
    // key.
    if (!key.empty())
      message.setDataStream(StringUtl::fromUtf8(key), tessaband::DataStream(stream.wstring()));
    return message;
  }

  std::optional<tessaband::test::MachineRoot> machine;
  fs::path temp;
};

// The member beside basic_soft_info is there so that the entry holds more than the basic
// information.
const char kEntry[] = R"({"basic_soft_info":{"software_id":"A","version":"1.0.0.0"},"extra":[1,2]})";

}  // namespace

TEST_F(SoftInfoTest, ParseListTable) {
  const struct {
    const char* json;
    // Only the objects in an array become records. The last case has four elements and gives two
    // records, the second with empty fields because {} has no basic information. A root that is
    // not an array gives an empty list and no exception.
    std::vector<std::pair<std::wstring, std::wstring>> records;  // id, version
  } cases[] = {
      {R"({"basic_soft_info":{"software_id":"A"}})", {}},
      {R"("text")", {}},
      {"null", {}},
      {"[]", {}},
      {R"([1,{"basic_soft_info":{"software_id":"A","version":"1.0.0.0"}},"s",{}])",
       {{L"A", L"1.0.0.0"}, {L"", L""}}},
  };
  for (const auto& c : cases) {
    const auto list = SoftInfo::parseList(nlohmann::json::parse(c.json));
    // Fatal, because the loop below uses the same index for both lists.
    ASSERT_EQ(list.size(), c.records.size()) << c.json;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]->getSoftwareId(), c.records[i].first) << c.json;
      EXPECT_EQ(list[i]->getVersion(), c.records[i].second) << c.json;
    }
  }
}

TEST_F(SoftInfoTest, ParseMessageTable) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no "info" at all
    // Only the root has to be an object. Basic information of the wrong kind still parses and
    // leaves id and version empty, and a version that is a number is left empty while the id
    // beside it is kept. Text after the first complete value is ignored. Nesting is accepted at
    // 256 levels, which is the outer object and 255 arrays.
    bool parsed;
    std::wstring id, version;
  } cases[] = {
      {"entry", std::string(kEntry), true, L"A", L"1.0.0.0"},
      {"trailing text", std::string(kEntry) + " and more {", true, L"A", L"1.0.0.0"},
      {"basic as string", std::string(R"({"basic_soft_info":"A"})"), true, L"", L""},
      {"basic as array", std::string(R"({"basic_soft_info":["A"]})"), true, L"", L""},
      {"basic missing", std::string(R"({"software_id":"A"})"), true, L"", L""},
      {"numeric version", std::string(R"({"basic_soft_info":{"software_id":"B","version":1.5}})"), true, L"B",
       L""},
      {"no info", std::nullopt, false, L"", L""},
      {"array", std::string("[" + std::string(kEntry) + "]"), false, L"", L""},
      {"no json", std::string("<html>"), false, L"", L""},
      {"empty file", std::string(), false, L"", L""},
      // 100,000 levels (200 KB): refused while it is read, before any copy recurses.
      {"nested 100,000 deep",
       R"({"basic_soft_info":{"software_id":"A"},"x":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       false, L"", L""},
      {"nested 256 deep",
       R"({"basic_soft_info":{"software_id":"A"},"x":)" + std::string(255, '[') + std::string(255, ']') + "}",
       true, L"A", L""},
  };
  for (const auto& c : cases) {
    // The case without content gets a good file under another key, so its refusal is due to the
    // key and not to the file.
    const Message message = c.content ? answer("info", writeTemp(c.name, *c.content))
                                      : answer("other", writeTemp(c.name, kEntry));
    SoftInfo record;
    EXPECT_EQ(record.parseMessage(message), c.parsed) << c.name;
    EXPECT_EQ(record.getSoftwareId(), c.id) << c.name;
    EXPECT_EQ(record.getVersion(), c.version) << c.name;
    // A refused message leaves no part of an entry behind in the record.
    EXPECT_EQ(record.entry().empty(), !c.parsed) << c.name;
  }
  // The entry stays whole in the record, whatever its basic information is.
  SoftInfo record;
  ASSERT_TRUE(record.parseMessage(answer("info", writeTemp("whole", R"({"basic_soft_info":"A","x":[1]})"))));
  EXPECT_EQ(record.entry(), nlohmann::json::parse(R"({"basic_soft_info":"A","x":[1]})"));
  EXPECT_TRUE(record.basic().empty());
  // A value under "info" that is not a data stream is the caller's error.
  Message wrongKind = answer("", fs::path());
  // A string under the key is answered with an exception, while a missing key or an unreadable
  // file only gives false.
  wrongKind.setStringData(L"info", L"text");
  EXPECT_THROW(record.parseMessage(wrongKind), Message::data_error);
}

TEST_F(SoftInfoTest, ExtListTable) {
  // The length is given because the third byte is null. Built from the literal alone, the string
  // would end after "PK".
  const std::string binary("PK\x00\x1A\x03\x04", 6);
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: the file is gone
    const char* key;
    // An empty file counts as no package and is refused like a missing one.
    bool parsed;
    std::string bytes;
  } cases[] = {
      {"binary", binary, "ext_list", true, binary},
      {"empty", std::string(), "ext_list", false, ""},
      {"gone", std::nullopt, "ext_list", false, ""},
      {"key missing", binary, "info", false, ""},
  };
  for (const auto& c : cases) {
    const fs::path path = temp / c.name;
    // The case without content writes nothing, so its message names a path that does not exist.
    if (c.content) write(path, *c.content);
    SoftExtInfo info;
    EXPECT_EQ(info.parseMessage(answer(c.key, path)), c.parsed) << c.name;
    EXPECT_EQ(std::string(info.bytes().begin(), info.bytes().end()), c.bytes) << c.name;
    if (c.content && c.parsed) {
      EXPECT_EQ(info.bytes().size(), fs::file_size(path)) << c.name;
    }
  }
}

TEST_F(SoftInfoTest, OneAnswerReadsAgainFromTheStart) {
  const std::string binary("PK\x03\x04 package", 12);
  const Message message = answer("ext_list", writeTemp("again", binary));
  // The same message is read several times, so a reader must neither use up the stream nor remove
  // its file.
  for (int read = 0; read < 3; ++read) {
    SoftExtInfo info;
    EXPECT_TRUE(info.parseMessage(message)) << read;
    EXPECT_EQ(std::string(info.bytes().begin(), info.bytes().end()), binary) << read;
  }
  const Message record = answer("info", writeTemp("again.json", kEntry));
  for (int read = 0; read < 2; ++read) {
    SoftInfo info;
    EXPECT_TRUE(info.parseMessage(record)) << read;
    EXPECT_EQ(info.getSoftwareId(), L"A") << read;
  }
}

// Paths that another process must not make the reader open: each is refused with one error line,
// SoftInfo and SoftExtInfo answering false, with no bytes.
TEST_F(SoftInfoTest, StreamsOutsideTheTemporaryFoldersAreRefused) {
  // The content is a good entry, so a refusal can only be due to the path.
  const fs::path outside = write(machine->path() / "outside.json", kEntry);
  fs::create_symlink(outside, temp / "link.json");
  fs::create_directory(machine->path() / "elsewhere");
  write(machine->path() / "elsewhere" / "x.json", kEntry);
  // Here the link is a folder in the middle of the path. A check of the last component alone would
  // not notice it.
  fs::create_directory_symlink(machine->path() / "elsewhere", temp / "linkdir");
  ::mkfifo((temp / "fifo").c_str(), 0600);
  // The fifo has no writer, so a plain blocking open for reading would hang the test instead of
  // failing it. The path with ".." begins with the temporary folder's own text and still leads out
  // of it.
  const fs::path cases[] = {outside,
                            temp / "link.json",
                            temp / "linkdir" / "x.json",
                            temp / "fifo",
                            temp / ".." / ".." / "outside.json",
                            "relative.json"};
  for (const auto& path : cases) {
    const std::size_t mark = LogCapture::mark();
    SoftInfo record;
    EXPECT_FALSE(record.parseMessage(answer("info", path))) << path;
    SoftExtInfo ext;
    EXPECT_FALSE(ext.parseMessage(answer("ext_list", path))) << path;
    EXPECT_TRUE(ext.bytes().empty()) << path;
    const std::string log = LogCapture::since(mark);
    // One line from each of the two readers, counted from the mark taken for this path.
    EXPECT_EQ(tessaband::test::countOf(log, "[Error][softinfotest]"), 2u) << path << log;
    EXPECT_NE(log.find("data stream not opened: "), std::string::npos) << log;
  }
  SoftInfo record;  // the same file, handed over properly
  EXPECT_TRUE(record.parseMessage(answer("info", writeTemp("inside.json", kEntry))));
}

// A stream file of another account is read only when that account sent it.
TEST_F(SoftInfoTest, StreamOwnedByTheSender) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  const auto sender = tessaband::test::ensureTestUser("tbtest_stream");
  const fs::path path = writeTemp("owned.json", kEntry);
  // Giving a file to another account needs root, which the skip at the top makes sure of.
  ASSERT_EQ(::chown(path.c_str(), sender.uid, sender.gid), 0);
  const struct {
    std::wstring senderUser;
    bool parsed;
  } cases[] = {{StringUtl::fromUtf8(sender.name), true}, {L"", false}, {L"nobody", false}};
  // The test runs as root, who can open the file whatever its owner. A false therefore comes from
  // comparing the owner with the sender, and a message without a sender's user does not pass for
  // another account's file.
  for (const auto& c : cases) {
    SoftInfo record;
    EXPECT_EQ(record.parseMessage(answer("info", path, c.senderUser)), c.parsed) << c.senderUser;
  }
  // In a request (no response part) the sender is its source.
  Message request(MessageActor(L"mtessman", L""), MessageActor(L"mtessaxb", cases[0].senderUser), L"id",
                  Message::METHOD_POST, L"/soft/info/auto_update_check/result/");
  request.setDataStream(L"info", tessaband::DataStream(path.wstring()));
  SoftInfo record;
  EXPECT_TRUE(record.parseMessage(request));
}

TEST(DownloadIdTest, NewLowerCaseUuid) {
  const auto a = tessaband::sorvo::DownloadID::create();
  const auto b = tessaband::sorvo::DownloadID::create();
  // create() can come back without an id, so both results are tested before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id(), b->id());
  // 32 hexadecimal digits and 4 hyphens. The loop below rejects upper case but does not check
  // where the hyphens stand.
  ASSERT_EQ(a->id().size(), 36u);
  for (wchar_t c : a->id())
    EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || c == L'-') << a->id();
}

TEST(ExtraInfoValueTest, SixtyThreeConstants) {
  const auto& all = tessaband::sorvo::ExtraInfoValue::constants();
  // 10 digits, 26 upper case and 26 lower case letters make 62, and none() with its empty value is
  // the 63rd.
  ASSERT_EQ(all.size(), 63u);
  EXPECT_EQ(tessaband::sorvo::ExtraInfoValue::of(L'0').value(), L"0");
  EXPECT_EQ(tessaband::sorvo::ExtraInfoValue::of(L'Z').value(), L"Z");
  EXPECT_EQ(tessaband::sorvo::ExtraInfoValue::of(L'z').value(), L"z");
  EXPECT_TRUE(tessaband::sorvo::ExtraInfoValue::none().value().empty());
  // A character outside those ranges throws and is not turned into none().
  EXPECT_THROW(tessaband::sorvo::ExtraInfoValue::of(L'-'), std::out_of_range);
}
