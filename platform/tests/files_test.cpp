// Files and folders worked on from an anchor: no link followed, nothing planted opened or adopted.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

namespace fs = std::filesystem;
namespace files = tessaband::platform::files;

namespace {

struct stat statOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// What can stand where an entry is to be made.
struct Plant {
  const char* what;
  std::function<void(const fs::path& at, const fs::path& target)> make;
};

const Plant kPlants[] = {
    {"file", [](const fs::path& at, const fs::path&) { writeFile(at, "planted"); }},
    {"fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
    {"link to a folder",
     [](const fs::path& at, const fs::path& target) { fs::create_directory_symlink(target, at); }},
    {"dangling link",
     [](const fs::path& at, const fs::path& target) { fs::create_symlink(target / "none", at); }},
};

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    target = machine.path() / "target";
    fs::create_directory(target);
    writeFile(target / "keep", "keep");
    targetMode = statOf(target).st_mode;
    std::error_code ec;
    anchor = files::openFolder(machine.path(), ec);
    ASSERT_TRUE(anchor.valid()) << ec.message();
  }
  void expectTargetUntouched() {
    EXPECT_EQ(readFile(target / "keep"), "keep");
    EXPECT_EQ(statOf(target).st_mode, targetMode);
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
  }
  tessaband::test::MachineRoot machine;
  fs::path target;
  mode_t targetMode = 0;
  files::Descriptor anchor;
};

}  // namespace

