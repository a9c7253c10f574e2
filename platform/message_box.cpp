/*
 * Routes message boxes to a replaceable box, or by default to one that writes a single line and
 * answers at once. The box and the shared line writer are process-wide and guarded by one mutex,
 * which is released before either is called.
 */
#include "platform/message_box.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/thread_annotations.h"
#include "platform/utf8.h"

namespace tessaband::platform {

namespace {

Mutex g_mutex;
std::shared_ptr<MessageBoxIF> g_box GUARDED_BY(g_mutex);
LogLineMessageBox::LineWriter g_writer GUARDED_BY(g_mutex);

void writeToStderr(const std::wstring& line) {
  std::string bytes = utf8::fromWide(line);
  bytes += '\n';
  ssize_t n = ::write(2, bytes.data(), bytes.size());
  (void)n;
}

}  // namespace

LogLineMessageBox::LogLineMessageBox(LineWriter writer) : m_writer(std::move(writer)) {}

int LogLineMessageBox::show(const std::wstring& text, const std::wstring& caption, std::uint32_t) {
  std::wstring line = L"message box [" + caption + L"] " + text;
  // Works on a copy, so the writer runs without the lock and may itself call the setters here.
  LineWriter writer = m_writer;
  if (!writer) {
    MutexLock lock(g_mutex);
    writer = g_writer;
  }
  // A writer that throws loses its line, but the caller still gets the ok result.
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
  MutexLock lock(g_mutex);
  g_box = std::move(box);
}

std::shared_ptr<MessageBoxIF> messageBox() {
  MutexLock lock(g_mutex);
  if (!g_box) return std::make_shared<LogLineMessageBox>();
  return g_box;
}

void setMessageBoxLineWriter(LogLineMessageBox::LineWriter writer) {
  MutexLock lock(g_mutex);
  g_writer = std::move(writer);
}

bool setMessageBoxLineWriterIfUnset(LogLineMessageBox::LineWriter writer) {
  MutexLock lock(g_mutex);
  // Test and set share one lock, so of two racing callers only the first installs its writer.
  if (g_writer) return false;
  g_writer = std::move(writer);
  return static_cast<bool>(g_writer);
}

int showMessageBox(const std::wstring& text, const std::wstring& caption, std::uint32_t style) {
  // The returned shared_ptr keeps the box alive until show returns, even if setMessageBox replaces
  // it meanwhile.
  return messageBox()->show(text, caption, style);
}

}  // namespace tessaband::platform
