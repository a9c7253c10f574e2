// The download-module requests as real processes: the service under the emulated service manager,
// the stand-in in the plug-in table as "mtessaxb" (started by the service on demand), and the
// client tool running as a test user, which announces itself and runs the named cases.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/cipher/Cipher.h"
#include "installer/helmswardn/sorvo/HTTPError.h"
#include "messaging/MessageQueue.h"
#include "platform/process.h"
#include "standins/mtessaxb/scenario.h"
#include "standins/mtessaxb/tests/sorvo_client_fixture.h"
#include "testsupport/standin_staging.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tessaband::standin::errorAnswer;
using tessaband::standin::journalOf;
using tessaband::standin::readJournal;
using tessaband::standin::ScenarioWriter;
using tessaband::standin::softInfoEntry;
using tessaband::test::readTextFile;

namespace {

constexpr const char kProxyUrl[] = "http://proxy.tbsorvo.test:8080";
constexpr const char kProxyUser[] = "tbproxyuser";
// Used as a prefix: the handshake test appends the row number, so each row has its own password to
// search the logs for.
constexpr const char kProxyPassword[] = "Pw-4711-secret";

// All runs within a test share one machine, and so one journal that keeps growing. Tests either
// count the totals so far or remember the size before a run, while each run starts a new client
// process with its own counters.
class SorvoE2eTest : public sorvo_client_test::SorvoClientTest {
 protected:
  // SetUp calls this before the service starts and before the client tool is added to standIns. A
  // failed ASSERT in here ends SetUp as well.
  void stage() override {
    standIns.emplace_back(tessaband::test::kDownloadModuleName, tessaband::test::stageMtessaxb(install));
    tessaband::test::writeTestCipherSettings(harness->root());
    shared = StringUtl::toUtf8(tessaband::CommonDirectory(L"").getPath());
    ASSERT_FALSE(shared.empty());
    // The module's data folder (scenario, files, journal) and the client's temporary folder, made
    // by root as the shared folders of other programs.
    data = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessaxb").getPath());
    clientTemp = StringUtl::toUtf8(tessaband::TempStorage(L"sorvoclient").getPath());
    ASSERT_FALSE(data.empty());
    ASSERT_FALSE(clientTemp.empty());
  }

  // A new writer on each call, so a test builds its scenario from nothing; a chain has to end in
  // write().
  ScenarioWriter scenario() { return ScenarioWriter(data); }
  std::vector<json> journal() { return readJournal(data, user.name); }

  // Every log file of the shared data folder and the journal.
  std::string allLogs() {
    std::string all;
    // Folders that may not be read are skipped instead of ending the walk with an exception.
    for (const auto& e :
         fs::recursive_directory_iterator(shared, fs::directory_options::skip_permission_denied))
      if (e.path().extension() == ".log" || e.path().extension() == ".jsonl") all += readTextFile(e.path());
    return all;
  }

  fs::path shared, data, clientTemp;
};

TEST_F(SorvoE2eTest, RefreshCompletesAndCarriesTheModuleError) {
  // The answers are used in request order: the first refresh completes, the second gets the error.
  scenario()
      .answers("POST /refresh/",
               json::array({json{{"complete", json::object()}}, errorAnswer(500, "a", "500", "b")}))
      .write();
  const auto lines = runClient({"--case", "refresh", "--case", "refresh"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["result"], true);
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[1]["result"], false);
  EXPECT_EQ(lines[1]["status"], 500);
  // The details are what follows the numeric code in errorAnswer(500, "a", "500", "b"), in the
  // same order.
  EXPECT_EQ(lines[1]["details"], json::array({"a", "500", "b"}));
  // One journal line per request, with its source and every data key with type and value.
  const auto sent = journalOf(journal(), "POST", "/refresh/");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& line : sent) {
    EXPECT_TRUE(line["time"].is_number_integer());
    EXPECT_EQ(line["from"], json({{"plugin", "sorvoclient"}, {"user", user.name}}));
    EXPECT_FALSE(line["request_id"].get<std::string>().empty());
    // Without a proxy the key is still sent, with an empty string as its value.
    EXPECT_EQ(line["data"]["proxy_url"], json({{"type", "string"}, {"value", ""}}));
  }
  // Two separate calls get two ids, unlike the repeat within one call, which the handshake test
  // expects to keep its id.
  EXPECT_NE(sent[0]["request_id"], sent[1]["request_id"]);
}

