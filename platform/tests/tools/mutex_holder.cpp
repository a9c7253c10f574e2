// Test helper: works a named mutex in its own process.
//   mutex_holder hold NAME READYFILE      create + wait, write the wait result to READYFILE, then
//                                          hold until killed
//   mutex_holder probe NAME               exit 10 + (existed ? 1 : 0) * 2 + (owned at once ? 1 : 0)
//   mutex_holder count NAME FILE N        N times: wait, increment the number in FILE, release
//   mutex_holder leave NAME N             N times: create, then leaveNamedObjects (as a refused run
//                                          ends); exit 3 when a create failed
//   mutex_holder repeat NAME N            N times: create and close; exit 3 when a create failed
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/named_object.h"

using namespace tessaband::platform;

namespace {

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

const char* resultName(MutexWaitResult r) {
  switch (r) {
    case MutexWaitResult::Acquired:
      return "acquired";
    case MutexWaitResult::Abandoned:
      return "abandoned";
    case MutexWaitResult::TimedOut:
      return "timedout";
    case MutexWaitResult::Failed:
      return "failed";
  }
  return "?";
}

void writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp);
    out << text;
  }
  std::rename(temp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::wstring name = widen(argv[2]);
  bool existed = false;
  std::error_code ec;
  if (mode == "hold" && argc == 4) {
    auto handle = NamedMutexHandle::create(name, false, existed, ec);
    if (!handle) return 3;
    // Tell the test that the object is open before blocking on it.
    writeFileAtomically(std::string(argv[3]) + ".opened", existed ? "existed" : "new");
    MutexWaitResult r = handle->wait();
    writeFileAtomically(argv[3], std::string(resultName(r)) + (existed ? " existed" : " new"));
    for (;;) ::pause();
  }
  if (mode == "probe" && argc == 3) {
    auto handle = NamedMutexHandle::create(name, true, existed, ec);
    if (!handle) return 3;
    bool owned = !existed;
    if (existed) owned = handle->waitFor(std::chrono::milliseconds(0)) == MutexWaitResult::Acquired;
    return 10 + (existed ? 2 : 0) + (owned ? 1 : 0);
  }
  if (mode == "count" && argc == 5) {
    auto handle = NamedMutexHandle::create(name, false, existed, ec);
    if (!handle) return 3;
    const int n = std::atoi(argv[4]);
    for (int i = 0; i < n; ++i) {
      MutexWaitResult r = handle->wait();
      if (r != MutexWaitResult::Acquired) return 4;
      long value = 0;
      {
        std::ifstream in(argv[3]);
        in >> value;
      }
      ::usleep(100);  // widen the window a missing exclusion would show in
      {
        std::ofstream out(argv[3], std::ios::trunc);
        out << value + 1;
      }
      if (!handle->release()) return 5;
    }
    return 0;
  }
  if ((mode == "leave" || mode == "repeat") && argc == 4) {
    const int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      auto handle = NamedMutexHandle::create(name, false, existed, ec);
      if (!handle) {
        std::fprintf(stderr, "create %d failed: %s\n", i, ec.message().c_str());
        return 3;
      }
      if (mode == "leave") leaveNamedObjects();
    }
    return 0;
  }
  return 2;
}
