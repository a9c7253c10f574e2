#pragma once
// Start-up checks of the programs that ask the platform: the installer's mutex, a message box without
// owner window, a shared library loaded by path.
#include <cstdint>
#include <memory>
#include <string>

namespace tessaband::helmswardn {

// The product installer's global mutex, which exists while the installer runs.
inline constexpr const wchar_t* installer_mutex_name = L"Global\\Tessaband_Installer_Mutex_Lock_Name";

// Shows a modal box without owner window: the program's dialog where one is installed
// (platform/message_box.h), otherwise a line in the program's log. The right-to-left styles of
// the interface language are added to `style` (common/program_message_box.h).
int showMessageBox(const std::wstring& text, const std::wstring& caption, std::uint32_t style);

// Tests whether the product's installer runs (its mutex exists); when it does and `show` is true,
// shows `text` under `caption` in a message box. The test holds the mutex only while it runs.
void isTessabandInstallerRunning(bool& running, const std::wstring& caption, const std::wstring& text,
                                 bool show);

}  // namespace tessaband::helmswardn

// A shared library loaded by absolute path.
class DllFile {
 public:
  // Null for an empty or relative path; the library is not loaded yet.
  static std::unique_ptr<DllFile> createDllFile(const std::wstring& absolutePath);
  virtual ~DllFile();
  DllFile(const DllFile&) = delete;
  DllFile& operator=(const DllFile&) = delete;

  // Loads the library (replacing a handle held before); false when it cannot be loaded.
  bool load();
  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;

  std::wstring m_path;
  void* m_module = nullptr;

 private:
  explicit DllFile(std::wstring path) : m_path(std::move(path)) {}
};
