// The steps of reading a process's identity and of opening a start's output file, each on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/accounts.h"
#include "platform/process_steps.h"
#include "testsupport/machine_root.h"

using namespace tessaband::platform;
using namespace tessaband::platform::process_steps;

namespace {

// "nobody" exists on every Debian system; the tests only look it up.
constexpr uid_t kNobody = 65534;

// Builds text in the layout of /proc/PID/status. Uid and Gid take four numbers separated by tabs:
// real, effective, saved and file-system id. The other lines are there so that the parser has to
// find its own by name and not by position.
std::string statusText(const std::string& uids, const std::string& gids, const std::string& groups = "") {
  return "Name:\tsu\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + uids + "\nGid:\t" + gids +
         "\nFDSize:\t64\nGroups:\t" + groups + "\n";
}

TEST(ProcessSteps, StatusIdsTellASingleIdentityFromASetUserIdProgramMidWay) {
  struct Case {
    const char* what;
    std::string status;
    bool parses;
    bool single;
    bool mayCarry;
  };
  // Uids and gids are judged apart: each set of four must be equal within itself, but the two may
  // differ. Root with gid 1000 four times is therefore still single. Carrying another user depends
  // on root in the uids alone. A missing line or fewer than four numbers makes the whole parse
  // fail.
  const Case cases[] = {
      {"an ordinary process", statusText("1000\t1000\t1000\t1000", "1000\t1000\t1000\t1000", "1000 27"), true,
       true, false},
      {"root", statusText("0\t0\t0\t0", "0\t0\t0\t0"), true, true, true},
      {"su at its prompt", statusText("1000\t0\t0\t0", "1000\t1000\t1000\t1000"), true, false, false},
      {"effective user dropped", statusText("0\t1000\t0\t1000", "0\t0\t0\t0"), true, false, false},
      {"saved uid kept", statusText("1000\t1000\t0\t1000", "1000\t1000\t1000\t1000"), true, false, false},
      {"set-group-id mid-way", statusText("1000\t1000\t1000\t1000", "1000\t0\t0\t0"), true, false, false},
      {"file-system uid apart", statusText("1000\t1000\t1000\t0", "1000\t1000\t1000\t1000"), true, false,
       false},
      {"root with a user's gid", statusText("0\t0\t0\t0", "1000\t1000\t1000\t1000"), true, true, true},
      {"no Gid line", "Name:\tx\nUid:\t0\t0\t0\t0\n", false, false, false},
      {"short Uid line", statusText("1000\t1000", "1000\t1000\t1000\t1000"), false, false, false},
      {"empty", "", false, false, false},
  };
  for (const auto& c : cases) {
    auto ids = parseStatusIds(c.status);
    ASSERT_EQ(ids.has_value(), c.parses) << c.what;
    // Rows that do not parse have no ids to judge.
    if (!ids) continue;
    EXPECT_EQ(hasSingleIdentity(*ids), c.single) << c.what;
    EXPECT_EQ(mayCarryIdentity(*ids), c.mayCarry) << c.what;
  }
  auto ids = parseStatusIds(statusText("1000\t1000\t1000\t1000", "100\t100\t100\t100", "100 27 4"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->uids[0], 1000u);
  EXPECT_EQ(ids->gids[3], 100u);
  // The groups keep the order of the file; they are not sorted.
  EXPECT_EQ(ids->groups, (std::vector<gid_t>{100, 27, 4}));
}

// The fourth id follows the effective one, as the kernel does it when a program changes its
// effective id. The groups stay empty.
ProcessIds idsOf(uid_t r, uid_t e, uid_t s, gid_t g = 0) {
  ProcessIds ids;
  ids.uids = {r, e, s, e};
  ids.gids = {g, g, g, g};
  return ids;
}

TEST(ProcessSteps, TokenIsTheRealUserAndCarriedUsersOnlyForRootThroughAndThrough) {
  const std::string nobody = std::to_string(kNobody);
  const std::string root = accounts::localSystemName();
  struct Case {
    const char* what;
    ProcessIds ids;
    Environment env;
    bool refused;
    uid_t uid;
    uid_t userUid;
  };
  // The carried user is read only when every uid is root. An unusable SUDO_UID such as "12x" is
  // passed over in favour of SUDO_USER, and one that names root or no known account leaves the
  // token as plain root. A process of another user keeps its own identity, whatever its
  // environment names.
  const Case cases[] = {
      {"root", idsOf(0, 0, 0), {}, false, 0, 0},
      {"sudo's child", idsOf(0, 0, 0), {{"SUDO_UID", nobody}}, false, 0, kNobody},
      {"pkexec's child", idsOf(0, 0, 0), {{"PKEXEC_UID", nobody}}, false, 0, kNobody},
      {"a named user", idsOf(0, 0, 0), {{"SUDO_USER", "nobody"}}, false, 0, kNobody},
      {"a bad uid text falls back to the name",
       idsOf(0, 0, 0),
       {{"SUDO_UID", "12x"}, {"SUDO_USER", "nobody"}},
       false,
       0,
       kNobody},
      {"SUDO_UID of root carries no one", idsOf(0, 0, 0), {{"SUDO_UID", "0"}}, false, 0, 0},
      {"an unknown carried uid", idsOf(0, 0, 0), {{"SUDO_UID", "3999999999"}}, false, 0, 0},
      {"a user naming another",
       idsOf(kNobody, kNobody, kNobody, kNobody),
       {{"SUDO_UID", "0"}},
       false,
       kNobody,
       kNobody},
      {"su at its prompt", idsOf(kNobody, 0, 0, kNobody), {}, true, 0, 0},
      {"a set-user-id passwd naming a victim",
       idsOf(kNobody, 0, 0, kNobody),
       {{"SUDO_UID", "0"}},
       true,
       0,
       0},
      {"root with a saved user", idsOf(0, 0, kNobody), {{"SUDO_UID", nobody}}, true, 0, 0},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    auto token = tokenFromIds(c.ids, c.env, ec);
    if (c.refused) {
      EXPECT_FALSE(token) << c.what;
      EXPECT_EQ(ec, ProcessError::mixedIdentity) << c.what;
      EXPECT_NE(ec.message().find("set-user-id"), std::string::npos) << c.what;
      continue;
    }
    ASSERT_TRUE(token) << c.what << ": " << ec.message();
    EXPECT_EQ(token->uid, c.uid) << c.what;
    EXPECT_EQ(token->userUid, c.userUid) << c.what;
    EXPECT_EQ(token->userName, c.userUid == 0 ? root : "nobody") << c.what;
  }
  std::error_code ec;
  // A process's own uid without an account is an error, unlike an unknown carried uid, which is
  // merely ignored.
  EXPECT_FALSE(tokenFromIds(idsOf(3999999999u, 3999999999u, 3999999999u), {}, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(ProcessSteps, EnvironBlockKeepsNamedEntriesInOrder) {
  using namespace std::string_literals;
  // The s suffix makes a string that keeps its inner zero bytes; a plain literal would end at the
  // first one. The entry with an empty name and the one without an equals sign are dropped,
  // "B=x=y" is split at its first sign, and C stays with an empty value.
  EXPECT_EQ(parseEnvironBlock("A=1\0=skipped\0noequals\0B=x=y\0C=\0"s),
            (Environment{{"A", "1"}, {"B", "x=y"}, {"C", ""}}));
  // The last entry counts even if no zero byte closes it.
  EXPECT_EQ(parseEnvironBlock("LAST=no terminator"), (Environment{{"LAST", "no terminator"}}));
  EXPECT_TRUE(parseEnvironBlock("").empty());
}

// What a token carries from the environment it came from: the session's display, bus, locale and
// proxy variables, nothing else.
TEST(ProcessSteps, TokenKeepsTheSessionsVariablesAndNoOthers) {
  // Names are matched exactly, letter case included: http_proxy and HTTP_PROXY pass, Http_Proxy
  // does not. For locale variables the prefix LC_ needs something after it.
  const std::pair<const char*, bool> cases[] = {
      {"DISPLAY", true},
      {"WAYLAND_DISPLAY", true},
      {"XAUTHORITY", true},
      {"XDG_RUNTIME_DIR", true},
      {"DBUS_SESSION_BUS_ADDRESS", true},
      {"LANG", true},
      {"LANGUAGE", true},
      {"LC_ALL", true},
      {"LC_TIME", true},
      {"http_proxy", true},
      {"HTTP_PROXY", true},
      {"https_proxy", true},
      {"HTTPS_PROXY", true},
      {"ftp_proxy", true},
      {"FTP_PROXY", true},
      {"all_proxy", true},
      {"ALL_PROXY", true},
      {"no_proxy", true},
      {"NO_PROXY", true},
      {"LC_", false},
      {"HOME", false},
      {"USER", false},
      {"PATH", false},
      {"LD_PRELOAD", false},
      {"SUDO_UID", false},
      {"PKEXEC_UID", false},
      {"TESSABAND_ROOT", false},
      {"Http_Proxy", false},
      {"socks_proxy", false},
  };
  Environment env;
  Environment kept;
  for (const auto& [name, session] : cases) {
    EXPECT_EQ(isSessionVariable(name), session) << name;
    // Each value is made from its name, so a value that ends up under the wrong name is noticed.
    // Both lists grow in table order, and the comparison needs that order kept.
    env.emplace_back(name, std::string("v-") + name);
    if (session) kept.emplace_back(name, std::string("v-") + name);
  }
  EXPECT_EQ(sessionVariables(env), kept);
  std::error_code ec;
  // The same filter must apply on the way into a token. The made-up values of SUDO_UID and
  // PKEXEC_UID are not numbers, so they name no user and the token can still be built as root.
  auto token = tokenFromIds(idsOf(0, 0, 0), env, ec);
  ASSERT_TRUE(token) << ec.message();
  EXPECT_EQ(token->environment, kept);
}

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ProcessSteps, OutputFileIsAppendedOrCreatedPrivateAndNeverAPlantedEntry) {
  tessaband::test::MachineRoot machine;
  const auto folder = machine.path() / "out";
  std::filesystem::create_directories(folder);

  // Missing: created 0600. Existing and the caller's own: appended to.
  std::error_code ec;
  const auto log = folder / "service.log";
  // The first round finds no file and creates it, the second finds it and must add to the end.
  for (const char* line : {"one\n", "two\n"}) {
    int fd = openOutputFile(log.string(), ec);
    ASSERT_GE(fd, 0) << ec.message();
    EXPECT_EQ(::write(fd, line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line)));
    // The descriptor becomes a program's standard output, so its writes must block in the usual
    // way. Close-on-exec keeps this copy itself from leaking into a started program.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
  }
  EXPECT_EQ(contentOf(log), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Planted entries: a link to a file, a FIFO (opening it must not block), another account's
  // file and a folder. None is opened, the link's target stays as it was.
  const auto target = folder / "target";
  std::ofstream(target) << "kept";
  std::filesystem::create_symlink(target, folder / "link");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0666), 0);
  std::ofstream(folder / "foreign") << "theirs";
  // Only root can give a file away, so the case of another account's file is prepared here, and
  // checked further down, only when the test runs as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((folder / "foreign").c_str(), kNobody, kNobody), 0);
  }
  std::filesystem::create_directories(folder / "dir");
  struct Case {
    const char* name;
    std::errc expected;
  };
  // Each entry is refused with an error of its own: a link is not followed, a FIFO without a
  // reader cannot be opened for writing without blocking, and a folder cannot be opened for
  // writing at all.
  const Case planted[] = {
      {"link", std::errc::too_many_symbolic_link_levels},
      {"fifo", std::errc::no_such_device_or_address},  // no reader: refused at once
      {"dir", std::errc::is_a_directory},
  };
  for (const auto& c : planted) {
    EXPECT_EQ(openOutputFile((folder / c.name).string(), ec), -1) << c.name;
    EXPECT_EQ(ec, c.expected) << c.name << ": " << ec.message();
  }
  // A FIFO that somebody reads opens without blocking, and is refused then.
  int reader = ::open((folder / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  // With a reader present the open call itself succeeds, so the refusal has to come from looking
  // at the type of what was opened. That explains the different error, invalid_argument.
  ASSERT_GE(reader, 0);
  EXPECT_EQ(openOutputFile((folder / "fifo").string(), ec), -1);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  ::close(reader);
  if (::geteuid() == 0) {
    EXPECT_EQ(openOutputFile((folder / "foreign").string(), ec), -1);
    EXPECT_EQ(ec, std::errc::operation_not_permitted);
  }
  // A refused open must also have changed nothing: neither the link's target nor the other
  // account's file may be truncated or written to.
  EXPECT_EQ(contentOf(target), "kept");
  EXPECT_EQ(contentOf(folder / "foreign"), "theirs");
  EXPECT_EQ(openOutputFile("", ec), -1);
}

}  // namespace
