/*
 * Brings failures from three sources, the program's own codes, file system exceptions and the
 * download module's numbers, into one record with a message id. Codes and module numbers have
 * separate lookup tables, and a key that is absent from its table falls back to unspecified_error.
 * The record keeps the module number and the HTTP details as text and parses them again on
 * request, so writing and reading must stay in step. Operation outcomes are a separate type, where
 * one exact text means success.
 */
#include "installer/helmswardn/model/HelmswardnError.h"

#include <map>
#include <utility>

#include "common/Logging.h"
#include "common/StringUtl.h"

namespace tessaband::helmswardn {

namespace error {

namespace code {
// Each use defines a function with its own static object, so every call returns the same
// reference, which callers may keep. Equality goes by text: a Code built elsewhere from "0" equals
// no_error().
#define TB_CODE_CONSTANT(name, text)  \
  const Code& name() {                \
    static const Code constant(text); \
    return constant;                  \
  }
TB_CODE_CONSTANT(no_error, L"0")
TB_CODE_CONSTANT(unspecified, L"1000")
TB_CODE_CONSTANT(reserved_1001, L"1001")
TB_CODE_CONSTANT(extract_zip_failed, L"1002")
TB_CODE_CONSTANT(read_setup_name_failed, L"1003")
TB_CODE_CONSTANT(file_not_exists, L"1004")
TB_CODE_CONSTANT(reserved_1005, L"1005")
TB_CODE_CONSTANT(reserved_1006, L"1006")
TB_CODE_CONSTANT(launch_setup_failed, L"1007")
TB_CODE_CONSTANT(auto_update_running, L"1008")
TB_CODE_CONSTANT(filesystem_base, L"2000")
#undef TB_CODE_CONSTANT
}  // namespace code

namespace message {
// The id text is a message's identity: comparisons use it and output_log() prints it, so two
// constants must not share one text.
#define TB_MESSAGE_CONSTANT(name, text)  \
  const Message& name() {                \
    static const Message constant(text); \
    return constant;                     \
  }
TB_MESSAGE_CONSTANT(no_error, L"no_error")
TB_MESSAGE_CONSTANT(unspecified_error, L"unspecified_error")
TB_MESSAGE_CONSTANT(proxy_authentication_required, L"proxy_authentication_required")
TB_MESSAGE_CONSTANT(cant_connect_network, L"cant_connect_network")
TB_MESSAGE_CONSTANT(service_unavailable, L"service_unavailable")
TB_MESSAGE_CONSTANT(server_is_not_supported_version, L"server_is_not_supported_version")
TB_MESSAGE_CONSTANT(server_is_need_update_version, L"server_is_need_update_version")
#undef TB_MESSAGE_CONSTANT
}  // namespace message

namespace {

// Only "0" leads to a message other than unspecified_error. A code without a row, such as "1007"
// or "2013", gets unspecified_error through the fallback in toMessageFromCode(), so a new row
// changes something only if it names another message.
const std::map<Code, Message>& codeTable() {
  static const std::map<Code, Message> table{
      {code::no_error(), message::no_error()},
      {code::unspecified(), message::unspecified_error()},
      {code::reserved_1001(), message::unspecified_error()},
      {code::extract_zip_failed(), message::unspecified_error()},
      {code::read_setup_name_failed(), message::unspecified_error()},
      {code::file_not_exists(), message::unspecified_error()},
      {code::reserved_1005(), message::unspecified_error()},
      {code::reserved_1006(), message::unspecified_error()},
      {code::filesystem_base(), message::unspecified_error()},
  };
  return table;
}

// Several numbers share a message: 200, 304 and 3000 all mean no_error. These rows also steer
// control flow, because callers compare the resulting message; mapping another number to no_error
// would make the update check accept its answer.
const std::map<std::uint16_t, Message>& sorvoTable() {
  static const std::map<std::uint16_t, Message> table{
      {200, message::no_error()},
      {304, message::no_error()},
      {400, message::unspecified_error()},
      {404, message::unspecified_error()},
      {407, message::proxy_authentication_required()},
      {500, message::service_unavailable()},
      {503, message::service_unavailable()},
      {1000, message::unspecified_error()},
      {1001, message::unspecified_error()},
      {1002, message::cant_connect_network()},
      {1003, message::cant_connect_network()},
      {1004, message::cant_connect_network()},
      {1005, message::cant_connect_network()},
      {1006, message::unspecified_error()},
      {2000, message::server_is_need_update_version()},
      {2001, message::server_is_not_supported_version()},
      {3000, message::no_error()},
  };
  return table;
}

// Stands in for number text that cannot be read. The table above maps it to unspecified_error, so
// the number and the message fall back alike.
constexpr std::uint16_t kUnspecifiedNumber = 1000;

}  // namespace

bool Code::isNoError() const { return m_text == code::no_error().text(); }

Code Code::fromFilesystemError(const std::filesystem::filesystem_error& error) {
  try {
    // The sum is made in long long, so a large error value cannot overflow an int. An error value
    // of 13 gives "2013".
    return Code(std::to_wstring(2000LL + error.code().value()));
  } catch (...) {
    return code::filesystem_base();
  }
}

// The module number is derived from m_message, so m_message must stay declared before it in the
// class; members are initialized in declaration order, not in the order of this list. Code "0"
// gives no_error and "200", while "1002" gives unspecified_error and "1000".
ErrorDetails::ErrorDetails(const Code& code, const std::wstring& details)
    : m_code(code),
      m_message(toMessageFromCode(code)),
      m_sorvoErrorNumber(m_message == message::no_error() ? L"200" : L"1000"),
      m_details(details) {}

// Nothing is looked up or compared here, so the caller must pass fields that agree.
// fromSorvoError() needs this form because its message comes from the number and not from the
// code.
ErrorDetails::ErrorDetails(const Code& code, const Message& message, std::wstring sorvoErrorNumber,
                           std::wstring details)
    : m_code(code),
      m_message(message),
      m_sorvoErrorNumber(std::move(sorvoErrorNumber)),
      m_details(std::move(details)) {}

ErrorDetails ErrorDetails::withCause(std::wstring cause) const {
  ErrorDetails copy(*this);
  copy.m_cause = std::move(cause);
  return copy;
}

ErrorDetails ErrorDetails::noError() { return ErrorDetails(code::no_error(), std::wstring()); }
ErrorDetails ErrorDetails::unspecifiedError() { return ErrorDetails(code::unspecified(), std::wstring()); }

// The details are stored through toString(), and getHTTPErrorDetails() later builds the object
// again from that text. For number 407 the message is proxy_authentication_required and the stored
// text is "407", which getSorvoErrorCode() reads back as 407.
ErrorDetails ErrorDetails::fromSorvoError(std::uint16_t number,
                                          tessaband::http_client::error::HTTPErrorDetails details) {
  return ErrorDetails(Code(details.getCode()), toErrorMessageFromSorvo(number, details),
                      std::to_wstring(number), details.toString());
}

std::uint16_t ErrorDetails::getSorvoErrorCode() const {
  const std::wstring& text = m_sorvoErrorNumber;
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  // Catches empty text and a lone sign, which would otherwise skip the loop and come out as 0.
  if (i == text.size()) return kUnspecifiedNumber;
  std::uint32_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return kUnspecifiedNumber;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - L'0');
    // Testing after each digit keeps the value at 65535 or less before the next multiplication, so
    // 32 bits suffice however long the text is: 65535 * 10 + 9 is 655359. The text "65536" ends
    // here with 1000.
    if (value > 0xFFFF) return kUnspecifiedNumber;
  }
  const auto number = static_cast<std::uint16_t>(value);
  // Negation wraps in 16 bits: "-1" gives 65535 and "-407" gives 65129.
  return negative ? static_cast<std::uint16_t>(0u - number) : number;
}

