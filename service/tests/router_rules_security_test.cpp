// The router's rules, one table per family, against accounts, processes, files and a plug-in table
// that the test fills in: who a message's sender is, what it may send, what it may ask of the
// service, where its requests to plug-ins go, which of its answers pass, which processes stand for
// an end point or lend their identity, and the flags a plugin.json gives the plug-in table. No
// account, process or service is needed: the LocalSystem account is called "system" here, so a rule
// that takes root's account name for the service's own fails.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "messaging/Message.h"
#include "messaging/MessageError.h"
#include "messaging/MessageResponse.h"
#include "service/Plugin.h"
#include "service/ServiceDefs.h"
#include "service/ServiceSecurity.h"
#include "service/routing_rules.h"

using namespace tessaband::helmswardk;
using security::Requester;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::plugin::MessageError;
using tessaband::plugin::MessageResponse;

namespace {

// Uid 0 goes by two names in these tables: a Requester for it carries this one, while the names
// map in FakeAccounts still holds L"root" for the same uid. Rows can therefore try both and expect
// different answers. When alice addresses {L"tbquiet", kSystem} the request is routed there, but
// {L"tbquiet", L"root"} is refused.
constexpr wchar_t kSystem[] = L"system";

// Copies each wide character into one char, which keeps the text only while it is ASCII, as the
// names in these tables are. The result goes into traces and failure messages and takes no part in
// a check.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Answers the rules' questions about accounts, processes and files from the maps below, so a row's
// outcome depends on these entries and not on the machine that runs the test. The maps hold
// together: a process entry repeats the uid and name that the names map gives, except for process
// 700, which differs on purpose. A new account usually needs an entry in both.
class FakeAccounts final : public security::Accounts {
 public:
  std::wstring localSystemName() const override { return kSystem; }
  // An unknown uid yields an empty name instead of an error. That is how uid 4242 becomes a
  // requester whose account is L"", the case several rows check for refusal. The call is counted
  // even when it finds nothing.
  std::wstring userName(std::uint32_t uid) const override {
    ++nameLookups;
    const auto it = names.find(uid);
    return it == names.end() ? std::wstring() : it->second;
  }
  // Goes from uid to name to the administrators set, so 1003 becomes L"adam" and is found. Uid 0
  // is excluded before the set is consulted and stays a non-administrator even if L"root" were
  // added there. The name is read straight from the map, which leaves nameLookups untouched.
  bool isAdministrator(std::uint32_t uid) const override {
    ++administratorLookups;
    const auto it = names.find(uid);
    return uid != 0 && it != names.end() && administrators.count(it->second) != 0;
  }
  // This overload is not counted, so the limit on administratorLookups in the requester test
  // covers only lookups by uid.
  bool isAdministrator(const std::wstring& user) const override { return administrators.count(user) != 0; }
  // A process id without an entry gives nullopt, which the rows use for a process that is gone,
  // such as 999. Ids like 604, 611 and 613 have no entry either: they serve only as a requester's
  // pid.
  std::optional<ProcessOwner> ownerOf(std::uint32_t processId) const override {
    const auto it = processes.find(processId);
    if (it == processes.end()) return std::nullopt;
    return it->second;
  }
  // Returns the first data key whose stream names a file that is listed in files under a different
  // uid. Other data types are skipped, and a path that is not listed counts as nobody's, so
  // L"/elsewhere" is not reported. Uid 0 has no exemption here: asked for uid 0 with alice's file,
  // it returns the key. Root's answers must therefore be let through by the rule itself.
  std::optional<std::wstring> streamOfAnotherAccount(const Message& message,
                                                     std::uint32_t uid) const override {
    for (const std::wstring& key : message.getDataKeys()) {
      if (message.getDataType(key) != Message::DATA_STREAM) continue;
      const auto it = files.find(message.getDataStream(key).getPath());
      if (it != files.end() && it->second != uid) return key;
    }
    return std::nullopt;
  }

