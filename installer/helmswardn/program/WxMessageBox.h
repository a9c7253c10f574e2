#pragma once
// The main program's message box on a display: a toolkit dialog with the text and one OK button,
// no icon, laid out right to left for the styles MB_RIGHT / MB_RTLREADING. When the toolkit is not
// running yet it is started for the box alone (the program's run ends after its boxes); when no
// display opens, the log-line box serves.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/message_box.h"

namespace tessaband::helmswardn {

class WxMessageBox : public platform::MessageBoxIF {
 public:
  int show(const std::wstring& text, const std::wstring& caption, std::uint32_t style) override;

  // The OK text of every box shown after this call: the product's own, in the screen's language,
  // once the program has read its wording. Empty (as at the start): the toolkit's own OK in the
  // screen's language.
  static void useOkText(const std::wstring& text);

  // Installs a WxMessageBox as the process's box when the display opens
  // (platform/display/x_display.h); false otherwise (the log-line box stays), with `problem` saying
  // why it does not open.
  static bool installWhenDisplayed(std::string& problem);
};

}  // namespace tessaband::helmswardn
