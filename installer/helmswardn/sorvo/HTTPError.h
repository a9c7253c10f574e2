#pragma once
// The HTTP side of the error vocabulary: the three texts that the download module puts into the
// details of an error answer, and the bad-request error of the main program's request handlers.
#include <cstdint>
#include <string>

namespace tessaband::http_client {

namespace error {

// Kind, code and details, each followed by the delimiter (a line feed) in the text form.
class HTTPErrorDetails {
 public:
  // Kind "not_need_details", empty code and details.
  HTTPErrorDetails();
  // Three empty texts, then fromString(text).
  explicit HTTPErrorDetails(const std::wstring& text);
  virtual ~HTTPErrorDetails() = default;
  HTTPErrorDetails(const HTTPErrorDetails&) = default;
  HTTPErrorDetails& operator=(const HTTPErrorDetails&) = default;

  std::wstring getKind() const { return m_kind; }
  std::wstring getCode() const { return m_code; }
  std::wstring getDetails() const { return m_details; }

  // kind + "\n" + code + "\n" + details + "\n".
  std::wstring toString() const;
  // Reads kind, code and details in this order, each up to the next delimiter or the end of the
  // text; a part that is not there is empty; text after the third delimiter is ignored.
  void fromString(std::wstring text);

 private:
  wchar_t m_delimiter = L'\n';
  std::wstring m_kind;
  std::wstring m_code;
  std::wstring m_details;
};

}  // namespace error

// The status of a bad request.
inline constexpr std::uint16_t kBadRequestStatus = 400;

// The error domain of every error answer about "http_client" errors: the system's domain prefix
// followed by "http_client".
const std::wstring& errorDomain();

// The log block of a thrown HTTP error, as LOG_THROW_CONTENTS writes it.
std::wstring throwContentsBlock(std::uint16_t statusCode);
// Writes that block at "[Error]".
void LOG_THROW_CONTENTS(std::uint16_t statusCode);

// Writes the block for status 400, then throws tessaband::plugin::MessageError(errorDomain(), 400,
// empty details). Never returns.
[[noreturn]] void throwBadRequestError();

}  // namespace tessaband::http_client
