// Fuzz target of the message decoder: no input may crash, hang or leak, and whatever decodes must
// pack to bytes that decode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "messaging/Message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessaband::plugin::Message;
  std::vector<std::uint8_t> packed;
  try {
    const Message message = Message::fromBytes(data, size);
    message.getDataKeys();
    packed = message.toBytes();
  } catch (const std::exception&) {
    return 0;  // rejected input: the documented errors are all std::exception
  }
  try {
    const Message again = Message::fromBytes(packed);
    if (again.toBytes() != packed) std::abort();
  } catch (const std::exception&) {
    std::abort();  // our own bytes must always decode
  }
  return 0;
}
