#pragma once
// The response part of an answer: Accept, Progress (0 to 100), Complete or Error.
#include <cstdint>
#include <memory>

#include <msgpack.hpp>

#include "messaging/MessageError.h"

namespace tessaband::plugin {

class MessageResponse {
 public:
  enum Type : std::int32_t {
    TYPE_ACCEPT = 0,
    TYPE_PROGRESS = 1,
    TYPE_COMPLETE = 2,
    TYPE_ERROR = 3,
  };
  using Packer = msgpack::packer<msgpack::sbuffer>;

  virtual ~MessageResponse() = default;
  virtual Type getType() const = 0;
  // Writes the response map; the base writes {"type": getType()}.
  virtual void pack(Packer& packer) const;

  static std::shared_ptr<MessageResponse> createAccept();
  // A value above 100 is stored as 100.
  static std::shared_ptr<MessageResponse> createProgress(std::uint8_t value);
  static std::shared_ptr<MessageResponse> createComplete();
  static std::shared_ptr<MessageResponse> createError(const MessageError& error);

  // The response part of a received "response" value; empty for an unknown type. Throws
  // std::bad_cast (msgpack::type_error) for a value that is not a response map, and the UTF-8
  // converter's std::range_error for invalid text.
  static std::shared_ptr<MessageResponse> deserialize(const msgpack::object& object);
};

class MessageResponseAccept : public MessageResponse {
 public:
  Type getType() const override { return TYPE_ACCEPT; }
};

class MessageResponseProgress : public MessageResponse {
 public:
  explicit MessageResponseProgress(std::uint8_t progress) : m_progress(progress > 100 ? 100 : progress) {}
  Type getType() const override { return TYPE_PROGRESS; }
  void pack(Packer& packer) const override;
  std::uint8_t getProgress() const { return m_progress; }

 private:
  std::uint8_t m_progress;
};

class MessageResponseComplete : public MessageResponse {
 public:
  Type getType() const override { return TYPE_COMPLETE; }
};

class MessageResponseError : public MessageResponse {
 public:
  explicit MessageResponseError(const MessageError& error) : m_error(error) {}
  Type getType() const override { return TYPE_ERROR; }
  void pack(Packer& packer) const override;
  const MessageError& getError() const { return m_error; }

 private:
  MessageError m_error;
};

}  // namespace tessaband::plugin
