#pragma once
// The two frames around the bodies of the commands' execute.
//
// Common frame: the body runs inside a catch-all; any exception makes the record an unspecified
// error ("1000"), writes one "[Error]" line with the record's failure block and makes the result
// false.
//
// Mutex frame (the automatic-update commands, inside the common frame): the machine-wide mutex
// "Global\tessaband_manager_helmswardn_auto_updating" is created with initial ownership. When it
// existed already, or could not be prepared (the record then holds no handle), the record becomes
// code "1008" with the mutex name as details, is logged, and the result is false at once: the
// command never waits and never runs unguarded. Otherwise the record becomes no_error and the body
// runs; the mutex is released and closed when the frame returns, on every path. Named objects are
// per account, so root's commands see root's object only.
//
// Lines carry the command's function: pass TB_COMMAND_SITE from inside execute.
#include <cstdint>
#include <functional>

#include "installer/helmswardn/model/HelmswardnError.h"

namespace tessaband::helmswardn {

// The automatic-update mutex (the pre-start checks test the same name).
inline constexpr const wchar_t kAutoUpdatingMutexName[] =
    L"Global\\tessaband_manager_helmswardn_auto_updating";

// Where a frame's lines say they come from.
struct CommandSite {
  const char* function;  // __PRETTY_FUNCTION__
  const char* file;
  std::uint32_t line;
};
#define TB_COMMAND_SITE \
  ::tessaband::helmswardn::CommandSite { __PRETTY_FUNCTION__, __FILE__, static_cast<std::uint32_t>(__LINE__) }

// One "[Error]" line whose message is the record's failure block.
void logCommandError(const CommandSite& site, const error::ErrorDetails& details) noexcept;
// One "[Info]" line.
void logCommandInfo(const CommandSite& site, const wchar_t* text) noexcept;

// The common frame.
bool runInCommandFrame(const CommandSite& site, error::ErrorDetails& details,
                       const std::function<bool()>& body) noexcept;
// The mutex frame; the body's exceptions pass to the common frame around it.
bool runInMutexFrame(const CommandSite& site, error::ErrorDetails& details,
                     const std::function<bool()>& body);

}  // namespace tessaband::helmswardn
