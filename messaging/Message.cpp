// The message record and its wire form.
//
// Wire form: one MessagePack map
//   {"to": {"plugin", "user"}, "from": {"plugin", "user"}, "request_id": text,
//    "method": uint16, "resource": text, ["response": response map,] "data": {key: value...}}
// Texts are UTF-8 in the old raw family (fixraw a0-bf, raw 16 da, raw 32 db; never str 8 or bin);
// str 8 and bin are read as raws too. Data values: string = raw(01 + UTF-8), integer = the shortest
// MessagePack integer, bool = c2/c3, data stream = raw(02 + flag byte + UTF-8 path). Data keys go
// out in UTF-16 code-unit order.
//
// Decoding is bounded by the size of one queue message: texts and containers of at most 4096
// entries and 32 levels of nesting. Errors: empty or cut-off bytes and a first object that is not a
// map -> serialize_error "message unpack error"; invalid MessagePack, limits exceeded, extension
// types -> "parse error"; missing keys and wrong types -> "bad cast"; invalid UTF-8 ->
// std::range_error; a response of unknown type -> serialize_error (such an answer is dropped by
// its receiver rather than taken for a request).
#include "messaging/Message.h"

#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "messaging/MessageConstants.h"
#include "messaging/MessageImpl.h"
#include "messaging/MessageResponse.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tessaband::plugin {

namespace wire {

void packRaw(msgpack::packer<msgpack::sbuffer>& packer, const char* data, std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("raw too long");
  packer.pack_v4raw(static_cast<std::uint32_t>(size));
  if (size > 0) packer.pack_v4raw_body(data, static_cast<std::uint32_t>(size));
}

namespace {

// Text as UTF-8; std::range_error for text without a UTF-8 form.
std::string toUtf8Strict(const std::wstring& text) {
  std::string utf8;
  if (!StringUtl::tryToUtf8(text, utf8)) throw std::range_error("wstring_convert::to_bytes");
  return utf8;
}

}  // namespace

void packText(msgpack::packer<msgpack::sbuffer>& packer, const std::wstring& text) {
  const std::string utf8 = toUtf8Strict(text);
  packRaw(packer, utf8.data(), utf8.size());
}

void packText(msgpack::packer<msgpack::sbuffer>& packer, const char* ascii) {
  packRaw(packer, ascii, std::char_traits<char>::length(ascii));
}

std::string_view rawBytes(const msgpack::object& object) {
  if (object.type == msgpack::type::STR) return {object.via.str.ptr, object.via.str.size};
  if (object.type == msgpack::type::BIN) return {object.via.bin.ptr, object.via.bin.size};
  throw BadCast();
}

std::wstring fromUtf8Strict(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::wstring text = StringUtl::fromUtf8(std::string(bytes));
  if (text.empty()) throw std::range_error("wstring_convert::from_bytes");
  return text;
}

std::wstring readText(const msgpack::object& object) { return fromUtf8Strict(rawBytes(object)); }

std::uint64_t readUnsigned(const msgpack::object& object, std::uint64_t max) {
  if (object.type != msgpack::type::POSITIVE_INTEGER || object.via.u64 > max) throw BadCast();
  return object.via.u64;
}

const msgpack::object_map& requireMap(const msgpack::object& object) {
  if (object.type != msgpack::type::MAP) throw BadCast();
  return object.via.map;
}

const msgpack::object* findKey(const msgpack::object& map, std::string_view key) {
  const msgpack::object_map& entries = requireMap(map);
  const msgpack::object* found = nullptr;
  for (std::uint32_t i = 0; i < entries.size; ++i) {
    if (rawBytes(entries.ptr[i].key) == key) found = &entries.ptr[i].val;  // the last one wins
  }
  return found;
}

const msgpack::object& requireKey(const msgpack::object& map, std::string_view key) {
  const msgpack::object* value = findKey(map, key);
  if (value == nullptr) throw BadCast();
  return *value;
}

}  // namespace wire

