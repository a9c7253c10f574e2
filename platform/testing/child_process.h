#pragma once
// Child processes of a test program: a tool run to its end with its output collected, and a helper
// server that dies with the test program and reports on a pipe. Only the test support library
// builds this (it is not part of any program).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tessaband::platform::testing {

// Runs argv[0] (a path, never looked up in PATH) with argv, standard output and standard error
// collected into `output`. The exit code, 128 + the signal when killed, -1 when it did not start.
int runCollectingOutput(const std::vector<std::string>& argv, std::string& output);
// The same with standard output and standard error kept apart.
int runCollectingOutputs(const std::vector<std::string>& argv, std::string& out, std::string& err);

// A child started by startReportingChild: its pid and the read end of its report pipe (-1 each
// when it did not start).
struct ReportingChild {
  pid_t pid = -1;
  int reportFd = -1;
};

// Starts argv[0] (a path) with its standard streams on /dev/null and the write end of a new pipe
// kept open in it; every argument equal to `fdPlaceholder` is replaced by that descriptor's number.
// The child is killed when the calling thread's process ends (PR_SET_PDEATHSIG).
ReportingChild startReportingChild(std::vector<std::string> argv, const std::string& fdPlaceholder);

// Reads the child's report up to its first newline (which is dropped, as is a carriage return),
// waiting at most `limit` in all; what arrived, empty when nothing did.
std::string readReportLine(int reportFd, std::chrono::milliseconds limit);
// Reads what the report holds, waiting at most `limit` for it to have anything: the text that
// arrived (at most 4 KiB); empty at the report's end, on an error, or when nothing came in time.
std::string readReportSome(int reportFd, std::chrono::milliseconds limit);

// How long a private helper of a test (a bus, an X server, polkitd, a window manager, a
// notification server) may take to come up: far beyond what one takes on a machine at load 25.
// Every wait for a helper also ends as soon as the helper has ended, so that the limit costs
// nothing, whether the helper comes up or dies.
inline constexpr std::chrono::seconds kHelperStartLimit{180};

// Whether an own child is still running; one that has ended is left for its reaper (stopChild,
// waitForChild), not reaped here.
bool childRuns(pid_t pid);

// Calls `ready` every `interval` until it holds (true), or until the own child `helper` has ended
// or `limit` has passed (false).
bool waitForHelper(pid_t helper, const std::function<bool()>& ready,
                   std::chrono::milliseconds limit = kHelperStartLimit,
                   std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// Waits at most `limit` until the descriptor (a connection of the test's own, such as an X
// display's) has input; false when the time ran out first or the wait failed.
bool waitReadable(int fd, std::chrono::milliseconds limit);

// Closes a descriptor of this file (ignores -1).
void closeReport(int reportFd);

// Waits for an own child to end; its exit code, 128 + the signal when killed, -1 when it is not a
// child of this process.
int waitForChild(pid_t pid);

// Waits up to `limit` for an own child to end: its exit code as waitForChild gives it. A child still
// running then is stopped (stopChild, two seconds' grace), and the answer is -1.
int waitForChildWithin(pid_t pid, std::chrono::milliseconds limit);

// Sends SIGTERM, waits up to `grace` for the child to end, then SIGKILL; the child is reaped.
void stopChild(pid_t pid, std::chrono::milliseconds grace);

// Runs `body` in a forked child that has dropped to the account (uid and gid, no supplementary
// group) and ends with body's result as its exit code. That exit code; 100 when the child could not
// drop to the account, 128 + the signal when one ended it, -1 when no child could be made.
int runInChildAs(uid_t uid, gid_t gid, const std::function<int()>& body);
// The same with the program argv[0] (a path, never looked up in PATH) run with argv in the child:
// its exit code; 127 when it could not be run.
int runProgramInChildAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv);

// Ends, once the test program has ended however it ended (SIGKILL, a signal, an abort, a return),
// every process that works on a machine root whose path begins with `machineRootPrefix` (its
// environment's TESSABAND_ROOT): a service that the service manager started, its plug-ins of
// every account, the helpers started on the way. A watcher does it that the first call starts
// (later calls do nothing), outside the test program's process tree, session and process group, so
// that neither a time-out's kill of the tree nor Ctrl+C ends it first; it ends once nothing of
// the kind is left (after at most a few seconds of passes).
void endMachineProcessesWithTheTestProgram(const std::string& machineRootPrefix);

// Makes the test program the reaper of its orphaned descendants (a service started detached by the
// service manager, and its plug-ins, end up as its children), so that none is left a zombie of init.
void becomeChildSubreaper();

// Reaps, without blocking, every ended child of the test program.
void reapEndedChildren();

}  // namespace tessaband::platform::testing