// The 407 handshake: what the provider answers, what the module answers.
TEST_F(SorvoE2eTest, ProxyHandshakeRepeatsAtMostOnce) {
  // The last argument is the proxy URL, which the client hands to its credentials provider.
  const json always407 = json::array({errorAnswer(407, "proxy_authentication_required", "407", kProxyUrl)});
  // A row sets how the provider and the module behave; status and result are what the caller
  // finally sees, and the two counts are the requests the module received on the way.
  struct Row {
    const char* name;
    const char* provider;
    bool scriptedAlways407;
    json proxyAuthAnswers;  // null: default
    int status;
    bool result;
    std::size_t refreshes;
    std::size_t proxyAuths;
  };
  // In the first row the module asks for credentials with a 407, the provider supplies them,
  // proxy_auth succeeds and the repeated refresh gives 200: two refreshes, one proxy_auth. In the
  // last row proxy_auth fails with 1002, so there is no repeat and the call ends with that status.
  const Row rows[] = {
      {"credentials accepted", "once", false, nullptr, 200, true, 2, 1},
      {"second 407, provider says no", "once", true, nullptr, 407, false, 2, 1},
      {"provider always says yes", "yes", true, nullptr, 407, false, 2, 1},
      {"proxy_auth fails", "yes", false, json::array({errorAnswer(1002, "k", "1002")}), 1002, false, 1, 1},
  };
  std::vector<std::string> passwords;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new password for every row: the module asks again, as the credentials it keeps differ.
    const std::string password = kProxyPassword + std::to_string(passwords.size());
    passwords.push_back(password);
    // The journal still holds the earlier rows; this size marks where the current row begins.
    const std::size_t before = journal().size();
    auto writer = scenario();
    writer.proxy(kProxyUrl, kProxyUser, password);
    // The list has one entry, yet the expected counts need a 407 for both the first refresh and
    // its repeat.
    if (row.scriptedAlways407) writer.answers("POST /refresh/", always407);
    if (!row.proxyAuthAnswers.is_null()) writer.answers("POST /proxy_auth/", row.proxyAuthAnswers);
    writer.write();
    const auto lines = runClient({"--provider", row.provider, "--proxy-user", kProxyUser, "--proxy-password",
                                  password, "--case", "refresh"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], row.status);
    EXPECT_EQ(lines[0]["result"], row.result);
    // The provider is asked just once, even in the row where it would say yes again.
    EXPECT_EQ(lines[0]["provider"], json::array({kProxyUrl}));
    const auto all = journal();
    // The lines added since the mark. The cast gives the iterator arithmetic a signed offset.
    const std::vector<json> mine(all.begin() + static_cast<long>(before), all.end());
    const auto refreshes = journalOf(mine, "POST", "/refresh/");
    const auto auths = journalOf(mine, "POST", "/proxy_auth/");
    // Fatal, as the elements are indexed below.
    ASSERT_EQ(refreshes.size(), row.refreshes);
    ASSERT_EQ(auths.size(), row.proxyAuths);
    // The repeat is the same request sent again, so it keeps its id. The row whose proxy_auth
    // fails has a single refresh and nothing to compare.
    if (refreshes.size() == 2) {
      EXPECT_EQ(refreshes[0]["request_id"], refreshes[1]["request_id"]);
    }
    // The journal holds the outcome of decrypting and comparing the password in place of the value
    // itself, which is what lets the search below find nothing.
    EXPECT_EQ(auths[0]["data"]["proxy_encrypted__pass"]["value"],
              json({{"decrypted", true}, {"matches", true}}));
    EXPECT_EQ(auths[0]["data"]["proxy_userid"]["value"], kProxyUser);
    EXPECT_EQ(auths[0]["data"]["proxy_reg"]["type"], "bool");
  }
  // Neither the plain nor the encrypted password is in any log or the journal.
  const auto cipher = tessaband::Cipher::create();
  ASSERT_TRUE(cipher);
  const std::string logs = allLogs();
  // Shows that the logs were really read; on an empty text the searches below would pass without
  // proving anything.
  ASSERT_NE(logs.find("proxy_auth"), std::string::npos);
  for (const auto& password : passwords) {
    const std::string encrypted = StringUtl::toUtf8(cipher->encryptString(StringUtl::fromUtf8(password)));
    // An empty text is found in every string, so an empty encryption result has to stop the test
    // here and not look like a leak.
    ASSERT_FALSE(encrypted.empty());
    EXPECT_EQ(logs.find(password), std::string::npos);
    EXPECT_EQ(logs.find(encrypted), std::string::npos);
  }
}

