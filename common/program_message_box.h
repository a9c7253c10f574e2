#pragma once
// The message box of a program: the dialog of its toolkit where one is installed
// (platform/message_box.h), otherwise a line in the program's own log.
#include <cstdint>
#include <string>

namespace tessaband {

// Shows a modal box without owner window and returns its answer. The right-to-left styles of the
// interface language (UILanguage::messageBoxLayoutStyle) are added to `style`.
int showProgramMessageBox(const std::wstring& text, const std::wstring& caption, std::uint32_t style);

}  // namespace tessaband
