#pragma once
// The model of the delayed-execution plug-in: the launches that clients have registered (the
// request pool) and the launches being carried out (the handling channel with its worker). The
// worker takes one launch per pass from a first-in, first-out queue, checks whether the awaited
// process still runs, puts the launch back at the end of the queue while it does (at most 60
// checks) and starts the program with the identity captured from the awaited process once it has
// ended. Its passes are one second apart and run only while launches wait: with none, the worker
// sleeps until one is pushed.
//
// Everything the model needs of the platform (capturing the identity of a process, its liveness,
// the trusted-path check of a program and the start as a user) goes through `ProcessControl`, so
// that tests can replace it. The worker's pass interval (one second) and the clock it is waited on
// are parameters for the same reason.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "common/WorkQueue.h"

namespace tessaband::tumbe {

// The captured identity of an awaited process: who ran it, pinned to that very process so that its
// end is seen even when its id is taken by another process later. Closed by its destructor.
class UserToken {
 public:
  virtual ~UserToken() = default;
  // The account name of the process's user as the platform names it ("the process's user": for a
  // root process that carries a user's identity, that user).
  virtual std::wstring userName() const = 0;
  // True when the process ran as root (with or without a carried identity).
  virtual bool isElevated() const = 0;

  // The platform token of the process, through the default process control; null for id 0 or when
  // the process or its identity cannot be had (nothing is kept open then).
  static std::unique_ptr<UserToken> create(std::uint32_t processId);
};

// The platform services of a launch.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Captures the identity of the process now; null when it cannot be had (no such process, ended).
  virtual std::unique_ptr<UserToken> openProcessToken(std::uint32_t processId) = 0;
  // True while the process behind the token has not ended (a zombie has ended; an unknown state
  // counts as running).
  virtual bool isProcessRunning(const UserToken& token) = 0;
  // True when no process of the id runs (it has ended, or there never was one); false when one
  // runs or its state cannot be had.
  virtual bool hasEnded(std::uint32_t processId) = 0;
  // Whether the program may be started by this plug-in at all (the one trusted-path check); on
  // refusal `why` says what failed.
  virtual bool isAllowedProgram(const std::wstring& path, std::string& why) = 0;
  // Starts the program with its arguments (split by the Windows rules into an argument vector) as
  // the token's user; `processId` receives the new process id. On failure `why` says what failed.
  virtual bool createProcessAsUser(const std::wstring& path, const std::wstring& arguments,
                                   const UserToken& token, std::uint32_t& processId, std::string& why) = 0;
};

// The process control of the real platform. Programs may lie in `installRoot` (empty: the
// product's install tree, the folder above the running program's folder) or the shared data
// folder; the default one is shared.
std::shared_ptr<ProcessControl> platformProcessControl(const std::wstring& installRoot = std::wstring());

// A launch request.
class RequestIF {
 public:
  virtual ~RequestIF() = default;
  // One check of the launch. `retry` is set when the launch has to be checked again later. True
  // when the program was started.
  virtual bool execute(bool& retry) = 0;
};

// Waits for one process to end, then starts one program as that process's user.
class DelayProcessExecutionRequest : public RequestIF {
 public:
  static constexpr std::uint32_t kMaxChecks = 60;

  // Null for an empty path, a process id of 0, a program that the trusted-path check refuses, or
  // a process whose identity cannot be captured now. An awaited process that has ended already
  // has met the launch's condition: the launch then takes the identity of `identityProcessId`
  // (the registering process; 0: none, null then) and starts at its first check. A running
  // process whose identity cannot be had gets no launch. The control defaults to the platform's.
  static std::unique_ptr<DelayProcessExecutionRequest> create(
      const std::wstring& path, const std::wstring& arguments, std::uint32_t processId,
      std::shared_ptr<ProcessControl> control = nullptr, std::uint32_t identityProcessId = 0);

  ~DelayProcessExecutionRequest() override;
  bool execute(bool& retry) override;

  const std::wstring& path() const { return m_path; }
  const std::wstring& arguments() const { return m_arguments; }
  std::uint32_t processId() const { return m_processId; }
  std::uint32_t maxChecks() const { return m_maxChecks; }
  std::uint32_t checks() const { return m_checks; }
  const UserToken& token() const { return *m_token; }
  // True when the awaited process had ended before the registration (the token is then the
  // registering process's).
  bool awaitedEnded() const { return m_awaitedEnded; }

 private:
  DelayProcessExecutionRequest(std::wstring path, std::wstring arguments, std::uint32_t processId,
                               std::unique_ptr<UserToken> token, std::shared_ptr<ProcessControl> control,
                               bool awaitedEnded);

  std::wstring m_path;
  std::wstring m_arguments;
  std::uint32_t m_processId;
  std::uint32_t m_maxChecks = kMaxChecks;
  std::uint32_t m_checks = 0;
  std::unique_ptr<UserToken> m_token;
  std::shared_ptr<ProcessControl> m_control;
  bool m_awaitedEnded = false;
};

// Who registered a launch, as the registration message named its sender: the sender's plug-in
// name, its user and its process id (0 when the message carried none). Only the same sender may
// execute or unregister the launch.
struct RequestOwner {
  std::wstring pluginName;
  std::wstring userName;
  std::int64_t processId = 0;

  bool operator==(const RequestOwner& other) const {
    return pluginName == other.pluginName && userName == other.userName && processId == other.processId;
  }
};

// The registered launches by request id (exact, case-sensitive).
class RequestPool {
 public:
  static std::shared_ptr<RequestPool> create();
  virtual ~RequestPool() = default;
  // False for an empty id, a null request or an id that is already present (the first stays).
  virtual bool add(const std::wstring& id, std::shared_ptr<RequestIF> request, const RequestOwner& owner);
  // Removes and returns the request registered under the id by the same owner; empty otherwise
  // (nothing is removed then).
  virtual std::shared_ptr<RequestIF> take(const std::wstring& id, const RequestOwner& owner);