// Requests that do not repeat after a 407, and a 407 without a proxy URL.
TEST_F(SorvoE2eTest, NoRepeatWhereNoneIsDueAndA407WithoutUrl) {
  // The two answers differ only in the proxy URL: without one the provider is asked with an empty
  // string, with one it would be given that URL.
  const json bare407 = json::array({errorAnswer(407, "proxy_authentication_required", "407")});
  const json url407 = json::array({errorAnswer(407, "proxy_authentication_required", "407", kProxyUrl)});
  scenario()
      .answers("POST /refresh/", bare407)
      .answers("DELETE /soft/object/request/", url407)
      .answers("POST /proxy_auth/", url407)
      .answers("POST /soft/info/notify_driver_update_check/", url407)
      .write();
  const auto lines = runClient({"--provider", "no", "--case", "refresh", "--case", "cancel,0a1b", "--case",
                                "proxyauth,http://p.test:1", "--case", "notify", "--case", "unnotify"});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["status"], 407);
  // The provider was asked once, and an empty string stands for the missing URL.
  EXPECT_EQ(lines[0]["provider"], json::array({""}));
  // The cancel and the proxy handshake pass their 407 straight to the caller without asking the
  // provider, although the answer names a proxy.
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(lines[i]["case"]);
    EXPECT_EQ(lines[i]["status"], 407);
    EXPECT_EQ(lines[i]["result"], false);
    EXPECT_TRUE(lines[i]["provider"].empty());
  }
  // The notify request also fails without the provider being asked; its withdrawal has no scripted
  // answer and succeeds.
  EXPECT_EQ(lines[3]["result"], false);
  EXPECT_TRUE(lines[3]["provider"].empty());
  EXPECT_EQ(lines[4]["result"], true);
  const auto j = journal();
  // This one is the proxyauth case itself. The refused refresh added none, and the 407 it received
  // was not followed by another attempt.
  EXPECT_EQ(journalOf(j, "POST", "/proxy_auth/").size(), 1u);
  EXPECT_EQ(journalOf(j, "POST", "/soft/info/notify_driver_update_check/").size(), 1u);
  // The cancel and the proxy handshake carry no proxy address; the driver-check requests do.
  EXPECT_FALSE(journalOf(j, "DELETE", "/soft/object/request/")[0]["data"].contains("proxy_url"));
  EXPECT_TRUE(
      journalOf(j, "DELETE", "/soft/info/notify_driver_update_check/")[0]["data"].contains("proxy_url"));
}

