#pragma once
// The accessibility interface of a test's X display, as a desktop session has it: the accessibility
// bus launcher (at-spi-bus-launcher) on a session bus, either one of the test's own (dbus-daemon)
// or a desktop's, its sockets under the test's folder, dying with the test program and stopped by
// their own pids. Programs started on that session bus (DBUS_SESSION_BUS_ADDRESS) show their
// controls on the accessibility bus; flow-driver reads the places of a window's texts there (a
// step's "sides"), given accessibilityAddress() as AT_SPI_BUS_ADDRESS.
//
//   tessaband::test::AccessibilityBus bus(server.display(), folder);
//   ASSERT_TRUE(bus.running());
//   ::setenv("AT_SPI_BUS_ADDRESS", bus.accessibilityAddress().c_str(), 1);  // for flow-driver
//   program's environment: DBUS_SESSION_BUS_ADDRESS=bus.address()
#include <string>

#include "platform/process.h"

namespace tessaband::test {

class AccessibilityBus {
 public:
  // Starts a session bus and the launcher on the display (":N") with their files in `folder`
  // (created, 0700), and waits at most 30 s until the accessibility bus listens; running() tells
  // the result.
  AccessibilityBus(const std::string& display, const std::string& folder);
  // The launcher alone, as the account `uid` (its folder, of that account, exists), on the session
  // bus at `sessionAddress`.
  AccessibilityBus(const std::string& display, const std::string& folder, const std::string& sessionAddress,
                   uid_t uid, gid_t gid);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  bool running() const { return m_running; }
  // The session bus's address.
  const std::string& address() const { return m_address; }
  // The accessibility bus's address.
  const std::string& accessibilityAddress() const { return m_accessibility; }

 private:
  pid_t m_bus = -1;
  pid_t m_launcher = -1;
  std::string m_address;
  std::string m_accessibility;
  bool m_running = false;

  void startLauncher(const std::string& display, const std::string& folder, uid_t uid, gid_t gid);
};

}  // namespace tessaband::test
