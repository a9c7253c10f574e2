#pragma once
// Refreshes the download module ("/refresh") the first time a request of this process needs it and
// remembers a success, so that later requests skip the refresh. A refused or failed refresh leaves
// it needed; nothing sets it back once it succeeded. Made once per process and shared.
#include <memory>
#include <mutex>

#include "common/ThreadAnnotations.h"
#include "installer/helmswardn/model/HelmswardnError.h"

namespace tessaband::plugin {
class PluginFrameworkForN;
}

namespace tessaband::helmswardn {

class ProxySetting;

class SorvoInitializer {
 public:
  // Null for a null framework or any failure.
  static std::unique_ptr<SorvoInitializer> create(plugin::PluginFrameworkForN* framework);
  virtual ~SorvoInitializer() = default;
  SorvoInitializer(const SorvoInitializer&) = delete;
  SorvoInitializer& operator=(const SorvoInitializer&) = delete;

  // Sends the refresh with a fresh credentials provider of the setting and answers "succes" when
  // the module completed it, else `failureCode`; `out` gets the module's error details. Without a
  // setting: Code "1000", `failureCode`, nothing sent, the flag unchanged. Never throws.
  virtual result::Code initialize(const std::shared_ptr<ProxySetting>& proxySetting,
                                  const result::Code& failureCode, error::ErrorDetails& out);
  virtual bool isInitializationNeeded();

 protected:
  explicit SorvoInitializer(plugin::PluginFrameworkForN* framework) : m_framework(framework) {}

 private:
  plugin::PluginFrameworkForN* m_framework;  // not owned
  Mutex m_mutex;
  bool m_initializationNeeded GUARDED_BY(m_mutex) = true;
};

}  // namespace tessaband::helmswardn
