#pragma once
// Waiting with a deadline, for tests that watch another process: poll, never a fixed sleep.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tessaband::test {

// The one wait of the tests: calls f every `interval` until it returns true or `limit` has passed;
// then f's last answer. The limit is a generous bound for a loaded machine, never a speed figure.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(interval);
  }
  return f();
}

// Waits until the file exists (a child's report or ready mark); false when it does not in time.
inline bool waitForFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return eventually(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
      },
      limit, std::chrono::milliseconds(5));
}

}  // namespace tessaband::test
