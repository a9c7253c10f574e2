#pragma once
// An Xvfb server for one test: "Xvfb -displayfd N -nolisten tcp -noreset -screen 0 1280x1024x24", started
// without a shell, with PR_SET_PDEATHSIG so that it dies with the test program, and stopped by its
// own pid. Parallel servers pick distinct displays (the server chooses a free one and reports it
// on the descriptor).
#include <map>
#include <string>

#include "platform/process.h"

namespace tessaband::test {

class XvfbServer {
 public:
  // Starts the server and waits at most 60 s for its display number, then for a first client to be
  // served; running() tells the result.
  XvfbServer();
  // The same with access control, as a desktop's server has it: the server lets in only the clients
  // that show the cookie it writes into the X authority file `authority` (0600, one entry for every
  // display); environment() names the file in XAUTHORITY.
  explicit XvfbServer(const std::string& authority);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return m_pid > 0 && !m_display.empty(); }
  // The server's process id; -1 when it does not run.
  pid_t pid() const { return m_pid; }
  // ":N".
  const std::string& display() const { return m_display; }
  // The variables for programs started on it: DISPLAY, GDK_BACKEND=x11, NO_AT_BRIDGE=1,
  // GSETTINGS_BACKEND=memory, XAUTHORITY with access control; WAYLAND_DISPLAY is to be unset (given
  // with an empty value).
  std::map<std::string, std::string> environment() const;
  // Sets that environment in this process.
  void applyEnvironment() const;
  // Stops the server (SIGTERM, then SIGKILL after 5 s) and reaps it.
  void stop();

 private:
  void start();

  pid_t m_pid = -1;
  std::string m_display;
  std::string m_authority;
};

}  // namespace tessaband::test
