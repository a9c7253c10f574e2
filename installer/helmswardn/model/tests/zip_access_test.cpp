// Zip extraction: the edge cases of listing, reading and extracting, and archives built to escape
// their destination or to pass damage off as success.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/StringUtl.h"
#include "installer/helmswardn/model/ZipAccess.h"
#include "installer/helmswardn/model/tests/zip_fixture.h"
#include "platform/system.h"
#include "platform/testing/child_process.h"
#include "platform/testing/small_disk.h"
#include "testsupport/machine_root.h"

namespace {

namespace fs = std::filesystem;
using tessaband::helmswardn::ZipAccess;
using zip_fixture::bareFolder;
using zip_fixture::Entry;
using zip_fixture::file;
using zip_fixture::folder;
using zip_fixture::unixEntry;

std::wstring wide(const fs::path& p) { return StringUtl::fromUtf8(p.string()); }

// Every non-folder entry below root (links included, never followed), relative, with its content.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
  // A map gives a fixed order, so whole trees compare with ==. Folders are left out, so an empty
  // folder has to be checked for separately.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise pass for a folder and be missing from the result.
    if (it->is_symlink()) {
      // lexically_relative works on the text alone, whereas fs::relative resolves links and would
      // name the target instead of the link.
      out[it->path().lexically_relative(root).string()] = "-> " + fs::read_symlink(it->path()).string();
    } else if (!it->is_directory()) {
      out[fs::relative(it->path(), root).string()] = zip_fixture::readAll(it->path().string());
    }
  }
  return out;
}

// Gives each test its own scratch folder with the archive and a sentinel file, outside/keep.txt.
// An extraction that leaves its destination changes the sentinel or adds a file next to it, which
// a listing of scratch reveals.
class ZipAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = machine.path() / "scratch";
    fs::create_directories(scratch / "outside");
    zip_fixture::writeAll((scratch / "outside" / "keep.txt").string(), "keep");
    archive = (scratch / "archive.zip").string();
  }
  tessaband::test::MachineRoot machine;
  fs::path scratch;
  std::string archive;
};