TEST_F(SorvoE2eTest, SoftInfoNeedsReadableInfoAndExtList) {
  // The length is given because the fifth byte is zero: built from the literal alone, the string
  // would end after four of its ten bytes.
  const std::string ext("PK\x03\x04\x00\x1a-zip", 10);
  // The five answers match the five requests below by position. The second meets a product without
  // an extension list, the third an info stream that holds an array of numbers, and the fourth an
  // info sent as a plain value instead of a stream.
  scenario()
      .file("ext.zip", ext)
      .file("array.json", "[1, 2]")
      .software("tb.product", softInfoEntry("tb.product", "1.2.3.4"), "ext.zip")
      .software("tb.noext", softInfoEntry("tb.noext", "1.0"))
      .answers("GET /soft/info/",
               json::array(
                   {json{{"default", true}}, json{{"default", true}},
                    json{{"complete", {{"streams", {{"info", "array.json"}, {"ext_list", "ext.zip"}}}}}},
                    json{{"complete", {{"values", {{"info", "not a stream"}}}}}}, json{{"default", true}}}))
      .write();
  const auto lines =
      runClient({"--case", "softinfo,tb.product", "--case", "softinfo,tb.noext", "--case",
                 "softinfo,tb.product", "--case", "softinfo,tb.product", "--case", "softinfo,tb.unknown"});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["result"], true);
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["records"], json::array({json::array({"tb.product", "1.2.3.4"})}));
  EXPECT_EQ(lines[0]["ext_bytes"], ext.size());
  // For these three the module did complete the request; the client found the answer unusable,
  // reports 1000 and delivers no records.
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(lines[i]["case"]);
    EXPECT_EQ(lines[i]["result"], false);
    EXPECT_EQ(lines[i]["status"], 1000);
    EXPECT_FALSE(lines[i].contains("records"));
  }
  // The unknown product is refused with 404, which stays distinct from the 1000 of an unusable
  // answer.
  EXPECT_EQ(lines[4]["status"], 404);
  for (const auto& sent : journalOf(journal(), "GET", "/soft/info/")) {
    EXPECT_EQ(sent["data"]["key_driver_update_notify"], json({{"type", "bool"}, {"value", false}}));
    EXPECT_EQ(sent["data"]["soft_id"]["type"], "string");
  }
}