tessaband::http_client::error::HTTPErrorDetails ErrorDetails::getHTTPErrorDetails() const {
  return tessaband::http_client::error::HTTPErrorDetails(m_details);
}

std::wstring ErrorDetails::output_log() const {
  return L"\n/*--InternalError--\n * code\t\t= " + m_code.text() + L"\n * message\t\t= " + m_message.id() +
         L"\n  --InternalError--*/";
}

Message ErrorDetails::toMessageFromCode(const Code& code) {
  const auto& table = codeTable();
  const auto it = table.find(code);
  return it == table.end() ? message::unspecified_error() : it->second;
}

// The number alone picks the message; the details serve only the log line. Number 503 finds
// service_unavailable, while 502 has no row and becomes unspecified_error.
Message ErrorDetails::toErrorMessageFromSorvo(std::uint16_t number,
                                              tessaband::http_client::error::HTTPErrorDetails details) {
  TB_LOG_INFO(L"http_code=" << number << L" http_details.getCode()=" << details.getCode());
  const auto& table = sorvoTable();
  const auto it = table.find(number);
  const Message result = it == table.end() ? message::unspecified_error() : it->second;
  TB_LOG_INFO(L"message=" << result.id());
  return result;
}

int ErrorDetails::toAPIError(const Code& code) {
  TB_LOG_INFO(L"error_code=" << code.text());
  const int result = code.isNoError() ? 0 : 1000;
  TB_LOG_INFO(L"api_error_code=" << result);
  return result;
}

std::wstring ErrorDetails::toFilesystemErrorText(std::filesystem::filesystem_error error) {
  try {
    const std::string what = error.what();
    const std::wstring wideWhat = StringUtl::fromUtf8(what);
    // An empty result from non-empty text means that the conversion failed, so no text is returned
    // instead of one without its reason. An exception whose own text is empty still passes.
    if (wideWhat.empty() && !what.empty()) return std::wstring();
    return L"boost::filesystem_error code=" + StringUtl::fromUtf8(error.code().category().name()) + L":" +
           std::to_wstring(error.code().value()) + L" what=" + wideWhat;
  } catch (...) {
    return std::wstring();
  }
}

}  // namespace error

namespace result {

// This literal must match the text of succes() below; if only one were changed, no operation
// returning that constant would count as successful.
bool Code::isSuccess() const { return m_text == L"succes"; }

namespace code {
#define TB_RESULT_CONSTANT(name, text) \
  const Code& name() {                 \
    static const Code constant(text);  \
    return constant;                   \
  }
TB_RESULT_CONSTANT(succes, L"succes")
TB_RESULT_CONSTANT(check_update_fail, L"check_update_fail")
TB_RESULT_CONSTANT(download_installer_fail, L"download_installer_fail")
TB_RESULT_CONSTANT(launch_installer_fail, L"launch_installer_fail")
TB_RESULT_CONSTANT(set_autoupdate_setting_fail, L"set_autoupdate_setting_fail")
#undef TB_RESULT_CONSTANT
}  // namespace code

}  // namespace result

}  // namespace tessaband::helmswardn