TEST_F(Files, NamesAreSingleComponentsAndPathsNeverEndInASlash) {
  for (const char* name : {"", ".", "..", "a/b", "a/", "/a"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(files::isPlainName(name));
    std::error_code ec;
    EXPECT_FALSE(files::openFolderAt(anchor, name, ec).valid());
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(files::createFileAt(anchor, name, 0600, false, ec).valid());
    EXPECT_EQ(files::removeOwnedFileAt(anchor, name, {0}), std::errc::invalid_argument);
  }
  EXPECT_TRUE(files::isPlainName("a.b"));
  std::error_code ec;
  EXPECT_FALSE(files::openFolder(machine.path().string() + "/", ec).valid());
  EXPECT_FALSE(files::openFolder("relative", ec).valid());
  fs::create_directory_symlink(target, machine.path() / "link");
  EXPECT_FALSE(files::openFolder(machine.path() / "link", ec).valid());
  EXPECT_TRUE(ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels)
      << ec.message();
}

// A new file is never one that is there: whatever holds the name gives EEXIST (opening never
// blocks on a FIFO), and the next free name is taken.
TEST_F(Files, NewFilesNeverOpenWhatIsPlanted) {
  for (const Plant& p : kPlants) {
    SCOPED_TRACE(p.what);
    const std::string stem = std::string("log_") + std::to_string(&p - kPlants);
    p.make(machine.path() / (stem + ".log"), target);
    std::error_code ec;
    EXPECT_FALSE(files::createFileAt(anchor, stem + ".log", 0600, true, ec).valid());
    EXPECT_EQ(ec, std::errc::file_exists);
    std::string made;
    files::Descriptor fd = files::createFreshFileAt(anchor, stem, ".log", 0600, 3, made, ec);
    ASSERT_TRUE(fd.valid()) << ec.message();
    EXPECT_EQ(made, stem + "_1.log");
    ASSERT_TRUE(files::writeAll(fd.get(), "x\n", 2));
    EXPECT_EQ(readFile(machine.path() / made), "x\n");
    struct stat st = statOf(machine.path() / made);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  expectTargetUntouched();
  // All names taken: no file.
  std::string made;
  std::error_code ec;
  for (const char* n : {"full.log", "full_1.log"}) writeFile(machine.path() / n, "");
  EXPECT_FALSE(files::createFreshFileAt(anchor, "full", ".log", 0600, 1, made, ec).valid());
}

// Where a folder of one's own belongs, anything else is moved aside and the folder made anew; a
// real folder of the right owner is kept and given its form.
TEST_F(Files, OwnFoldersAreNeverAdopted) {
  for (const Plant& p : kPlants) {
    SCOPED_TRACE(p.what);
    const std::string name = std::string("dir_") + std::to_string(&p - kPlants);
    p.make(machine.path() / name, target);
    bool moved = false;
    std::error_code ec;
    files::Descriptor fd = files::ensureFolderAt(anchor, name, files::FolderForm{0, 0, 01777}, ec, &moved);
    ASSERT_TRUE(fd.valid()) << ec.message();
    EXPECT_TRUE(moved);
    struct stat st = statOf(machine.path() / name);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 01777u);
  }
  expectTargetUntouched();
  if (::geteuid() == 0) {
    // In a shared folder (sticky, writable by all), where another account can plant a folder.
    const fs::path shared = machine.path() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_directories(shared / "others" / "deeper");
    writeFile(shared / "others" / "theirs", "theirs");
    writeFile(shared / "others" / "deeper" / "more", "more");
    for (const fs::path& p : {shared / "others", shared / "others" / "deeper", shared / "others" / "theirs"})
      ASSERT_EQ(::lchown(p.c_str(), 1, 1), 0);
    fs::create_directory_symlink(target, shared / "others" / "out");
    std::error_code ec;
    const files::Descriptor sharedFd = files::openFolder(shared, ec);
    ASSERT_TRUE(sharedFd.valid());
    bool moved = false;
    ASSERT_TRUE(
        files::ensureFolderAt(sharedFd, "others", files::FolderForm{0, std::nullopt, 0755}, ec, &moved)
            .valid());
    EXPECT_TRUE(moved);
    EXPECT_EQ(statOf(shared / "others").st_uid, 0u);
    EXPECT_FALSE(fs::exists(shared / "others" / "theirs"));
    // The moved entry goes, removed by a process of its owner (root never walks it); what its links
    // lead to stays.
    auto asideEntries = [&] {
      int aside = 0;
      for (const auto& e : fs::directory_iterator(shared))
        if (e.path().filename().string().rfind(".aside-", 0) == 0) ++aside;
      return aside;
    };
    EXPECT_TRUE(tessaband::test::eventually([&] { return asideEntries() == 0; }, std::chrono::seconds(20)));
    expectTargetUntouched();
  }
  bool moved = true;
  std::error_code ec;
  ASSERT_TRUE(
      files::ensureFolderAt(anchor, "kept", files::FolderForm{::geteuid(), std::nullopt, 0700}, ec).valid());
  writeFile(machine.path() / "kept" / "inside", "");
  ASSERT_TRUE(
      files::ensureFolderAt(anchor, "kept", files::FolderForm{::geteuid(), std::nullopt, 0755}, ec, &moved)
          .valid());
  EXPECT_FALSE(moved);
  EXPECT_TRUE(fs::exists(machine.path() / "kept" / "inside"));
  EXPECT_EQ(statOf(machine.path() / "kept").st_mode & 07777, 0755u);
}

// Removal works relative to the folder: links are removed, never followed, and only entries of
// the named owners (files) or inside folders of the named owners (trees) go.
TEST_F(Files, RemovalIsOwnerCheckedAndNeverFollowsLinks) {
  writeFile(machine.path() / "file", "");
  fs::create_directory_symlink(target, machine.path() / "link");
  EXPECT_EQ(files::removeOwnedFileAt(anchor, "file", {::geteuid() + 1}), std::errc::operation_not_permitted);
  EXPECT_TRUE(fs::exists(machine.path() / "file"));
  EXPECT_FALSE(files::removeOwnedFileAt(anchor, "file", {::geteuid()}));
  EXPECT_FALSE(fs::exists(machine.path() / "file"));
  EXPECT_EQ(files::removeOwnedFileAt(anchor, "file", {::geteuid()}), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(files::removeOwnedFileAt(anchor, "link", {::geteuid()}));
  EXPECT_EQ(files::removeOwnedFileAt(anchor, "target", {::geteuid()}), std::errc::is_a_directory);

  const fs::path tree = machine.path() / "tree";
  fs::create_directories(tree / "a" / "b");
  writeFile(tree / "a" / "b" / "f", "");
  fs::create_directory_symlink(target, tree / "a" / "out");
  std::uint64_t removed = 0;
  EXPECT_FALSE(files::removeTreeAt(anchor, "tree", {::geteuid()}, removed));
  EXPECT_EQ(removed, 5u);
  EXPECT_FALSE(fs::exists(tree));
  if (::geteuid() == 0) {
    fs::create_directories(tree / "theirs");
    writeFile(tree / "theirs" / "f", "");
    writeFile(tree / "file", "");
    ASSERT_EQ(::chown((tree / "theirs").c_str(), 1, 1), 0);
    ASSERT_EQ(::chown((tree / "file").c_str(), 1, 1), 0);
    removed = 0;
    EXPECT_EQ(files::removeTreeAt(anchor, "tree", {0}, removed), std::errc::operation_not_permitted);
    EXPECT_TRUE(fs::exists(tree / "theirs" / "f"));  // another account's folder is never entered
    EXPECT_FALSE(fs::exists(tree / "file"));         // a file in root's own folder goes
  }
  expectTargetUntouched();
}

namespace {

TEST_F(Files, ReadingRenamingAndCopyingRelativeToFoldersFollowNoLink) {
  std::error_code ec;
  writeFile(machine.path() / "source", std::string(3 << 20, 's') + "end");
  // Only a regular file opens; a link to one, a FIFO or a folder never does, and nothing blocks.
  fs::create_symlink(target / "keep", machine.path() / "link");
  ASSERT_EQ(::mkfifo((machine.path() / "fifo").c_str(), 0666), 0);
  for (const char* refused : {"link", "fifo", "target", "missing", "../source"}) {
    EXPECT_FALSE(files::openRegularForReadingAt(anchor, refused, ec).valid()) << refused;
    EXPECT_TRUE(ec) << refused;
  }
  files::Descriptor source = files::openRegularForReadingAt(anchor, "source", ec);
  ASSERT_TRUE(source.valid()) << ec.message();

  // The copy takes everything from the current offset.
  files::Descriptor copy = files::createFileAt(anchor, "copy", 0600, false, ec);
  ASSERT_TRUE(copy.valid());
  std::uint64_t copied = 0;
  EXPECT_FALSE(files::copyContents(source, copy, copied));
  EXPECT_EQ(copied, (3u << 20) + 3);
  EXPECT_EQ(readFile(machine.path() / "copy"), readFile(machine.path() / "source"));

  // A rename between folders never replaces an entry and takes plain names only.
  files::Descriptor into = files::openFolderAt(anchor, "target", ec);
  ASSERT_TRUE(into.valid());
  EXPECT_EQ(files::renameAt(anchor, "copy", into, "keep"), std::errc::file_exists);
  EXPECT_EQ(files::renameAt(anchor, "copy", into, "../escaped"), std::errc::invalid_argument);
  EXPECT_FALSE(files::renameAt(anchor, "link", into, "moved-link"));
  EXPECT_TRUE(fs::is_symlink(target / "moved-link"));  // the link itself moved, not what it names
  EXPECT_FALSE(files::renameAt(anchor, "copy", into, "moved"));
  EXPECT_EQ(readFile(target / "moved"), readFile(machine.path() / "source"));
  EXPECT_EQ(readFile(target / "keep"), "keep");
}

}  // namespace
