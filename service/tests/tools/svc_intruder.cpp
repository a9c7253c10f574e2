// An ordinary account's messages to the service, for the sender-authentication tests.
//   svc_intruder forge <user> <plug-in>   asks the service, in the name of tbdriver of <user>, to
//                                         uninstall <plug-in>; prints "sent"
//   svc_intruder garbage <count> <ms>     sends <count> messages that do not decode, one every
//                                         <ms> milliseconds; prints "done"
//   svc_intruder refused <user> <count> <ms>
//                                         sends <count> requests the service refuses (the plug-in
//                                         list) from an end point of <user> that nobody reads, one
//                                         every <ms> milliseconds; prints "done"
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "common/StringUtl.h"
#include "messaging/Message.h"
#include "messaging/MessageConstants.h"
#include "messaging/MessageQueue.h"
#include "platform/local_socket.h"

using namespace tessaband;
using plugin::Message;
using plugin::MessageActor;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string mode = argv[1];
  msg_queue::Sender service(L"marvu_tsb__mtesskrn");
  if (mode == "forge") {
    Message m(MessageActor(L"mtesskrn", L""), MessageActor(L"tbdriver", StringUtl::fromUtf8(argv[2])),
              L"7d1f0c4e-0000-4000-8000-000000000001", Message::METHOD_DELETE, L"/system/plugin/");
    m.setStringData(L"plugin_name", StringUtl::fromUtf8(argv[3]));
    m.setIntegerData(L"process_id", 1);
    std::cout << (service.send(m.toBytes()) ? "sent" : "failed") << std::endl;
    return 0;
  }
  if (mode == "refused" && argc == 5) {
    const int count = std::stoi(argv[3]);
    const auto pause = std::chrono::milliseconds(std::stoi(argv[4]));
    for (int i = 0; i < count; ++i) {
      Message m(MessageActor(L"mtesskrn", L""), MessageActor(L"tbnoreader", StringUtl::fromUtf8(argv[2])),
                L"7d1f0c4e-0000-4000-8000-" + std::to_wstring(100000000000LL + i), Message::METHOD_GET,
                L"/system/pluginlist/");
      m.setIntegerData(L"process_id", 1);
      service.send(m.toBytes());
      std::this_thread::sleep_for(pause);
    }
    std::cout << "done" << std::endl;
    return 0;
  }
  if (mode == "oversized") {
    const int count = std::stoi(argv[2]);
    const auto pause = std::chrono::milliseconds(std::stoi(argv[3]));
    const std::wstring name = L"marvu_tsb__mtesskrn";
    const std::vector<std::uint8_t> bytes(msg_queue::constants::kMaxMessageSize + 1000, 0x90);
    platform::local_socket::Sender raw;
    for (int i = 0; i < count; ++i) {
      std::error_code ec;
      raw.send(msg_queue::endpointPath(name), msg_queue::endpointOwner(name), bytes.data(), bytes.size(), ec);
      std::this_thread::sleep_for(pause);
    }
    std::cout << "done" << std::endl;
    return 0;
  }
  if (mode == "garbage") {
    const int count = std::stoi(argv[2]);
    const auto pause = std::chrono::milliseconds(std::stoi(argv[3]));
    for (int i = 0; i < count; ++i) {
      service.send(std::vector<std::uint8_t>{0xc1, static_cast<std::uint8_t>(i)});
      std::this_thread::sleep_for(pause);
    }
    std::cout << "done" << std::endl;
    return 0;
  }
  return 2;
}
