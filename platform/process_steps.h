#pragma once
// The steps that reading a process's identity and starting a program are made of, each of which can
// be used and tested on its own. For the platform layer and its tests; everything else uses
// platform/process.h.
//
// Reading an identity (tokenOfProcess): pin the process, read /proc/PID/status and environ, check
// that it is still the pinned process, parse its ids (parseStatusIds), refuse a process that is not
// a single identity (hasSingleIdentity), and make the token (tokenFromIds), honouring the identity
// variables only for a process that is root through and through (mayCarryIdentity).
//
// Starting a program (startProcess): refuse an untrusted program for a token that carries an
// identity, plan the child (planChild: argument vector, environment, working folder, identity),
// open its standard streams (/dev/null, the output file of openOutputFile), then fork either the
// child itself or, detached, an intermediate that forks the program and exits at once.
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace tessaband::platform::process_steps {

// The ids of a process: real, effective, saved and file-system uid and gid (in that order, as
// /proc/PID/status lists them), and its supplementary groups.
struct ProcessIds {
  std::array<uid_t, 4> uids{};
  std::array<gid_t, 4> gids{};
  std::vector<gid_t> groups;
};

// The ids from the text of /proc/PID/status (its "Uid:", "Gid:" and "Groups:" lines); nullopt when
// the Uid or the Gid line is missing or holds fewer than four numbers.
std::optional<ProcessIds> parseStatusIds(const std::string& statusText);

// True when the real, effective, saved and file-system uids are one and the same, and so are the
// gids. A set-user-id or set-group-id program mid-way (su or sudo before they have settled) is not.
bool hasSingleIdentity(const ProcessIds& ids);

// True when the variables naming a carried user (SUDO_UID, SUDO_USER, PKEXEC_UID) may be honoured:
// the real, effective and saved uids are all 0, so no other account can have set them.
bool mayCarryIdentity(const ProcessIds& ids);

// The NAME=VALUE entries of a NUL-separated block (as /proc/PID/environ holds them), in order;
// entries without "=" or with an empty name are left out.
Environment parseEnvironBlock(const std::string& block);

// The uid of the user that the environment names through SUDO_UID, SUDO_USER or PKEXEC_UID (the
// first that names a known account decides), when that user is not root.
std::optional<uid_t> carriedUserUid(const Environment& env);

// The token of a process with these ids and this environment: it runs as its real uid and gid with
// its groups and the session variables of env; its user is its real uid, or the carried user of
// env when mayCarryIdentity. nullopt with ec = ProcessError::mixedIdentity when the ids are not a
// single identity, with ENOENT when the account database does not know the uid.
std::optional<Token> tokenFromIds(const ProcessIds& ids, const Environment& env, std::error_code& ec);

// What the child of a start does, prepared before the fork (after it only async-signal-safe calls
// follow).
struct ChildPlan {
  std::string program;
  std::vector<std::string> argv;         // argv[0] included
  bool replaceEnvironment = false;       // false: the caller's environment
  std::vector<std::string> environment;  // NAME=VALUE
  std::string workingDirectory;          // empty: the caller's
  std::string fallbackDirectory;         // used when workingDirectory cannot be entered
  bool newSession = false;               // setsid
  bool changeIdentity = false;           // setgroups, setresgid, setresuid
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Plans the child of startProcess. False with ec = EPERM when the identity must change and the
// caller is not root, ENOENT for an empty program.
bool planChild(const std::string& program, const std::vector<std::string>& argv, const StartOptions& options,
               ChildPlan& plan, std::error_code& ec);

// Opens the output file of a start for appending (O_APPEND|O_NOFOLLOW, close-on-exec), creating it
// with mode 0600 when it is missing. Opened without blocking and then checked: a link, a FIFO or
// anything else that is not a regular file owned by the caller's effective uid is refused (ELOOP,
// EINVAL or EPERM). The descriptor, or -1 with ec.
int openOutputFile(const std::string& path, std::error_code& ec);

}  // namespace tessaband::platform::process_steps
