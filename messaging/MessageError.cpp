/*
 * Turns an error's wide-character details into the UTF-8 text that what() exposes, and builds its
 * log block and domain names.
 */
#include "messaging/MessageError.h"

#include <sstream>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "messaging/MessageConstants.h"

namespace tessaband::plugin {

MessageError::MessageError(const std::wstring& domain, std::uint16_t code, const std::wstring& details)
    : m_details(StringUtl::toUtf8Lossy(details)), m_domain(domain), m_code(code) {}

// Not always the constructor's text: an element replaced there comes back as U+FFFD.
std::wstring MessageError::getDetails() const { return StringUtl::fromUtf8(m_details); }

std::wstring MessageError::logBlock() const {
  std::wostringstream block;
  block << L"\n/*--MessageError--" << L"\n * domain  = " << m_domain << L"\n * code    = " << m_code
        << L"\n  --MessageError--*/";
  return block.str();
}

void MessageError::output_log() const { TB_LOG_ERROR(logBlock()); }

// The prefix already ends in a dot, so "pluginframework" gives
// "com.marvu.tessaband.pluginframework".
std::wstring MessageError::makeDomain(const std::wstring& component) {
  return std::wstring(constants::kErrorDomainPrefix) + component;
}

const std::wstring& MessageError::frameworkDomain() {
  // Built on the first call, thread-safely, so the returned reference stays valid until static
  // destruction at exit.
  static const std::wstring domain = makeDomain(constants::kFrameworkDomainComponent);
  return domain;
}

}  // namespace tessaband::plugin
