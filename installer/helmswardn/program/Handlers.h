#pragma once
// The three requests that the main program serves, on the framework's request-handling threads.
// Each sets the run's handled flag when it ends, on every path, and counts as a handler call for
// as long as it runs (RunState::HandlerCall).
#include <memory>
#include <vector>

#include "installer/helmswardn/program/RunState.h"
#include "installer/helmswardn/sorvo/SoftInfo.h"
#include "messaging/Message.h"
#include "messaging/ResponseSender.h"

namespace tessaband::helmswardn {

// The main program's own error domain.
const std::wstring& programErrorDomain();

namespace setup {

// GET "/newer_tessaband/update_check/silent": the check-update command, answered with
// "key_exists_update", "key_error", "key_sorvo_error" and "key_sorvo_error_details".
void handleSilentUpdateCheckRequest(RunState& state, const plugin::Message& request,
                                    plugin::ResponseSender& responder);
// POST "/resource_notify_driver_updatecheck": the driver-update check, only in a run started for a
// request that takes the notify mutex first.
void handleNotifyDriverUpdateCheckRequest(RunState& state, const plugin::Message& request,
                                          plugin::ResponseSender& responder);

}  // namespace setup

// The download module's posted automatic-update-check result: runs the handling command; throws
// the MessageError it logs when there is no model, the command fails or anything else goes wrong.
void auto_update_check_handler(RunState& state, const std::vector<std::shared_ptr<sorvo::SoftInfo>>& list);

}  // namespace tessaband::helmswardn
