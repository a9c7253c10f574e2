#pragma once
// Modal message boxes behind an interface. A GUI program installs a dialog of its toolkit with
// setMessageBox(); everywhere else (no display, a root process without a session) the box is a log
// line written through the installed line writer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessaband::platform {

// Style flags of a box (the values the programs pass, after the Windows ones).
namespace message_box_style {
inline constexpr std::uint32_t ok = 0x00000000;
inline constexpr std::uint32_t icon_error = 0x00000010;
inline constexpr std::uint32_t icon_warning = 0x00000030;
inline constexpr std::uint32_t icon_information = 0x00000040;
inline constexpr std::uint32_t right = 0x00080000;
inline constexpr std::uint32_t rtl_reading = 0x00100000;
}  // namespace message_box_style

// The answer of a closed box.
inline constexpr int message_box_result_ok = 1;

class MessageBoxIF {
 public:
  virtual ~MessageBoxIF() = default;
  // Shows the box without owner window and returns when it is closed.
  virtual int show(const std::wstring& text, const std::wstring& caption, std::uint32_t style) = 0;
};

// The box where there is no display: one line "message box [caption] text" through the writer
// (standard error when none is given). Returns message_box_result_ok at once.
class LogLineMessageBox : public MessageBoxIF {
 public:
  using LineWriter = std::function<void(const std::wstring& line)>;
  explicit LogLineMessageBox(LineWriter writer = LineWriter());
  int show(const std::wstring& text, const std::wstring& caption, std::uint32_t style) override;

 private:
  LineWriter m_writer;
};

// The process-wide box (a LogLineMessageBox writing to standard error until one is installed).
// Thread-safe; an empty pointer restores the default.
void setMessageBox(std::shared_ptr<MessageBoxIF> box);
std::shared_ptr<MessageBoxIF> messageBox();
// The line writer of the default box (e.g. the program's log); an empty one restores stderr.
void setMessageBoxLineWriter(LogLineMessageBox::LineWriter writer);
// The same, unless a writer is installed already; true when this one was installed.
bool setMessageBoxLineWriterIfUnset(LogLineMessageBox::LineWriter writer);

// messageBox()->show(...).
int showMessageBox(const std::wstring& text, const std::wstring& caption, std::uint32_t style);

}  // namespace tessaband::platform
