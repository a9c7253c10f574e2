#include "platform/message_box.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace tessaband::platform {

namespace {

std::mutex g_mutex;
std::shared_ptr<MessageBoxIF> g_box;
LogLineMessageBox::LineWriter g_writer;

// UTF-8 of a text of code points (a code point without UTF-8 form becomes "?").
std::string toUtf8(const std::wstring& text) {
  std::string out;
  for (wchar_t wc : text) {
    auto c = static_cast<std::uint32_t>(wc);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c >= 0x10000 && c <= 0x10FFFF) {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += '?';
    }
  }
  return out;
}

void writeToStderr(const std::wstring& line) {
  std::string bytes = toUtf8(line);
  bytes += '\n';
  ssize_t n = ::write(2, bytes.data(), bytes.size());
  (void)n;
}

}  // namespace

LogLineMessageBox::LogLineMessageBox(LineWriter writer) : m_writer(std::move(writer)) {}

int LogLineMessageBox::show(const std::wstring& text, const std::wstring& caption, std::uint32_t) {
  std::wstring line = L"message box [" + caption + L"] " + text;
  LineWriter writer = m_writer;
  if (!writer) {
    std::lock_guard<std::mutex> lock(g_mutex);
    writer = g_writer;
  }
  try {
    if (writer)
      writer(line);
    else
      writeToStderr(line);
  } catch (...) {
  }
  return message_box_result_ok;
}

void setMessageBox(std::shared_ptr<MessageBoxIF> box) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_box = std::move(box);
}

std::shared_ptr<MessageBoxIF> messageBox() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_box) return std::make_shared<LogLineMessageBox>();
  return g_box;
}

void setMessageBoxLineWriter(LogLineMessageBox::LineWriter writer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_writer = std::move(writer);
}

bool setMessageBoxLineWriterIfUnset(LogLineMessageBox::LineWriter writer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_writer) return false;
  g_writer = std::move(writer);
  return static_cast<bool>(g_writer);
}

int showMessageBox(const std::wstring& text, const std::wstring& caption, std::uint32_t style) {
  return messageBox()->show(text, caption, style);
}

}  // namespace tessaband::platform
