/*
 * Picks one of four fixed ids from the destination text and the architecture name, which a caller
 * may supply through its own source.
 */
#include "programhelpers/SoftwareId.h"

#include "common/Logging.h"
#include "platform/system.h"

namespace tessaband {

namespace {

// Calling an empty std::function would throw, so the platform is asked in that case.
std::string currentArchitecture(const SoftwareId::ArchitectureSource& source) {
  return source ? source() : platform::system::machineArchitecture();
}

}  // namespace

bool SoftwareId::get(const std::wstring& destination, std::wstring& softwareId,
                     const ArchitectureSource& architecture) {
  try {
    if (destination.empty()) return false;
    // The match is exact: another name, such as "i686", selects the second id of the pair.
    const bool is64Bit = currentArchitecture(architecture) == "x86_64";
    if (destination == L"dom") {
      softwareId = is64Bit ? L"0000000000010002" : L"0000000000010001";
      return true;
    }
    if (destination == L"exp") {
      softwareId = is64Bit ? L"0000000000010012" : L"0000000000010011";
      return true;
    }
    TB_LOG_ERROR(L"destination=" << destination);
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace tessaband