namespace internal {

namespace {

namespace keys = constants::wire;

void packActor(msgpack::packer<msgpack::sbuffer>& packer, const MessageActor& actor) {
  packer.pack_map(2);
  wire::packText(packer, keys::kPlugin);
  wire::packText(packer, actor.plugin());
  wire::packText(packer, keys::kUser);
  wire::packText(packer, actor.user());
}

MessageActor readActor(const msgpack::object& object) {
  std::wstring plugin = wire::readText(wire::requireKey(object, keys::kPlugin));
  std::wstring user = wire::readText(wire::requireKey(object, keys::kUser));
  return MessageActor(std::move(plugin), std::move(user));
}

// Extension types are no part of the protocol; containers nest at most kMaxDepth deep (the
// unpacker enforces it, this walk relies on it).
bool holdsExtension(const msgpack::object& object) {
  switch (object.type) {
    case msgpack::type::EXT:
      return true;
    case msgpack::type::ARRAY:
      for (std::uint32_t i = 0; i < object.via.array.size; ++i)
        if (holdsExtension(object.via.array.ptr[i])) return true;
      return false;
    case msgpack::type::MAP:
      for (std::uint32_t i = 0; i < object.via.map.size; ++i)
        if (holdsExtension(object.via.map.ptr[i].key) || holdsExtension(object.via.map.ptr[i].val))
          return true;
      return false;
    default:
      return false;
  }
}

msgpack::object_handle unpackFirstObject(const std::uint8_t* data, std::size_t size) {
  const msgpack::unpack_limit limit(keys::kMaxContainerEntries, keys::kMaxContainerEntries,
                                    keys::kMaxTextBytes, keys::kMaxTextBytes, keys::kMaxTextBytes,
                                    keys::kMaxDepth);
  std::size_t offset = 0;
  try {
    if (data == nullptr || size == 0) throw Message::serialize_error();
    return msgpack::unpack(reinterpret_cast<const char*>(data), size, offset, nullptr, nullptr, limit);
  } catch (const msgpack::insufficient_bytes&) {
    throw Message::serialize_error();
  } catch (const msgpack::size_overflow&) {
    throw msgpack::parse_error("parse error");
  }
}

}  // namespace

MessageImpl::MessageImpl(const MessageActor& to, const MessageActor& from, const std::wstring& requestId,
                         Message::Method method, const std::wstring& resource)
    : m_to(to),
      m_from(from),
      m_requestId(requestId),
      m_method(method),
      m_resource(Message::normalizeResource(resource)) {}

void MessageImpl::packDataEntry(const MessageDataValue& value, msgpack::packer<msgpack::sbuffer>& packer,
                                const std::wstring& key) {
  wire::packText(packer, key);
  switch (value.kind()) {
    case Message::DATA_STRING: {
      std::string bytes(1, static_cast<char>(keys::kStringTag));
      bytes += wire::toUtf8Strict(value.text());
      wire::packRaw(packer, bytes.data(), bytes.size());
      break;
    }
    case Message::DATA_INTEGER:
      packer.pack_int64(value.integer());
      break;
    case Message::DATA_BOOL:
      if (value.boolean())
        packer.pack_true();
      else
        packer.pack_false();
      break;
    case Message::DATA_STREAM: {
      std::string bytes;
      bytes.push_back(static_cast<char>(keys::kStreamTag));
      bytes.push_back(value.stream().getFlag() ? '\x01' : '\x00');
      bytes += wire::toUtf8Strict(value.stream().getPath());
      wire::packRaw(packer, bytes.data(), bytes.size());
      break;
    }
    default:
      packer.pack_nil();
      break;
  }
}

void MessageImpl::unpackDataEntry(MessageImpl& record, const std::wstring& key,
                                  const msgpack::object& object) {
  switch (object.type) {
    case msgpack::type::BOOLEAN:
      record.m_data[key] = MessageDataValue(object.via.boolean);
      return;
    case msgpack::type::POSITIVE_INTEGER:
      if (object.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw wire::BadCast();
      record.m_data[key] = MessageDataValue(static_cast<std::int64_t>(object.via.u64));
      return;
    case msgpack::type::NEGATIVE_INTEGER:
      record.m_data[key] = MessageDataValue(static_cast<std::int64_t>(object.via.i64));
      return;
    case msgpack::type::STR:
    case msgpack::type::BIN: {
      const std::string_view bytes = wire::rawBytes(object);
      if (bytes.empty()) return;
      const auto tag = static_cast<std::uint8_t>(bytes[0]);
      if (tag == keys::kStringTag) {
        record.m_data[key] = MessageDataValue(wire::fromUtf8Strict(bytes.substr(1)));
      } else if (tag == keys::kStreamTag && bytes.size() >= 2) {
        const bool flag = bytes[1] != 0;
        record.m_data[key] = MessageDataValue(DataStream(wire::fromUtf8Strict(bytes.substr(2)), flag));
      }
      return;  // any other leading byte: dropped
    }
    default:
      return;  // nil, floats, arrays, maps: dropped
  }
}

std::vector<std::uint8_t> MessageImpl::serialize() const {
  msgpack::sbuffer buffer(keys::kInitialPackBuffer);
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_map(m_response ? 7 : 6);
  wire::packText(packer, keys::kTo);
  packActor(packer, m_to);
  wire::packText(packer, keys::kFrom);
  packActor(packer, m_from);
  wire::packText(packer, keys::kRequestId);
  wire::packText(packer, m_requestId);
  wire::packText(packer, keys::kMethod);
  packer.pack_uint16(static_cast<std::uint16_t>(m_method));
  wire::packText(packer, keys::kResource);
  wire::packText(packer, m_resource);
  if (m_response) {
    wire::packText(packer, keys::kResponse);
    m_response->pack(packer);
  }
  wire::packText(packer, keys::kData);
  if (m_data.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("too many data entries");
  packer.pack_map(static_cast<std::uint32_t>(m_data.size()));
  for (const auto& [key, value] : m_data) packDataEntry(value, packer, key);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
  return std::vector<std::uint8_t>(bytes, bytes + buffer.size());
}

std::unique_ptr<MessageImpl> MessageImpl::deserialize(const std::uint8_t* data, std::size_t size) {
  const msgpack::object_handle handle = unpackFirstObject(data, size);
  const msgpack::object& root = handle.get();
  if (holdsExtension(root)) throw msgpack::parse_error("parse error");
  if (root.type != msgpack::type::MAP) throw Message::serialize_error();

  const MessageActor to = readActor(wire::requireKey(root, keys::kTo));
  const MessageActor from = readActor(wire::requireKey(root, keys::kFrom));
  const std::wstring requestId = wire::readText(wire::requireKey(root, keys::kRequestId));
  const auto method = static_cast<Message::Method>(
      wire::readUnsigned(wire::requireKey(root, keys::kMethod), std::numeric_limits<std::uint16_t>::max()));
  const std::wstring resource = wire::readText(wire::requireKey(root, keys::kResource));
  auto record = std::make_unique<MessageImpl>(to, from, requestId, method, resource);

  if (const msgpack::object* response = wire::findKey(root, keys::kResponse)) {
    record->m_response = MessageResponse::deserialize(*response);
    if (!record->m_response) throw Message::serialize_error("message unpack error: unknown response type");
  }

  const msgpack::object_map& entries = wire::requireMap(wire::requireKey(root, keys::kData));
  for (std::uint32_t i = 0; i < entries.size; ++i) {
    const std::wstring key = wire::readText(entries.ptr[i].key);
    unpackDataEntry(*record, key, entries.ptr[i].val);
  }
  return record;
}

}  // namespace internal

namespace {

[[noreturn]] void throwNotFound() { throw Message::data_error("data specified key is not found"); }
[[noreturn]] void throwWrongType() { throw Message::data_error("specified data type is wrong"); }

const internal::MessageDataValue& lookup(const internal::DataMap& data, const std::wstring& key,
                                         Message::DataType kind) {
  const auto it = data.find(key);
  if (it == data.end()) throwNotFound();
  if (it->second.kind() != kind) throwWrongType();
  return it->second;
}

// Where a data-stream file lies below the temporary folders: the folder names from "_temp" down
// and the file's name. False for a path outside them, or one holding "", "." or ".." anywhere
// (a trailing "/" included), so that nothing but a plain walk down from "_temp" can name it.
bool temporaryPieces(const std::filesystem::path& file, std::vector<std::string>& folders,
                     std::string& name) {
  const std::wstring root = CommonDirectory::rootPath();
  if (root.empty()) return false;
  const std::string prefix = StringUtl::toUtf8(root) + "_temp/";
  const std::string text = file.string();
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  folders.clear();
  std::size_t start = prefix.size();
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string piece =
        text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!platform::files::isPlainName(piece)) return false;
    if (slash == std::string::npos) {
      name = piece;
      return true;
    }
    folders.push_back(piece);
    start = slash + 1;
  }
}

// The folder `folders` below "_temp", walked down from the common application-data folder with
// descriptors (never through a link).
platform::files::Descriptor openTemporaryFolder(const std::vector<std::string>& folders,
                                                std::error_code& ec) {
  namespace files = platform::files;
  files::Descriptor folder = files::openFolder(platform::folders::commonAppDataPath(), ec);
  for (const std::string& piece : [&] {
         std::vector<std::string> all{StringUtl::toUtf8(CommonDirectory::kRootFolderName), "_temp"};
         all.insert(all.end(), folders.begin(), folders.end());
         return all;
       }()) {
    if (!folder.valid()) break;
    folder = files::openFolderAt(folder, piece, ec);
  }
  return folder;
}

// Removes one data-stream file owned by one of `owners`, walking from the "_temp" folder with
// descriptors (never following a link) and unlinking relative to the file's folder.
void removeStreamFile(const std::wstring& key, const std::filesystem::path& path,
                      const std::set<uid_t>& owners) {
  namespace files = platform::files;
  std::vector<std::string> folders;
  std::string name;
  if (!temporaryPieces(path, folders, name)) {
    TB_LOG_ERROR(L"data stream outside the temporary folders is not deleted: key=" << key);
    return;
  }
  std::error_code ec;
  files::Descriptor folder = openTemporaryFolder(folders, ec);
  if (!folder.valid()) {
    if (ec == std::errc::no_such_file_or_directory) return;  // gone already
    TB_LOG_ERROR(L"data stream folder is not a folder of the temporary folders: key=" << key);
    return;
  }
  std::optional<files::EntryInfo> info = files::inspectAt(folder, name, ec);
  if (!info) {
    if (ec == std::errc::no_such_file_or_directory) return;  // a missing file is no error
    throw std::filesystem::filesystem_error("cannot remove data stream", path, ec);
  }
  if (!info->isDirectory && owners.count(info->owner) == 0) {
    TB_LOG_ERROR(L"data stream of another account is not deleted: key=" << key << L" owner=" << info->owner);
    return;
  }
  ec = files::removeOwnedFileAt(folder, name, owners);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw std::filesystem::filesystem_error("cannot remove data stream", path, ec);
}

}  // namespace

