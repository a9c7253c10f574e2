/*
 * Runs the body of a command so that failure shows as false plus an ErrorDetails.
 * runInCommandFrame turns an exception from the body into an unspecified error and logs it, while
 * runInMutexFrame first prepares the auto-update mutex and lets the body's exceptions through to
 * its caller.
 */
#include "installer/helmswardn/commands/CommandFrames.h"

#include <string>

#include "common/Logging.h"
#include "common/NamedMutex.h"

namespace tessaband::helmswardn {

using error::ErrorDetails;

void logCommandError(const CommandSite& site, const ErrorDetails& details) noexcept {
  try {
    logging::detail::log(logging::kErrorTag, site.function, site.file, site.line, details.output_log());
  } catch (...) {
  }
}

void logCommandInfo(const CommandSite& site, const wchar_t* text) noexcept {
  try {
    logging::detail::log(logging::kInfoTag, site.function, site.file, site.line, text);
  } catch (...) {
  }
}

bool runInCommandFrame(const CommandSite& site, ErrorDetails& details,
                       const std::function<bool()>& body) noexcept {
  try {
    return body();
  } catch (...) {
  }
  // Building the error may throw as well, hence its own guard; details then keeps what the body
  // left.
  try {
    details = ErrorDetails::unspecifiedError();
  } catch (...) {
  }
  logCommandError(site, details);
  return false;
}

bool runInMutexFrame(const CommandSite& site, ErrorDetails& details, const std::function<bool()>& body) {
  NamedMutex mutex(kAutoUpdatingMutexName);
  // A record without a handle could not make its lock file: as good as not prepared.
  if (!mutex.create() || !mutex.hasHandle()) {
    details = ErrorDetails(error::code::auto_update_running(), kAutoUpdatingMutexName);
    logCommandError(site, details);
    return false;
  }
  details = ErrorDetails::noError();
  // The mutex object is destroyed only after the body has returned.
  return body();
}

}  // namespace tessaband::helmswardn