TEST_F(SorvoE2eTest, DownloadReportsProgressAndCanBeCancelled) {
  // Two and a half chunks of 1048576 bytes, so the transfer takes three chunks and the last is
  // half full.
  std::string object(2621440, '\0');
  // i * 7 repeats after 256 bytes, and i / 4096 shifts the pattern by one in each new block: byte
  // 0 is 0 and byte 4096 is 1. Neighbouring blocks therefore differ, and a lost or exchanged one
  // shows in the comparison.
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>(i * 7 + i / 4096);
  scenario()
      .file("object.bin", object)
      .software("tb.product", softInfoEntry("tb.product", "2.0"), "", "object.bin")
      .download(1048576, 0)
      .write();
  const fs::path target = clientTemp / "installer.zip";
  auto lines = runClient({"--case", "object,tb.product," + target.string()});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], true);
  EXPECT_EQ(lines[0]["status"], 200);
  // Each chunk's progress in its order; a progress still waiting for delivery gives way to a newer
  // one of the same download, so some may be left out, never the last.
  const json everyProgress =
      json::parse(R"([[0,"0.0","2.5"],[40,"1.0","2.5"],[80,"2.0","2.5"],[100,"2.5","2.5"]])");
  // The chunks end at 1048576, 2097152 and 2621440 bytes, which is 40, 80 and 100 percent; the
  // first entry is the report at zero. At least one report must be there before back() is used.
  ASSERT_TRUE(lines[0]["progress"].is_array() && !lines[0]["progress"].empty()) << lines[0];
  EXPECT_EQ(lines[0]["progress"].back(), everyProgress.back()) << lines[0];
  // Moves only forward through the full list, so the reports must form a subsequence of it: 40
  // then 100 stops at 1 and 3 and passes, while 80 then 40 runs to the end and fails.
  std::size_t at = 0;
  for (const auto& p : lines[0]["progress"]) {
    while (at < everyProgress.size() && everyProgress[at] != p) ++at;
    EXPECT_LT(at, everyProgress.size()) << p << " out of order or unknown in " << lines[0];
  }
  EXPECT_EQ(readTextFile(target), object);
  // The plain object case sends no download id; the cancel below relies on one being sent.
  EXPECT_FALSE(journalOf(journal(), "GET", "/soft/object/")[0]["data"].contains("key_dl_uuid"));

  // A cancel while the chunks are slow: the GET fails with 1006, no partial file stays.
  scenario()
      .file("object.bin", object)
      .software("tb.product", softInfoEntry("tb.product", "2.0"), "", "object.bin")
      .download(1048576, 1500)
      .write();
  const fs::path partial = clientTemp / "partial.zip";
  // This case starts the download and cancels it while it runs, so its one line carries both
  // outcomes: the failed GET and the successful cancel.
  lines = runClient({"--case", "cancel-mid,tb.product," + partial.string()});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], false);
  EXPECT_EQ(lines[0]["status"], 1006);
  EXPECT_EQ(lines[0]["cancel_result"], true);
  EXPECT_EQ(lines[0]["cancel_status"], 200);
  EXPECT_FALSE(fs::exists(partial));
  const auto gets = journalOf(journal(), "GET", "/soft/object/");
  const auto cancels = journalOf(journal(), "DELETE", "/soft/object/request/");
  // The journal still holds the first download, so the cancelled one is the second GET.
  ASSERT_EQ(gets.size(), 2u);
  ASSERT_EQ(cancels.size(), 1u);
  // The shared id is what ties the cancel to its running download.
  EXPECT_EQ(gets[1]["data"]["key_dl_uuid"], cancels[0]["data"]["key_dl_uuid"]);
  EXPECT_EQ(gets[1]["data"]["output_file_path"], json({{"type", "string"}, {"value", partial.string()}}));
  EXPECT_EQ(gets[1]["data"]["soft_id"], json({{"type", "string"}, {"value", "tb.product"}}));

  // A cancel of no running download: an unknown id, or none at all.
  lines = runClient({"--case", "cancel,5f0c2a4e-0000-4000-8000-000000000001", "--case", "cancel"});
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line["case"]);
    EXPECT_EQ(line["result"], false);
    EXPECT_EQ(line["status"], 404);
  }
  const auto unknown = journalOf(journal(), "DELETE", "/soft/object/request/");
  // The earlier cancel and these two. The last case names no id, so its request leaves the key out
  // instead of sending an empty one.
  ASSERT_EQ(unknown.size(), 3u);
  EXPECT_FALSE(unknown[2]["data"].contains("key_dl_uuid"));
}