  // Uid 4242 has to stay out of this map, because stranger() relies on it having no account.
  std::map<std::uint32_t, std::wstring> names{
      {0, L"root"}, {1001, L"alice"}, {1002, L"bob"}, {1003, L"adam"}};
  std::set<std::wstring> administrators{L"adam"};
  // Process 700 separates the account name from the uid: it belongs to uid 0 but carries alice's
  // name. The tables expect it to register for alice, yet uid 1001 may not lend it. A rule that
  // looked at only the name or only the uid would get one of the two wrong.
  std::map<std::uint32_t, ProcessOwner> processes{
      {100, {0, L"root", false}},  // the service account's
      {500, {0, L"root", false}},  // another of root's
      {601, {1001, L"alice", false}}, {602, {1002, L"bob", false}},
      {603, {1003, L"adam", false}},  {700, {0, L"alice", true}},  // root carrying alice's identity
  };
  // Data-stream files of the temporary folders and their owners.
  std::map<std::wstring, std::uint32_t> files{{L"/t/_temp/x/roots", 0}, {L"/t/_temp/x/alices", 1001}};
  // Mutable because the Accounts methods that count are const. The requester test sets both
  // counters back to zero before each row.
  mutable int nameLookups = 0;
  mutable int administratorLookups = 0;
};

// Supplies the plug-in table's state to the rules from containers that each test fills. Instances
// and registrations are keyed by the pair of plug-in and user, so the same plug-in can be running
// for one user and not for another. An empty user is a key of its own and does not match every
// user.
class FakeTable final : public rules::PluginTableView {
 public:
  // A plug-in that a test does not list gets default flags, so rows for L"tbecho" or L"tbquiet"
  // need no entry to be treated as ordinary per-user plug-ins.
  PluginFlags flagsOf(const std::wstring& plugin) const override {
    const auto it = flags.find(plugin);
    return it == flags.end() ? PluginFlags() : it->second;
  }
  bool isRunning(const MessageActor& actor) const override {
    return running.count({actor.plugin(), actor.user()}) != 0;
  }
  // Zero means that no process is registered for the end point. For example, {L"tbclient", L""}
  // has no entry and gives 0, and a launch announcement by root for that end point is still
  // expected to pass, so that rule cannot depend on a registration.
  std::uint32_t registeredProcessId(const MessageActor& actor) const override {
    const auto it = registered.find({actor.plugin(), actor.user()});
    return it == registered.end() ? 0 : it->second;
  }

  std::map<std::wstring, PluginFlags> flags;
  std::set<std::pair<std::wstring, std::wstring>> running;
  std::map<std::pair<std::wstring, std::wstring>, std::uint32_t> registered;
};

// GoogleTest builds a new fixture object for each test, so what one test puts into table or counts
// in accounts does not reach the next. The requester helpers pass the fixture's own accounts, the
// same object the tests hand to the rules, which keeps both sides looking at the same data.
class RouterRules : public ::testing::Test {
 protected:
  // The arguments are uid, gid and pid, in that order. The pids of root, alice, bob and adam match
  // the entries of the processes map, so these requesters are also the owners of known processes.
  // Rows that need the right account with the wrong process build a Requester by hand, such as
  // 1003 with pid 613.
  Requester root() const { return Requester(0, 0, 100, accounts); }
  Requester alice() const { return Requester(1001, 1001, 601, accounts); }
  Requester bob() const { return Requester(1002, 1002, 602, accounts); }
  Requester adam() const { return Requester(1003, 1003, 603, accounts); }
  // Neither the uid nor the pid has an entry in accounts, so the account is empty and the process
  // has no known owner.
  Requester stranger() const { return Requester(4242, 4242, 604, accounts); }

  // Every message has the same id, which is enough because each one is judged alone and no answer
  // is matched to a pending request.
  static Message request(const MessageActor& to, const MessageActor& from,
                         Message::Method method = Message::METHOD_GET,
                         const std::wstring& resource = L"/echo/") {
    return Message(to, from, L"id-1", method, resource);
  }
  // The answer is derived from the request, so the end point the request was addressed to is the
  // one that answers. To make an answer come from a given user, put that user in the request's
  // destination and not in its source.
  static Message answer(const Message& request, std::shared_ptr<MessageResponse> response) {
    Message a = request.createResponse();
    a.setResponse(std::move(response));
    return a;
  }

