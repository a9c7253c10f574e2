// What another local account finds of the proxy password after the silent update went through a
// proxy that wanted credentials: nothing, in any file of the machine that it can read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "installer/helmswardn/model/tests/model_api_e2e_fixture.h"

namespace self_update_test {
namespace {

// Whether any regular file below `top` that the calling account can read holds `needle`; links
// are not followed.
bool anyReadableFileHolds(const fs::path& top, const std::string& needle) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (readTextFile(it->path()).find(needle) != std::string::npos) {
      std::fprintf(stderr, "holds the password: %s\n", it->path().c_str());
      return true;
    }
  }
  return false;
}

TEST_F(ModelApiE2eTest, AnotherAccountReadsNoProxyPasswordAfterTheSilentUpdate) {
  catalogue().proxy(kProxyUrl, kProxyUser, kProxyPassword).write();
  writeNotifierScenario();
  // The stand-ins' scripts stand for the proxy that knows the password and for what the user types:
  // they are the user's alone, outside what the system writes.
  for (const auto& folder : {moduleData, notifierData}) {
    const fs::path script = fs::path(folder) / "scenario.json";
    ASSERT_EQ(::chown(script.c_str(), admin.uid, admin.gid), 0);
    ASSERT_EQ(::chmod(script.c_str(), 0600), 0);
  }
  ASSERT_TRUE(repository->writeExistUpdate());
  const auto lines = driveModel({"silent-update"});
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0]["result"], true) << lines[0];
  // The road went through the proxy's question.
  ASSERT_EQ(tessaband::standin::journalOf(moduleJournal(admin), "POST", "/proxy_auth/").size(), 1u);
  ASSERT_TRUE(tessaband::test::eventually([&] { return !reportFiles().empty(); }, 10s));

  const fs::path top = h.root();
  const std::string password = kProxyPassword;
  for (const auto* account : {&other, &plain}) {
    SCOPED_TRACE(account->name);
    EXPECT_EQ(tessaband::test::runAs(*account, [&] { return anyReadableFileHolds(top, password) ? 1 : 0; }),
              0);
  }
  // Root's own logs and journals hold it neither.
  EXPECT_EQ(everyLogAndJournal().find(kProxyPassword), std::string::npos);
}

}  // namespace
}  // namespace self_update_test