Message::Message(const MessageActor& to, const MessageActor& from, const std::wstring& requestId,
                 Method method, const std::wstring& resource)
    : m_impl(std::make_unique<internal::MessageImpl>(to, from, requestId, method, resource)) {}
Message::Message(std::unique_ptr<internal::MessageImpl> impl) : m_impl(std::move(impl)) {
  if (!m_impl) throw std::invalid_argument("Message without a record");
}
Message::Message(const Message& other) : m_impl(std::make_unique<internal::MessageImpl>(*other.m_impl)) {}
Message::Message(Message&& other) noexcept
    : m_impl(std::make_unique<internal::MessageImpl>(std::move(*other.m_impl))) {}
Message& Message::operator=(const Message& other) {
  if (this != &other) *m_impl = *other.m_impl;
  return *this;
}
Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) *m_impl = std::move(*other.m_impl);
  return *this;
}
Message::~Message() = default;

MessageActor Message::to() const { return m_impl->m_to; }
MessageActor Message::from() const { return m_impl->m_from; }
std::wstring Message::requestId() const { return m_impl->m_requestId; }
Message::Method Message::method() const { return m_impl->m_method; }
std::wstring Message::resource() const { return m_impl->m_resource; }

std::wstring Message::getStringData(const std::wstring& key) const {
  return lookup(m_impl->m_data, key, DATA_STRING).text();
}
std::int64_t Message::getIntegerData(const std::wstring& key) const {
  return lookup(m_impl->m_data, key, DATA_INTEGER).integer();
}
bool Message::getBooleanData(const std::wstring& key) const {
  return lookup(m_impl->m_data, key, DATA_BOOL).boolean();
}
DataStream Message::getDataStream(const std::wstring& key) const {
  return lookup(m_impl->m_data, key, DATA_STREAM).stream();
}
Message::DataType Message::getDataType(const std::wstring& key) const {
  const auto it = m_impl->m_data.find(key);
  return it == m_impl->m_data.end() ? DATA_NONE : it->second.kind();
}
std::vector<std::wstring> Message::getDataKeys() const {
  std::vector<std::wstring> keys;
  keys.reserve(m_impl->m_data.size());
  for (const auto& entry : m_impl->m_data) keys.push_back(entry.first);
  return keys;
}

