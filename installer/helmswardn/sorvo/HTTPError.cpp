/*
 * Turns error details into delimited text and back, and builds, logs and throws the bad-request
 * error under one shared error domain.
 */
#include "installer/helmswardn/sorvo/HTTPError.h"

#include "common/Logging.h"
#include "messaging/MessageError.h"

namespace tessaband::http_client {

namespace error {

HTTPErrorDetails::HTTPErrorDetails() : m_kind(L"not_need_details") {}

HTTPErrorDetails::HTTPErrorDetails(const std::wstring& text) { fromString(text); }

std::wstring HTTPErrorDetails::toString() const {
  return m_kind + m_delimiter + m_code + m_delimiter + m_details + m_delimiter;
}

void HTTPErrorDetails::fromString(std::wstring text) {
  // The order here must match toString, because the parts are told apart only by their position.
  std::wstring* parts[] = {&m_kind, &m_code, &m_details};
  std::size_t pos = 0;
  for (std::wstring* part : parts) {
    part->clear();
    // pos equal to the size still stands for a part, an empty one; only size + 1, set when a part
    // ran to the end, means nothing is left. For "a\nb" the kind is "a", the code is "b", pos
    // becomes 4 and the details stay cleared.
    if (pos > text.size()) continue;
    const std::size_t end = text.find(m_delimiter, pos);
    if (end == std::wstring::npos) {
      *part = text.substr(pos);
      pos = text.size() + 1;
    } else {
      *part = text.substr(pos, end - pos);
      pos = end + 1;
    }
  }
}

}  // namespace error

const std::wstring& errorDomain() {
  static const std::wstring domain = tessaband::plugin::MessageError::makeDomain(L"http_client");
  return domain;
}

std::wstring throwContentsBlock(std::uint16_t statusCode) {
  return L"\n/*--HTTP_ERROR_THROW--\n * status_code  = " + std::to_wstring(statusCode) +
         L"\n  --HTTP_ERROR_THROW--*/";
}

void LOG_THROW_CONTENTS(std::uint16_t statusCode) { TB_LOG_ERROR(throwContentsBlock(statusCode)); }

void throwBadRequestError() {
  LOG_THROW_CONTENTS(kBadRequestStatus);
  throw tessaband::plugin::MessageError(errorDomain(), kBadRequestStatus, std::wstring());
}

}  // namespace tessaband::http_client
