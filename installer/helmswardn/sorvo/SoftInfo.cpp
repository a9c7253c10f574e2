/*
 * Reads software records and the extended-information package out of the data streams of a
 * received message, and makes download ids. openReceivedStream opens a stream for the account that
 * sent the message; SoftInfo parses one JSON value from it, while SoftExtInfo takes the raw bytes.
 * parseMessage and parseList both store a record through setEntry, and the getters then read its
 * basic part.
 */
#include "installer/helmswardn/sorvo/SoftInfo.h"

#include <iterator>

#include "common/BoundedJson.h"
#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/sorvo/SorvoDefs.h"
#include "installer/helmswardn/sorvo/shared/download_module_defs.h"

namespace tessaband::sorvo {

using tessaband::plugin::Message;

namespace {
constexpr const auto& kInfoKey = data_key::info;
constexpr const auto& kExtListKey = data_key::ext_list;
}  // namespace

std::wstring senderAccountOf(const Message& message) {
  return message.hasResponse() ? message.to().user() : message.from().user();
}

std::fstream& openReceivedStream(const Message& message, const std::wstring& key) {
  const DataStream stream = message.getDataStream(key);
  if (!stream.impl()) throw Message::data_error("specified data type is wrong");
  return stream.impl()->openNarrowFileStream(senderAccountOf(message));
}

std::vector<std::shared_ptr<SoftInfo>> SoftInfo::parseList(const Json& value) {
  std::vector<std::shared_ptr<SoftInfo>> list;
  try {
    if (!value.is_array()) return list;
    const Json copy = value;
    for (const auto& element : copy) {
      if (!element.is_object()) continue;
      auto record = std::make_shared<SoftInfo>();
      record->setEntry(element);
      list.push_back(record);
    }
  } catch (...) {
    // A failure part way drops the records already made, so a caller never gets a list cut short
    // by an exception.
    list.clear();
  }
  return list;
}

void SoftInfo::setEntry(const Json& entry) {
  m_entry = entry;
  // A missing or non-object basic part leaves m_basic alone, so a new record then gives empty
  // texts for id and version.
  const auto basic = m_entry.find(key::basic_soft_info);
  if (basic != m_entry.end() && basic->is_object()) m_basic = *basic;
}

bool SoftInfo::parseMessage(const Message& message) {
  // A missing key has to be caught here, since openReceivedStream would throw for it instead of
  // giving false.
  if (message.getDataType(kInfoKey) == Message::DATA_NONE) return false;
  std::fstream& stream = openReceivedStream(message, kInfoKey);
  if (!stream.good()) return false;
  // Parsed into a local first; the record changes only in setEntry, after the last check.
  Json value;
  std::string why;
  if (!BoundedJson::readOne(stream, value, &why)) {  // one value from the start; what follows is not read
    if (!why.empty()) TB_LOG_ERROR(L"software record refused: " << logging::widen(why));
    return false;
  }
  if (!value.is_object()) return false;
  setEntry(value);
  return true;
}

std::wstring SoftInfo::getBasicValue(const std::string& key) const {
  const auto it = m_basic.find(key);
  if (it == m_basic.end() || !it->is_string()) return std::wstring();
  const std::string& utf8 = it->get_ref<const std::string&>();
  // Empty input is sorted out first, so that an empty conversion result below can be taken as
  // invalid UTF-8.
  if (utf8.empty()) return std::wstring();
  std::wstring text = StringUtl::fromUtf8(utf8);
  if (text.empty()) throw std::range_error("basic value is not valid UTF-8");
  return text;
}

std::wstring SoftInfo::getSoftwareId() const { return getBasicValue(key::software_id); }
std::wstring SoftInfo::getVersion() const { return getBasicValue(key::version); }

bool SoftExtInfo::parseMessage(const Message& message) {
  try {
    // A missing "ext_list" or another kind of data throws here and ends as false in the catch
    // below, before m_bytes is cleared.
    std::fstream& stream = openReceivedStream(message, kExtListKey);
    m_bytes.clear();
    if (!stream.good()) return false;  // the refusal has its line already
    m_bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    // The answer promised the package: a stream that gives nothing is no package.
    if (m_bytes.empty()) {
      TB_LOG_ERROR(L"the extended information stream gave no bytes.");
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<DownloadID> DownloadID::create() {
  try {
    std::wstring id = UuidUtl::createUuidString();
    if (id.empty()) return nullptr;
    return std::make_shared<DownloadID>(std::move(id));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tessaband::sorvo
