#pragma once
// The update check as one asynchronous request of two steps: RefreshSorvoTask refreshes the
// download module once per process ("/refresh", progress 20), DownloadSoftwareInfoTask fetches the
// product's software record and its extended-information package ("/soft/info", progress 100).
// The result is that pair; until a step answers otherwise the result code is "check_update_fail".
//
// How it ends: both steps succeed: status 3 with the pair. The server needs a newer program (module
// number 2000): the information step does not ask the module, and the request ends in status 5
// with "succes", server_is_need_update_version and two empty pointers. Any other failure: status 5
// with that step's code and details. Proxy credentials come only from the shared ProxySetting;
// neither step asks the user.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "installer/helmswardn/model/AsyncRequest.h"

namespace tessaband {
class TempStorage;
}

namespace tessaband::plugin {
class PluginFrameworkForN;
}

namespace tessaband::helmswardn {

class ProxySetting;
class SorvoInitializer;

class RefreshSorvoTask : public Task {
 public:
  // Result holder: bool, true once this step refreshed the module.
  RefreshSorvoTask(std::shared_ptr<AsyncRequestInfo> info, std::shared_ptr<SorvoInitializer> initializer,
                   std::shared_ptr<ProxySetting> proxySetting, std::uint32_t endPercent,
                   result::Code failureCode);
  result::Code execute(Task* previous, const error::ErrorDetails& current, error::ErrorDetails& out) override;

 private:
  std::shared_ptr<SorvoInitializer> m_initializer;
  std::shared_ptr<ProxySetting> m_proxySetting;
  result::Code m_failureCode;
};

class DownloadSoftwareInfoTask : public Task {
 public:
  // Result holder: SoftInfoResult, two empty pointers at first.
  DownloadSoftwareInfoTask(std::shared_ptr<AsyncRequestInfo> info, plugin::PluginFrameworkForN* framework,
                           std::wstring softwareId, std::shared_ptr<ProxySetting> proxySetting,
                           std::uint32_t endPercent);
  result::Code execute(Task* previous, const error::ErrorDetails& current, error::ErrorDetails& out) override;

 private:
  plugin::PluginFrameworkForN* m_framework;  // not owned
  std::wstring m_softwareId;
  std::shared_ptr<ProxySetting> m_proxySetting;
};

class DownloadUpdateInfoRequest : public Request {
 public:
  // Null for a null framework, an empty software id, a missing shared part (the temporary storage
  // is required though this request does not use it) or an empty callback, and on any failure.
  static std::unique_ptr<DownloadUpdateInfoRequest> create(plugin::PluginFrameworkForN* framework,
                                                           const std::wstring& softwareId,
                                                           std::shared_ptr<TempStorage> tempStorage,
                                                           std::shared_ptr<SorvoInitializer> initializer,
                                                           std::shared_ptr<ProxySetting> proxySetting,
                                                           std::function<void()> callback);

  // Completes the record with the pair of the last step.
  void complete(Task* lastTask, const std::wstring& token) override;

 protected:
  explicit DownloadUpdateInfoRequest(std::function<void()> callback);
  bool initialize(plugin::PluginFrameworkForN* framework, const std::wstring& softwareId,
                  const std::shared_ptr<SorvoInitializer>& initializer,
                  const std::shared_ptr<ProxySetting>& proxySetting);
};

}  // namespace tessaband::helmswardn
