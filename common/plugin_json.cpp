/*
 * Turns a path into a parsed JSON object in steps: UTF-8 name, open descriptor, bytes, parsed
 * value. The first step that fails ends the read, and the caller's object is touched only after
 * the last one.
 */
#include "common/plugin_json.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "common/BoundedJson.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/files.h"

namespace tessaband {

PluginJsonRead readPluginJson(const std::wstring& path, nlohmann::json& root) {
  std::string narrow;
  if (path.empty() || !StringUtl::tryToUtf8(path, narrow)) return PluginJsonRead::not_found;
  // As the log settings are read: a regular file only, never through a link, never blocking on a
  // FIFO or device, and of a bounded size.
  std::error_code ec;
  platform::files::Descriptor fd = platform::files::openRegularForReading(narrow, ec);
  if (!fd.valid()) {
    // Only this error code counts as an absent file and stays out of the log; any other failure to
    // open is logged and invalid.
    if (ec == std::errc::no_such_file_or_directory) return PluginJsonRead::not_found;
    TB_LOG_ERROR(L"the file " << path << L" is refused: not a regular file of its own ("
                              << logging::widen(ec.message()) << L")");
    return PluginJsonRead::invalid;
  }
  std::vector<char> bytes;
  if (!platform::files::readOpenRegularFile(fd, kMaxPluginJsonBytes, bytes)) {
    TB_LOG_ERROR(L"the file " << path << L" is refused: it cannot be read or is larger than "
                              << kMaxPluginJsonBytes << L" bytes");
    return PluginJsonRead::invalid;
  }
  std::string why;
  // The bytes carry no terminating NUL, so their length goes along with them.
  nlohmann::json parsed = BoundedJson::parse(std::string_view(bytes.data(), bytes.size()), &why);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // The reader leaves why empty for plain syntax errors, so the general wording stands in for
    // it.
    TB_LOG_ERROR(L"the file " << path << L" is refused: it is "
                              << (why.empty() ? std::wstring(L"no JSON object") : logging::widen(why)));
    return PluginJsonRead::invalid;
  }
  root = std::move(parsed);
  return PluginJsonRead::ok;
}

}  // namespace tessaband
