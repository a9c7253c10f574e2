// The message record, its data values, responses and errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/CommonDirectory.h"
#include "messaging/Message.h"
#include "messaging/MessageError.h"
#include "messaging/MessageResponse.h"
#include "testsupport/machine_root.h"

namespace tessaband::plugin {
namespace {

namespace fs = std::filesystem;

// Builds the record most tests start from: a GET with fixed actors and id. The default resource is
// already in normalised form, so tests that don't care about resources see it unchanged.
Message request(const std::wstring& resource = L"/r/") {
  return Message(MessageActor(L"mtessntf", L"alice"), MessageActor(L"mtesskrn", L""), L"id",
                 Message::METHOD_GET, resource);
}

TEST(MessageTest, ActorIdNamesPluginAndUser) {
  EXPECT_EQ(MessageActor(L"mtessntf", L"alice").id(), L"mtessntf__alice");
  // With an empty user the "__" separator goes too, not only the name after it.
  EXPECT_EQ(MessageActor(L"mtesskrn", L"").id(), L"mtesskrn");
}

TEST(MessageTest, ResourcesAreNormalisedWhereverARecordIsBuilt) {
  // A slash is added at either end only where it is missing, and the empty resource stays empty
  // instead of becoming "/". Inside the text nothing changes: "a//B" becomes "/a//B/", with its
  // double slash and its capital kept.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"", L""},
      {L"/", L"/"},
      {L"system/plugin", L"/system/plugin/"},
      {L"/system/plugin", L"/system/plugin/"},
      {L"system/plugin/", L"/system/plugin/"},
      {L"/system/plugin/", L"/system/plugin/"},
      {L"a//B", L"/a//B/"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Message::normalizeResource(in), out) << in;
    // The constructor has to give the same result as the static function, so a record can't hold a
    // resource in raw form.
    EXPECT_EQ(request(in).resource(), out) << in;
  }
}

TEST(MessageTest, MethodTexts) {
  EXPECT_EQ(Message::methodToString(Message::METHOD_GET), L"GET");
  EXPECT_EQ(Message::methodToString(Message::METHOD_POST), L"POST");
  EXPECT_EQ(Message::methodToString(Message::METHOD_PUT), L"PUT");
  EXPECT_EQ(Message::methodToString(Message::METHOD_DELETE), L"DELETE");
  // Numbers outside the four methods give an empty text and do not throw.
  EXPECT_EQ(Message::methodToString(7), L"");
  EXPECT_EQ(Message::methodToString(-1), L"");
}

TEST(MessageTest, TypedGettersRefuseMissingKeysAndOtherKinds) {
  Message m = request();
  m.setBooleanData(L"b", true);
  m.setStringData(L"s", L"x");
  // Runs one getter and returns the text of its data_error. A getter that throws nothing yields
  // "no error", which equals neither expected text; an exception of another type isn't caught here
  // and fails the test.
  const auto message = [&](auto get) -> std::string {
    try {
      get();
    } catch (const Message::data_error& e) {
      return e.what();
    }
    return "no error";
  };
  const std::string wrong = "specified data type is wrong";
  const std::string missing = "data specified key is not found";
  EXPECT_EQ(message([&] { m.getIntegerData(L"b"); }), wrong);
  EXPECT_EQ(message([&] { m.getStringData(L"b"); }), wrong);
  EXPECT_EQ(message([&] { m.getDataStream(L"s"); }), wrong);
  EXPECT_EQ(message([&] { m.getBooleanData(L"s"); }), wrong);
  EXPECT_EQ(message([&] { m.getIntegerData(L"nope"); }), missing);
  EXPECT_EQ(message([&] { m.getDataStream(L"nope"); }), missing);
  // Unlike the typed getters, asking for the kind of an absent key does not throw, so callers can
  // use it to probe for a key.
  EXPECT_EQ(m.getDataType(L"nope"), Message::DATA_NONE);
  EXPECT_EQ(m.getDataType(L"b"), Message::DATA_BOOL);
}

TEST(MessageTest, SettingAKeyAgainReplacesValueAndKind) {
  Message m = request();
  m.setStringData(L"k", L"text");
  m.setIntegerData(L"k", 42);
  // The key is listed once: setting it again as another kind replaces the entry and leaves no
  // string value behind.
  EXPECT_EQ(m.getDataKeys(), std::vector<std::wstring>{L"k"});
  EXPECT_EQ(m.getDataType(L"k"), Message::DATA_INTEGER);
  EXPECT_EQ(m.getIntegerData(L"k"), 42);
}

TEST(MessageTest, ValidateDataChecksNamedKeysAndTheirKinds) {
  Message m = request();
  m.setStringData(L"k", L"v");
  m.setIntegerData(L"other", 1);
  Message wrongKind = request();
  wrongKind.setIntegerData(L"k", 1);
  // The record also holds "other", which isn't named here: keys beyond the named ones do not make
  // validation fail.
  EXPECT_TRUE(m.validateData({{L"k", Message::DATA_STRING}}));
  EXPECT_TRUE(m.validateData({}));
  EXPECT_TRUE(m.validateData({{L"k", Message::DATA_STRING}, {L"other", Message::DATA_INTEGER}}));
  EXPECT_FALSE(wrongKind.validateData({{L"k", Message::DATA_STRING}}));
  EXPECT_FALSE(m.validateData({{L"k", Message::DATA_STRING}, {L"missing", Message::DATA_BOOL}}));
  // getDataType gives DATA_NONE for an absent key, so comparing kinds alone would accept this. The
  // key must be present as well.
  EXPECT_FALSE(m.validateData({{L"missing", Message::DATA_NONE}}));
}

TEST(MessageTest, ResponseKeepsDirectionAndStartsEmpty) {
  Message m = request(L"x");
  m.setStringData(L"k", L"v");
  const Message answer = m.createResponse();
  // The actors are not swapped in an answer: to and from stay as they were in the request.
  EXPECT_EQ(answer.to(), m.to());
  EXPECT_EQ(answer.from(), m.from());
  EXPECT_EQ(answer.requestId(), L"id");
  EXPECT_EQ(answer.method(), Message::METHOD_GET);
  EXPECT_EQ(answer.resource(), L"/x/");
  EXPECT_TRUE(answer.getDataKeys().empty());
  EXPECT_FALSE(answer.hasResponse());
  // Creating the answer does not attach it to the request.
  EXPECT_FALSE(m.hasResponse());
}

TEST(MessageTest, CopyingCopiesTheRecordAndSharesStreams) {
  Message m = request();
  m.setDataStream(L"f", DataStream(L"/p", false));
  Message copy = m;
  copy.setStringData(L"only-in-copy", L"x");
  EXPECT_EQ(m.getDataType(L"only-in-copy"), Message::DATA_NONE);
  // The stream entry in both records leads to the same impl, although the records' keys are
  // independent after the copy.
  EXPECT_EQ(copy.getDataStream(L"f").impl(), m.getDataStream(L"f").impl());
}

TEST(MessageTest, ProgressIsLimitedTo100) {
  // 101 is the first value cut to 100, and 255 is the largest a std::uint8_t can carry. The pairs
  // are int so that a failure prints numbers, not characters.
  const std::pair<int, int> cases[] = {{0, 0}, {99, 99}, {100, 100}, {101, 100}, {150, 100}, {255, 100}};
  for (const auto& [in, out] : cases) {
    const auto response = MessageResponse::createProgress(static_cast<std::uint8_t>(in));
    // This must be an ASSERT: the static_cast below checks nothing itself, so the type has to be
    // certain before it.
    ASSERT_EQ(response->getType(), MessageResponse::TYPE_PROGRESS);
    EXPECT_EQ(static_cast<const MessageResponseProgress&>(*response).getProgress(), out) << in;
  }
  EXPECT_EQ(MessageResponse::createAccept()->getType(), MessageResponse::TYPE_ACCEPT);
  EXPECT_EQ(MessageResponse::createComplete()->getType(), MessageResponse::TYPE_COMPLETE);
}

TEST(MessageErrorTest, CarriesDomainCodeAndUtf8Details) {
  const MessageError error(L"dom", 6001, L"Process launch failed \u00e9");
  EXPECT_STREQ(error.what(), "Process launch failed \xc3\xa9");
  EXPECT_EQ(error.getDetails(), L"Process launch failed \u00e9");
  EXPECT_EQ(error.getDomain(), L"dom");
  EXPECT_EQ(error.getCode(), 6001);
  const MessageError copy = error;
  EXPECT_STREQ(copy.what(), error.what());
  const auto response = MessageResponse::createError(error);
  EXPECT_EQ(static_cast<const MessageResponseError&>(*response).getError().getCode(), 6001);
}

TEST(MessageErrorTest, LogBlockLayout) {
  // The block holds domain and code but not the details text. It starts with a line break and ends
  // without one.
  EXPECT_EQ(
      MessageError(L"com.x.pluginframework", 404, L"not in the block").logBlock(),
      L"\n/*--MessageError--\n * domain  = com.x.pluginframework\n * code    = 404\n  --MessageError--*/");
}

TEST(MessageErrorTest, DomainsShareOneReverseDomainPrefix) {
  const std::wstring framework = MessageError::makeDomain(L"pluginframework");
  const std::wstring manager = MessageError::makeDomain(L"mtessman");
  // Guards the substr calls below: on a shorter text size() - 16 would wrap round, as it is
  // unsigned. Being strictly longer also means that something stands before the dot.
  ASSERT_GT(framework.size(), std::wstring(L".pluginframework").size());
  EXPECT_EQ(framework.substr(framework.size() - 16), L".pluginframework");
  // "pluginframework" has 15 characters and "mtessman" has 8. Cutting them off leaves the prefix
  // with its closing dot, which must be equal for both.
  EXPECT_EQ(framework.substr(0, framework.size() - 15), manager.substr(0, manager.size() - 8));
  EXPECT_EQ(MessageError::frameworkDomain(), framework);
}

// Data-stream files of a handled answer: deleted when they are in the temporary folders, left
// alone anywhere else, since the path came from another process.
TEST(MessageTest, RemoveDataStreamFilesDeletesOnlyTemporaryFiles) {
  test::MachineRoot machine;
  const std::wstring temp = TempStorage::createTemporaryPath(L"msgtest");
  ASSERT_FALSE(temp.empty());
  const fs::path inside(temp);
  std::ofstream(inside) << "x";
  const fs::path outside = machine.path() / "precious";
  std::ofstream(outside) << "keep";
  // A link inside the temporary folder that leads out of it.
  const fs::path linkedFolder = inside.parent_path() / "escape";
  // By its text, a path through this link lies in the temporary folder, but it resolves to the
  // machine root, where "precious" is. Comparing path texts alone would let that file be deleted.
  fs::create_directory_symlink(machine.path(), linkedFolder);
  // Never created: a stream whose file is already gone must not make the removal throw.
  const fs::path missing = inside.parent_path() / "missing";

  Message m = request();
  m.setDataStream(L"a", DataStream(inside.wstring()));
  m.setDataStream(L"b", DataStream(outside.wstring()));
  m.setDataStream(L"c", DataStream((linkedFolder / "precious").wstring()));
  m.setDataStream(L"d", DataStream(missing.wstring()));
  // Begins with the temporary folder's own path, then climbs three levels above it through "..".
  m.setDataStream(L"e", DataStream((inside.parent_path() / ".." / ".." / ".." / "precious").wstring()));
  // Names an existing file, but as a string value: only data-stream entries may lead to a
  // deletion.
  m.setStringData(L"s", outside.wstring());
  m.removeDataStreamFiles();
  EXPECT_FALSE(fs::exists(inside));
  // The entries b, c and s all lead to this file, so the one check covers the direct path, the
  // link and the string.
  EXPECT_TRUE(fs::exists(outside));

  // A data-stream path that cannot be deleted raises the error.
  const fs::path folder = inside.parent_path() / "full";
  fs::create_directory(folder);
  // The file inside matters: std::filesystem::remove deletes an empty directory but fails on a
  // filled one.
  std::ofstream(folder / "f") << "x";
  Message blocked = request();
  blocked.setDataStream(L"f", DataStream(folder.wstring()));
  EXPECT_THROW(blocked.removeDataStreamFiles(), fs::filesystem_error);
}

}  // namespace
}  // namespace tessaband::plugin
