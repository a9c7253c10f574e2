#pragma once
// The product's own update: its update information and installer downloads, each as an
// asynchronous form for the screens and a blocking form for the commands, the registration at the
// download module's automatic update check, and the extended-information archive (the update
// information file "ubek.json" and the update screens' "wording/"), unpacked into the temporary
// folder's "ext_info/".
//
// A blocking form waits for its request's end on the caller's thread: its change callback records
// the end under the caller's lock, which the caller holds from before posting until it waits and
// never uses to read the request's record meanwhile (the callback runs with the record's lock held).
// A request that cannot be made or posted ends the call at once with its failure code.
#include <functional>
#include <memory>
#include <string>

#include "installer/helmswardn/model/AsyncRequest.h"
#include "installer/helmswardn/model/HelmswardnError.h"

namespace tessaband {
class TempStorage;
}
namespace tessaband::plugin {
class PluginFrameworkForN;
}
namespace tessaband::sorvo {
class SoftExtInfo;
}

namespace tessaband::helmswardn {

class AsyncHandlingRequestChannel;
class ProxySetting;
class SorvoInitializer;

class TessabandUpdater {
 public:
  // Null for a null framework, an empty software id, a missing part or any failure.
  static std::unique_ptr<TessabandUpdater> create(plugin::PluginFrameworkForN* framework,
                                                  const std::wstring& softwareId,
                                                  std::shared_ptr<TempStorage> tempStorage,
                                                  std::shared_ptr<AsyncHandlingRequestChannel> channel,
                                                  std::shared_ptr<SorvoInitializer> initializer,
                                                  std::shared_ptr<ProxySetting> proxySetting);
  virtual ~TessabandUpdater() = default;
  TessabandUpdater(const TessabandUpdater&) = delete;
  TessabandUpdater& operator=(const TessabandUpdater&) = delete;

  // Posts the update check; false when it cannot be made or posted.
  virtual bool downloadUpdateInfoAsync(std::function<void()> callback,
                                       std::shared_ptr<RequestManipulator>& manipulator,
                                       std::shared_ptr<RequestResponseReceiver>& receiver);
  // The update check to its end: "succes" with the pair, else "check_update_fail".
  virtual result::Code downloadUpdateInfo(SoftInfoResult& pair, error::ErrorDetails& details);
  // Posts the installer download for the setup program path setupExePath().
  virtual bool downloadTessabandInstallerAsync(std::function<void()> callback,
                                               std::shared_ptr<RequestManipulator>& manipulator,
                                               std::shared_ptr<RequestResponseReceiver>& receiver);
  // The installer download to its end: "succes" only when it put the setup program at exactly
  // `setupExePath`, else "download_installer_fail".
  virtual result::Code downloadTessabandInstaller(const std::wstring& setupExePath,
                                                  error::ErrorDetails& details);
  // "succes" with the registered record's version, else "set_autoupdate_setting_fail".
  virtual result::Code registerAutoUpdateCheck(std::wstring& version, error::ErrorDetails& details);
  virtual result::Code unregisterAutoUpdateCheck(error::ErrorDetails& details);
  // Unpacks the package into "ext_info/": "succes" with the path of its "ubek.json", else
  // "check_update_fail". "ext_info.zip" is gone afterwards in every case.
  virtual result::Code extractUpdateInfoJson(const std::shared_ptr<sorvo::SoftExtInfo>& extInfo,
                                             std::wstring& ubekJsonPath, error::ErrorDetails& details);
  // The "wording/" folder beside the update information file, ending in "/".
  virtual std::wstring getWordingDirectoryPath(const std::wstring& ubekJsonPath);

  std::shared_ptr<ProxySetting> getProxySetting() const { return m_proxySetting; }
  const std::wstring& getSoftwareId() const { return m_softwareId; }
  // The temporary folder + "installer/setup.exe": where the installer download puts the setup program.
  std::wstring setupExePath() const;

  // Writes the package's bytes as "ext_info.zip" (the old one unlinked first); file-system errors
  // are thrown.
  result::Code getExtInfoZipPath(const std::shared_ptr<sorvo::SoftExtInfo>& extInfo, std::wstring& zipPath,
                                 error::ErrorDetails& details);
  result::Code unzip(const std::wstring& zipPath, const std::wstring& destination,
                     error::ErrorDetails& details);
  result::Code existsFilePath(const std::wstring& path, error::ErrorDetails& details);

 protected:
  TessabandUpdater(plugin::PluginFrameworkForN* framework, std::wstring softwareId,
                   std::shared_ptr<TempStorage> tempStorage,
                   std::shared_ptr<AsyncHandlingRequestChannel> channel,
                   std::shared_ptr<SorvoInitializer> initializer, std::shared_ptr<ProxySetting> proxySetting);

 private:
  // Posts the request made by `make` with the blocking callback and waits for its end.
  result::Code waitForRequest(const std::function<std::shared_ptr<Request>(std::function<void()>)>& make,
                              const std::function<bool(const std::shared_ptr<AsyncRequestInfo>&)>& takeResult,
                              const result::Code& failure, error::ErrorDetails& details);

  plugin::PluginFrameworkForN* m_framework;  // not owned
  std::wstring m_softwareId;
  std::shared_ptr<TempStorage> m_tempStorage;
  std::shared_ptr<AsyncHandlingRequestChannel> m_channel;
  std::shared_ptr<SorvoInitializer> m_initializer;
  std::shared_ptr<ProxySetting> m_proxySetting;
};

}  // namespace tessaband::helmswardn