  FakeAccounts accounts;
  FakeTable table;
};

// ---- the requester record ------------------------------------------------------------------------

TEST_F(RouterRules, TheRequesterIsTheAccountOfTheKernelsUidLookedUpOnce) {
  struct Row {
    const char* what;
    std::uint32_t uid;
    std::wstring account;
    bool administrator;
  };
  const std::vector<Row> rows = {
      {"root is the service's own account", 0, kSystem, false},
      {"an account", 1001, L"alice", false},
      {"an administrator", 1003, L"adam", true},
      {"a uid without an account", 4242, L"", false},
  };
  for (const Row& row : rows) {
    // All rows run through the same expectations, so without this trace a failure would not show
    // which row caused it.
    SCOPED_TRACE(row.what);
    // The reset comes before the Requester is built, so lookups made by its constructor count as
    // well.
    accounts.nameLookups = accounts.administratorLookups = 0;
    // The gid is set one above the uid, for example 1001 and 1002, so that mixing up the two
    // shows. Pid 77 has no entry in processes, which means the account can only have come from the
    // uid.
    const Requester r(row.uid, row.uid + 1, 77, accounts);
    EXPECT_EQ(r.uid, row.uid);
    EXPECT_EQ(r.gid, row.uid + 1);
    EXPECT_EQ(r.pid, 77);
    EXPECT_EQ(r.account, row.account);
    EXPECT_EQ(r.isRoot(), row.uid == 0);
    EXPECT_EQ(r.administrator(), row.administrator);
    // The same question is asked a second time on purpose: the limit of one lookup below holds
    // only if the first answer is kept.
    EXPECT_EQ(r.administrator(), row.administrator);
    // The limit is at most one and not exactly one, which leaves room for a requester that needs
    // no lookup. Root's name, for instance, is expected to be the one localSystemName gives and
    // not the L"root" of the names map.
    EXPECT_LE(accounts.nameLookups, 1);
    EXPECT_LE(accounts.administratorLookups, 1);
    const auto credentials = r.credentials();
    EXPECT_EQ(credentials.uid, row.uid);
    EXPECT_EQ(credentials.gid, row.uid + 1);
    EXPECT_EQ(credentials.pid, 77);
  }
}

// ---- what an account may put into the service's queue -------------------------------------------

TEST_F(RouterRules, AnAccountSendsOnlyFromItsOwnEndPoints) {
  enum Kind { kRequest, kAnswer };
  struct Row {
    const char* what;
    std::function<Requester()> who;
    Kind kind;
    std::wstring user;  // the request's source user; the answering end point's user of an answer
    bool allowed;
  };
  // An empty user is treated differently by kind: alice may answer a request that was addressed to
  // nobody in particular, but may not send a request without a user. The two stranger rows guard a
  // trap. That requester's account is L"" and so is the row's user, so a plain comparison of names
  // would let the message through, while the expected result is a refusal.
  const std::vector<Row> rows = {
      {"root's request in an account's name", [&] { return root(); }, kRequest, L"alice", true},
      {"root's answer from an account's end point", [&] { return root(); }, kAnswer, L"bob", true},
      {"a request from the account's own end point", [&] { return alice(); }, kRequest, L"alice", true},
      {"a request in another account's name", [&] { return alice(); }, kRequest, L"bob", false},
      {"a request in the service account's name", [&] { return alice(); }, kRequest, kSystem, false},
      {"a request in root's name", [&] { return alice(); }, kRequest, L"root", false},
      {"a request from an end point without a user", [&] { return alice(); }, kRequest, L"", false},
      {"an answer from the account's own end point", [&] { return alice(); }, kAnswer, L"alice", true},
      {"an answer to a request addressed without a user", [&] { return alice(); }, kAnswer, L"", true},
      {"an answer from another account's end point", [&] { return alice(); }, kAnswer, L"bob", false},
      {"an answer from the service account's end point", [&] { return alice(); }, kAnswer, kSystem, false},
      {"a request of a uid without an account", [&] { return stranger(); }, kRequest, L"", false},
      {"an answer of a uid without an account", [&] { return stranger(); }, kAnswer, L"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The row's user goes where the sender is: the source of a request, but the destination of the
    // request behind an answer. The asker of an answered request is fixed to bob, so the row in
    // which alice answers from her own end point passes only if the rule looks at the end point
    // that answers and not at the one that asked.
    const Message m =
        row.kind == kRequest
            ? request(MessageActor(L"tbecho", L""), MessageActor(L"tbclient", row.user))
            : answer(request(MessageActor(L"tbecho", row.user), MessageActor(L"tbclient", L"bob")),
                     MessageResponse::createComplete());
    EXPECT_EQ(rules::maySend(row.who(), m), row.allowed);
  }
}

// ---- the service's own requests ------------------------------------------------------------------

TEST_F(RouterRules, WhoMayAskTheServiceForWhat) {
  const MessageActor service(L"mtesskrn", L"");
  // The registered pids are those of the fixture's requesters, so alice() is the registered
  // process of her end point, while a Requester with uid 1001 and pid 611 is the same account in
  // another process.
  table.registered = {
      {{L"tbclient", L"alice"}, 601}, {{L"tbclient", L"adam"}, 603}, {{L"tbclient", kSystem}, 100}};
  struct Row {
    const char* what;
    std::function<Requester()> who;
    Message::Method method;
    const wchar_t* resource;
    std::function<void(Message&)> setup;
    bool allowed;
    std::wstring fromUser = L"";  // empty: the requester's own account
  };
  // The returned function captures by value because it is called long after these arguments are
  // gone. The process id is written only when one is given, so a row without it sends a message
  // that has no such member, which is not the same as sending zero.
  auto forUser = [](const std::wstring& user, std::optional<std::int64_t> lent = std::nullopt) {
    return [=](Message& m) {
      m.setStringData(L"plugin_name", L"tbecho");
      m.setStringData(L"user", user);
      if (lent) m.setIntegerData(L"process_id", *lent);
    };
  };
  auto announcing = [](std::int64_t pid) {
    return [=](Message& m) { m.setIntegerData(L"process_id", pid); };
  };
  const auto A = [&] { return alice(); };
  const auto R = [&] { return root(); };
  const auto M = [&] { return adam(); };
  const auto GET = Message::METHOD_GET, POST = Message::METHOD_POST, PUT = Message::METHOD_PUT,
             DELETE = Message::METHOD_DELETE;
  // Missing data and wrong data are separate cases. A start whose user is L"" is refused by this
  // rule, while a start without the user member passes it. For the launch announcement, both a
  // missing process id and process 0 are refused.
  const std::vector<Row> rows = {
      // The plug-in table, the plug-in list and the active-user list: root's alone.
      {"an account installs", A, POST, kResourcePlugin, nullptr, false},
      {"an account updates", A, PUT, kResourcePlugin, nullptr, false},
      {"an account uninstalls", A, DELETE, kResourcePlugin, nullptr, false},
      {"an administrator installs", M, POST, kResourcePlugin, nullptr, false},
      {"an account reads the plug-in list", A, GET, kResourcePluginList, nullptr, false},
      {"an account reads the active users", A, GET, kResourceActiveUserList, nullptr, false},
      {"root installs", R, POST, kResourcePlugin, nullptr, true},
      {"root updates", R, PUT, kResourcePlugin, nullptr, true},
      {"root uninstalls", R, DELETE, kResourcePlugin, nullptr, true},
      {"root reads the plug-in list", R, GET, kResourcePluginList, nullptr, true},
      {"root reads the active users", R, GET, kResourceActiveUserList, nullptr, true},
      // Starts and stops: an account for its own user only, never as root; it lends only its own
      // processes.
      {"an account starts its own", A, POST, kResourceProcess, forUser(L"alice"), true},
      {"an account stops its own", A, DELETE, kResourceProcess, forUser(L"alice"), true},
      {"an account starts for another user", A, POST, kResourceProcess, forUser(L"bob"), false},
      {"an account stops another user's", A, DELETE, kResourceProcess, forUser(L"bob"), false},
      {"an account starts as the service account", A, POST, kResourceProcess, forUser(kSystem), false},
      {"an account starts as root", A, POST, kResourceProcess, forUser(L"root"), false},
      {"an account stops the service account's", A, DELETE, kResourceProcess, forUser(kSystem), false},
      {"an account starts for no user", A, POST, kResourceProcess, forUser(L""), false},
      {"an account lends its own process", A, POST, kResourceProcess, forUser(L"alice", 601), true},
      {"an account lends root's process", A, POST, kResourceProcess, forUser(L"alice", 500), false},
      {"an account lends another account's process", A, POST, kResourceProcess, forUser(L"alice", 602),
       false},
      {"an account lends root's process carrying its identity", A, POST, kResourceProcess,
       forUser(L"alice", 700), false},
      {"an account lends a process that is gone", A, POST, kResourceProcess, forUser(L"alice", 999), false},
      {"a start without a user is the handler's to refuse", A, POST, kResourceProcess, nullptr, true},
      {"root starts for an account", R, POST, kResourceProcess, forUser(L"alice", 602), true},
      {"root stops the service account's", R, DELETE, kResourceProcess, forUser(kSystem), true},
      // The autorun (one value for the machine): root, or an administrator's registered process.
      {"root reserves the autorun", R, POST, kResourceAutorun, nullptr, true},
      {"root cancels the autorun", R, DELETE, kResourceAutorun, nullptr, true},
      {"an account reserves the autorun", A, POST, kResourceAutorun, nullptr, false},
      {"an account cancels the autorun", A, DELETE, kResourceAutorun, nullptr, false},
      {"an administrator's registered process reserves it", M, POST, kResourceAutorun, nullptr, true},
      {"an administrator's registered process cancels it", M, DELETE, kResourceAutorun, nullptr, true},
      {"an administrator's other process reserves it", [&] { return Requester(1003, 1003, 613, accounts); },
       POST, kResourceAutorun, nullptr, false},
      // The launch announcement: the announced process itself, standing for the end point's user.
      {"an account announces its own process", A, POST, kResourceProcessLaunched, announcing(601), true},
      {"an account announces process 0", A, POST, kResourceProcessLaunched, announcing(0), false},
      {"an account announces another process", A, POST, kResourceProcessLaunched, announcing(100), false},
      {"an account announces without a process", A, POST, kResourceProcessLaunched, nullptr, false},
      {"an account's process announces for another user", A, POST, kResourceProcessLaunched, announcing(601),
       false, L"bob"},
      {"an account's process announces for no user", A, POST, kResourceProcessLaunched, announcing(601),
       false, L"-"},
      {"root's process carrying an identity announces for the service account",
       [&] { return Requester(0, 0, 700, accounts); }, POST, kResourceProcessLaunched, announcing(700), false,
       kSystem},
      {"the service account's process announces for it", R, POST, kResourceProcessLaunched, announcing(100),
       true},
      {"the service account's process announces for no user", R, POST, kResourceProcessLaunched,
       announcing(100), true, L"-"},
      {"root announces another process", R, POST, kResourceProcessLaunched, announcing(500), false},
      // The stop notice: the end point's registered process alone.
      {"the registered process gives the stop notice", A, DELETE, kResourceProcessLaunched, nullptr, true},
      {"another process of the account gives it", [&] { return Requester(1001, 1001, 611, accounts); },
       DELETE, kResourceProcessLaunched, nullptr, false},
      {"root gives another end point's stop notice", R, DELETE, kResourceProcessLaunched, nullptr, false,
       L"alice"},
      {"a process without a pid gives it", [&] { return Requester(1001, 1001, 0, accounts); }, DELETE,
       kResourceProcessLaunched, nullptr, false},
      // Anything else is allowed.
      {"an account reads a process", A, GET, kResourceProcess, forUser(L"bob"), true},
      {"an account asks something else", A, GET, L"/system/other/", nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Requester who = row.who();
    // There are three cases: an empty fromUser takes the requester's own account, L"-" stands for
    // an end point without a user, and any other text is used as it is. The dash is needed because
    // the empty string is already taken by the default.
    const std::wstring user = row.fromUser.empty() ? who.account : row.fromUser == L"-" ? L"" : row.fromUser;
    Message m = request(service, MessageActor(L"tbclient", user), row.method, row.resource);
    // Rows with a null setup send no data members. The check is required, since calling an empty
    // std::function throws.
    if (row.setup) row.setup(m);
    // The registered process is looked up by the message's source end point and not by the
    // requester's account. In the row where root gives alice's stop notice, the source is
    // {L"tbclient", L"alice"}, the table gives 601, root's pid is 100, and the request is refused
    // although the requester is root.
    EXPECT_EQ(security::mayRequest(m, who, table.registeredProcessId(m.from()), accounts), row.allowed);
  }
}

// ---- requests to plug-ins ------------------------------------------------------------------------

TEST_F(RouterRules, WhoMayNameTheProcessOwner) {
  struct Row {
    const char* what;
    std::function<Requester()> who;
    std::optional<std::wstring> owner;  // none: not given
    bool allowed;
  };
  // Only a named user other than the requester's own is a problem, and only for a requester that
  // is not root. Root may even name a user that accounts does not know. The stranger is refused
  // because it has no account that L"somebody" could match.
  const std::vector<Row> rows = {
      {"root names any user", [&] { return root(); }, L"somebody", true},
      {"no owner named", [&] { return alice(); }, std::nullopt, true},
      {"an empty owner names nobody", [&] { return alice(); }, L"", true},
      {"an account names itself", [&] { return alice(); }, L"alice", true},
      {"an account names another", [&] { return alice(); }, L"bob", false},
      {"an account names root", [&] { return alice(); }, L"root", false},
      {"an account names the service account", [&] { return alice(); }, kSystem, false},
      {"an unknown account names anybody", [&] { return stranger(); }, L"somebody", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The source user L"x" belongs to none of the requesters, so the verdict has to come from the
    // requester itself and not from what the message says about its sender.
    Message m = request(MessageActor(L"tbecho", L""), MessageActor(L"tbclient", L"x"));
    if (row.owner) m.setStringData(L"process_owner", *row.owner);
    EXPECT_EQ(rules::mayNameProcessOwner(row.who(), m), row.allowed);
  }
  // An owner that is no string names nobody.
  Message m = request(MessageActor(L"tbecho", L""), MessageActor(L"tbclient", L"x"));
  m.setIntegerData(L"process_owner", 7);
  // Alice is used here because root may name anybody: a pass for her shows that the integer was
  // not taken as an owner.
  EXPECT_TRUE(rules::mayNameProcessOwner(alice(), m));
}

// Each row expects either an end point or a refusal from routeRequest. When the destination has no
// user, the rule picks the instance from the named owner, the flags and what is running. When it
// has one, the rule only decides whether the requester may reach it. With only bob's instance of
// L"tbother" running, alice's unaddressed request goes to the service account's end point,
// although that one is not running, and not to bob's.
TEST_F(RouterRules, ARequestToAPluginGoesToAnInstanceTheRequesterMayReach) {
  PluginFlags machineWide;
  machineWide.oneInstancePerMachine = true;
  PluginFlags rootOnly;
  rootOnly.servesRootOnly = true;
  // The three machine-wide plug-ins differ only in what runs: L"tbmachine" has the service
  // account's instance, L"tbidle" has none, and L"tbbothrun" has both that one and adam's. Other
  // plug-ins in the rows keep default flags.
  table.flags = {{L"tbmachine", machineWide},
                 {L"tbidle", machineWide},
                 {L"tbbothrun", machineWide},
                 {L"tbrootonly", rootOnly}};
  // L"tbquiet" and L"tbidle" are left out because their rows need a plug-in with nothing running.
  // Adding an instance for either would change what those rows test.
  table.running = {
      {L"tbecho", L"alice"},   {L"tbecho", L"bob"},       {L"tbecho", kSystem},     {L"tbother", L"bob"},
      {L"tbmachine", kSystem}, {L"tbperuser", kSystem},   {L"tbrootonly", kSystem}, {L"tbanyone", kSystem},
      {L"tbnouser", L""},      {L"tbbothrun", L"adam"},   {L"tbbothrun", kSystem},  {L"tbshared", L""},
      {L"tbshared", kSystem},  {L"tbeveryone", L"alice"}, {L"tbeveryone", L""},     {L"tbeveryone", kSystem}};
  using Actor = std::optional<MessageActor>;
  using Owner = std::optional<std::wstring>;
  // No owner and an empty owner are kept apart because they can lead to different targets. With
  // nothing running, alice's empty owner gives the end point without a user, while a missing owner
  // falls back to the service account's.
  const Owner none;  // no "process_owner"
  const Actor refused;
  const auto at = [](const wchar_t* plugin, const std::wstring& user) {
    return Actor(MessageActor(plugin, user));
  };
  struct Row {
    const char* what;
    std::function<Requester()> who;
    MessageActor to;
    Owner owner;
    Actor target;  // none: refused
    const wchar_t* resource = L"/echo/";
    Message::Method method = Message::METHOD_GET;
  };
  const auto A = [&] { return alice(); };
  const auto B = [&] { return bob(); };
  const auto R = [&] { return root(); };
  const auto M = [&] { return adam(); };
  const auto D = Message::METHOD_DELETE;
  // The machine-wide rows turn on three conditions together. Adam naming himself is sent to the
  // service account's L"tbmachine", but to his own end point for L"tbidle" (none running),
  // L"tbbothrun" (his own is running) and L"tbperuser" (flag not set). Alice is no administrator,
  // so she gets her own end point even for L"tbmachine".
  const std::vector<Row> rows = {
      // To the requester's own instance, named or not.
      {"an account naming itself", A, {L"tbecho", L""}, L"alice", at(L"tbecho", L"alice")},
      {"an account naming nobody", A, {L"tbecho", L""}, none, at(L"tbecho", L"alice")},
      {"an account naming an empty owner", A, {L"tbecho", L""}, L"", at(L"tbecho", L"alice")},
      {"another account naming itself", B, {L"tbecho", L""}, L"bob", at(L"tbecho", L"bob")},
      {"another account naming nobody", B, {L"tbecho", L""}, none, at(L"tbecho", L"bob")},
      // Never to another account's instance: without an owner the service account's takes it.
      {"only another account runs it", A, {L"tbother", L""}, none, at(L"tbother", kSystem)},
      {"only an instance without a user runs", A, {L"tbnouser", L""}, none, at(L"tbnouser", L"")},
      {"nothing runs and an empty owner is given", A, {L"tbquiet", L""}, L"", at(L"tbquiet", L"")},
      {"root naming nobody", R, {L"tbecho", L""}, none, at(L"tbecho", kSystem)},
      {"root naming nobody where nothing runs", R, {L"tbquiet", L""}, none, at(L"tbquiet", kSystem)},
      // Of the running instances: the requester's own, then the one without a user, then the
      // service account's (root's own).
      {"an account naming nobody, all three run", A, {L"tbeveryone", L""}, none, at(L"tbeveryone", L"alice")},
      {"an account naming nobody, no user's and the service account's run",
       A,
       {L"tbshared", L""},
       none,
       at(L"tbshared", L"")},
      {"root naming nobody, its own and no user's run",
       R,
       {L"tbshared", L""},
       none,
       at(L"tbshared", kSystem)},
      // A forged owner is refused, running instance or not.
      {"an account naming another's running instance", A, {L"tbecho", L""}, L"bob", refused},
      {"an account naming another that runs none", A, {L"tbquiet", L""}, L"bob", refused},
      {"an account naming root", A, {L"tbquiet", L""}, L"root", refused},
      {"an account naming the service account", A, {L"tbquiet", L""}, kSystem, refused},
      // Root names any user: that user's instance, started when none runs.
      {"root naming an account", R, {L"tbecho", L""}, L"alice", at(L"tbecho", L"alice")},
      {"root naming an account that runs none", R, {L"tbquiet", L""}, L"bob", at(L"tbquiet", L"bob")},
      // Addressed to a user: an account reaches its own and the service account's, never another's.
      {"an account addressing its own", A, {L"tbquiet", L"alice"}, none, at(L"tbquiet", L"alice")},
      {"an account addressing another's running instance", A, {L"tbecho", L"bob"}, none, refused},
      {"an account addressing another's that does not run", A, {L"tbquiet", L"bob"}, none, refused},
      {"an account addressing another's, naming itself", A, {L"tbquiet", L"bob"}, L"alice", refused},
      {"an account addressing the service account's",
       A,
       {L"tbquiet", kSystem},
       none,
       at(L"tbquiet", kSystem)},
      {"an account addressing root by its account name", A, {L"tbquiet", L"root"}, none, refused},
      {"root addressing an account's", R, {L"tbquiet", L"bob"}, none, at(L"tbquiet", L"bob")},
      // The service account's instance of a plug-in that serves root alone.
      {"an account addressing a root-only plug-in", A, {L"tbrootonly", kSystem}, none, refused},
      {"an account reaching a root-only plug-in without a user", A, {L"tbrootonly", L""}, none, refused},
      {"an administrator addressing a root-only plug-in", M, {L"tbrootonly", kSystem}, none, refused},
      {"root addressing a root-only plug-in", R, {L"tbrootonly", kSystem}, none, at(L"tbrootonly", kSystem)},
      {"an account addressing a plug-in for any account",
       A,
       {L"tbanyone", kSystem},
       none,
       at(L"tbanyone", kSystem)},
      // An administrator's instance of a plug-in with one instance for the machine would run as root:
      // the service account's running instance takes the request.
      {"an administrator naming itself, machine-wide",
       M,
       {L"tbmachine", L""},
       L"adam",
       at(L"tbmachine", kSystem)},
      {"root naming an administrator, machine-wide",
       R,
       {L"tbmachine", L""},
       L"adam",
       at(L"tbmachine", kSystem)},
      {"an administrator, machine-wide, none running", M, {L"tbidle", L""}, L"adam", at(L"tbidle", L"adam")},
      // The named owner's running instance takes it, before the service account's.
      {"an administrator naming itself, machine-wide, its own running",
       M,
       {L"tbbothrun", L""},
       L"adam",
       at(L"tbbothrun", L"adam")},
      {"root naming an administrator, machine-wide, its own running",
       R,
       {L"tbbothrun", L""},
       L"adam",
       at(L"tbbothrun", L"adam")},
      {"an administrator naming itself, per user",
       M,
       {L"tbperuser", L""},
       L"adam",
       at(L"tbperuser", L"adam")},
      {"an account naming itself, machine-wide",
       A,
       {L"tbmachine", L""},
       L"alice",
       at(L"tbmachine", L"alice")},
      // The service's own requests are never forwarded to a plug-in.
      {"an account's stop to another's instance", A, {L"tbecho", L"bob"}, none, refused, kResourceProcess, D},
      {"an account's stop to the service account's",
       A,
       {L"tbecho", kSystem},
       none,
       refused,
       kResourceProcess,
       D},
      {"an account's stop to its own", A, {L"tbecho", L"alice"}, none, refused, kResourceProcess, D},
      {"an account's uninstall to another's", A, {L"tbecho", L"bob"}, none, refused, kResourcePlugin, D},
      {"an account's uninstall to the service account's",
       A,
       {L"tbecho", kSystem},
       none,
       refused,
       kResourcePlugin,
       D},
      {"an account's uninstall to its own", A, {L"tbecho", L"alice"}, none, refused, kResourcePlugin, D},
      {"an account's start to a plug-in without a user",
       A,
       {L"tbecho", L""},
       none,
       refused,
       kResourceProcess,
       Message::METHOD_POST},
      {"root's uninstall to a plug-in", R, {L"tbecho", kSystem}, none, refused, kResourcePlugin, D},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Message m = request(row.to, MessageActor(L"tbclient", row.who().account), row.method, row.resource);
    if (row.owner) m.setStringData(L"process_owner", *row.owner);
    const rules::Route route = rules::routeRequest(row.who(), m, table, accounts);
    // This has to be an assertion that stops the test, because the code below reads route.target
    // and an empty optional must not be dereferenced. When the two sides disagree, the message
    // shows the unexpected target or the refusal text.
    ASSERT_EQ(route.target.has_value(), row.target.has_value())
        << (route.target ? narrow(route.target->id()) : narrow(route.refusal));
    if (row.target) {
      EXPECT_EQ(route.target->plugin(), row.target->plugin());
      EXPECT_EQ(route.target->user(), row.target->user());
    } else {
      // The refusal text starts with the resource that was asked for, so a refused row with the
      // default resource expects L"/echo/ is not allowed for this account". Rewording the text in
      // the rule breaks every refused row.
      EXPECT_EQ(route.refusal, std::wstring(row.resource) + L" is not allowed for this account");
    }
  }
}

// ---- answers -------------------------------------------------------------------------------------

TEST_F(RouterRules, AnAccountsAnswerNamingAnotherAccountsFileDoesNotPass) {
  using rules::AnswerVerdict;
  struct Row {
    const char* what;
    std::function<Requester()> who;
    std::wstring file;  // the data stream "stream"; empty: none
    std::function<std::shared_ptr<MessageResponse>()> response;
    AnswerVerdict verdict;
    std::wstring requester = L"tbclient";  // the plug-in that asked
  };
  using Make = std::function<std::shared_ptr<MessageResponse>()>;
  const Make complete = [] { return MessageResponse::createComplete(); };
  const Make error = [] { return MessageResponse::createError(MessageError(L"x", 1, L"failed")); };
  const Make accept = [] { return MessageResponse::createAccept(); };
  const Make progress = [] { return MessageResponse::createProgress(50); };
  // What happens to a stopped answer depends on its kind: Complete and Error are refused, while
  // Accept and Progress are dropped. Reading the rows in pairs shows what else counts. The same
  // file of alice's stops bob's Complete but not her own or root's, and an answer to L"mtesskrn"
  // passes even when it names root's file.
  const std::vector<Row> rows = {
      {"a Complete naming root's file", [&] { return alice(); }, L"/t/_temp/x/roots", complete,
       AnswerVerdict::refuse},
      {"an Error naming root's file", [&] { return alice(); }, L"/t/_temp/x/roots", error,
       AnswerVerdict::refuse},
      {"an Accept naming root's file", [&] { return alice(); }, L"/t/_temp/x/roots", accept,
       AnswerVerdict::drop},
      {"a Progress naming root's file", [&] { return alice(); }, L"/t/_temp/x/roots", progress,
       AnswerVerdict::drop},
      {"a Complete naming another account's file", [&] { return bob(); }, L"/t/_temp/x/alices", complete,
       AnswerVerdict::refuse},
      {"a Complete naming its own file", [&] { return alice(); }, L"/t/_temp/x/alices", complete,
       AnswerVerdict::pass},
      {"a Complete naming no file of the temporary folders", [&] { return alice(); }, L"/elsewhere", complete,
       AnswerVerdict::pass},
      {"a Complete without a data stream", [&] { return alice(); }, L"", complete, AnswerVerdict::pass},
      {"root's Complete naming an account's file", [&] { return root(); }, L"/t/_temp/x/alices", complete,
       AnswerVerdict::pass},
      {"an answer to the service's own request", [&] { return alice(); }, L"/t/_temp/x/roots", complete,
       AnswerVerdict::pass, L"mtesskrn"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Message asked = request(MessageActor(L"tbecho", L""), MessageActor(row.requester, kSystem));
    Message a = answer(asked, row.response());
    if (!row.file.empty()) a.setDataStream(L"stream", tessaband::DataStream(row.file));
    // Declared inside the loop so that each row starts with an empty string. The check below then
    // shows that a passing answer leaves it untouched, and that a refused or dropped one reports
    // the key of the data stream, here L"stream", and not its path.
    std::wstring stream;
    EXPECT_EQ(rules::answerVerdict(row.who(), a, accounts, &stream), row.verdict);
    EXPECT_EQ(stream, row.verdict == AnswerVerdict::pass ? L"" : L"stream");
  }
  // The same split as between refused and dropped answers above: Complete and Error end a request,
  // Accept and Progress do not.
  const std::vector<std::pair<Make, bool>> finals = {
      {complete, true}, {error, true}, {accept, false}, {progress, false}};
  for (const auto& [response, isFinal] : finals)
    EXPECT_EQ(rules::isFinalAnswer(answer(request({L"a", L""}, {L"b", L""}), response())), isFinal);
  // A message that carries no response at all must be handled too, and it does not count as a
  // final answer.
  EXPECT_FALSE(rules::isFinalAnswer(request({L"a", L""}, {L"b", L""})));
}

// ---- processes that stand for an end point or lend their identity ------------------------------

TEST_F(RouterRules, WhichProcessStandsForAnEndPointAndWhichLendsItsIdentity) {
  struct Register {
    std::uint32_t process;
    std::wstring user;
    bool allowed;
  };
  // Process 0 and process 999 both lack an entry in accounts, yet 0 may register for alice and 999
  // may not, so the rule has to deal with 0 before it looks up an owner. An end point without a
  // user is open to process 100, which is the service account's, but not to 601 or to 700, which
  // carries alice's identity.
  const std::vector<Register> registrations = {
      {0, L"alice", true},   {601, L"alice", true}, {601, L"bob", false}, {601, L"", false},
      {601, kSystem, false}, {100, kSystem, true},  {100, L"", true},     {100, L"alice", false},
      {700, L"alice", true}, {700, kSystem, false}, {700, L"", false},    {999, L"alice", false},
      {999, kSystem, false},
  };
  for (const Register& r : registrations) {
    SCOPED_TRACE(testing::Message() << "process " << r.process << " for '" << narrow(r.user) << "'");
    EXPECT_EQ(security::mayRegisterAs(r.process, r.user, accounts), r.allowed);
  }
  struct Lend {
    std::uint32_t process;
    std::uint32_t sender;
    bool allowed;
  };
  // Here the owner's uid decides and not the name. Process 700 carries alice's name but belongs to
  // uid 0, so uid 1001 may not lend it, although the same process may register for her. Uid 0 may
  // lend any of the listed processes, even 999, which has no owner entry.
  const std::vector<Lend> lends = {
      {0, 1001, true},    {601, 1001, true},  {602, 1001, false}, {500, 1001, false},
      {700, 1001, false}, {999, 1001, false}, {602, 0, true},     {999, 0, true},
  };
  for (const Lend& l : lends) {
    SCOPED_TRACE(testing::Message() << "process " << l.process << " lent by uid " << l.sender);
    EXPECT_EQ(security::mayLendProcess(l.process, l.sender, accounts), l.allowed);
  }
}

// ---- the flags of a plugin.json ------------------------------------------------------------------

TEST_F(RouterRules, APluginJsonsMembersSetThePluginsFlags) {
  struct Row {
    const char* json;
    PluginFlags flags;
  };
  const auto flags = [](bool one, bool rootOnly) {
    PluginFlags f;
    f.oneInstancePerMachine = one;
    f.servesRootOnly = rootOnly;
    return f;
  };
  // A member that is no JSON boolean is read as absent.
  const std::vector<Row> rows = {
      {R"({})", flags(false, false)},
      {R"({"one_instance_per_machine": true})", flags(true, false)},
      {R"({"serves_root_only": true})", flags(false, true)},
      {R"({"one_instance_per_machine": true, "serves_root_only": true})", flags(true, true)},
      {R"({"one_instance_per_machine": false, "serves_root_only": false})", flags(false, false)},
      {R"({"serves_root_only": true, "other": 1})", flags(false, true)},
      {R"({"serves_root_only": "yes"})", flags(false, false)},
      {R"({"one_instance_per_machine": 1, "serves_root_only": true})", flags(false, true)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    // The JSON comes from the row, and the path is the same for every row whatever its members
    // are. Each member is read on its own: with the number 1 for the first flag and true for the
    // second, the expected flags are false and true, so one unusable member does not spoil the
    // other.
    EXPECT_EQ(Plugin::flagsOf(nlohmann::json::parse(row.json), L"/opt/x/plugin.json"), row.flags);
  }
}

}  // namespace
