// Senders for the kill and burst tests.
//   msg_burst <queue> flood       sends numbered 100-byte messages as fast as it can, forever
//   msg_burst <queue> count <n>   sends n numbered 100-byte messages, prints how many went, ends;
//                                 a message the full queue refused is sent again, as the
//                                 service's sending threads do, at most 50 times

#include <cstring>
#include <iostream>
#include <string>

#include "common/StringUtl.h"
#include "messaging/MessageQueue.h"

using namespace tessaband;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::wstring name = StringUtl::fromUtf8(argv[1]);
  const std::string mode = argv[2];
  msg_queue::Sender sender(name);
  if (mode == "count" && argc == 4) {
    const std::uint32_t total = static_cast<std::uint32_t>(std::stoul(argv[3]));
    std::vector<std::uint8_t> message(100);
    std::uint32_t sent = 0;
    for (std::uint32_t n = 0; n < total; ++n) {
      std::memcpy(message.data(), &n, sizeof(n));
      std::memset(message.data() + 4, static_cast<int>(n & 0xff), 96);
      // Each send already waits out four pauses; a receiver starved on a loaded machine needs more.
      for (int attempt = 0; attempt < 50; ++attempt) {
        if (sender.send(message)) {
          ++sent;
          break;
        }
      }
    }
    std::cout << "sent " << sent << std::endl;
    return sent == total ? 0 : 1;
  }
  if (mode != "flood") return 2;
  std::cout << "flooding" << std::endl;
  // Each message: a 32-bit counter, then 96 bytes that all equal the counter's low byte, so a
  // torn message shows.
  std::vector<std::uint8_t> message(100);
  for (std::uint32_t n = 0;; ++n) {
    std::memcpy(message.data(), &n, sizeof(n));
    std::memset(message.data() + 4, static_cast<int>(n & 0xff), 96);
    sender.send(message);
  }
}
