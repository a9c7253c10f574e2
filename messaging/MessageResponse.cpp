/*
 * Turns the response part of an answer into a msgpack map and back. Writing goes through the
 * virtual pack methods, which all open their map with packTypeEntry and then add what their kind
 * carries. Reading starts at deserialize, which looks at the type number first and rebuilds the
 * object through the same create functions that senders use, so both directions share the
 * constructors' rules.
 */
#include "messaging/MessageResponse.h"

#include <limits>

#include "messaging/MessageConstants.h"
#include "messaging/MessageImpl.h"

namespace tessaband::plugin {

namespace keys = constants::wire;

namespace {

// Opens the response map of `entries` entries with its "type" entry.
void packTypeEntry(MessageResponse::Packer& packer, std::uint32_t entries, MessageResponse::Type type) {
  // The count must equal the key and value pairs that follow, this one included, because a msgpack
  // map has no end mark: a wrong number would make a reader take later bytes for entries, or run
  // short.
  packer.pack_map(entries);
  wire::packText(packer, keys::kType);
  packer.pack_uint16(static_cast<std::uint16_t>(type));
}

}  // namespace

void MessageResponse::pack(Packer& packer) const { packTypeEntry(packer, 1, getType()); }

void MessageResponseProgress::pack(Packer& packer) const {
  packTypeEntry(packer, 2, getType());
  wire::packText(packer, keys::kProgress);
  packer.pack_uint8(m_progress);
}

void MessageResponseError::pack(Packer& packer) const {
  packTypeEntry(packer, 2, getType());
  wire::packText(packer, keys::kError);
  // A nested map with its own count; the outer count of 2 covers only the type and this whole map.
  packer.pack_map(3);
  wire::packText(packer, keys::kDomain);
  wire::packText(packer, m_error.getDomain());
  wire::packText(packer, keys::kCode);
  packer.pack_uint16(m_error.getCode());
  wire::packText(packer, keys::kDetails);
  const char* details = m_error.what();
  wire::packRaw(packer, details, std::char_traits<char>::length(details));
}

std::shared_ptr<MessageResponse> MessageResponse::createAccept() {
  return std::make_shared<MessageResponseAccept>();
}
std::shared_ptr<MessageResponse> MessageResponse::createProgress(std::uint8_t value) {
  return std::make_shared<MessageResponseProgress>(value);
}
std::shared_ptr<MessageResponse> MessageResponse::createComplete() {
  return std::make_shared<MessageResponseComplete>();
}
std::shared_ptr<MessageResponse> MessageResponse::createError(const MessageError& error) {
  return std::make_shared<MessageResponseError>(error);
}

std::shared_ptr<MessageResponse> MessageResponse::deserialize(const msgpack::object& object) {
  const auto type =
      wire::readUnsigned(wire::requireKey(object, keys::kType), std::numeric_limits<std::uint16_t>::max());
  switch (type) {
    case TYPE_ACCEPT:
      return createAccept();
    case TYPE_PROGRESS:
      // The limit matches the cast, and the constructor does the rest: 150 on the wire fits a byte
      // and ends up as 100.
      return createProgress(static_cast<std::uint8_t>(wire::readUnsigned(
          wire::requireKey(object, keys::kProgress), std::numeric_limits<std::uint8_t>::max())));
    case TYPE_COMPLETE:
      return createComplete();
    case TYPE_ERROR: {
      const msgpack::object& error = wire::requireKey(object, keys::kError);
      std::wstring domain = wire::readText(wire::requireKey(error, keys::kDomain));
      const auto code = static_cast<std::uint16_t>(wire::readUnsigned(
          wire::requireKey(error, keys::kCode), std::numeric_limits<std::uint16_t>::max()));
      std::wstring details = wire::readText(wire::requireKey(error, keys::kDetails));
      return createError(MessageError(domain, code, details));
    }
    default:
      // A number outside the four types gives null before any other key is read, so callers have
      // to test the result.
      return nullptr;
  }
}

}  // namespace tessaband::plugin
