// Root carrying a user's identity becomes that user for good (see leaveElevation in process.h).
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/accounts.h"
#include "platform/internal.h"
#include "platform/process.h"
#include "platform/sessions.h"

namespace tessaband::platform {

using internal::errnoError;

namespace {

// Compares the real, effective and saved ids of user and group; a failed query counts as mixed.
bool hasSingleIdentity() {
  uid_t r, e, s;
  gid_t gr, ge, gs;
  if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&gr, &ge, &gs) != 0) return false;
  return r == e && e == s && gr == ge && ge == gs;
}

}  // namespace

bool leaveElevation(std::error_code& ec) {
  ec.clear();
  if (!hasSingleIdentity()) {
    ec = make_error_code(ProcessError::mixedIdentity);
    return false;
  }
  const Token self = currentProcessToken();
  if (self.uid != 0) return true;
  if (!self.carriesIdentity()) {
    ec = errnoError(EPERM);
    return false;
  }
  const std::optional<accounts::UserAccount> user = accounts::findUser(self.userUid);
  // An account with uid 0 is turned down as well, because switching to it would leave the process
  // root.
  if (!user || user->uid == 0) {
    ec = errnoError(ESRCH);
    return false;
  }
  std::vector<gid_t> groups = accounts::groupsOfUser(user->name);
  // An empty list would leave the process with no supplementary group, so the primary group stands
  // in.
  if (groups.empty()) groups.push_back(user->gid);

  // The session table is root's: read it while the process still is.
  Environment fromSession;
  if (auto session = findSessionOfUser(user->name)) fromSession = session->environment;

  // The order matters: setting groups and group ids needs root's rights, which the change of user
  // id gives up, so setresuid comes last.
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
      ::setresuid(user->uid, user->uid, user->uid) != 0) {
    ec = errnoError(errno);
    return false;
  }
  // No way back: root's rights are gone for good.
  uid_t r, e, s;
  // The attempt to become root again has to fail; if it succeeds, the change was not final and the
  // call reports EPERM.
  if (::getresuid(&r, &e, &s) != 0 || r != user->uid || e != user->uid || s != user->uid ||
      ::setresuid(0, 0, 0) == 0) {
    ec = errnoError(EPERM);
    return false;
  }

  const std::string home = user->home.empty() ? "/" : user->home;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USER", user->name.c_str(), 1);
  ::setenv("LOGNAME", user->name.c_str(), 1);
  ::setenv("SHELL", user->shell.empty() ? "/bin/sh" : user->shell.c_str(), 1);
  for (const char* name : {"SUDO_USER", "SUDO_UID", "SUDO_GID", "SUDO_COMMAND", "PKEXEC_UID"})
    ::unsetenv(name);
  for (const auto& [name, value] : fromSession) {
    // The final 0 keeps variables that are already set, so HOME and the others from above win over
    // the session's values.
    if (isSessionVariable(name)) ::setenv(name.c_str(), value.c_str(), 0);
  }
  // Runs with the user's rights, so a home the user cannot enter falls back to "/".
  if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) {
    ec = errnoError(errno);
    return false;
  }
  return true;
}

}  // namespace tessaband::platform