void Message::setStringData(const std::wstring& key, const std::wstring& value) {
  m_impl->m_data[key] = internal::MessageDataValue(value);
}
void Message::setIntegerData(const std::wstring& key, std::int64_t value) {
  m_impl->m_data[key] = internal::MessageDataValue(value);
}
void Message::setBooleanData(const std::wstring& key, bool value) {
  m_impl->m_data[key] = internal::MessageDataValue(value);
}
void Message::setDataStream(const std::wstring& key, const DataStream& value) {
  m_impl->m_data[key] = internal::MessageDataValue(value);
}

bool Message::validateData(const DataSchema& schema) const {
  for (const auto& [key, kind] : schema) {
    if (getDataType(key) != kind || kind == DATA_NONE) return false;
  }
  return true;
}

Message Message::createResponse() const {
  return Message(m_impl->m_to, m_impl->m_from, m_impl->m_requestId, m_impl->m_method, m_impl->m_resource);
}
bool Message::hasResponse() const { return static_cast<bool>(m_impl->m_response); }
std::shared_ptr<MessageResponse> Message::getResponse() const { return m_impl->m_response; }
void Message::setResponse(std::shared_ptr<MessageResponse> response) {
  m_impl->m_response = std::move(response);
}

void Message::removeDataStreamFiles() const { removeDataStreamFiles(platform::files::effectiveUid()); }

