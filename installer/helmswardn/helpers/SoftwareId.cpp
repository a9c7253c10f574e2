/*
 * Chooses a fixed software identifier from the destination and the machine architecture, the
 * latter coming from a replaceable, mutex-guarded source or, when none is set, from the platform.
 */
#include "installer/helmswardn/helpers/SoftwareId.h"

#include <mutex>

#include "common/Logging.h"
#include "platform/system.h"

namespace tessaband {

namespace {

struct ArchitectureSeam {
  std::mutex mutex;
  SoftwareId::ArchitectureSource source;
};

ArchitectureSeam& seam() {
  static ArchitectureSeam instance;
  return instance;
}

std::string currentArchitecture() {
  SoftwareId::ArchitectureSource source;
  {
    std::lock_guard<std::mutex> lock(seam().mutex);
    // Copied out so that the source runs without the mutex held; a source that calls
    // setArchitectureSource would otherwise deadlock.
    source = seam().source;
  }
  return source ? source() : platform::system::machineArchitecture();
}

}  // namespace

bool SoftwareId::get(const std::wstring& destination, std::wstring& softwareId) {
  try {
    if (destination.empty()) return false;
    // Only the exact text "x86_64" counts as 64-bit: "dom" then gives the identifier ending in
    // 0002, and any other architecture the one ending in 0001.
    const bool is64Bit = currentArchitecture() == "x86_64";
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

void SoftwareId::setArchitectureSource(ArchitectureSource source) {
  std::lock_guard<std::mutex> lock(seam().mutex);
  seam().source = std::move(source);
}

}  // namespace tessaband
