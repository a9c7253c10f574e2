// One side of scripts/bench-log-bound.sh: what the bound of a program's logs costs beside the same
// log without it, in one process, the two in turns:
//   log_bound_bench FOLDER ROUNDS
// Each round writes 500,000 lines of 180 bytes (90 MB: the bounded log goes on in new files and
// removes its oldest ones) through each writer, and makes each writer's first file in a folder that
// holds 30, then 3,000 older files of the program, and in a shared folder (01777) that holds ten
// of root's earlier files among 200,000 names another account planted like the program's logs.
// Prints, per round, "lines <bounded ns/line> <plain ns/line>", "start30 <bounded us> <plain us>",
// "start3000 <bounded us> <plain us>" and "startplanted <bounded us> <plain us>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/Logging.h"
#include "common/StringUtl.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 500000;
constexpr int kFewOldFiles = 30;     // a usual folder
constexpr int kManyOldFiles = 3000;  // a day and more of delayed launches
constexpr int kPlantedNames = 200000;

// The shared folder: ten earlier runs' files of the program, then the planted names (links to one
// file outside, 50,000 to each of four).
bool plantShared(const fs::path& top, const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::permissions(folder, static_cast<fs::perms>(01777));
  for (int run = 0; run < 10; ++run) {
    auto log = tessaband::logging::LogFile::create(StringUtl::fromUtf8(folder.string()), L"prog");
    if (!log) return false;
    log->write(L"one line\n");
  }
  for (int target = 0; target < kPlantedNames / 50000; ++target) {
    const fs::path outside = top / ("planted" + std::to_string(target));
    std::ofstream(outside) << "x";
    for (int i = 0; i < 50000; ++i) {
      std::error_code ec;
      fs::create_hard_link(
          outside,
          folder / ("prog_2026-01-01 00-00-0" + std::to_string(target) + "-" + std::to_string(i) + ".log"),
          ec);
      if (ec) return false;
    }
  }
  return true;
}

double nanosecondsPerLine(const std::unique_ptr<tessaband::logging::LogFile>& log, const std::wstring& line) {
  const auto start = Clock::now();
  for (int i = 0; i < kLines; ++i) log->write(line);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLines;
}

void fresh(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::permissions(folder, static_cast<fs::perms>(0755));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER ROUNDS\n", argv[0]);
    return 2;
  }
  const fs::path top(argv[1]);
  const int rounds = std::atoi(argv[2]);
  const std::wstring line = std::wstring(179, L'x') + L"\n";
  const fs::path bounded = top / "bounded", plain = top / "plain", shared = top / "shared";
  if (!plantShared(top, shared)) return 4;
  for (int round = 0; round < rounds; ++round) {
    const bool boundedFirst = round % 2 == 0;
    double ns[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const bool isBounded = (turn == 0) == boundedFirst;
      const fs::path folder = isBounded ? bounded : plain;
      fresh(folder);
      auto log =
          isBounded
              ? tessaband::logging::LogFile::create(StringUtl::fromUtf8(folder.string()), L"prog")
              : tessaband::logging::LogFile::create(StringUtl::fromUtf8((folder / "prog_0.log").string()));
      if (!log) return 3;
      ns[isBounded ? 0 : 1] = nanosecondsPerLine(log, line);
    }
    std::printf("lines %.1f %.1f\n", ns[0], ns[1]);
    for (const int oldFiles : {kFewOldFiles, kManyOldFiles}) {
      double us[2] = {0, 0};
      for (int turn = 0; turn < 2; ++turn) {
        const bool isBounded = (turn == 0) == boundedFirst;
        const fs::path folder = isBounded ? bounded : plain;
        fresh(folder);
        for (int i = 0; i < oldFiles; ++i)
          std::ofstream(folder / ("prog_old" + std::to_string(i) + ".log")) << "one line\n";
        const auto start = Clock::now();
        auto log = isBounded
                       ? tessaband::logging::LogFile::create(StringUtl::fromUtf8(folder.string()), L"prog")
                       : tessaband::logging::LogFile::create(
                             StringUtl::fromUtf8((folder / "prog_new.log").string()));
        us[isBounded ? 0 : 1] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!log) return 3;
      }
      std::printf("start%d %.1f %.1f\n", oldFiles, us[0], us[1]);
    }
    double us[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const bool isBounded = (turn == 0) == boundedFirst;
      const auto start = Clock::now();
      auto log = isBounded
                     ? tessaband::logging::LogFile::create(StringUtl::fromUtf8(shared.string()), L"prog")
                     : tessaband::logging::LogFile::create(StringUtl::fromUtf8(
                           (shared / ("plain_" + std::to_string(round) + ".log")).string()));
      us[isBounded ? 0 : 1] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (!log) return 3;
    }
    std::printf("startplanted %.1f %.1f\n", us[0], us[1]);
    std::fflush(stdout);
  }
  fs::remove_all(bounded);
  fs::remove_all(plain);
  fs::remove_all(shared);
  return 0;
}
