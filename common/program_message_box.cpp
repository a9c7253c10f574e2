#include "common/program_message_box.h"

#include "common/Logging.h"
#include "common/UILanguage.h"
#include "platform/message_box.h"

namespace tessaband {

int showProgramMessageBox(const std::wstring& text, const std::wstring& caption, std::uint32_t style) {
  // Where no dialog is installed, the box becomes a line of the program's own log.
  platform::setMessageBoxLineWriterIfUnset([](const std::wstring& line) { TB_LOG_INFO(line); });
  return platform::showMessageBox(text, caption, style | UILanguage::messageBoxLayoutStyle());
}

}  // namespace tessaband
