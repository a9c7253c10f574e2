// Owner and mode changes that never follow links, and the trusted-path check.
#include "platform/security.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/folders.h"
#include "platform/machine.h"
#include "platform/system.h"
#include "platform/trusted_path.h"
#include "testsupport/machine_root.h"

namespace sec = tessaband::platform::security;
namespace fs = std::filesystem;

namespace {

// Runs the owner and mode changes, the folder creation and the path check against real files, then
// reads the result back from the file system. The tests build their entries in a scratch folder
// that is removed at the end, or below a MachineRoot for the facts about the machine. They have to
// run as root, since they give files to user 1 and expect the rest to belong to root. Entries are
// read with lstat, so a link shows as itself and a missing entry as all zeroes.
struct stat statOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// The mode is set afterwards because the umask cuts the one given at creation: with 022, 0666
// would end as 0644.
void touch(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

// A scratch folder below /tmp (root-owned and sticky), so the trusted-path walk can succeed.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/tbsecXXXXXX";
    // mkdtemp writes the name into the array, which therefore cannot be a literal, and makes the
    // folder with mode 0700; the chmod opens it for reading.
    m_path = ::mkdtemp(tmpl);
    ::chmod(m_path.c_str(), 0755);
  }
  ~Scratch() {
    // With an error code remove_all does not throw, which a destructor must not do. It removes
    // links themselves and leaves their targets.
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

}  // namespace

TEST(Security, ChangesNeverFollowLinks) {
  Scratch s;
  fs::path outside = s.path() / "outside";
  touch(outside, 0600);
  fs::create_directory(s.path() / "tree");
  fs::create_directory(s.path() / "tree" / "sub");
  touch(s.path() / "tree" / "sub" / "file", 0666);
  fs::create_symlink(outside, s.path() / "tree" / "link");
  // Points back to the scratch folder above the tree: a walk that followed it would change that
  // folder's mode, which the last check would notice.
  fs::create_symlink(s.path(), s.path() / "tree" / "sub" / "dirlink");
  // A second name for the same file, so a change through "hard" would show on "outside".
  ASSERT_EQ(::link(outside.c_str(), (s.path() / "tree" / "hard").c_str()), 0);

  // A link in place of the folder or file is refused, and its target stays as it was.
  EXPECT_EQ(sec::applyToFolder(s.path() / "tree" / "link", {1, 1, 0777}),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(sec::applyToFile(s.path() / "tree" / "link", {1, 1, 0777}),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(sec::applyToFolder(s.path() / "tree" / "sub" / "file", {std::nullopt, std::nullopt, 0700}));

  // The tree holds five entries: "sub", "link", "hard", "sub/file" and "sub/dirlink". Three are
  // passed over, and the top folder itself is not handed to the callback, which leaves 2.
  int visited = 0;
  auto ec =
      sec::applyBelow(s.path() / "tree", [&](const sec::EntryInfo& e) -> std::optional<sec::Descriptor> {
        ++visited;
        return sec::Descriptor{1, 1, e.isDirectory ? 01777 : 0640};
      });
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(visited, 2);  // "sub" and "sub/file": no links, no hard-linked file
  EXPECT_EQ(statOf(s.path() / "tree" / "sub").st_mode & 07777, 01777u);
  EXPECT_EQ(statOf(s.path() / "tree" / "sub" / "file").st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(s.path() / "tree" / "sub" / "file").st_uid, 1u);
  struct stat o = statOf(outside);
  EXPECT_EQ(o.st_mode & 07777, 0600u);
  EXPECT_EQ(o.st_uid, 0u);
  EXPECT_EQ(statOf(s.path()).st_mode & 07777, 0755u);
}

TEST(Security, CreateFolders) {
  Scratch s;
  fs::path deep = s.path() / "a" / "b" / "c";
  EXPECT_FALSE(sec::createFolders(deep, {0, 0, 0750}));
  EXPECT_EQ(statOf(s.path() / "a").st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(deep).st_mode & 07777, 0750u);
  EXPECT_FALSE(sec::createFolders(deep, {0, 0, 0700}));  // existing folders stay as they are
  EXPECT_EQ(statOf(deep).st_mode & 07777, 0750u);
  // The single-folder call reports an existing folder as an error, while createFolders above
  // accepts it.
  EXPECT_EQ(sec::createFolder(deep, {}), std::errc::file_exists);
  touch(s.path() / "file", 0644);
  EXPECT_EQ(sec::createFolders(s.path() / "file" / "x", {}), std::errc::not_a_directory);
}

TEST(TrustedPath, OneRuleForEveryCaller) {
  Scratch s;
  const fs::path& base = s.path();
  touch(base / "good", 0755);
  touch(base / "groupw", 0775);
  // Writable by others but not by the group, the reverse of "groupw", so each bit is tested alone.
  touch(base / "worldw", 0757);
  touch(base / "userfile", 0755);
  ASSERT_EQ(::chown((base / "userfile").c_str(), 1, 1), 0);
  fs::create_directory(base / "open");
  ::chmod((base / "open").c_str(), 0777);
  touch(base / "open" / "prog", 0755);
  // Open to all like "open", yet accepted: with the sticky bit, other users cannot rename or
  // delete root's file there, so they cannot replace it.
  fs::create_directory(base / "sticky");
  ::chmod((base / "sticky").c_str(), 01777);
  touch(base / "sticky" / "prog", 0755);
  // The program inside belongs to root, but the folder's owner could swap it for another, so the
  // folder alone must cause the refusal.
  fs::create_directory(base / "userdir");
  ASSERT_EQ(::chown((base / "userdir").c_str(), 1, 1), 0);
  touch(base / "userdir" / "prog", 0755);
  fs::create_symlink(base / "good", base / "link");
  fs::create_symlink(base / "sticky", base / "dirlink");
  fs::create_directory(base / "dir");

  struct {
    std::string path;
    bool trusted;
    std::string reason;  // start of the reason
  } cases[] = {
      {(base / "good").string(), true, ""},
      {(base / "sticky" / "prog").string(), true, ""},
      {(base / "groupw").string(), false, "file writable by group or others"},
      {(base / "worldw").string(), false, "file writable by group or others"},
      {(base / "userfile").string(), false, "file not owned by root"},
      {(base / "open" / "prog").string(), false, "folder not owned by root or writable by others"},
      {(base / "userdir" / "prog").string(), false, "folder not owned by root or writable by others"},
      {(base / "link").string(), false, "symbolic link"},
      {(base / "dirlink" / "prog").string(), false, "symbolic link"},
      {(base / "dir").string(), false, "not a regular file"},
      {(base / "missing").string(), false, "cannot open"},
      {(base / "dir" / ".." / "good").string(), false, "not a canonical path"},
      {base.string() + "//good", false, "not a canonical path"},
      {"relative/prog", false, "not an absolute path"},
      {"", false, "not an absolute path"},
  };
  for (const auto& c : cases) {
    auto r = tessaband::platform::checkTrustedPath(c.path);
    EXPECT_EQ(r.trusted, c.trusted) << c.path << ": " << r.reason;
    // A prefix test, so a reason may go on with details; the empty reason of the trusted rows
    // matches any text.
    EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << c.path << ": " << r.reason;
  }
  // Allowed top folders are compared by components.
  EXPECT_TRUE(tessaband::platform::checkTrustedPath(base / "sticky" / "prog", {base / "sticky"}));
  // One matching folder in the list is enough, and a slash at its end makes no difference.
  EXPECT_TRUE(tessaband::platform::checkTrustedPath(base / "good", {"/nowhere", base.string() + "/"}));
  // "goo" is the beginning of "good" as text but not a folder above it, so comparing plain strings
  // would wrongly accept the path.
  auto r = tessaband::platform::checkTrustedPath(base / "good", {base / "goo"});
  EXPECT_FALSE(r);
  EXPECT_EQ(r.reason.rfind("outside the allowed folders", 0), 0u);
  std::string why;
  EXPECT_FALSE(tessaband::platform::isTrustedPath((base / "groupw").string(), why));
  EXPECT_FALSE(why.empty());
}

TEST(MachineFacts, FoldersDiskSpaceAndUuids) {
  tessaband::test::MachineRoot machine;
  fs::path appData = tessaband::platform::folders::commonAppDataFolder();
  EXPECT_EQ(appData, machine.path() / "ProgramData");
  struct stat st = statOf(appData);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto free1 = tessaband::platform::system::freeDiskSpaceOfMachine();
  // This path does not exist, and the call must still give a figure.
  auto free2 = tessaband::platform::system::freeDiskSpace(machine.path() / "not" / "yet");
  ASSERT_TRUE(free1 && free2);
  EXPECT_GT(*free1, 0u);

  std::string a = tessaband::platform::system::createUuid(), b = tessaband::platform::system::createUuid();
  EXPECT_NE(a, b);
  for (const std::string& u : {a, b}) {
    // Stops here on a wrong length, so the fixed positions read below exist: 32 hex digits and 4
    // dashes make 36.
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t i = 0; i < u.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(u[i], '-');
      else
        EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
    }
    EXPECT_EQ(u[14], '4');  // random version
  }
}

TEST(MachineFacts, AppDataFolderRefusesALinkInItsPlace) {
  tessaband::test::MachineRoot machine;
  Scratch elsewhere;
  fs::create_symlink(elsewhere.path(), machine.path() / "ProgramData");
  // An empty path is how the call reports failure, so callers have to check for it before they
  // append to it.
  EXPECT_TRUE(tessaband::platform::folders::commonAppDataFolder().empty());
}
