#pragma once
// The market destination of the installation: "dom" when the plugin.json beside the executable
// has the member "destination" equal to "dom" in any letter case, "exp" in every other case.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace DESTINATION {

class Destination {
 public:
  Destination();
  virtual ~Destination() = default;

  // The destination of this installation; empty only when it cannot be set.
  static std::shared_ptr<Destination> create();
  // The same for the plugin.json at `pluginJsonPath`.
  static std::shared_ptr<Destination> create(const std::wstring& pluginJsonPath);

  // "exp" or "dom".
  const std::wstring& getDestination() const { return m_destination; }
  bool isExport() const { return m_export != 0; }
  bool setExport(bool isExport);

  // True (export) unless the file parses and readDestinationKey says domestic; a file that cannot
  // be opened, does not parse or anything thrown gives true.
  static bool readPluginJson(const std::wstring& path);
  // False (domestic) exactly when the value is an object whose "destination" string, lower-cased,
  // is "dom"; true otherwise.
  static bool readDestinationKey(const nlohmann::json& value);

 private:
  std::int32_t m_export;
  std::wstring m_destination;
};

}  // namespace DESTINATION
