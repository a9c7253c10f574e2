#pragma once
// Launches a downloaded setup program without starting it itself: it registers the launch with the
// delayed-execution plug-in, to start the program in the user's desktop once this process has
// ended, and asks for the registration to be executed. Blocks its caller while both requests are
// answered. A registration whose execution fails stays registered.
#include <memory>
#include <string>

namespace tessaband::plugin {
class PluginFrameworkForN;
}

namespace tessaband::helmswardn {

// The arguments of a silent setup run.
inline constexpr const wchar_t kSilentSetupArguments[] = L"/VERYSILENT /NORESTART /SUPPRESSMSGBOXES /SP-";

class TessabandInstaller {
 public:
  // Null for a null framework or any failure.
  static std::unique_ptr<TessabandInstaller> create(plugin::PluginFrameworkForN* framework);
  virtual ~TessabandInstaller() = default;
  TessabandInstaller(const TessabandInstaller&) = delete;
  TessabandInstaller& operator=(const TessabandInstaller&) = delete;

  // The setup program without arguments; true when both requests were completed. Never throws.
  virtual bool run(const std::wstring& setupExePath);
  // The same with the silent setup arguments.
  virtual bool runSilently(const std::wstring& setupExePath);

 protected:
  explicit TessabandInstaller(plugin::PluginFrameworkForN* framework) : m_framework(framework) {}

 private:
  bool launch(const std::wstring& setupExePath, const std::wstring& arguments);

  plugin::PluginFrameworkForN* m_framework;  // not owned
};

}  // namespace tessaband::helmswardn
