#pragma once
// Lock annotations for clang's -Wthread-safety (see platform/thread_annotations.h): which mutex
// guards which field, which functions need a lock held.
//
//   Mutex m_mutex;
//   std::deque<Item> m_items GUARDED_BY(m_mutex);
//   void popLocked() REQUIRES(m_mutex);
#include "platform/thread_annotations.h"

namespace tessaband {

using platform::Mutex;
using platform::MutexLock;
using platform::ReaderMutexLock;
using platform::RecursiveMutex;
using platform::RecursiveMutexLock;
using platform::SharedMutex;
using platform::SharedMutexLock;
using platform::TimedMutex;
using platform::TimedMutexLock;

}  // namespace tessaband
