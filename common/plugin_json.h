#pragma once
// The one reader of a program folder's plugin.json: the service, the plug-in framework and the
// main program's helpers each take the parsed object from here and keep their own error texts.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tessaband {

enum class PluginJsonRead {
  ok,         // `root` holds the file's top-level JSON object
  not_found,  // no path, or the file cannot be opened
  invalid,    // not JSON, or JSON whose top level is no object
};

// The largest plugin.json read.
inline constexpr std::uint64_t kMaxPluginJsonBytes = 1024 * 1024;

// Reads the whole file `path` (UTF-8 of the wide text) and parses it; `root` is set only for ok.
// Only a regular file is read (no link, no FIFO or device, at most kMaxPluginJsonBytes); a file
// refused for that or for its content is invalid, with an "[Error]" line naming it. Never throws
// for a missing or malformed file.
PluginJsonRead readPluginJson(const std::wstring& path, nlohmann::json& root);

}  // namespace tessaband
