// The demo catalogue's setup program runs as root: its report folder is root's alone whatever an
// account put in its place, so the reports it writes land in no other file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/child_process.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string, so a vanished file fails the caller's
// comparison instead of throwing.
std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each row plants something where the report folder belongs, then runs the catalogue program and
// the packaged setup script, and checks the folder after the first and the root-owned file after
// the second.
TEST(MakeCatalogueTest, PlantedReportFoldersAndLinksChangeNothing) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  const auto planter = tessaband::test::ensureTestUser("tbset_plant");
  struct Case {
    const char* what;
    // Called as root; a plant that needs the other account switches to it itself with runAs.
    std::function<void(const fs::path& reports, const fs::path& victim)> plant;
  };
  const std::vector<Case> cases = {
      {"nothing planted", [](const fs::path&, const fs::path&) {}},
      {"a link in the folder's place",
       [](const fs::path& reports, const fs::path& victim) {
         // The link leads to the folder holding the root file, so reports written through it would
         // land beside that file.
         fs::create_directory_symlink(victim.parent_path(), reports);
       }},
      {"an open folder of another account full of links to a root file",
       [&](const fs::path& reports, const fs::path& victim) {
         fs::create_directory(reports);
         // Set by chmod because the mode of a newly created folder is cut by the umask. The
         // planter needs write access here to create its links.
         ASSERT_EQ(::chmod(reports.c_str(), 01777), 0);
         ASSERT_EQ(tessaband::test::runAs(planter,
                                          [&] {
                                            // Covers the numbers 1 to 4095 with both endings, 8190
                                            // links in all, from setup-1.report.part to
                                            // setup-4095.report. A write that followed one of them
                                            // would change the root file's content.
                                            for (int pid = 1; pid < 4096; ++pid)
                                              for (const char* end : {".report.part", ".report"})
                                                fs::create_symlink(
                                                    victim, reports / ("setup-" + std::to_string(pid) + end));
                                            return 0;
                                          }),
                   0);
       }},
      {"an existing folder of root's that others may write",
       [](const fs::path& reports, const fs::path&) {
         fs::create_directory(reports);
         ASSERT_EQ(::chmod(reports.c_str(), 0777), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine root for each row keeps one row's plants and reports out of the next.
    tessaband::test::MachineRoot machine;
    // Other accounts need search permission on the root to reach the report folder inside it.
    ASSERT_EQ(::chmod(machine.path().c_str(), 0755), 0);
    const fs::path victim = machine.path() / "keep" / "root-file";
    fs::create_directories(victim.parent_path());
    std::ofstream(victim) << "root's";
    const fs::path reports = machine.path() / "demo-reports";
    c.plant(reports, victim);
    // A failed ASSERT inside a plant leaves only that lambda, so the test has to stop itself here.
    if (::testing::Test::HasFatalFailure()) return;

    const auto made = tessaband::test::runProcess(
        {TB_MAKE_CATALOGUE, "--version", "9.0.0.0", "--report-dir", reports.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    struct stat st {};
    // lstat does not follow links, so a link left in the folder's place fails the directory check
    // even if it leads to a directory.
    ASSERT_EQ(::lstat(reports.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    // The mask keeps the sticky and set-id bits, so a leftover 01777 fails as surely as 0777.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::is_empty(reports));  // nothing planted is left in it

    // The setup program of the package, run as root as the delayed execution runs it.
    // "catalogue: <id> <version> in <the stand-in's data folder>"
    const std::size_t in = made.output.find(" in ");
    ASSERT_NE(in, std::string::npos) << made.output;
    // Skips the four characters of " in " and takes the text up to the line's end: "x in /a/b"
    // followed by a newline gives /a/b.
    const fs::path data = made.output.substr(in + 4, made.output.find('\n', in) - in - 4);
    const fs::path package = data / "files" / "installer.zip";
    std::string script;
    ASSERT_EQ(tessaband::platform::testing::runCollectingOutput(
                  {"/usr/bin/bsdtar", "-xOf", package.string(), "bin/setup.sh"}, script),
              0)
        << script;
    const fs::path setup = machine.path() / "setup.sh";
    // The unnamed stream closes at the end of this statement, so the script is complete on disk
    // before the shell reads it.
    std::ofstream(setup) << script;
    std::string output;
    ASSERT_EQ(tessaband::platform::testing::runCollectingOutput({"/bin/sh", setup.string(), "/S"}, output), 0)
        << output;
    EXPECT_EQ(readAll(victim), "root's");
    std::size_t reportsFound = 0;
    for (const auto& e : fs::directory_iterator(reports)) {
      if (e.path().extension() != ".report") continue;
      ++reportsFound;
      // is_regular_file follows links, so the second test is what rules out a link to a regular
      // file.
      EXPECT_TRUE(e.is_regular_file() && !e.is_symlink()) << e.path();
      EXPECT_NE(readAll(e.path()).find("uid=0\n"), std::string::npos);
    }
    EXPECT_EQ(reportsFound, 1u);
  }
}

}  // namespace
