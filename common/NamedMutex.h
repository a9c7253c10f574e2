#pragma once
// A machine-wide named mutex held for the lifetime of one record: the shared-folder code takes it
// around preparing and removing a folder, the programs take their single-instance mutexes with it.
//
//   NamedMutex guard(L"Global\\" + StringUtl::replaceBackslashesWithSlashes(folder));
//   if (!guard.create()) guard.wait();   // it existed: wait for the other holder
//   ... guarded work ...
//   // the destructor releases and closes
//
// Every account can open the mutexes of every other account (the lock files are shared by all).
// Nothing here logs.
#include <memory>
#include <string>

#include "platform/named_object.h"

class NamedMutex {
 public:
  // name: the full object name including the "Global\" prefix.
  explicit NamedMutex(std::wstring name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates or opens the mutex, asking for initial ownership. False exactly when it already
  // existed: the calling thread does not own it then and waits for it (wait()) before going on.
  // True when it was created (and is owned), and also when the system refused the name or the
  // access: the record then holds no handle and the caller goes on unguarded.
  bool create();

  // Opens the mutex only when it exists (some process has it open), without taking it. True when
  // the record holds a handle afterwards: it opened one now, or it held one already (it keeps it).
  bool open();

  // Waits without limit until the calling thread owns the mutex. True when it owns it (an
  // abandoned mutex counts as owned); false when the record holds no handle or the wait failed.
  bool wait();

  // True when create() stored a handle.
  bool hasHandle() const { return m_handle != nullptr; }
  const std::wstring& name() const { return m_name; }

  // The handle itself (null until create() succeeds), for callers that wait with a time limit.
  tessaband::platform::NamedMutexHandle* handle() const { return m_handle.get(); }

 private:
  std::wstring m_name;
  std::unique_ptr<tessaband::platform::NamedMutexHandle> m_handle;
};
