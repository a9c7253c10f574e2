#pragma once
// The commands that check for, apply, announce and resume updates of the product, and the one that
// asks for the driver-update notification. Each is made by the command factory, executed once and
// destroyed; all reach the engine and the framework through the model.
//
//   CheckUpdateCommand            whether a newer version of the product exists
//   HandleAutoUpdateCheckCommand  acts on the download module's automatic update check
//   ResumeAutoUpdateCommand       the same decision for a pending update on resume
//   NotifyDoneAutoUpdateCommand   the update-done notification after an automatic update
//   UpdateCommand                 updates the service and the programs (option update)
//   UpdatableDriverCheckCommand   asks the driver-check module and has the notifier announce
//
// The automatic-update commands and the driver check exclude one another, in this process and in
// other instances of the main program of the same account, through the automatic-update mutex
// (CommandFrames.h): the loser fails at once with "1008".
#include <memory>
#include <vector>

#include <boost/program_options/variables_map.hpp>

#include "installer/helmswardn/commands/CommandIF.h"
#include "installer/helmswardn/sorvo/SoftInfo.h"

namespace tessaband::helmswardn {

// The values of auto_update_setting.
inline constexpr const wchar_t kAutoUpdateSettingAuto[] = L"update_settings_auto_update";
inline constexpr const wchar_t kAutoUpdateSettingNotify[] = L"update_settings_auto_update_notify";
inline constexpr const wchar_t kAutoUpdateSettingManual[] = L"update_settings_manual_update";
// The value of updatable_drivers_notification_setting that asks for the driver notification.
inline constexpr const wchar_t kUpdatableDriversNotificationNotify[] =
    L"updatable_drivers_notification_setting_notify";
inline constexpr const wchar_t kUnknownAutoUpdateSetting[] = L"unknown auto update setting";
inline constexpr const wchar_t kDialogIsLaunched[] =
    L"auto update is not available because dialog is launched.";

class CheckUpdateCommand : public CommandIF {
 public:
  explicit CheckUpdateCommand(std::shared_ptr<ModelAPI> model) : CommandIF(std::move(model)) {}
  // True when a newer version is offered, or the server needs a newer client (record no_error);
  // another error of the check: false with the record as the check left it.
  bool execute(error::ErrorDetails& details) override;
};

class HandleAutoUpdateCheckCommand : public CommandIF {
 public:
  HandleAutoUpdateCheckCommand(std::shared_ptr<ModelAPI> model,
                               std::vector<std::shared_ptr<sorvo::SoftInfo>> softInfoList)
      : CommandIF(std::move(model)), m_softInfoList(std::move(softInfoList)) {}
  bool execute(error::ErrorDetails& details) override;

  // Whether the product's version in the list (the last matching record) is newer than the
  // installed one; null records are passed over.
  bool isUpdateAvailable();
  // False while the main dialog is shown (an autorun is then reserved and an "[Info]" line
  // written); exist_update becomes 1 either way.
  bool autoUpdateIsAvailable();

  std::vector<std::shared_ptr<sorvo::SoftInfo>> m_softInfoList;
};

class ResumeAutoUpdateCommand : public CommandIF {
 public:
  explicit ResumeAutoUpdateCommand(std::shared_ptr<ModelAPI> model) : CommandIF(std::move(model)) {}
  bool execute(error::ErrorDetails& details) override;

  // True while no main dialog is shown; otherwise reserves an autorun, writes exist_update = 1 and
  // an "[Info]" line, and answers false.
  bool autoUpdateIsAvailable();
};

class NotifyDoneAutoUpdateCommand : public CommandIF {
 public:
  explicit NotifyDoneAutoUpdateCommand(std::shared_ptr<ModelAPI> model) : CommandIF(std::move(model)) {}
  bool execute(error::ErrorDetails& details) override;
};

class UpdateCommand : public CommandIF {
 public:
  UpdateCommand(std::shared_ptr<ModelAPI> model, const boost::program_options::variables_map& options)
      : CommandIF(std::move(model)), m_options(options) {}
  bool execute(error::ErrorDetails& details) override;

  boost::program_options::variables_map m_options;
};

class UpdatableDriverCheckCommand : public CommandIF {
 public:
  explicit UpdatableDriverCheckCommand(std::shared_ptr<ModelAPI> model) : CommandIF(std::move(model)) {}
  bool execute(error::ErrorDetails& details) override;
};

}  // namespace tessaband::helmswardn