TEST_F(ZipAccessTest, ExtractionCasesNeverWriteOutsideTheDestination) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;  // "@" in a name stands for the scratch folder
    bool result;
    std::map<std::string, std::string> files;  // expected below the destination
    // Runs on the finished archive, before it is opened.
    std::function<void(const std::string& archive)> damage = nullptr;
    // Prepares the destination before the extraction. A case that sets it skips the check that no
    // destination is left, because the folder was there beforehand.
    std::function<void(const fs::path& dest)> plant = nullptr;
    std::map<std::string, std::string> kept = {};  // what stood below the destination before and stays
  };
  // 0104755 is a regular file (0100000) with the setuid bit (04000) and mode 0755. The loop below
  // expects plain 0600 on disk.
  Entry setuid = unixEntry("tool", "#!", 0104755);
  Entry utf8 = file("\xC3\xA9t\xC3\xA9.txt", "summer");
  utf8.utf8Flag = true;
  Entry badUtf8 = file("bad\xFF.txt", "b");
  badUtf8.utf8Flag = true;
  // Stored without compression, so that its text stands in the archive as it is and damageData can
  // be given that text.
  Entry stored = file("plain.txt", "stored-bytes-to-damage");
  stored.stored = true;
  // 200 + 1 + 200 + 1 + 8 = 410 bytes in all, while each part stays below the usual limit of 255
  // bytes for one file name.
  std::string longName = std::string(200, 'a') + "/" + std::string(200, 'b') + "/long.txt";
  // Names are judged after normalising, which removes a single leading "/": "//@/outside/abs.txt"
  // is therefore still absolute and refused, while "/root.txt" becomes "root.txt". In the IBM 437
  // row the bytes 82, 9C and E1 become é, £ and ß.
  const std::vector<Case> cases = {
      {"only folders: true, nothing made", {folder("a/"), folder("a/b/")}, true, {}},
      {"an empty file is a file",
       {file("full.txt", "x"), file("zero.txt", ""), file("pkg/__init__.py", "")},
       true,
       {{"full.txt", "x"}, {"zero.txt", ""}, {"pkg/__init__.py", ""}}},
      {"three parts make two folders", {file("one/two/three.txt", "3")}, true, {{"one/two/three.txt", "3"}}},
      {"backslashes and a leading ./ or / are normalised",
       {file("win\\dir\\f.txt", "w"), file("./dot.txt", "d"), file("/root.txt", "r")},
       true,
       {{"win/dir/f.txt", "w"}, {"dot.txt", "d"}, {"root.txt", "r"}}},
      {"a name stored twice fails", {file("twice.txt", "first"), file("twice.txt", "second")}, false, {}},
      {"two names for one file after normalising fail",
       {file("cfg/-conf", "one"), file("cfg/./-conf", "two")},
       false,
       {}},
      {"empty and \".\" parts are dropped", {file("cfg/.//x/./f", "f")}, true, {{"cfg/x/f", "f"}}},
      {"a name longer than 260 bytes is read whole", {file(longName, "long")}, true, {{longName, "long"}}},
      {"a UTF-8 name, flagged", {utf8}, true, {{"\xC3\xA9t\xC3\xA9.txt", "summer"}}},
      {"a Unix file's mode and setuid bit are not applied", {setuid}, true, {{"tool", "#!"}}},
      {"a Unix folder entry is a folder",
       {unixEntry("dir/", "", 040755), file("dir/in.txt", "i")},
       true,
       {{"dir/in.txt", "i"}}},
      {"a jar's folder entries without attributes are folders",
       {bareFolder("META-INF/"), file("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"),
        bareFolder("org/", 10), bareFolder("org/x/", 10), file("org/x/A.class", "\xCA\xFE")},
       true,
       {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"}, {"org/x/A.class", "\xCA\xFE"}}},
      {"an office file's empty folder entries make nothing",
       {file("mimetype", "application/vnd.oasis.opendocument.text"), bareFolder("Configurations2/"),
        bareFolder("Configurations2/toolbar/")},
       true,
       {{"mimetype", "application/vnd.oasis.opendocument.text"}}},
      {"a name ending in \"/\" is a folder whatever its Unix mode",
       {unixEntry("dir/", "", 0100644), unixEntry("link/", "", 0120777), file("dir/in.txt", "i")},
       true,
       {{"dir/in.txt", "i"}}},
      {"a folder entry's data is not extracted",
       {file("dir/", "hidden"), file("dir/in.txt", "i")},
       true,
       {{"dir/in.txt", "i"}}},
      {"a name ending in a backslash is a folder",
       {bareFolder("win\\dir\\"), file("win\\dir\\f", "f")},
       true,
       {{"win/dir/f", "f"}}},
      {"\"..\" in a folder entry without attributes", {bareFolder("../up/")}, false, {}},
      {"\"..\" escapes", {file("ok.txt", "o"), file("../escape.txt", "e")}, false, {}},
      {"\"..\" inside the name", {file("a/../../escape.txt", "e")}, false, {}},
      {"\"..\" with backslashes", {file("..\\escape.txt", "e")}, false, {}},
      {"\"..\" as a folder entry", {folder("../up/")}, false, {}},
      {"an absolute name after normalising", {file("//@/outside/abs.txt", "a")}, false, {}},
      {"a drive prefix", {file("C:/x.txt", "c"), file("c:x.txt", "c")}, false, {}},
      {"a symbolic link entry",
       {unixEntry("link", "@/outside", 0120777), file("link/evil.txt", "e")},
       false,
       {}},
      {"a FIFO entry", {unixEntry("fifo", "x", 010644)}, false, {}},
      {"a device entry", {unixEntry("dev", "x", 020644)}, false, {}},
      {"a name flagged UTF-8 that is not UTF-8", {file("ok.txt", "o"), badUtf8}, false, {}},
      {"an unflagged name that is not UTF-8 is IBM 437",
       {file("caf\x82 \x9C\xE1.txt", "c")},
       true,
       {{"caf\xC3\xA9 \xC2\xA3\xC3\x9F.txt", "c"}}},
      {"an unflagged name that is UTF-8 is UTF-8",
       {file("\xC3\xA9t\xC3\xA9.txt", "u")},
       true,
       {{"\xC3\xA9t\xC3\xA9.txt", "u"}}},
      {"a planted link in the destination is not followed",
       {file("sub/evil.txt", "e")},
       false,
       {},
       nullptr,
       [](const fs::path& dest) {
         // Following the link "sub" would put evil.txt into scratch/outside, where the listing of
         // the whole scratch folder would show it.
         fs::create_directories(dest);
         fs::create_directory_symlink(dest.parent_path() / "outside", dest / "sub");
       },
       {{"sub", "-> @/outside"}}},
      {"a failure keeps what the destination held before",
       {file("new/one.txt", "1"), file("old.txt", "replaced"), stored},
       false,
       {},
       [](const std::string& a) { zip_fixture::damageData(a, "stored-bytes-to-damage"); },
       [](const fs::path& dest) {
         // The two sound entries come before the damaged one, so whatever was extracted for them
         // has to go again, while these two files, which the archive does not name, must stay.
         fs::create_directories(dest / "mine");
         zip_fixture::writeAll((dest / "mine" / "kept.txt").string(), "kept");
         zip_fixture::writeAll((dest / "other.txt").string(), "other");
       },
       {{"mine/kept.txt", "kept"}, {"other.txt", "other"}}},
      {"a planted link in place of a file is replaced, not followed",
       {file("victim.txt", "new")},
       true,
       {{"victim.txt", "new"}},
       nullptr,
       [](const fs::path& dest) {
         fs::create_directories(dest);
         // Writing through this link would overwrite the sentinel. The case succeeds only if
         // victim.txt ends as a regular file and keep.txt still reads "keep".
         fs::create_symlink(dest.parent_path() / "outside" / "keep.txt", dest / "victim.txt");
       }},
      {"damaged data fails",
       {file("a.txt", "a"), stored},
       false,
       {},
       [](const std::string& a) { zip_fixture::damageData(a, "stored-bytes-to-damage"); }},
      {"a central directory that ends early fails",
       {file("a.txt", "a"), file("b.txt", "b")},
       false,
       {},
       [](const std::string& a) { zip_fixture::raiseEntryCount(a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dest = scratch / "dest";
    std::vector<Entry> entries = c.entries;
    // Works on a copy of the entries, as the scratch path is known only at run time and the table
    // is const.
    for (Entry& e : entries) {
      // The leading "/" of the scratch path is cut because a name such as "//@/outside/abs.txt"
      // brings its own slashes; keeping it would add a third.
      for (std::string* s : {&e.name, &e.data})
        if (auto at = s->find('@'); at != std::string::npos) s->replace(at, 1, scratch.string().substr(1));
    }
    // Link targets lost that slash too and need it to be absolute. The upper 16 bits of the
    // attributes hold the Unix mode, and 0120000 in its type bits means a symbolic link. The
    // "link/" entry has empty data, for which data[0] is the terminating NUL, so its data becomes
    // "/".
    for (Entry& e : entries)
      if (e.madeBy == zip_fixture::kUnixHost && (e.externalAttributes >> 16 & 0170000) == 0120000 &&
          e.data[0] != '/')
        e.data = "/" + e.data;
    ASSERT_TRUE(zip_fixture::write(archive, entries));
    // Damage has to follow the write and precede create(), so that ZipAccess only ever sees the
    // damaged bytes.
    if (c.damage) c.damage(archive);
    if (c.plant) c.plant(dest);

    auto zip = ZipAccess::create(StringUtl::fromUtf8(archive));
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(zip->extractAll(wide(dest)), c.result);

    // The comparison covers all of scratch, not just the destination: a file written beside it, a
    // changed sentinel or a changed archive each fail the case.
    std::map<std::string, std::string> expected = {{"archive.zip", zip_fixture::readAll(archive)},
                                                   {"outside/keep.txt", "keep"}};
    for (const auto& [name, data] : c.files) expected["dest/" + name] = data;
    for (const auto& [name, data] : c.kept) {
      std::string text = data;
      // Here the full path goes in, with its leading "/", because the expected link text "->
      // @/outside" has none before the "@".
      if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, scratch.string());
      expected["dest/" + name] = text;
    }
    EXPECT_EQ(filesBelow(scratch), expected);
    // filesBelow() does not report folders, so an empty destination left behind would go unseen
    // without this. symlink_status also finds a link whose target is missing, which a plain
    // exists() would overlook.
    if ((!c.result || c.files.empty()) && !c.plant) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
    }
    if (c.result && fs::exists(dest)) {
      for (const auto& e : fs::recursive_directory_iterator(dest)) {
        // The comparison is exact: 0700 for folders and 0600 for files, whatever mode the archive
        // carries. The setuid bit is part of perms, so it would show here as well.
        auto perms = e.symlink_status().permissions();
        EXPECT_EQ(perms,
                  e.is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write)
            << e.path();
      }
    }
    // The next case reuses the same archive path and destination, so the reader is released first
    // and both are then removed.
    zip.reset();
    fs::remove_all(dest);
    fs::remove(archive);
  }
}

TEST_F(ZipAccessTest, ArchivesOfOtherToolsComeOutAsTheirTree) {
  // A package as build tools make them: empty markers and modules, an empty folder, nested and
  // compressible files, a UTF-8 name.
  const fs::path tree = scratch / "tree";
  // top.bin is built with an explicit length of 3, since its first byte is NUL and a plain literal
  // would end there. The 70000 equal bytes give the compressing tools something to shrink.
  const std::map<std::string, std::string> files = {{"pkg/__init__.py", ""},
                                                    {"pkg/mod/__init__.py", ""},
                                                    {"pkg/mod/code.py", std::string(70000, 'c')},
                                                    {"cfg/.marker", ""},
                                                    {"\xC3\xA9t\xC3\xA9.txt", "summer"},
                                                    {"top.bin", std::string("\0\x01\x02", 3)}};
  for (const auto& [name, data] : files) {
    fs::create_directories((tree / name).parent_path());
    zip_fixture::writeAll((tree / name).string(), data);
  }
  // Missing from the expected map on purpose: filesBelow() lists no folders, so the archive's
  // entry for it must merely do no harm.
  fs::create_directories(tree / "empty_dir");
  const std::string env = "/usr/bin/env";
  // Writing ds as well as fs gives the folders entries of their own, next to the files.
  const std::string python =
      "import os, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  for d, ds, fs in os.walk('.'):\n"
      "    for n in ds + fs: z.write(os.path.join(d, n))\n";
  struct Tool {
    const char* what;
    std::vector<std::string> argv;  // run in the tree; "@" stands for the archive
  };
  // The second zip call covers the opposite layout: nothing compressed (-0) and no folder entries
  // (-D), so the folders must be derived from the file names.
  const std::vector<Tool> tools = {
      {"zip", {"/usr/bin/zip", "-q", "-r", "@", "."}},
      {"zip, stored, no folder entries", {"/usr/bin/zip", "-q", "-r", "-0", "-D", "@", "."}},
      {"python's zipfile", {"/usr/bin/python3", "-c", python, "@"}},
      {"bsdtar", {"/usr/bin/bsdtar", "--format", "zip", "-cf", "@", "."}},
      {"7z", {"/usr/bin/7z", "a", "-tzip", "-bd", "-bso0", "@", "."}},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.what);
    // A missing tool fails the test instead of skipping it, so its kind of archive cannot drop out
    // unnoticed.
    ASSERT_TRUE(fs::exists(tool.argv[0]))
        << tool.argv[0] << " is missing (scripts/install-deps.sh installs it)";
    // env -C changes the folder for the child only, so the tools store relative names and the
    // test's own working folder stays as it is. The archive lies outside the tree and is not
    // packed into itself.
    std::vector<std::string> argv = {env, "-C", tree.string()};
    for (const std::string& a : tool.argv) argv.push_back(a == "@" ? archive : a);
    std::string output;
    ASSERT_EQ(tessaband::platform::testing::runCollectingOutput(argv, output), 0) << output;
    const fs::path dest = scratch / "dest";
    auto zip = ZipAccess::create(StringUtl::fromUtf8(archive));
    ASSERT_NE(zip, nullptr);
    EXPECT_TRUE(zip->extractAll(wide(dest)));
    EXPECT_EQ(filesBelow(dest), files);
    zip.reset();
    fs::remove_all(dest);
    fs::remove(archive);
  }
}

TEST_F(ZipAccessTest, AFailureNeverEmptiesTheTargetOfALinkedDestination) {
  // The destination is a link to a folder with files, named with a trailing "/".
  const fs::path target = scratch / "target";
  fs::create_directories(target / "deep");
  zip_fixture::writeAll((target / "a.txt").string(), "a");
  zip_fixture::writeAll((target / "deep" / "b.txt").string(), "b");
  fs::create_directory_symlink(target, scratch / "linked");
  // Comes after a sound entry, so the extraction may already have written something when it fails
  // and has to clean up.
  Entry damaged = file("zz.txt", "stored-bytes-to-damage");
  damaged.stored = true;
  ASSERT_TRUE(zip_fixture::write(archive, {file("x.txt", "x"), damaged}));
  zip_fixture::damageData(archive, "stored-bytes-to-damage");
  auto zip = ZipAccess::create(StringUtl::fromUtf8(archive));
  ASSERT_NE(zip, nullptr);
  // With the trailing "/" the path resolves to the link's target, so a clean-up that removed the
  // destination as a whole would delete a.txt and deep/b.txt, which were there before.
  EXPECT_FALSE(zip->extractAll(wide(scratch / "linked") + L"/"));
  EXPECT_EQ(filesBelow(target), (std::map<std::string, std::string>{{"a.txt", "a"}, {"deep/b.txt", "b"}}));
  // The link itself must survive as well, not only the files behind it.
  EXPECT_TRUE(fs::is_symlink(scratch / "linked"));
  // A refused archive leaves it alone too.
  ASSERT_TRUE(zip_fixture::write(archive, {file("../up.txt", "u")}));
  // This time the entry's name is the reason for the failure, not its data.
  zip = ZipAccess::create(StringUtl::fromUtf8(archive));
  ASSERT_NE(zip, nullptr);
  EXPECT_FALSE(zip->extractAll(wide(scratch / "linked") + L"/"));
  EXPECT_EQ(filesBelow(target), (std::map<std::string, std::string>{{"a.txt", "a"}, {"deep/b.txt", "b"}}));
}

TEST_F(ZipAccessTest, DeclaredSizesBoundWhatIsWritten) {
  const fs::path dest = scratch / "dest";
  // An entry that yields more than it declares.
  ASSERT_TRUE(zip_fixture::write(archive, {file("a.txt", "a"), file("more.txt", std::string(5000, 'm'))}));
  // Entry 1 is more.txt: it now declares 100 bytes but unpacks to 5000.
  zip_fixture::setDeclaredSize(archive, 1, 100);
  auto zip = ZipAccess::create(StringUtl::fromUtf8(archive));
  ASSERT_NE(zip, nullptr);
  EXPECT_FALSE(zip->extractAll(wide(dest)));
  // a.txt is sound and comes first, yet neither it nor the destination folder may remain.
  EXPECT_FALSE(fs::exists(dest));
  std::vector<std::uint8_t> bytes;
  // Reading a single entry into memory is bound by the declared size in the same way.
  EXPECT_FALSE(zip->readFile(L"more.txt", bytes));

  // Declared sizes that would leave the drive below its low mark: refused before anything is made.
  const auto free = tessaband::platform::system::freeDiskSpace(scratch);
  ASSERT_TRUE(free.has_value());
  const std::uint64_t each = 0xFFFFFFF0ull;
  // The count is chosen so that the sum always exceeds the free space. With 10,000,000,000 bytes
  // free, the division by 4,294,967,280 gives 2, so there are 4 entries declaring about 17.2
  // billion bytes. One entry alone might fit, so the sizes have to be added up.
  const std::size_t count = static_cast<std::size_t>(*free / each + 2);
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) entries.push_back(file("f" + std::to_string(i), "x"));
  ASSERT_TRUE(zip_fixture::write(archive, entries));
  // Each entry really holds one byte; only the declaration is raised, so the test itself needs
  // hardly any disk space.
  for (std::size_t i = 0; i < count; ++i) zip_fixture::setDeclaredSize(archive, i, each);
  zip = ZipAccess::create(StringUtl::fromUtf8(archive));
  ASSERT_NE(zip, nullptr);
  EXPECT_FALSE(zip->extractAll(wide(dest)));
  EXPECT_FALSE(fs::exists(dest));
}

