// Prints wording as a user of this installation sees it: the chosen language, then one line
// "<id>=<text>" for every id given (or for a few ids of the start-up and error screens), in UTF-8.
// Reads the "wording" folder and plugin.json beside this program, as the main program does.
#include <iostream>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "programhelpers/Destination.h"
#include "wording/LangDBManager.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> ids;
  for (int i = 1; i < argc; ++i) ids.push_back(StringUtl::fromUtf8(argv[i]));
  if (ids.empty()) {
    ids = {L"$manager",
           L"tess_service_description",
           L"not_admin_error_caption",
           L"not_admin_error_text",
           L"cant_connect_network",
           L"server_is_need_update_version"};
  }
  auto manager = LangDBManager::createLangDBManager(DESTINATION::Destination::create());
  if (manager == nullptr || manager->getLangDB() == nullptr) {
    std::cerr << "the wording database cannot be made\n";
    return 1;
  }
  std::cout << "language=" << StringUtl::toUtf8(manager->getLanguage()) << '\n';
  for (const auto& id : ids) {
    std::cout << StringUtl::toUtf8(id) << '=' << StringUtl::toUtf8(manager->getLangDB()->lookup(id, {}))
              << '\n';
  }
  return 0;
}