TEST_F(SorvoE2eTest, OutputPathOutsideTheTemporaryFoldersIsRefused) {
  scenario()
      .file("object.bin", "bytes")
      .software("tb.product", softInfoEntry("tb.product", "2.0"), "", "object.bin")
      .write();
  const fs::path elsewhere = harness->root() / "elsewhere";
  fs::create_directories(elsewhere);
  // Open to everyone, so file permissions cannot be what stops a write; only the path check can
  // keep this folder empty.
  fs::permissions(elsewhere, fs::perms(0777));
  // The link lies in the permitted folder but leads out of it. Its target does not exist, so a
  // write through it would create a file in the folder checked at the end.
  fs::create_symlink(elsewhere / "linked.zip", clientTemp / "link.zip");
  // The second path begins with the permitted folder's own text and climbs out through "..", so
  // comparing prefixes would not be enough to refuse it. The last one names no absolute place at
  // all.
  const std::string paths[] = {
      (elsewhere / "outside.zip").string(),
      clientTemp.string() + "/../../../elsewhere/dots.zip",
      (clientTemp / "link.zip").string(),
      "relative.zip",
  };
  std::vector<std::string> args;
  for (const auto& p : paths) args.insert(args.end(), {"--case", "object,tb.product," + p});
  const auto lines = runClient(args);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line["case"]);
    EXPECT_EQ(line["status"], 400);
    EXPECT_EQ(line["result"], false);
  }
  // The 400 alone would not show that nothing was written before the refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(SorvoE2eTest, ProxyAddressFollowsTheServerType) {
  const tessaband::platform::Environment proxyEnvironment{{"https_proxy", "http://corp-proxy.test:3128"},
                                                          {"no_proxy", "localhost"}};
  struct Row {
    const char* customization;  // null: no file
    const char* proxy;
  };
  // The stub_local type suppresses the proxy although the environment names one; the numeric type
  // and a missing file both let it through.
  const Row rows[] = {
      {R"({"server_type": "stub_local"})", ""},
      {R"({"server_type": 3})", "corp-proxy.test:3128"},
      {nullptr, "corp-proxy.test:3128"},
  };
  scenario().write();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.customization ? row.customization : "no file");
    std::error_code ec;
    // The error code takes the failure when there is no file to remove, as the row without a file
    // needs none left from the row before.
    fs::remove(data / "customization.json", ec);
    if (row.customization) tessaband::test::writeTextFile(data / "customization.json", row.customization);
    const std::size_t before = journal().size();
    ASSERT_EQ(runClient({"--case", "refresh"}, proxyEnvironment).size(), 1u);
    const auto all = journal();
    // Exactly one new line makes back() the request of this row.
    ASSERT_EQ(all.size(), before + 1);
    const std::string proxy = all.back()["data"]["proxy_url"]["value"];
    EXPECT_EQ(proxy, row.proxy);
  }
}

