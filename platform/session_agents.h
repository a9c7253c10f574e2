#pragma once
// Real logins. Every desktop session starts the session agent (an XDG autostart entry), which
// holds a connection to the machine's agent socket for the session's life: machineRoot()/
// "session-agents", a Unix sequenced-packet socket that every account may connect to. The account
// that logs on is the one the kernel reports for the connection (SO_PEERCRED), never a name the
// agent sends: an account logs on only itself. The agent's one packet carries its session
// variables ("NAME=VALUE" entries, each ended by NUL, after the greeting); only display, locale
// and proxy variables are kept, proxies without their credentials.
//
// The first connection of an account logs it on (a new session in the session table, and the
// session-change control with the logon event to every running service that accepts it); when the
// last one of the account ends (the agent ended: its display or session bus closed, or it was
// stopped or killed), the account is logged off the same way. A listener that stops (its service
// stops) logs no one off: the agents wait for the next listener and connect again. The accounts
// logged on so are kept in "session-agents.accounts" (root's, 0600); the next listener logs off
// those whose agent has not connected again within kReconnectSeconds (it ended while none listened).
//
// The listener runs inside a service's dispatcher (platform/scm.h); one per machine holds the
// socket (root's lock file "session-agents.lock", see platform/lock_files.h). A connection that
// sends nothing within kGreetingSeconds is closed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tessaband::platform::session_agents {

inline constexpr const char* kSocketName = "session-agents";
inline constexpr const char* kGreeting = "tessaband-session-agent 1";
// The largest packet an agent sends.
inline constexpr std::size_t kMaxPacket = 65536;
// Connections kept per account and in all.
inline constexpr std::size_t kMaxPerAccount = 8;
inline constexpr std::size_t kMaxConnections = 256;
// Whether the listener takes a new connection of an account that holds `ofAccount` of its
// `total` connections: never one beyond the account's kMaxPerAccount, and past kMaxConnections
// only an account's first, so that the connections other accounts keep never shut out an account
// that has none (there are no more of those than accounts on the machine).
bool admitsConnection(std::size_t total, std::size_t ofAccount);
// How long the agents of an earlier listener's accounts have to connect again.
inline constexpr int kReconnectSeconds = 10;
// How long a connection may stay without its packet.
inline constexpr int kGreetingSeconds = 5;
// The listener's answers: "ok <session id>" or "refused <reason>".

class Listener {
 public:
  // Takes the socket when no other listener of the machine holds it (otherwise does nothing) and
  // serves agents on a thread of its own until destroyed.
  static std::unique_ptr<Listener> start();
  // Ends the serving thread and gives up the socket. False when the thread has not ended by
  // `deadline` (it is blocked, say in a session change of another service): the socket is gone then
  // all the same, but the listener must not be destroyed; the process is to end.
  virtual bool stop(std::chrono::steady_clock::time_point deadline) = 0;
  // Destroying it stops it without a bound.
  virtual ~Listener() = default;
};

}  // namespace tessaband::platform::session_agents
