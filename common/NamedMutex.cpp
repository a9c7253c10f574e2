#include "common/NamedMutex.h"

#include <system_error>

NamedMutex::NamedMutex(std::wstring name) : m_name(std::move(name)) {}

NamedMutex::~NamedMutex() {
  if (m_handle) {
    m_handle->release();  // fails harmlessly when this thread never owned it
    m_handle.reset();
  }
  m_name.clear();
}

bool NamedMutex::create() {
  if (m_handle) return false;  // made already: owned by whoever took it
  bool existed = false;
  std::error_code ec;
  std::unique_ptr<tessaband::platform::NamedMutexHandle> handle;
  try {
    handle = tessaband::platform::NamedMutexHandle::create(m_name, true, existed, ec);
  } catch (...) {
    handle.reset();
  }
  if (!handle) return true;  // the system refused: the caller goes on unguarded
  m_handle = std::move(handle);
  return !existed;
}

bool NamedMutex::open() {
  if (m_handle) return true;
  std::error_code ec;
  try {
    m_handle = tessaband::platform::NamedMutexHandle::open(m_name, ec);
  } catch (...) {
    m_handle.reset();
  }
  return m_handle != nullptr;
}

bool NamedMutex::wait() {
  if (!m_handle) return false;
  const auto result = m_handle->wait();
  return result == tessaband::platform::MutexWaitResult::Acquired ||
         result == tessaband::platform::MutexWaitResult::Abandoned;
}
