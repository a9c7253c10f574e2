/*
 * Settles whether the installation counts as export or domestic from one key of a JSON file.
 * Control runs from create(), which finds the path, through readPluginJson() and
 * readDestinationKey() to a bool that setExport() stores in the object. Read failures and unusable
 * values resolve to export.
 */
#include "programhelpers/Destination.h"

#include "common/StringUtl.h"
#include "common/plugin_json.h"
#include "programhelpers/ModuleUtl.h"

namespace DESTINATION {

Destination::Destination() : m_export(1), m_destination(L"exp") {}

bool Destination::setExport(bool isExport) {
  try {
    // isExport() reads the number and getDestination() the text, so the two have to change
    // together.
    m_export = isExport ? 1 : 0;
    m_destination = isExport ? L"exp" : L"dom";
    return true;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<Destination> Destination::create() {
  try {
    return create(ModuleUtl::getExecutableDirectory() + L"/plugin.json");
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<Destination> Destination::create(const std::wstring& pluginJsonPath) {
  try {
    auto destination = std::make_shared<Destination>();
    if (!destination->setExport(readPluginJson(pluginJsonPath))) return nullptr;
    return destination;
  } catch (...) {
    return nullptr;
  }
}

bool Destination::readPluginJson(const std::wstring& path) {
  try {
    nlohmann::json value;
    // A missing or unreadable file and a parse error: export.
    if (tessaband::readPluginJson(path, value) != tessaband::PluginJsonRead::ok) return true;
    return readDestinationKey(value);
  } catch (...) {
    return true;
  }
}

bool Destination::readDestinationKey(const nlohmann::json& value) {
  try {
    if (!value.is_object()) return true;
    auto it = value.find("destination");
    if (it == value.end()) return true;
    // A "destination" that is not a string, such as 1, becomes an empty text, which differs from
    // "dom" and so gives export.
    const std::wstring text = it->is_string() ? StringUtl::fromUtf8(it->get<std::string>()) : std::wstring();
    return StringUtl::toLower(text) != L"dom";
  } catch (...) {
    return true;
  }
}

}  // namespace DESTINATION
