#pragma once
// The product's software id, by which the download module's records name the product: chosen by
// the market destination ("dom" or "exp") and the processor architecture.
#include <functional>
#include <string>

namespace tessaband {

class SoftwareId {
 public:
  // The architecture name as uname reports it ("x86_64" selects the 64-bit ids).
  using ArchitectureSource = std::function<std::string()>;

  // False with `softwareId` untouched for an empty destination and for any destination other than
  // "dom" and "exp" (exact text; that one is logged at "[Error]"). The architecture comes from
  // `architecture`, or from uname when it is empty.
  static bool get(const std::wstring& destination, std::wstring& softwareId,
                  const ArchitectureSource& architecture = nullptr);
};

}  // namespace tessaband