// A destination whose disk fills: the extraction ends, removes what it made and says why, naming
// the file it met and the system's text of the error. The disk has room for every byte but for
// only a few files, so that it fills after the free-space check has passed; a disk too small for
// the files is refused before anything is written.
TEST_F(ZipAccessTest, AFullDiskEndsTheExtractionWithItsCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  std::vector<Entry> entries;
  for (int i = 0; i < 10; ++i) entries.push_back(file("bin/a" + std::to_string(i), std::string(1024, 'x')));
  ASSERT_TRUE(zip_fixture::write(archive, entries));
  // Taken from the error category and not spelled out, so that the expectation follows the
  // system's own wording.
  const std::wstring full =
      L": " + StringUtl::fromUtf8(std::make_error_code(std::errc::no_space_on_device).message());
  struct Case {
    const char* what;
    const char* options;
    // The failure text must begin with starts and finish with ends. The number after "bin/a" is
    // left open, because it depends on how many inodes are used up before.
    std::wstring starts, ends;
  } cases[] = {
      {"the files outnumber the room", "size=600m,nr_inodes=6", L"bin/a", full},
      {"too little free space", "size=1m", L"not enough free disk space: the files take 10240 bytes", L""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path disk = scratch / ("small" + std::to_string(n++));
    tessaband::platform::testing::SmallDisk small(disk, c.options);
    ASSERT_TRUE(small.mounted());
    auto zip = ZipAccess::create(StringUtl::fromUtf8(archive));
    ASSERT_NE(zip, nullptr);
    EXPECT_FALSE(zip->extractAll(wide(disk / "dest")));
    const std::wstring failure = zip->failure();
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(failure.rfind(c.starts, 0), 0u) << StringUtl::toUtf8(failure);
    // The size is checked first, since a text shorter than ends would make the subtraction wrap.
    // An empty ends matches any text.
    EXPECT_TRUE(failure.size() >= c.ends.size() &&
                failure.compare(failure.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
        << StringUtl::toUtf8(failure);
    EXPECT_FALSE(fs::exists(disk / "dest"));
    // Once there is room the same archive is extracted, and no failure is left behind.
    const fs::path roomy = scratch / ("roomy" + std::to_string(n));
    // The same ZipAccess object is used again, so a failed run must neither spoil the open archive
    // nor leave its text in failure().
    EXPECT_TRUE(zip->extractAll(wide(roomy)));
    EXPECT_EQ(zip->failure(), L"");
    EXPECT_EQ(filesBelow(roomy).size(), 10u);
  }
}

// What cannot be extracted as the archive holds it refuses the whole archive, and the cause names
// it: an entry whose data is encrypted (not damaged), and a file where the archive also has a
// folder of that name (a folder entry, or the folder of another file), whatever their order.
TEST_F(ZipAccessTest, WhatCannotBeExtractedFaithfullyIsRefusedByItsName) {
  Entry secret = file("secret.txt", "only with the password");
  secret.password = "pass";
  // A folder entry has no data to decrypt, so the password on it must not cause a refusal.
  Entry secretFolder = folder("locked/");
  secretFolder.password = "pass";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::wstring cause;  // empty: extracted
  };
  // Entries are counted from 0, so "entry 1" is the second one. In each clash it is the entry that
  // completes the clash, whether that is the file or the folder. In the last row "xy" only begins
  // like "x/" and must not be taken for something inside it.
  const std::vector<Case> cases = {
      {"an encrypted file",
       {file("a.txt", "a"), secret},
       L"archive refused, entry 1: secret.txt is encrypted"},
      {"an encrypted folder entry holds nothing to read", {secretFolder, file("locked/a.txt", "a")}, L""},
      {"a file beside a folder entry of its name",
       {file("x", "file"), folder("x/")},
       L"archive refused, entry 1: x is both a file and a folder"},
      {"a folder entry before the file of its name",
       {bareFolder("x/"), file("x", "file")},
       L"archive refused, entry 1: x is both a file and a folder"},
      {"a file beside the folder of another file",
       {file("x/y", "in"), file("x", "file")},
       L"archive refused, entry 1: x is both a file and a folder"},
      {"the same, after normalising",
       {file("x\\y", "in"), file("./x", "file")},
       L"archive refused, entry 1: x is both a file and a folder"},
      {"a folder entry beside its files", {folder("x/"), file("x/y", "in"), file("xy", "f")}, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(zip_fixture::write(archive, c.entries));
    const fs::path dest = scratch / "dest";
    auto zip = ZipAccess::create(StringUtl::fromUtf8(archive));
    ASSERT_NE(zip, nullptr);
    // The result and the cause must agree: extractAll() returns true exactly where failure() is
    // expected to be empty.
    EXPECT_EQ(zip->extractAll(wide(dest)), c.cause.empty());
    EXPECT_EQ(zip->failure(), c.cause);
    if (!c.cause.empty()) {
      // The refusal concerns the whole archive, so the sound a.txt ahead of the encrypted file is
      // not left behind either.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
    }
    zip.reset();
    fs::remove_all(dest);
    fs::remove(archive);
  }
}

TEST_F(ZipAccessTest, ArchivesThatDoNotOpen) {
  ASSERT_TRUE(zip_fixture::write(archive, {file("a.txt", "a"), file("b.txt", "b")}));
  // With the central directory cut, opening already fails. The archive with a raised entry count
  // in the cases above does open and fails only on extraction.
  zip_fixture::cutCentralDirectory(archive);
  EXPECT_EQ(ZipAccess::create(StringUtl::fromUtf8(archive)), nullptr);
  EXPECT_EQ(ZipAccess::create(wide(scratch / "missing.zip")), nullptr);
  EXPECT_EQ(ZipAccess::create(L""), nullptr);
  // A path that has no UTF-8 form (a lone surrogate).
  ASSERT_TRUE(zip_fixture::write(archive, {file("a.txt", "a")}));
  EXPECT_EQ(ZipAccess::create(wide(scratch) + L"/\xD800.zip"), nullptr);
}

TEST_F(ZipAccessTest, LookupsBeforeAndAfterTheIndex) {
  ASSERT_TRUE(
      zip_fixture::write(archive, {file("Dir/Mixed.TXT", "m"), folder("Dir/"), file("b/c.txt", "c")}));
  auto zip = ZipAccess::create(StringUtl::fromUtf8(archive));
  ASSERT_NE(zip, nullptr);
  std::vector<std::uint8_t> bytes;
  // Before the index: minizip's lookup, without regard to ASCII case.
  EXPECT_TRUE(zip->readFile(L"dir/mixed.txt", bytes));
  EXPECT_EQ(bytes, std::vector<std::uint8_t>{'m'});
  EXPECT_TRUE(zip->readFile(L".\\b\\c.txt", bytes));
  EXPECT_TRUE(zip->readFile(L"/b/c.txt", bytes));
  // The buffer still holds the "c" of the read before; a failed read has to empty it, so that old
  // content cannot be taken for the result.
  EXPECT_FALSE(zip->readFile(L"nothing.txt", bytes));
  EXPECT_TRUE(bytes.empty());

  // This call builds the index, which changes how later lookups work. The folder entry "Dir/" is
  // left out, so two of the three entries remain.
  EXPECT_EQ(zip->getFileNames(), (std::vector<std::wstring>{L"Dir/Mixed.TXT", L"b/c.txt"}));
  EXPECT_EQ(zip->getFileIndex().size(), 2u);
  // With the index: exact names only.
  EXPECT_FALSE(zip->readFile(L"dir/mixed.txt", bytes));
  EXPECT_TRUE(zip->readFile(L"Dir/Mixed.TXT", bytes));
  // Backslashes are still normalised with the index in place; only the disregard of case is gone.
  EXPECT_TRUE(zip->readFile(L"b\\c.txt", bytes));
  // An unknown name raises no error but yields an all-zero time, which prints as year 0.
  EXPECT_EQ(zip->getFileTime(L"nothing").toString(), L"   0-01-01 00:00:00");
  EXPECT_EQ(zip->getFileTime(L"b/c.txt").toString(), L"2015-06-01 10:00:00");

  EXPECT_EQ(ZipAccess::normalizeName(L"./a\\b"), L"a/b");
  // Only one leading "/" or "./" is removed: "/./a" loses its slash and keeps "./a". Dropping the
  // inner "." parts, as for "cfg/.//x/./f", happens during extraction and not here.
  EXPECT_EQ(ZipAccess::normalizeName(L"/./a"), L"./a");
  EXPECT_EQ(ZipAccess::normalizeName(L"./"), L"");
  EXPECT_EQ(ZipAccess::normalizeName(L"\\"), L"");
}

TEST_F(ZipAccessTest, FileTimesAreLocalTimeUnderSummerTime) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  Entry summer = file("summer.txt", "s");  // 2015-06-01 10:00:00, CEST (UTC+2)
  // Zip entries carry local time without a zone. The two dates lie on either side of the clock
  // change, so a single fixed offset would put one of them an hour off.
  Entry winter = file("winter.txt", "w");
  winter.year = 2015, winter.month = 1, winter.day = 10, winter.hour = 10;  // CET (UTC+1)
  ASSERT_TRUE(zip_fixture::write(archive, {summer, winter}));
  auto zip = ZipAccess::create(StringUtl::fromUtf8(archive));
  ASSERT_NE(zip, nullptr);
  fs::path dest = scratch / "dest";
  ASSERT_TRUE(zip->extractAll(wide(dest)));
  struct stat st {};
  ASSERT_EQ(::stat((dest / "summer.txt").c_str(), &st), 0);
  // 10:00 local time less the two hours of CEST is 08:00 UTC; in winter only one hour is taken
  // off.
  EXPECT_EQ(st.st_mtime, 1433145600);  // 2015-06-01 08:00:00 UTC
  ASSERT_EQ(::stat((dest / "winter.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1420880400);  // 2015-01-10 09:00:00 UTC
}

TEST_F(ZipAccessTest, AWriteErrorFailsTheExtraction) {
  ASSERT_TRUE(zip_fixture::write(archive, {file("big.bin", std::string(64 * 1024, 'x'))}));
  fs::path dest = scratch / "dest";
  // The size limit and the ignored signal apply to a whole process, so they are set in a child and
  // the test runner keeps its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Files may not grow past 4 KiB here: the write fails with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto zip = ZipAccess::create(StringUtl::fromUtf8(archive));
    // _exit ends the child without running the fixture's destructors, which would otherwise clean
    // up the folder the parent still uses. The codes are 0 for the expected failure, 1 for an
    // extraction that went through and 2 for an archive that did not open.
    if (!zip) ::_exit(2);
    ::_exit(zip->extractAll(wide(dest)) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // False if a signal ended the child, so a crash cannot be mistaken for the expected failure.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The write stops after at most 4096 of the 65536 bytes; the partial file and its folder must
  // both be gone.
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
