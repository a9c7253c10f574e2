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
#include <memory>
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
  m.setDataStream(L"key_softinfo",
                  tessaband::DataStream(L"/var/lib/tessaband/ProgramData/MARVU_TSB/_temp/mtessman/"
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

// The echo process of the queue benchmarks: it sends back every message it receives.
class EchoPeer {
 public:
  EchoPeer()
      : m_in(L"marvu_tsb__bench_in_" + std::to_wstring(::getpid())),
        m_out(L"marvu_tsb__bench_out_" + std::to_wstring(::getpid())) {}

  // Starts receiving here and the echo process there; false when the echo does not answer.
  bool start(const std::vector<std::uint8_t>& bytes) {
    m_receiver = std::make_unique<mq::Receiver>(m_out);
    m_receiver->start(
        [this](const std::vector<std::uint8_t>&, const tessaband::msg_queue::SenderCredentials&) {
          std::lock_guard<std::mutex> lock(m_mutex);
          ++m_count;
          m_arrived.notify_all();
        },
        nullptr);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string inName = StringUtl::toUtf8(m_in);
    const std::string outName = StringUtl::toUtf8(m_out);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--echo-peer"),
                               const_cast<char*>(inName.c_str()), const_cast<char*>(outName.c_str()),
                               nullptr};
    if (::posix_spawn(&m_child, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    m_sender = std::make_unique<mq::Sender>(m_in);
    // The echo process is ready once a trip comes back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (m_sender->send(bytes) && waitFor(m_expected + 1, std::chrono::milliseconds(200))) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_expected = m_count;
        return true;
      }
    }
    return false;
  }

  ~EchoPeer() {
    if (m_child > 0) {
      ::kill(m_child, SIGTERM);
      ::waitpid(m_child, nullptr, 0);
    }
    if (m_receiver) m_receiver->stop();
  }

  // Sends `n` messages and waits until all of them are back.
  void trips(const std::vector<std::uint8_t>& bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) m_sender->send(bytes);
    m_expected += n;
    waitFor(m_expected, std::chrono::seconds(60));
  }

 private:
  bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, limit, [&] { return m_count >= count; });
  }

  const std::wstring m_in, m_out;
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::size_t m_count = 0, m_expected = 0;
  pid_t m_child = -1;
  std::unique_ptr<mq::Receiver> m_receiver;
  std::unique_ptr<mq::Sender> m_sender;
};

// Round trip of one packed request: this process -> echo process -> this process. One message
// through a queue is half of it.
void BM_QueueRoundTripBetweenProcesses(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = typicalRequest().toBytes();
  EchoPeer peer;
  if (!peer.start(bytes)) {
    state.SkipWithError("no echo");
    return;
  }
  for (auto _ : state) peer.trips(bytes, 1);
}
BENCHMARK(BM_QueueRoundTripBetweenProcesses)->UseRealTime();

// A burst of 1000 requests sent at once, each echoed back; the time until the last is back.
void BM_QueueBurstOf1000BetweenProcesses(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = typicalRequest().toBytes();
  EchoPeer peer;
  if (!peer.start(bytes)) {
    state.SkipWithError("no echo");
    return;
  }
  for (auto _ : state) peer.trips(bytes, 1000);
}
BENCHMARK(BM_QueueBurstOf1000BetweenProcesses)->UseRealTime()->Unit(benchmark::kMillisecond);

int echoPeer(const std::string& in, const std::string& out) {
  mq::Sender sender(StringUtl::fromUtf8(out));
  mq::Receiver receiver(StringUtl::fromUtf8(in));
  receiver.start([&](const std::vector<std::uint8_t>& bytes,
                     const tessaband::msg_queue::SenderCredentials&) { sender.send(bytes); },
                 nullptr);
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
