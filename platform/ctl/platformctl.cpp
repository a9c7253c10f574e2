// platformctl: the platform layer's tool. Works on the machine named by TESSABAND_ROOT.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/ctl/commands.h"

namespace tessaband::platform::ctl {

namespace {
struct Entry {
  std::string usage;
  CommandFunction function;
};
// The map is a local static, built on the first call, so a CommandRegistration constructed during
// static initialization in another source file finds it ready whatever the initialization order.
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> commands;
  return commands;
}
}  // namespace

CommandRegistration::CommandRegistration(const char* word, const char* usage, CommandFunction function) {
  // Registering the same word again replaces the earlier entry without a message.
  table()[word] = Entry{usage, function};
}

int fail(const std::string& message) {
  std::cerr << "platformctl: " << message << std::endl;
  return kExitError;
}

int usageError(const std::string& message) {
  if (!message.empty()) std::cerr << "platformctl: " << message << "\n";
  std::cerr << "usage:\n";
  for (const auto& [word, entry] : table()) std::cerr << entry.usage << "\n";
  return kExitUsage;
}

}  // namespace tessaband::platform::ctl

int main(int argc, char** argv) {
  using namespace tessaband::platform::ctl;
  if (argc < 2) return usageError("missing command");
  std::string word = argv[1];
  if (word == "-h" || word == "--help") {
    // Asked-for help goes to standard error as well; the empty message drops the "platformctl:"
    // line, and the usage status is ignored in favour of kExitOk.
    usageError("");
    return kExitOk;
  }
  auto it = table().find(word);
  if (it == table().end()) return usageError("unknown command '" + word + "'");
  // The command gets only what follows its word: "platformctl w a b" passes {"a", "b"}, and argc
  // == 2 passes an empty list.
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    return it->second.function(args);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unexpected failure");
  }
}
