#pragma once
// The final answers (Complete or Error) that reached a requester, counted per request it sent: a
// request has exactly one, whatever happens to the process serving it.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "messaging/Message.h"
#include "messaging/MessageResponse.h"

namespace tessaband::test {

class FinalAnswers {
 public:
  struct Tally {
    std::size_t requests = 0;
    std::size_t unanswered = 0;  // no final answer yet
    std::size_t once = 0;
    std::size_t more = 0;  // two or more
  };

  // The request is about to leave (counted from now on: its answer may come before the send returns).
  void sent(const std::wstring& requestId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts.emplace(requestId, 0);
  }
  // It did not leave.
  void withdraw(const std::wstring& requestId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts.erase(requestId);
  }
  // A message reached the requester: a final answer to one of its requests is counted.
  void received(const plugin::Message& message) {
    if (!message.hasResponse()) return;
    const auto type = message.getResponse()->getType();
    if (type == plugin::MessageResponse::TYPE_ACCEPT || type == plugin::MessageResponse::TYPE_PROGRESS)
      return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_counts.find(message.requestId());
    if (it != m_counts.end()) ++it->second;
  }
  Tally tally() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Tally t;
    for (const auto& [id, count] : m_counts) {
      ++t.requests;
      if (count == 0)
        ++t.unanswered;
      else if (count == 1)
        ++t.once;
      else
        ++t.more;
    }
    return t;
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::wstring, int> m_counts;
};

}  // namespace tessaband::test