// The module's posted result: how the main program's handler answered it is in the module's
// journal, which the client waits for.
TEST_F(SorvoE2eTest, PostedResultReachesOnlyFromTheModule) {
  // The posted list names other products than the catalogue, so records from the post cannot be
  // mistaken for those in the direct answer to the registration.
  scenario()
      .file("list.json", json::array({softInfoEntry("tb.a", "1.0"), softInfoEntry("tb.b", "2.0")}).dump())
      .software("tb.product", softInfoEntry("tb.product", "3.0"))
      .autoUpdateCheckResult(200, "list.json")
      .write();
  // The order matters: the self-post comes after the module's result has been handled, so its
  // count of 1 shows that the refused post did not reach the handler.
  auto lines = runClient({"--case", "autoupdate,tb.product", "--case", "wait-result,60000", "--case",
                          "wait-posted,60000", "--case", "self-post"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["records"], json::array({json::array({"tb.product", "3.0"})}));
  EXPECT_EQ(lines[1]["result"], true);
  EXPECT_EQ(lines[1]["records"], json::parse(R"([["tb.a","1.0"],["tb.b","2.0"]])"));
  EXPECT_EQ(lines[2]["posted"], json({{"answer", "complete"}, {"accepted", true}}));
  // Another source than the module: refused before Accept, the handler not called again.
  EXPECT_EQ(lines[3]["status"], 400);
  EXPECT_EQ(lines[3]["accepted"], false);
  EXPECT_EQ(lines[3]["calls"], 1);

  // Without "info_list": Accept, then the error, and no call of the handler.
  scenario()
      .software("tb.product", softInfoEntry("tb.product", "3.0"))
      .autoUpdateCheckResult(0, nullptr)
      .write();
  lines = runClient({"--case", "autoupdate,tb.product", "--case", "wait-posted,60000"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[1]["posted"], json({{"answer", "error"},
                                      {"accepted", true},
                                      {"code", 1000},
                                      {"domain", StringUtl::toUtf8(tessaband::http_client::errorDomain())}}));
  // The count starts again in each client process, so zero means that this run's handler was not
  // called.
  EXPECT_EQ(lines[1]["calls"], 0);

  // The catalogue's entries when the scenario names no list; a withdrawn registration posts nothing.
  scenario()
      .software("tb.product", softInfoEntry("tb.product", "3.0"))
      .software("tb.other", softInfoEntry("tb.other", "4.0"))
      .autoUpdateCheckResult(0)
      .write();
  lines = runClient(
      {"--case", "autoupdate,tb.product", "--case", "wait-result,60000", "--case", "wait-posted,60000"});
  ASSERT_EQ(lines.size(), 3u);
  // The products come back in the order of their ids and not in the order they were added:
  // tb.other was added last and stands first.
  EXPECT_EQ(lines[1]["records"], json::parse(R"([["tb.other","4.0"],["tb.product","3.0"]])"));
  EXPECT_EQ(lines[2]["posted"]["answer"], "complete");
  // The delay is ten times the 60000 of the wait below, so the withdrawal comes long before the
  // result is due.
  scenario().software("tb.product", softInfoEntry("tb.product", "3.0")).autoUpdateCheckResult(600000).write();
  lines = runClient({"--case", "autoupdate,tb.product", "--case", "unautoupdate,tb.product", "--case",
                     "wait-posted,60000"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["result"], true);
  EXPECT_EQ(lines[1]["status"], 200);
  EXPECT_EQ(lines[2]["posted"], json({{"answer", "withdrawn"}}));
  EXPECT_EQ(lines[2]["calls"], 0);
  const auto withdrawals = journalOf(journal(), "DELETE", "/soft/info/auto_update_check/");
  // The earlier runs in this test withdrew nothing, so the one line belongs to the last run.
  ASSERT_EQ(withdrawals.size(), 1u);
  EXPECT_EQ(withdrawals[0]["data"]["soft_id"]["value"], "tb.product");
  EXPECT_FALSE(withdrawals[0]["data"].contains("proxy_url"));
}

// A registration kept from an earlier run: the module posts its result to the named plug-in of
// its own user after the delay, without a registration in this run.
TEST_F(SorvoE2eTest, KeptRegistrationGetsItsResultAfterTheModuleStarts) {
  // Sets up the registration by plug-in name and product, with a delay of 100 and its own list, so
  // the expected tb.kept can come only from there.
  scenario()
      .file("list.json", json::array({softInfoEntry("tb.kept", "5.0")}).dump())
      .software("tb.product", softInfoEntry("tb.product", "3.0"))
      .keptRegistration("sorvoclient", "tb.product", 100, "list.json")
      .write();
  // The first request starts the module; its kept registration's result follows.
  auto lines = runClient({"--case", "refresh", "--case", "wait-result,60000", "--case", "wait-posted,60000"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["result"], true);
  EXPECT_EQ(lines[1]["records"], json::parse(R"([["tb.kept","5.0"]])"));
  EXPECT_EQ(lines[2]["posted"], json({{"answer", "complete"}, {"accepted", true}}));
  // The client sent no registration, so the result it received rests on the kept one alone.
  EXPECT_EQ(journalOf(journal(), "POST", "/soft/info/auto_update_check/").size(), 0u);
}

TEST_F(SorvoE2eTest, DeadModuleEndsTheWaitAndIsStartedAgain) {
  scenario().answers("POST /refresh/", json::array({json{{"die", true}}})).write();
  // The service answers the request its dead module had accepted: the service's error, not the
  // end of the request's own limit.
  auto lines = runClient({"--limit-ms", "20000", "--case", "refresh"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], false);
  EXPECT_EQ(lines[0]["status"], 5006);
  // An empty scenario takes the place of the one that ends the module; otherwise the restarted
  // module could meet the same instruction again.
  scenario().write();
  lines = runClient({"--case", "refresh"});
  ASSERT_EQ(lines.size(), 1u);
  // The second client run needs no repair step: its request is enough to have the service start
  // the module again.
  EXPECT_EQ(lines[0]["result"], true);
  EXPECT_EQ(lines[0]["status"], 200);
}

}  // namespace
