// mtessman --install on a machine whose init is systemd places what the desktop and the init read
// in the machine's system folders, each passing its own validator; --uninstall removes them all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "installer/helmswardn/program/tests/mtessman_fixture.h"
#include "platform/boot_unit.h"
#include "platform/desktop_files.h"

using namespace mtessman_test;
namespace scm = tessaband::platform::scm;
namespace desktop = tessaband::platform::desktop;
using tessaband::test::runProcess;

TEST_F(MtessmanTest,
       InstallPlacesTheUnitTheMenuAndAutostartEntriesAndThePolkitActionAndUninstallRemovesThem) {
  // systemd is the init of this machine; the install tree holds the tools the files name.
  fs::create_directories(h.root() / "run" / "systemd" / "system");
  tessaband::test::ProductMachine tools(h);
  tools.stage(tessaband::test::Tool::platformctl);
  tools.stage(tessaband::test::Tool::sessionAgent);

  auto r = run({"--install"});
  ASSERT_EQ(r.exitCode, 0) << r.logText();
  const fs::path program = fs::canonical(h.opt() / "mtessman" / "mtessman");
  const std::vector<std::pair<std::string, std::vector<std::string>>> files{
      {scm::kBootUnitFile, {"/usr/bin/systemd-analyze", "verify", "--man=no"}},
      {desktop::kMenuEntryFile, {"/usr/bin/desktop-file-validate"}},
      {desktop::kAutostartEntryFile, {"/usr/bin/desktop-file-validate"}},
      {desktop::kPolkitActionFile,
       {"/usr/bin/xmllint", "--noout", "--dtdvalid", "/usr/share/polkit-1/policyconfig-1.dtd"}}};
  for (const auto& [file, validator] : files) {
    SCOPED_TRACE(file);
    const fs::path path = h.root() / file;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::vector<std::string> argv = validator;
    argv.push_back(path.string());
    const auto checked = runProcess(argv);
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_EQ(checked.output, "");
  }
  const auto enabled =
      runProcess({"/usr/bin/systemctl", "--root=" + h.root().string(), "is-enabled", scm::kBootUnitName});
  EXPECT_EQ(enabled.output, "enabled\n");
  // The menu starts the program through pkexec; the action lets pkexec run exactly it, with the display.
  const std::string entry = tessaband::test::readTextFile(h.root() / desktop::kMenuEntryFile);
  EXPECT_NE(entry.find("\nExec=pkexec " + program.string() + "\n"), std::string::npos) << entry;
  const std::string action = tessaband::test::readTextFile(h.root() / desktop::kPolkitActionFile);
  EXPECT_NE(action.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + program.string() +
                        "</annotate>"),
            std::string::npos)
      << action;
  EXPECT_NE(action.find("<annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>"),
            std::string::npos);
  const std::string autostart = tessaband::test::readTextFile(h.root() / desktop::kAutostartEntryFile);
  EXPECT_NE(autostart.find("\nExec=env TESSABAND_ROOT=" + h.root().string() + " " +
                           (program.parent_path().parent_path() / "bin" / "session-agent").string() + "\n"),
            std::string::npos)
      << autostart;

  r = run({"--uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.logText();
  for (const auto& file : {std::string(scm::kBootUnitFile), std::string(scm::kBootUnitLink),
                           std::string(desktop::kMenuEntryFile), std::string(desktop::kAutostartEntryFile),
                           std::string(desktop::kPolkitActionFile)})
    EXPECT_EQ(fs::symlink_status(h.root() / file).type(), fs::file_type::not_found) << file;
  EXPECT_NE(
      runProcess({"/usr/bin/systemctl", "--root=" + h.root().string(), "is-enabled", scm::kBootUnitName})
          .exitCode,
      0);
}
