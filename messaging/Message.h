#pragma once
// The record that the processes exchange: a request from one plug-in to another, or an answer to
// one (an answer is a message that carries a response part). Its bytes on the wire are one
// MessagePack map; see toBytes / fromBytes.
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "messaging/MessageActor.h"

namespace tessaband::plugin {

class MessageResponse;
namespace internal {
class MessageImpl;
}

class Message {
 public:
  enum Method : std::int32_t {
    METHOD_GET = 0,
    METHOD_POST = 1,
    METHOD_PUT = 2,
    METHOD_DELETE = 3,
  };

  enum DataType : std::int32_t {
    DATA_STRING = 0,
    DATA_INTEGER = 1,
    DATA_BOOL = 2,
    DATA_STREAM = 3,
    DATA_NONE = 4,  // nothing; also the kind of a missing key
  };

  // Key -> kind that validateData checks.
  using DataSchema = std::map<std::wstring, DataType>;

  // A typed getter on a missing key or a key of another kind.
  class data_error : public std::runtime_error {
   public:
    explicit data_error(const std::string& what) : std::runtime_error(what) {}
  };
  // Bytes that do not form a message ("message unpack error").
  class serialize_error : public std::runtime_error {
   public:
    explicit serialize_error(const std::string& what = "message unpack error") : std::runtime_error(what) {}
  };

  // A request with empty data and no response part; the resource is normalised.
  Message(const MessageActor& to, const MessageActor& from, const std::wstring& requestId, Method method,
          const std::wstring& resource);
  explicit Message(std::unique_ptr<internal::MessageImpl> impl);
  Message(const Message& other);
  Message(Message&& other) noexcept;
  Message& operator=(const Message& other);
  Message& operator=(Message&& other) noexcept;
  ~Message();

  MessageActor to() const;
  MessageActor from() const;
  std::wstring requestId() const;
  Method method() const;
  std::wstring resource() const;

  // Typed getters: data_error "data specified key is not found" for a missing key, "specified
  // data type is wrong" for a key of another kind.
  std::wstring getStringData(const std::wstring& key) const;
  std::int64_t getIntegerData(const std::wstring& key) const;
  bool getBooleanData(const std::wstring& key) const;
  DataStream getDataStream(const std::wstring& key) const;  // a share of the same stream
  // DATA_NONE for a missing key; never throws.
  DataType getDataType(const std::wstring& key) const;
  // All keys, in UTF-16 code-unit order.
  std::vector<std::wstring> getDataKeys() const;

  // Insert the key, or replace value and kind of an existing one.
  void setStringData(const std::wstring& key, const std::wstring& value);
  void setIntegerData(const std::wstring& key, std::int64_t value);
  void setBooleanData(const std::wstring& key, bool value);
  void setDataStream(const std::wstring& key, const DataStream& value);

  // True when every key of the schema is present with exactly that kind (other keys allowed).
  bool validateData(const DataSchema& schema) const;

  // A new message for answering this request: same to, from, request id, method and resource,
  // empty data, no response part.
  Message createResponse() const;
  bool hasResponse() const;
  std::shared_ptr<MessageResponse> getResponse() const;
  void setResponse(std::shared_ptr<MessageResponse> response);

  // Closes and deletes the file of every data stream in the data. A missing file is no error; a
  // file that cannot be deleted raises std::filesystem::filesystem_error. Only files inside the
  // product's temporary folders are deleted: a path elsewhere, or one through a linked folder,
  // is left alone with an error line, since the path came from another process (a link in the
  // file's place is removed itself, never its target).
  // The file is found by walking down from the "_temp" folder with descriptors (never through a
  // link, never a path with "", "." or ".." in it, a trailing "/" included) and unlinked relative
  // to its folder; only a file owned by `senderUid` (the message's authenticated sender) is
  // deleted, any other (this process's own ones too: an account's message never names what this
  // process is to delete) is left with an error line. Without an argument, only files of this
  // process's own account (for a message of its own or one whose sender is not known).
  void removeDataStreamFiles() const;
  void removeDataStreamFiles(std::uint32_t senderUid) const;
  // True (and `key` set) when a data stream names an entry inside the temporary folders that
  // `senderUid` does not own: an account's message that a process of another account would act on
  // (a receiver deletes an answer's files as its own when it cannot know who answered).
  bool namesDataStreamOfAnotherAccount(std::uint32_t senderUid, std::wstring* key = nullptr) const;

  // The wire form. toBytes throws std::range_error for text without a UTF-8 form; fromBytes
  // throws serialize_error, msgpack's "parse error" (std::runtime_error), std::bad_cast
  // ("bad cast") or std::range_error (invalid UTF-8); see the wire-format notes in Message.cpp.
  std::vector<std::uint8_t> toBytes() const;
  static Message fromBytes(const std::vector<std::uint8_t>& bytes);
  static Message fromBytes(const std::uint8_t* data, std::size_t size);

  // "" -> ""; otherwise a leading and a trailing "/" are added where missing.
  static std::wstring normalizeResource(const std::wstring& resource);
  // "GET", "POST", "PUT", "DELETE"; empty for any other value.
  static std::wstring methodToString(Method method);
  static std::wstring methodToString(std::int32_t method) {
    return methodToString(static_cast<Method>(method));
  }

  const internal::MessageImpl& impl() const { return *m_impl; }
  internal::MessageImpl& impl() { return *m_impl; }

 private:
  std::unique_ptr<internal::MessageImpl> m_impl;
};

}  // namespace tessaband::plugin