  std::size_t size() const;

 protected:
  RequestPool() = default;

 private:
  struct Entry {
    std::shared_ptr<RequestIF> request;
    RequestOwner owner;
  };
  mutable Mutex m_mutex;
  std::map<std::wstring, Entry> m_requests GUARDED_BY(m_mutex);
};

class HandlingRequestChannel;

// The worker of a channel: one pass per launch taken, the pass interval between two passes.
class HandlingRequestThread {
 public:
  // A null clock is the steady clock.
  HandlingRequestThread(HandlingRequestChannel* channel, std::chrono::milliseconds passInterval,
                        std::shared_ptr<WorkClock> clock = nullptr);
  // Stops the worker.
  virtual ~HandlingRequestThread();
  // False while a thread of this worker runs, or when no thread can be had.
  virtual bool start();
  // Wakes the worker, lets it finish the pass in hand and joins it.
  virtual void stop();
  // True while the worker runs.
  bool isRunning() const;

 private:
  // One pass: check the launch, re-queue it while it waits. Never throws.
  void executeOnePass(const std::shared_ptr<RequestIF>& request);

  HandlingRequestChannel* m_channel;
  Worker<RequestIF> m_worker;
};

// The launches being carried out, first in, first out, and the workers that carry them out.
class HandlingRequestChannel {
 public:
  static constexpr std::chrono::milliseconds kPassInterval{1000};

  // Null for a thread count of 0 or when a worker cannot be made. The workers wait their pass
  // interval on `clock` (null: the steady clock).
  static std::shared_ptr<HandlingRequestChannel> create(
      std::uint32_t threadCount, std::chrono::milliseconds passInterval = kPassInterval,
      std::shared_ptr<WorkClock> clock = nullptr);
  // Stops the workers.
  virtual ~HandlingRequestChannel();
  // Starts the workers in order; false at the first that does not start (and for no workers).
  virtual bool start();
  virtual void stop();
  // Appends at the back; false for a null request.
  virtual bool push(std::shared_ptr<RequestIF> request);
  // Removes and returns the front request; empty when there is none.
  virtual std::shared_ptr<RequestIF> pop();

  // True when at least one worker runs (a launch pushed now will be carried out).
  bool hasRunningWorker() const;
  std::size_t size() const;

 protected:
  HandlingRequestChannel();

 private:
  friend class HandlingRequestThread;
  std::shared_ptr<WorkQueue<RequestIF>> m_requests;
  std::vector<std::shared_ptr<HandlingRequestThread>> m_threads;
};

// The places for waiting launches of each user (registered, or queued and neither started nor
// given up yet), so that one account cannot use up what the others' launches need (each waiting
// launch pins its awaited process with a descriptor).
class LaunchQuota : public std::enable_shared_from_this<LaunchQuota> {
 public:
  static std::shared_ptr<LaunchQuota> create(std::size_t placesPerUser);
  // A hold on one of the user's places, given back when the last copy of it is dropped; null when
  // the user holds every place.
  std::shared_ptr<void> take(const std::wstring& userName);
  std::size_t held(const std::wstring& userName) const;

 private:
  explicit LaunchQuota(std::size_t placesPerUser) : m_placesPerUser(placesPerUser) {}
  void giveBack(const std::wstring& userName);

  const std::size_t m_placesPerUser;
  mutable Mutex m_mutex;
  std::map<std::wstring, std::size_t> m_held GUARDED_BY(m_mutex);
};

// The operations that the request handlers use.
class ModelAPI {
 public:
  // Null when either part is null.
  static std::unique_ptr<ModelAPI> create(std::shared_ptr<RequestPool> pool,
                                          std::shared_ptr<HandlingRequestChannel> channel);
  // Waiting launches per user (the registration after them is refused).
  static constexpr std::size_t kMaxWaitingLaunchesPerUser = 64;

  virtual ~ModelAPI();
  // False for an empty id, a null request, an id already registered, or when the owner's user has
  // kMaxWaitingLaunchesPerUser launches waiting (an error line says so). The launch holds its place
  // until it is dropped, started or given up.
  virtual bool registerRequest(const std::wstring& id, std::shared_ptr<RequestIF> request,
                               const RequestOwner& owner);
  // Hands the launch registered under the id by the same owner to the worker. False for an empty
  // id, an id not registered by that owner, or when no worker runs (the launch then stays
  // registered).
  virtual bool executeRegisteredRequest(const std::wstring& id, const RequestOwner& owner);
  // Drops the launch registered under the id by the same owner; false when there is none.
  virtual bool unregisterRequest(const std::wstring& id, const RequestOwner& owner);

  const std::shared_ptr<RequestPool>& pool() const { return m_pool; }
  const std::shared_ptr<HandlingRequestChannel>& channel() const { return m_channel; }

 private:
  ModelAPI(std::shared_ptr<RequestPool> pool, std::shared_ptr<HandlingRequestChannel> channel);
  std::shared_ptr<RequestPool> m_pool;
  std::shared_ptr<HandlingRequestChannel> m_channel;
  std::shared_ptr<LaunchQuota> m_quota;
};

// The pool, a channel of one started worker and the model over both; null (with an error line) when
// a part cannot be made or the worker cannot be started.
std::unique_ptr<ModelAPI> createModel(
    std::chrono::milliseconds passInterval = HandlingRequestChannel::kPassInterval,
    std::shared_ptr<WorkClock> clock = nullptr);

}  // namespace tessaband::tumbe
