// platformctl session ...: logs users on and off the machine's session table.
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ctl/commands.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/sessions.h"

namespace tessaband::platform::ctl {
namespace {

// Tells the running services about a logon or logoff (the session-change control). Called once
// for every session that a command made or removed.
void tellServices(SessionEvent event, const Session& session) {
  // Any event other than Logon is sent as a logoff.
  scm::broadcastSessionChange(event == SessionEvent::Logon ? scm::kSessionLogon : scm::kSessionLogoff,
                              session.id);
}

// Logging on a user who already has a session succeeds too; created tells the two cases apart.
int logon(const std::string& user) {
  bool created = false;
  std::error_code ec;
  // The session is given the environment of this platformctl process.
  std::optional<Session> session = logonUser(user, currentEnvironment(), created, ec);
  if (!session) {
    if (ec == std::errc::no_such_file_or_directory) return fail("unknown user '" + user + "'");
    return fail("cannot log on '" + user + "': " + ec.message());
  }
  if (created) {
    // Only a new session is announced, so repeating the command doesn't send the services a second
    // logon.
    tellServices(SessionEvent::Logon, *session);
    std::cout << "logged on " << user << " (session " << session->id << ")" << std::endl;
  } else {
    std::cout << user << " is already logged on (session " << session->id << ")" << std::endl;
  }
  return kExitOk;
}

int logoff(const std::string& user) {
  std::vector<Session> before;
  // Must run before logoffUser: the services are told the ids of the ended sessions, which have to
  // be noted while the sessions are still listed. One user may have several.
  for (const Session& s : listSessions())
    if (s.userName == user) before.push_back(s);
  std::error_code ec;
  if (!logoffUser(user, ec)) {
    if (ec == std::errc::no_such_file_or_directory) return fail("'" + user + "' is not logged on");
    return fail("cannot log off '" + user + "': " + ec.message());
  }
  // Reached only after a successful logoff, so a failed one announces nothing.
  for (const Session& s : before) tellServices(SessionEvent::Logoff, s);
  std::cout << "logged off " << user << std::endl;
  return kExitOk;
}

// One line per session with id, user and state separated by tabs; no sessions print nothing and
// still succeed.
int list() {
  for (const Session& s : listSessions())
    std::cout << s.id << "\t" << s.userName << "\t" << sessionStateName(s.state) << "\n";
  std::cout.flush();
  return kExitOk;
}

// Checks the word count of each sub-command before acting, and refuses an empty user name so that
// it never reaches logon or logoff.
int sessionCommand(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("session: missing sub-command");
  const std::string& sub = args[0];
  if (sub == "logon" || sub == "logoff") {
    if (args.size() != 2 || args[1].empty()) return usageError("session " + sub + " takes one user name");
    return sub == "logon" ? logon(args[1]) : logoff(args[1]);
  }
  if (sub == "list") {
    if (args.size() != 1) return usageError("session list takes no arguments");
    return list();
  }
  return usageError("session: unknown sub-command '" + sub + "'");
}

// The constructor runs during static initialization, so the command word is registered before
// main() looks it up.
const CommandRegistration registration("session",
                                       "  platformctl session logon USER\n"
                                       "  platformctl session logoff USER\n"
                                       "  platformctl session list",
                                       sessionCommand);

}  // namespace
}  // namespace tessaband::platform::ctl
