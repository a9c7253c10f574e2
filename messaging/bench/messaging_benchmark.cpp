// Speed of packing and unpacking a typical request and answer, and of one message through a real
// queue between two processes.
//   messaging_benchmark [benchmark options]
//   messaging_benchmark --echo-peer <in queue> <out queue>   (the second process, started by itself)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common/StringUtl.h"
#include "messaging/Message.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"

extern char** environ;

namespace {

using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::plugin::MessageResponse;
namespace mq = tessaband::msg_queue;

Message typicalRequest() {
  Message m(MessageActor(L"mtessaxb", L"alice"), MessageActor(L"mtessman", L"alice"),
            L"0b1f7c2e-4d53-4a8e-9f61-2c7d9e0a1b34", Message::METHOD_GET, L"/soft/object/");
  m.setStringData(L"key_software_id", L"TSB-DRV-0042");
  m.setStringData(L"key_version", L"3.10.2.7");
  m.setIntegerData(L"key_processid", 41234);
  m.setBooleanData(L"key_force", false);
  m.setDataStream(L"key_softinfo", tessaband::DataStream(L"/var/lib/tessaband/ProgramData/MARVU_TSB/_temp/mtessman/"
                                                         L"8c0c2a5e-8b1e-4f0e-a3c4-0d5c8f1e2a77"));
  return m;
}

Message typicalAnswer() {
  Message m = typicalRequest().createResponse();
  m.setResponse(MessageResponse::createProgress(42));
  m.setIntegerData(L"key_downloaded", 1048576);
  m.setIntegerData(L"key_total", 7340032);
  return m;
}

void BM_PackRequest(benchmark::State& state) {
  const Message m = typicalRequest();
  for (auto _ : state) benchmark::DoNotOptimize(m.toBytes());
}
BENCHMARK(BM_PackRequest);

void BM_UnpackRequest(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = typicalRequest().toBytes();
  for (auto _ : state) benchmark::DoNotOptimize(Message::fromBytes(bytes));
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
}
BENCHMARK(BM_UnpackRequest);

void BM_PackAnswer(benchmark::State& state) {
  const Message m = typicalAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(m.toBytes());
}
BENCHMARK(BM_PackAnswer);

void BM_UnpackAnswer(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = typicalAnswer().toBytes();
  for (auto _ : state) benchmark::DoNotOptimize(Message::fromBytes(bytes));
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
}
BENCHMARK(BM_UnpackAnswer);

// Round trip of one packed request: this process -> echo process -> this process. One message
// through a queue is half of it.
void BM_QueueRoundTripBetweenProcesses(benchmark::State& state) {
  const std::wstring in = L"marvu_tsb__bench_in_" + std::to_wstring(::getpid());
  const std::wstring out = L"marvu_tsb__bench_out_" + std::to_wstring(::getpid());
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t count = 0;
  mq::Receiver receiver(out);
  receiver.start([&](const std::vector<std::uint8_t>&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    arrived.notify_all();
  }, nullptr);
  mq::Sender sender(in);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string inName = StringUtl::toUtf8(in);
  const std::string outName = StringUtl::toUtf8(out);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--echo-peer"),
                             const_cast<char*>(inName.c_str()), const_cast<char*>(outName.c_str()), nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("cannot start the echo process");
    return;
  }
  const std::vector<std::uint8_t> bytes = typicalRequest().toBytes();
  // One warm-up trip, which also waits for the echo process to be ready.
  std::size_t expected = 1;
  sender.send(bytes);
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= expected; })) {
      state.SkipWithError("no echo");
    }
  }
  for (auto _ : state) {
    ++expected;
    sender.send(bytes);
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait(lock, [&] { return count >= expected; });
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  receiver.stop();
  mq::removeQueue(in);
}
BENCHMARK(BM_QueueRoundTripBetweenProcesses)->UseRealTime();

int echoPeer(const std::string& in, const std::string& out) {
  mq::Sender sender(StringUtl::fromUtf8(out));
  mq::Receiver receiver(StringUtl::fromUtf8(in));
  receiver.start([&](const std::vector<std::uint8_t>& bytes) { sender.send(bytes); }, nullptr);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--echo-peer") == 0) return echoPeer(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