void Message::removeDataStreamFiles(std::uint32_t senderUid) const {
  const std::set<uid_t> owners{static_cast<uid_t>(senderUid)};
  for (const auto& [key, value] : m_impl->m_data) {
    if (value.kind() != DATA_STREAM) continue;
    const DataStream& stream = value.stream();
    if (stream.impl()) stream.impl()->close();
    const std::filesystem::path path(stream.getPath());
    if (path.empty()) continue;
    removeStreamFile(key, path, owners);
  }
}

bool Message::namesDataStreamOfAnotherAccount(std::uint32_t senderUid, std::wstring* key) const {
  for (const auto& [name, value] : m_impl->m_data) {
    if (value.kind() != DATA_STREAM) continue;
    const std::filesystem::path path(value.stream().getPath());
    std::vector<std::string> folders;
    std::string file;
    if (path.empty() || !temporaryPieces(path, folders, file)) continue;  // never deleted
    std::error_code ec;
    const platform::files::Descriptor folder = openTemporaryFolder(folders, ec);
    if (!folder.valid()) continue;  // nothing there to delete
    const std::optional<platform::files::EntryInfo> info = platform::files::inspectAt(folder, file, ec);
    if (!info || info->owner == senderUid) continue;
    if (key) *key = name;
    return true;
  }
  return false;
}

std::vector<std::uint8_t> Message::toBytes() const { return m_impl->serialize(); }

Message Message::fromBytes(const std::vector<std::uint8_t>& bytes) {
  return fromBytes(bytes.data(), bytes.size());
}
Message Message::fromBytes(const std::uint8_t* data, std::size_t size) {
  return Message(internal::MessageImpl::deserialize(data, size));
}

std::wstring Message::normalizeResource(const std::wstring& resource) {
  if (resource.empty()) return resource;
  std::wstring result = resource;
  if (result.front() != L'/') result.insert(result.begin(), L'/');
  if (result.back() != L'/') result.push_back(L'/');
  return result;
}

std::wstring Message::methodToString(Method method) {
  switch (method) {
    case METHOD_GET:
      return L"GET";
    case METHOD_POST:
      return L"POST";
    case METHOD_PUT:
      return L"PUT";
    case METHOD_DELETE:
      return L"DELETE";
  }
  return std::wstring();
}

}  // namespace tessaband::plugin
