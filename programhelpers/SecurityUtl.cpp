#include "programhelpers/SecurityUtl.h"

#include <algorithm>

#include "platform/accounts.h"

namespace SecurityUtl {

bool isProcessInAdministratorsGroup() {
  namespace accounts = tessaband::platform::accounts;
  try {
    const accounts::ProcessCredentials credentials = accounts::currentProcessCredentials();
    if (credentials.effectiveUid == accounts::kLocalSystemUid) return true;
    if (auto gid = accounts::administratorsGroupId()) {
      if (credentials.effectiveGid == *gid || credentials.realGid == *gid ||
          std::find(credentials.groups.begin(), credentials.groups.end(), *gid) != credentials.groups.end())
        return true;
    }
    // Group membership in the account database counts too, as a filtered administrator token does.
    return accounts::isAdministrator(credentials.realUid);
  } catch (...) {
    return false;
  }
}

}  // namespace SecurityUtl
