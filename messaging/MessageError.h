#pragma once
// The error of the messaging world: a domain, a numeric code and a details text. Thrown inside a
// process, and carried to the requester inside an Error answer.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tessaband::plugin {

class MessageError : public std::exception {
 public:
  // The details become what() in UTF-8 (an element without a UTF-8 form becomes U+FFFD).
  MessageError(const std::wstring& domain, std::uint16_t code, const std::wstring& details);
  ~MessageError() override = default;

  const char* what() const noexcept override { return m_details.c_str(); }

  std::wstring getDomain() const { return m_domain; }
  std::uint16_t getCode() const { return m_code; }
  // what() converted back from UTF-8.
  std::wstring getDetails() const;

  // Writes the error block with the "[Error]" tag:
  //   \n/*--MessageError--\n * domain  = <domain>\n * code    = <code>\n  --MessageError--*/
  // The details are not part of it.
  void output_log() const;
  // The message of that log line (the block above).
  std::wstring logBlock() const;

  // The fixed reverse-domain prefix followed by the component word, e.g.
  // makeDomain(L"pluginframework").
  static std::wstring makeDomain(const std::wstring& component);
  // makeDomain(L"pluginframework"), computed once.
  static const std::wstring& frameworkDomain();

 private:
  std::string m_details;
  std::wstring m_domain;
  std::uint16_t m_code;
};

}  // namespace tessaband::plugin
