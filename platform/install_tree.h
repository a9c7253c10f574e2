#pragma once
// The install tree that holds the running program, and the tools that the install puts into its
// "bin" folder beside the programs' folders (platformctl, proxy-config, session-agent):
//
//   PREFIX/service/mtesskrn, PREFIX/mtessman/mtessman, PREFIX/bin/platformctl   ->  PREFIX
//   PREFIX/bin/proxy-config, PREFIX/bin/session-agent, PREFIX/bin/platformctl  (the tools)
//
// Every program finds a tool there and only there, and uses it only when no account but root can
// have put it there or changed it (the trusted-path check, platform/trusted_path.h, within the
// install tree): the tools run as root or as the users the programs act for.
#include <filesystem>
#include <string>

namespace tessaband::platform {

// The folder above the running program's own folder; empty when the program's path is unknown.
std::filesystem::path installTree();

// A tool of the install tree, or why there is none to use.
struct InstalledTool {
  std::filesystem::path path;  // PREFIX/bin/<name>; empty when the tool is missing or refused
  std::string problem;         // empty when `path` is set; otherwise a line naming the tool and why
  bool missing = false;        // the problem is that there is no such entry
  explicit operator bool() const { return !path.empty(); }
};

// The tool `name` in the "bin" folder of the running program's install tree.
InstalledTool installedTool(const std::string& name);

}  // namespace tessaband::platform
