#pragma once
// Logged-on user sessions.
//
// The session table lives in machineRoot()/"sessions" (a text file, mode 0600: root reads and writes it).
// Every change takes root's lock file "sessions.lock" (in the machine's folder of lock files, see
// platform/lock_files.h; a change that waits for it longer than a few seconds fails with
// timed_out), reads the table, writes the new table to a temporary file and renames it over the old
// one, so readers never see half a table and concurrent changes never lose one another. Session ids start at
// 1 (0 belongs to services) and grow; a logged-off id is not handed out again while the table lives.
//
// A session holds its user's name, its state and the session variables (display, locale, proxy;
// see isSessionVariable in platform/process.h) that programs started in it receive; proxy variables
// are kept without their credentials ("http://user:secret@host:port" is kept as "http://host:port").
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace tessaband::platform {

enum class SessionState { Active, Disconnected };

struct Session {
  std::uint32_t id = 0;
  std::string userName;
  SessionState state = SessionState::Active;
  Environment environment;  // session variables only
};

enum class SessionEvent { Logon, Logoff };

// A proxy variable's value without "user[:password]@"; the value unchanged when it has none.
std::string withoutProxyCredentials(const std::string& value);
// The environment with every proxy variable (http_proxy, https_proxy, all_proxy, ftp_proxy, in any
// case) without its credentials.
Environment withoutProxyCredentials(const Environment& environment);

// Logs the user on. A user who is already logged on keeps the session (returned, with `created`
// false, its environment unchanged; a disconnected session becomes active again); otherwise a new active
// session is made with the session variables of `environment`. Fails (nullopt, ec) for an unknown account or
// when the table cannot be written. Calls the session listener after a new session was stored.
std::optional<Session> logonUser(const std::string& userName, const Environment& environment, bool& created,
                                 std::error_code& ec);

// Logs the user off (every session of the user). False with ec = no_such_file_or_directory when the
// user has no session, or another error when the table cannot be written. Calls the session
// listener for each session removed.
bool logoffUser(const std::string& userName, std::error_code& ec);

// Sets the state of a session (for example Disconnected); false when there is no such session.
bool setSessionState(std::uint32_t sessionId, SessionState state, std::error_code& ec);

// All sessions in id order; empty when there is no table.
std::vector<Session> listSessions();
// The active sessions only.
std::vector<Session> listActiveSessions();
std::optional<Session> findSessionById(std::uint32_t sessionId);
// The session of the user (the first by id when there are several).
std::optional<Session> findSessionOfUser(const std::string& userName);

// The token of a session's user (Token::sessionId and its session variables set); nullopt when
// there is no such active session or the account is gone.
std::optional<Token> tokenOfSession(std::uint32_t sessionId, std::error_code& ec);

// Called after each logon or logoff made through this interface in this process (platformctl
// installs one that tells running services). Null clears it.
using SessionListener = void (*)(SessionEvent event, const Session& session);
void setSessionListener(SessionListener listener);

// "active" / "disconnected".
const char* sessionStateName(SessionState state);

}  // namespace tessaband::platform
