#pragma once
// The product's installer as one asynchronous request of three steps: RefreshSorvoTask refreshes the
// download module once per process (progress 20), DownloadTessabandZipTask has the module download
// the installer package (progress 20 to 100), ExtractSetupExeTask unpacks it and puts its setup
// program at the path the caller chose (the request's result). Cancelling through the request's
// manipulator also cancels the module's download.
//
// Files, with T the program's temporary folder and S the setup program path (T + "installer/" +
// "setup.exe"), F its folder and I = F + "installer/":
//   - T + "download-" + download id + "/": the folder the module writes "installer.zip" into; owned
//     by the user the module runs for (0700), made just before the download and removed after it;
//   - F: root's own folder (0700), emptied and made anew by the download step; the package is
//     copied from the module's folder into F + "installer.zip" through descriptors, never through a
//     link, a FIFO or a folder planted in the module's place;
//   - I, I + "misc/ubek/": the unpacked package and its customisation package; their
//     "ubek.json" names the setup program ("setup_exe", relative to I).
// When the request ends, F holds only S (mode 0700), or nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "installer/helmswardn/model/AsyncRequest.h"

namespace tessaband {
class TempStorage;
}
namespace tessaband::plugin {
class PluginFrameworkForN;
}
namespace tessaband::sorvo {
class DownloadID;
}
namespace tessaband::platform::files {
class Descriptor;
}

namespace tessaband::helmswardn {

class ProxySetting;
class SorvoInitializer;

namespace internal {
// Removes the entry `name` of the folder `parent` (a descriptor of platform/files.h) whatever it
// is, never following a link: a folder of the caller's own with everything in it, a file, link,
// FIFO or socket of anyone; another account's folder is moved aside. Gone already: no error.
std::error_code clearEntryAt(const platform::files::Descriptor& parent, const std::string& name);
}  // namespace internal

// What a run that was ended during its download or extraction left in the temporary folder
// `tempPath` ("/"-terminated): the download folders of the module (the user's or root's) but
// `keep`, and the package folder "installer" while its package is still in it (an extraction that
// never finished; a finished one holds the setup program alone, which stays). For a start that is
// the only instance; nothing is logged for a folder without leftovers.
void removeLeftoversOfEndedRuns(const std::wstring& tempPath, const std::string& keep = std::string());

class DownloadTessabandZipTask : public Task {
 public:
  // Result holder: std::wstring, the package path once it is in place.
  DownloadTessabandZipTask(std::shared_ptr<AsyncRequestInfo> info, plugin::PluginFrameworkForN* framework,
                           std::wstring softwareId, std::shared_ptr<TempStorage> tempStorage,
                           std::shared_ptr<ProxySetting> proxySetting,
                           std::shared_ptr<sorvo::DownloadID> downloadId, std::uint32_t endPercent,
                           std::uint32_t startPercent);
  result::Code execute(Task* previous, const error::ErrorDetails& current, error::ErrorDetails& out) override;

  // The percent reported for the module's percent `progress`.
  std::uint32_t reportedPercent(unsigned int progress) const;

 private:
  plugin::PluginFrameworkForN* m_framework;  // not owned
  std::wstring m_softwareId;
  std::shared_ptr<TempStorage> m_tempStorage;
  std::shared_ptr<ProxySetting> m_proxySetting;
  std::shared_ptr<sorvo::DownloadID> m_downloadId;
};

class ExtractSetupExeTask : public Task {
 public:
  // Result holder: std::wstring, the setup program path once it is in place.
  ExtractSetupExeTask(std::shared_ptr<AsyncRequestInfo> info, std::wstring setupExePath,
                      std::uint32_t endPercent);
  result::Code execute(Task* previous, const error::ErrorDetails& current, error::ErrorDetails& out) override;

  result::Code extractSetupExe(Task* previous, error::ErrorDetails& out, const std::wstring& setupExePath);
  result::Code getTessabandZipPath(Task* previous, std::wstring& zipPath, error::ErrorDetails& out);
  result::Code unzip(const std::wstring& archive, const std::wstring& destination, error::ErrorDetails& out);
  // "setup_exe" of the file: a relative path of plain names inside the unpacked package.
  result::Code parseSetupExeName(const std::wstring& ubekJsonPath, std::wstring& name,
                                 error::ErrorDetails& out);
  // A regular file at the path.
  result::Code existsFilePath(const std::wstring& path, error::ErrorDetails& out);

 private:
  std::wstring m_setupExePath;
};

class DownloadTessabandRequestManipulator : public RequestManipulator {
 public:
  DownloadTessabandRequestManipulator(std::shared_ptr<AsyncRequestInfo> info,
                                      plugin::PluginFrameworkForN* framework,
                                      std::shared_ptr<sorvo::DownloadID> downloadId)
      : RequestManipulator(std::move(info)), m_framework(framework), m_downloadId(std::move(downloadId)) {}
  // Null when a part is missing or the allocation fails.
  static std::shared_ptr<DownloadTessabandRequestManipulator> create(
      const std::shared_ptr<AsyncRequestInfo>& info, plugin::PluginFrameworkForN* framework,
      const std::shared_ptr<sorvo::DownloadID>& downloadId);
  // False once the request has ended; otherwise the request becomes interrupted and the module is
  // asked to cancel the download: the answer of that cancel.
  bool interrupt() override;

 private:
  plugin::PluginFrameworkForN* m_framework;  // not owned
  std::shared_ptr<sorvo::DownloadID> m_downloadId;
};

class DownloadTessabandRequest : public Request {
 public:
  // Null for a null framework, an empty software id or setup program path, a missing temporary
  // storage or proxy setting, an empty callback, and on any failure.
  static std::unique_ptr<DownloadTessabandRequest> create(plugin::PluginFrameworkForN* framework,
                                                          const std::wstring& softwareId,
                                                          std::shared_ptr<TempStorage> tempStorage,
                                                          const std::wstring& setupExePath,
                                                          std::shared_ptr<SorvoInitializer> initializer,
                                                          std::shared_ptr<ProxySetting> proxySetting,
                                                          std::function<void()> callback);

  std::shared_ptr<RequestManipulator> createManipulator() override;
  // Completes the record with the setup program path of the last step.
  void complete(Task* lastTask, const std::wstring& token) override;

  const std::shared_ptr<sorvo::DownloadID>& getDownloadId() const { return m_downloadId; }

 protected:
  explicit DownloadTessabandRequest(std::function<void()> callback);
  bool initialize(plugin::PluginFrameworkForN* framework, const std::wstring& softwareId,
                  const std::shared_ptr<TempStorage>& tempStorage, const std::wstring& setupExePath,
                  const std::shared_ptr<SorvoInitializer>& initializer,
                  const std::shared_ptr<ProxySetting>& proxySetting);

 private:
  plugin::PluginFrameworkForN* m_framework = nullptr;  // not owned
  std::shared_ptr<sorvo::DownloadID> m_downloadId;
};

}  // namespace tessaband::helmswardn
