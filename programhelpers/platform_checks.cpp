/*
 * Answers start-up questions by trying the operation itself: the installer counts as running when
 * its named mutex cannot be created, and a library counts as loadable when load() gets a handle. A
 * DllFile comes from createDllFile() unloaded, so load() has to succeed before symbol() gives an
 * address. The object owns its handle and releases it on reload and on destruction.
 */
#include "programhelpers/platform_checks.h"

#include "common/Logging.h"
#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "common/program_message_box.h"
#include "platform/message_box.h"
#include "platform/module.h"

namespace tessaband::helmswardn {

int showMessageBox(const std::wstring& text, const std::wstring& caption, std::uint32_t style) {
  return showProgramMessageBox(text, caption, style);
}

void isTessabandInstallerRunning(bool& running, const std::wstring& caption, const std::wstring& text,
                                 bool show) {
  NamedMutex mutex(installer_mutex_name);
  running = !mutex.create();
  if (running && show) {
    showMessageBox(text, caption, platform::message_box_style::ok);
  }
  // The destructor releases and closes the mutex in every case.
}

}  // namespace tessaband::helmswardn

std::unique_ptr<DllFile> DllFile::createDllFile(const std::wstring& absolutePath) {
  TB_TRACE_IN();
  try {
    if (absolutePath.empty() || absolutePath.front() != L'/') {
      TB_TRACE_OUT();
      return nullptr;
    }
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<DllFile> file(new DllFile(absolutePath));
    TB_TRACE_OUT();
    return file;
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    return nullptr;
  }
}

DllFile::~DllFile() {
  if (m_module != nullptr) {
    tessaband::platform::unloadLibrary(m_module);
    m_module = nullptr;
  }
}

bool DllFile::load() {
  try {
    void* module = tessaband::platform::loadLibrary(StringUtl::toUtf8(m_path));
    // The old handle goes only after the new attempt, and it goes even when that attempt gave
    // null; an exception from the path conversion leaves it in place.
    if (m_module != nullptr) tessaband::platform::unloadLibrary(m_module);
    m_module = module;
    return m_module != nullptr;
  } catch (...) {
    return false;
  }
}

void* DllFile::symbol(const char* name) const {
  if (m_module == nullptr || name == nullptr) return nullptr;
  return tessaband::platform::findSymbol(m_module, name);
}
