#pragma once
// The engine's error vocabulary: what went wrong (error::Code), the message id that the screens
// show (error::Message), the overall outcome of an operation (result::Code) and the record that
// travels with a failure (error::ErrorDetails).
//
// The constants and both lookup tables are built on first use (function-local statics) and only
// read afterwards, from any thread, without a lock; whatever static object uses them first, they
// exist by then.
#include <cstdint>
#include <filesystem>
#include <string>

#include "installer/helmswardn/sorvo/HTTPError.h"

namespace tessaband::helmswardn {

namespace error {

class Code {
 public:
  explicit Code(std::wstring text) : m_text(std::move(text)) {}
  virtual ~Code() = default;
  Code(const Code&) = default;
  Code& operator=(const Code&) = default;

  const std::wstring& text() const { return m_text; }
  bool operator==(const Code& other) const { return m_text == other.m_text; }
  bool operator!=(const Code& other) const { return !(*this == other); }
  // Plain text order ("10" < "9"): the key order of the Code to Message table.
  bool operator<(const Code& other) const { return m_text < other.m_text; }
  bool isNoError() const;

  // The text of 2000 + the error's value (its errno); "2000" when that text cannot be made.
  static Code fromFilesystemError(const std::filesystem::filesystem_error& error);

 private:
  std::wstring m_text;
};

// The Code constants.
namespace code {
const Code& no_error();                // "0"
const Code& unspecified();             // "1000"
const Code& reserved_1001();           // "1001", raised by no operation
const Code& extract_zip_failed();      // "1002"
const Code& read_setup_name_failed();  // "1003"
const Code& file_not_exists();         // "1004"
const Code& reserved_1005();           // "1005", raised by no operation
const Code& reserved_1006();           // "1006", raised by no operation
const Code& launch_setup_failed();     // "1007"
const Code& auto_update_running();     // "1008"
const Code& filesystem_base();         // "2000"
}  // namespace code

class Message {
 public:
  explicit Message(std::wstring id) : m_id(std::move(id)) {}
  virtual ~Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;

  const std::wstring& id() const { return m_id; }
  bool operator==(const Message& other) const { return m_id == other.m_id; }
  bool operator!=(const Message& other) const { return !(*this == other); }

 private:
  std::wstring m_id;
};

// The Message constants.
namespace message {
const Message& no_error();
const Message& unspecified_error();
const Message& proxy_authentication_required();
const Message& cant_connect_network();
const Message& service_unavailable();
const Message& server_is_not_supported_version();
const Message& server_is_need_update_version();
}  // namespace message

}  // namespace error

namespace result {

class Code {
 public:
  explicit Code(std::wstring text) : m_text(std::move(text)) {}
  virtual ~Code() = default;
  Code(const Code&) = default;
  Code& operator=(const Code&) = default;

  const std::wstring& text() const { return m_text; }
  bool operator==(const Code& other) const { return m_text == other.m_text; }
  bool operator!=(const Code& other) const { return !(*this == other); }
  // True only for "succes" (spelled so).
  bool isSuccess() const;

 private:
  std::wstring m_text;
};

// The result::Code constants.
namespace code {
const Code& succes();
const Code& check_update_fail();
const Code& download_installer_fail();
const Code& launch_installer_fail();
const Code& set_autoupdate_setting_fail();
}  // namespace code

}  // namespace result

namespace error {

// The record that travels with a failure. A value: each thread works on its own copies.
class ErrorDetails {
 public:
  // Message from the Code table; module error number "200" for no_error, else "1000".
  ErrorDetails(const Code& code, const std::wstring& details);
  // Every field given.
  ErrorDetails(const Code& code, const Message& message, std::wstring sorvoErrorNumber, std::wstring details);

  static ErrorDetails noError();           // "0", empty details
  static ErrorDetails unspecifiedError();  // "1000", empty details
  // An error answer of the download module: the Code is the module's own code text (empty when it
  // sent none), the number only chooses the Message; the details are the HTTPErrorDetails' text.
  static ErrorDetails fromSorvoError(std::uint16_t number,
                                     tessaband::http_client::error::HTTPErrorDetails details);

  Code code() const { return m_code; }
  Message message() const { return m_message; }
  std::wstring details() const { return m_details; }
  std::wstring sorvoErrorNumber() const { return m_sorvoErrorNumber; }
  // What made the step fail, as the system or the step put it (a file and the system's text of
  // its error); empty when nothing more is known. The error screen shows it beside the code.
  std::wstring cause() const { return m_cause; }
  // A copy with that cause.
  ErrorDetails withCause(std::wstring cause) const;

  // The module error number as an unsigned 16-bit decimal number (a leading "+" allowed, "-"
  // negates in 16-bit arithmetic); 1000 when the text is no such number.
  std::uint16_t getSorvoErrorCode() const;
  // The details read as the text form of an HTTPErrorDetails.
  tessaband::http_client::error::HTTPErrorDetails getHTTPErrorDetails() const;
  // The failure block that callers log at "[Error]" (code and message id only).
  std::wstring output_log() const;

  // Lookup in the Code to Message table; unspecified_error when absent.
  static Message toMessageFromCode(const Code& code);
  // Lookup of the module error number; logs the number, the details' code and the result.
  static Message toErrorMessageFromSorvo(std::uint16_t number,
                                         tessaband::http_client::error::HTTPErrorDetails details);
  // 0 for the Code "0", 1000 for every other; logs the code and the result.
  static int toAPIError(const Code& code);
  // "boost::filesystem_error code=" + category + ":" + value + " what=" + what(); empty when the
  // text cannot be made.
  static std::wstring toFilesystemErrorText(std::filesystem::filesystem_error error);

 private:
  Code m_code;
  Message m_message;
  std::wstring m_sorvoErrorNumber;
  std::wstring m_details;
  std::wstring m_cause;
};

}  // namespace error

}  // namespace tessaband::helmswardn
