// What another account may try against an end point; each mode prints "ok" or "refused".
//   msg_attack truncate <path>    truncates the file
//   msg_attack squat <path>       creates a file under the name
//   msg_attack replace <path>     removes the name (to put something else there)
//   msg_attack send <queue>       sends one message through a msg_queue::Sender
//   msg_attack listen <queue>     makes the queue's end point; then prints "got <uid>" for every
//                                 message until its input ends, and removes the end point
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "common/StringUtl.h"
#include "messaging/MessageQueue.h"

using namespace tessaband;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::string target = argv[2];
  auto say = [](bool ok) {
    std::cout << (ok ? "ok" : "refused") << std::endl;
    return 0;
  };
  if (mode == "truncate") return say(::truncate(target.c_str(), 0) == 0);
  if (mode == "squat") {
    int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    return say(fd >= 0);
  }
  if (mode == "replace") return say(::unlink(target.c_str()) == 0);
  if (mode == "send") {
    try {
      msg_queue::Sender sender(StringUtl::fromUtf8(target));
      return say(sender.send(std::vector<std::uint8_t>{7}));
    } catch (const std::exception&) {
      return say(false);
    }
  }
  if (mode == "listen") {
    try {
      msg_queue::Receiver receiver(StringUtl::fromUtf8(target));
      receiver.start(
          [](const std::vector<std::uint8_t>&, const msg_queue::SenderCredentials& from) {
            std::cout << "got " << from.uid << std::endl;
          },
          nullptr);
      say(true);
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      return 0;
    } catch (const std::exception&) {
      return say(false);
    }
  }
  return 2;
}
