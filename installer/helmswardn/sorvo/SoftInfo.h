#pragma once
// The download module's software records: one entry of its JSON (SoftInfo), the extended-
// information package that comes with the product's record (SoftExtInfo), and the id of one
// installer download (DownloadID).
//
// Records are filled inside a request's completion callback or the handler of the module's own
// request, while the data-stream files of the message still exist, and are read-only afterwards.
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/Message.h"

namespace tessaband::sorvo {

// The account that sent a message: the target of the request for an answer (answers keep the
// request's to and from), the source for a request. Its data-stream files may belong to it.
std::wstring senderAccountOf(const tessaband::plugin::Message& message);

// Opens the data stream under `key` of a received message for reading, with the checks of
// DataStreamImpl::openNarrowFileStream for the message's sender. Throws Message::data_error when
// the key is missing or holds another kind; a file that cannot be opened or is refused gives a
// failed stream.
std::fstream& openReceivedStream(const tessaband::plugin::Message& message, const std::wstring& key);

class SoftInfo {
 public:
  using Json = nlohmann::json;

  SoftInfo() = default;
  virtual ~SoftInfo() = default;

  // One record per object element of an array, in order; other elements are skipped. Any other
  // value, or a failure, gives an empty list. Never throws.
  static std::vector<std::shared_ptr<SoftInfo>> parseList(const Json& value);

  // Fills the record from the JSON object at the start of the message's data stream "info" (text
  // after the value is not read). False, record unchanged, when there is no "info", the stream
  // cannot be opened or holds no JSON object. Throws Message::data_error when "info" is not a
  // data stream.
  bool parseMessage(const tessaband::plugin::Message& message);

  // The string under `key` in the basic information; empty for a missing or non-string value.
  // Throws when the string is not valid UTF-8.
  std::wstring getBasicValue(const std::string& key) const;
  std::wstring getSoftwareId() const;
  std::wstring getVersion() const;

  const Json& entry() const { return m_entry; }
  const Json& basic() const { return m_basic; }

 private:
  void setEntry(const Json& entry);

  Json m_entry = Json::object();
  Json m_basic = Json::object();
};

using SoftInfoList = std::vector<std::shared_ptr<SoftInfo>>;

class SoftExtInfo {
 public:
  SoftExtInfo() = default;
  virtual ~SoftExtInfo() = default;

  // The whole content of the data stream "ext_list", byte for byte. False when "ext_list" is
  // missing or not a data stream, when the file cannot be opened, and when it gives no bytes (an
  // "[Error]" line). Never throws.
  bool parseMessage(const tessaband::plugin::Message& message);

  const std::vector<char>& bytes() const { return m_bytes; }

 private:
  std::vector<char> m_bytes;
};

using SoftInfoPair = std::pair<std::shared_ptr<SoftInfo>, std::shared_ptr<SoftExtInfo>>;

// The id of one installer download and of its cancellation: a UUID text (36 characters).
class DownloadID {
 public:
  explicit DownloadID(std::wstring id) : m_id(std::move(id)) {}
  // A new id; empty pointer when none could be made.
  static std::shared_ptr<DownloadID> create();

  const std::wstring& id() const { return m_id; }

 private:
  std::wstring m_id;
};

}  // namespace tessaband::sorvo
