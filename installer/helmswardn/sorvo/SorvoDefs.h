#pragma once
// The vocabulary of the download module's software records, shared by the main program and the
// log-transmission plug-in: record keys, the tables from the servers' key names to the record
// keys, and the one-character extra-information values.
//
// Everything here is built before main and read from any thread afterwards: the keys are constant
// arrays, the tables and values are built on first use (function-local statics), so no other
// static object depends on the order in which translation units are initialised.
#include <map>
#include <string>
#include <vector>

namespace tessaband::sorvo {

namespace key {
inline constexpr char basic_soft_info[] = "basic_soft_info";
inline constexpr char ext_soft_info[] = "ext_soft_info";
inline constexpr char software_id[] = "software_id";
inline constexpr char domain[] = "domain";
inline constexpr char version[] = "version";
inline constexpr char publish_status[] = "publish_status";
inline constexpr char publish_datetime[] = "publish_datetime";
inline constexpr char object_size[] = "object_size";
inline constexpr char soft_type[] = "soft_type";
inline constexpr char os[] = "os";
inline constexpr char language[] = "language";
inline constexpr char brand[] = "brand";
inline constexpr char pnp_name[] = "pnp_name";
inline constexpr char target_soft[] = "target_soft";
}  // namespace key

// The three text constants defined with the keys.
namespace value {
inline constexpr char code_00001[] = "00001";
inline constexpr char code_00002[] = "00002";
inline constexpr char zero[] = "0";
}  // namespace value

using KeyMap = std::map<std::string, std::string>;

// Server key -> record key.
const KeyMap& basicSoftInfoKeyMap();  // basic software information
const KeyMap& extSoftInfoKeyMap();    // extended software information
const KeyMap& extraInfoNameKeyMap();  // extra information by list name
const KeyMap& extraInfoCodeKeyMap();  // extra information by server code

// One extra-information value: a single character of 0-9, A-Z, a-z, or empty.
class ExtraInfoValue {
 public:
  explicit ExtraInfoValue(std::wstring value) : m_value(std::move(value)) {}
  virtual ~ExtraInfoValue() = default;
  ExtraInfoValue(const ExtraInfoValue&) = default;
  ExtraInfoValue& operator=(const ExtraInfoValue&) = default;

  const std::wstring& value() const { return m_value; }
  bool operator==(const ExtraInfoValue& other) const { return m_value == other.m_value; }

  // The 63 constants: "0".."9", "A".."Z", "a".."z", then the empty one.
  static const std::vector<ExtraInfoValue>& constants();
  // The constant of one character of 0-9, A-Z or a-z; std::out_of_range for any other.
  static const ExtraInfoValue& of(wchar_t character);
  // The constant whose value is empty.
  static const ExtraInfoValue& none();

 private:
  std::wstring m_value;
};

}  // namespace tessaband::sorvo
