#pragma once
// The record behind a Message and its wire form (internal to the messaging core and its tests).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <msgpack.hpp>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "messaging/Message.h"
#include "messaging/MessageActor.h"

namespace tessaband::plugin::internal {

// One typed data value.
class MessageDataValue {
 public:
  MessageDataValue() = default;
  explicit MessageDataValue(std::wstring text) : m_kind(Message::DATA_STRING), m_payload(std::move(text)) {}
  explicit MessageDataValue(std::int64_t value) : m_kind(Message::DATA_INTEGER), m_payload(value) {}
  explicit MessageDataValue(bool value) : m_kind(Message::DATA_BOOL), m_payload(value) {}
  explicit MessageDataValue(DataStream stream) : m_kind(Message::DATA_STREAM), m_payload(std::move(stream)) {}

  Message::DataType kind() const { return m_kind; }
  const std::wstring& text() const { return std::get<std::wstring>(m_payload); }
  std::int64_t integer() const { return std::get<std::int64_t>(m_payload); }
  bool boolean() const { return std::get<bool>(m_payload); }
  const DataStream& stream() const { return std::get<DataStream>(m_payload); }

 private:
  Message::DataType m_kind = Message::DATA_NONE;
  std::variant<std::monostate, std::wstring, std::int64_t, bool, DataStream> m_payload;
};

using DataMap = std::map<std::wstring, MessageDataValue, StringUtl::Utf16Less>;

class MessageImpl {
 public:
  MessageImpl(const MessageActor& to, const MessageActor& from, const std::wstring& requestId,
              Message::Method method, const std::wstring& resource);

  std::vector<std::uint8_t> serialize() const;
  static std::unique_ptr<MessageImpl> deserialize(const std::uint8_t* data, std::size_t size);

  static void packDataEntry(const MessageDataValue& value, msgpack::packer<msgpack::sbuffer>& packer,
                            const std::wstring& key);
  static void unpackDataEntry(MessageImpl& record, const std::wstring& key, const msgpack::object& object);

  MessageActor m_to;
  MessageActor m_from;
  std::wstring m_requestId;
  Message::Method m_method;
  std::wstring m_resource;
  DataMap m_data;
  std::shared_ptr<MessageResponse> m_response;
};

}  // namespace tessaband::plugin::internal

namespace tessaband::plugin::wire {

// msgpack's type error with the text "bad cast".
class BadCast : public msgpack::type_error {
 public:
  const char* what() const noexcept override { return "bad cast"; }
};

// Writes bytes in the old raw family only: fixraw, raw 16, raw 32.
void packRaw(msgpack::packer<msgpack::sbuffer>& packer, const char* data, std::size_t size);
// Text as UTF-8 in a raw; std::range_error for text without a UTF-8 form.
void packText(msgpack::packer<msgpack::sbuffer>& packer, const std::wstring& text);
void packText(msgpack::packer<msgpack::sbuffer>& packer, const char* ascii);

// The bytes of a str or bin object; BadCast otherwise.
std::string_view rawBytes(const msgpack::object& object);
// A text from UTF-8: BadCast for an object that is no raw, std::range_error for invalid UTF-8.
std::wstring readText(const msgpack::object& object);
std::wstring fromUtf8Strict(std::string_view bytes);
// An unsigned integer up to `max`; BadCast otherwise.
std::uint64_t readUnsigned(const msgpack::object& object, std::uint64_t max);
// The last value under `key` in a map object, or null.
const msgpack::object* findKey(const msgpack::object& map, std::string_view key);
// findKey, BadCast when missing.
const msgpack::object& requireKey(const msgpack::object& map, std::string_view key);
// The object as a map; BadCast otherwise.
const msgpack::object_map& requireMap(const msgpack::object& object);

}  // namespace tessaband::plugin::wire
