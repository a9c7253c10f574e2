#pragma once
// Sub-commands of platformctl. Each ctl_*.cpp registers its command words with a static
// CommandRegistration; main() dispatches on the first argument.
#include <string>
#include <vector>

namespace tessaband::platform::ctl {

// Exit codes of platformctl.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;  // the operation failed (message on stderr)
inline constexpr int kExitUsage = 2;  // the command line was wrong (usage on stderr)

// args: the words after the command word (for "platformctl registry get K", {"get", "K"}).
using CommandFunction = int (*)(const std::vector<std::string>& args);

struct CommandRegistration {
  CommandRegistration(const char* word, const char* usage, CommandFunction function);
};

// Prints "platformctl: <message>" to stderr and returns kExitError.
int fail(const std::string& message);
// Prints the message and the usage of every command to stderr and returns kExitUsage.
int usageError(const std::string& message);

}  // namespace tessaband::platform::ctl
