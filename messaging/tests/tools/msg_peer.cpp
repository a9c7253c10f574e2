// A plug-in-like peer for the multi-process tests: receives requests on its own queue, answers
// them on the requester's queue, and sends requests of its own back.
//   msg_peer <own queue> <requester queue>
// Prints "ready" once it receives; exits 0 after DELETE /quit/ has been answered.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "messaging/MessageError.h"
#include "messaging/MessageManager.h"
#include "messaging/MessageQueue.h"

using namespace tessaband;
using namespace tessaband::plugin;

// Incoming messages go from the receiver to manager.dispatch() and on to the handlers, which
// answer through `sender`. The main thread does nothing after the start but wait for the quit
// flag.
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  logging::setProgramName(L"msgpeer");
  const std::wstring own = StringUtl::fromUtf8(argv[1]);
  const std::wstring requester = StringUtl::fromUtf8(argv[2]);
  const MessageActor self(L"msgpeer", L"");
  const MessageActor other(L"requester", L"");

  // Answers and the peer's own requests share this sender, since both go to the requester's queue.
  auto sender = std::make_shared<msg_queue::Sender>(requester);
  plugin::internal::MessageManager manager(sender);
  std::mutex mutex;
  std::condition_variable quit;
  // Guarded by `mutex`. All three are declared before the receiver, so they outlive the callbacks
  // that use them.
  bool quitting = false;

  manager.registerRequestHandler(Message::METHOD_POST, L"/echo/",
                                 [](const Message& request, ResponseSender& responder) {
                                   Message answer = request.createResponse();
                                   responder.sendAccept(answer);
                                   responder.sendProgress(answer, 30);
                                   responder.sendProgress(answer, 60);
                                   // The data is filled in after the progress reports, so the
                                   // final answer is the one that carries it.
                                   answer.setStringData(L"echo", request.getStringData(L"text"));
                                   // The test sends -21 and expects -42.
                                   answer.setIntegerData(L"twice", request.getIntegerData(L"n") * 2);
                                   answer.setBooleanData(L"not", !request.getBooleanData(L"b"));
                                   responder.sendComplete(answer);
                                 });
  manager.registerRequestHandler(
      Message::METHOD_GET, L"/fail/", [](const Message& request, ResponseSender& responder) {
        Message answer = request.createResponse();
        responder.sendAccept(answer);
        // An error ends the request just as a completion does; nothing is sent after it.
        responder.sendError(answer,
                            MessageError(MessageError::makeDomain(L"msgpeer"), 6001, L"went wrong \u00e9"));
      });
  // A result larger than one queue message travels as a file.
  manager.registerRequestHandler(Message::METHOD_GET, L"/big/",
                                 [](const Message& request, ResponseSender& responder) {
                                   Message answer = request.createResponse();
                                   responder.sendAccept(answer);
                                   const std::wstring path = TempStorage::createTemporaryPath(L"msgpeer");
                                   {
                                     // The inner block closes the stream, and so flushes it,
                                     // before the answer is sent. Without it the requester could
                                     // open a file that is still short of its last bytes.
                                     std::ofstream file(StringUtl::toUtf8(path), std::ios::binary);
                                     // Letters repeat every 26 bytes, so the 20000 bytes begin
                                     // with "abcde", which the test checks along with the size.
                                     for (int i = 0; i < 20000; ++i)
                                       file.put(static_cast<char>('a' + i % 26));
                                   }
                                   answer.setDataStream(L"payload", DataStream(path));
                                   responder.sendComplete(answer);
                                 });
  // Answered only once the requester has answered a request of ours.
  manager.registerRequestHandler(
      Message::METHOD_POST, L"/ping-back/", [&](const Message& request, ResponseSender& responder) {
        // Shared because the answer is completed in a later callback, after this handler has
        // returned.
        auto answer = std::make_shared<Message>(request.createResponse());
        responder.sendAccept(*answer);
        Message pong = manager.createRequest(other, self, Message::METHOD_GET, L"/pong/");
        pong.setStringData(L"from", L"peer");
        // The handler does not wait for the pong. Each callback holds its own copy of the
        // responder, and both are mutable because sending through the copy and changing the answer
        // happen inside them.
        manager.createRequestSender(pong)
            .onCompleted([answer, responder](const Message& pongAnswer) mutable {
              answer->setStringData(L"pong", pongAnswer.getStringData(L"reply"));
              responder.sendComplete(*answer);
            })
            .onError([answer, responder](const Message&, const MessageError& e) mutable {
              // A failed pong is passed on as this request's error, so the requester still gets a
              // final answer.
              responder.sendError(*answer, e);
            })
            .send();
      });
  manager.registerRequestHandler(Message::METHOD_DELETE, L"/quit/",
                                 [&](const Message& request, ResponseSender& responder) {
                                   Message answer = request.createResponse();
                                   // Sent before the flag is set; in the other order main could
                                   // return and end the process with the answer still unsent.
                                   responder.sendComplete(answer);
                                   std::lock_guard<std::mutex> lock(mutex);
                                   // Set under the mutex, so main cannot check the flag, miss this
                                   // notification and then sleep for good.
                                   quitting = true;
                                   quit.notify_all();
                                 });

  // Created after all handlers are registered, so the first message already finds them.
  msg_queue::Receiver receiver(own);
  receiver.start(
      [&](const std::vector<std::uint8_t>& bytes, const tessaband::msg_queue::SenderCredentials&) {
        // Bytes that do not decode are logged and dropped here, so one bad message does not stop
        // the peer.
        try {
          manager.dispatch(Message::fromBytes(bytes));
        } catch (const std::exception& e) {
          TB_LOG_ERROR(L"message dropped: " << logging::widen(e.what()));
        }
      },
      [](const msg_queue::Error& e) { std::cerr << "receive error: " << e.what() << std::endl; });
  // The test holds back its first request until it reads this line, so it must come after start().
  std::cout << "ready" << std::endl;
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate covers a quit that arrived before the wait began, as well as spurious wake-ups.
  quit.wait(lock, [&] { return quitting; });
  return 0;
}
