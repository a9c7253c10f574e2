// Senders for the kill tests.
//   msg_burst <queue> flood   sends numbered 100-byte messages as fast as it can, forever
//   msg_burst <queue> hold    takes the queue's lock, prints "locked" and waits to be killed
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "common/StringUtl.h"
#include "messaging/MessageQueue.h"
#include "messaging/SharedQueue.h"

using namespace tessaband;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::wstring name = StringUtl::fromUtf8(argv[1]);
  const std::string mode = argv[2];
  if (mode == "hold") {
    auto queue = msg_queue::internal::SharedQueue::openOrCreate(msg_queue::queueObjectName(name),
                                                                msg_queue::constants::kModeEveryone);
    queue->lockForTesting();
    std::cout << "locked" << std::endl;
    for (;;) ::pause();
  }
  if (mode != "flood") return 2;
  msg_queue::Sender sender(name);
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
