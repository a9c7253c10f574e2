#pragma once
// HKLM as the other accounts read it: the published copies of root's store.
//
// Root publishes HKLM for the other accounts in two copies, registry/hklm.public.0.db and .1.db
// (root-owned, 0644), and the number of the publication they show, registry/hklm.public.generation
// (16 bytes: the number and a check word); the copy of generation g is the one of g's parity.
// Readers open a copy immutable (they lock nothing that root uses or waits for) and read the number
// before and after: when it changed, root was at work on the copy meanwhile, and they read again.
//
// A write that changed the store is made again in the other copy (the one nobody is directed to),
// the number is moved on to it, and the write is made again in the first copy as well, which has no
// readers from then on but those that read again. Each write costs what its change costs, whatever
// the size of the store. Root's writers publish one at a time, in the order of their commits: each
// takes registry/machine/publish.lock (root's alone, with a bounded wait) before its commit and
// holds it until both copies are done.
//
// The lock file also holds the state of the publication: the generation, the store file it was
// made from, the boot it was made in, the connection that last wrote each copy and whether the last
// publication ended. A writer marks it open before its commit and ended after the copies; a
// publication found open (a writer killed midway, a failure), made from another store file or in
// another boot (the copies are never flushed to the disk), or with a copy missing is made anew: both
// copies are made from the store (VACUUM INTO a file "publish-*" in registry/machine/, renamed into
// place) and what a dead writer left in registry/machine/ goes. Every root process looks at it with
// its first operation on HKLM, every write that changed the store does, and a Keeper (the
// service's) does as soon as a process or thread that took the lock has ended.
//
// A Site names these files for one folder and the account that publishes there (root; a test's
// own account on a folder of its own, so that a test needs neither root nor another account).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "platform/registry_sqlite.h"

namespace tessaband::platform::registry::publication {

using detail::Clock;
using detail::Conn;

// The files of one publication.
struct Site {
  // `folder` is registry/ of a machine root; `owner` the account that publishes (and owns the
  // files).
  explicit Site(const std::filesystem::path& folder, uid_t owner = 0);
  Site() = default;

  std::filesystem::path folder;  // registry/
  std::filesystem::path own;     // registry/machine/: the publisher's alone
  std::string lockFile;          // registry/machine/publish.lock
  std::string generationFile;    // registry/hklm.public.generation
  std::string copies[2];         // registry/hklm.public.0.db, .1.db
  std::string storeFile;         // registry/machine/hklm.db: the store the copies show
  std::string oldCopyFile;       // registry/hklm.public.db: the single copy of an earlier layout
  uid_t owner = 0;

  const std::string& copy(std::uint64_t generation) const { return copies[generation % 2]; }
};

// A file looked at by its name at every operation, through a descriptor kept to it (O_PATH): the
// answer is what lstat(2) of the name would say, and the name is walked again only when the file
// may no longer be the one it names. A file removed or renamed (away, or another file over it) has
// its inode's change time moved on, and a removed one has no links left; until either happens the
// name still names it. A change time that could still be given again within the clock's tick it
// was read in is not trusted.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile() { drop(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  // False when nothing is at `path` (`st` then tells nothing).
  bool look(const std::string& path, struct stat& st);
  void drop();

 private:
  bool holds(const struct stat& st) const;  // `st` is of the file the descriptor was opened on
  std::string m_path;
  int m_fd = -1;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  bool m_trusted = false;  // m_changed may be relied on
  struct timespec m_changed {};
};

// What a writer found of the files before it took the lock.
struct Seen {
  struct stat store {};          // the store file
  bool generationFound = false;  // the generation file is there, as `generation`
  struct stat generation {};
};
// Looks at the generation file again (into `seen`).
void lookAtGeneration(const Site& site, Seen& seen);

// The generation the readers are directed to. `exists` is false where nothing was published yet;
// `valid` false while the record is being written (a reader asks again).
struct Generation {
  bool exists = false;
  bool valid = false;
  std::uint64_t value = 0;
};
Generation readGeneration(const Site& site);

// The change a write made in the store, to be made again in a copy (on a connection of the copy,
// in a transaction of its own unless it is one statement).
struct Change {
  std::function<void(Conn& copy)> apply;  // empty: no change (the copies are only looked at)
  bool oneStatement = false;
};

// The steps of a publication and of a read, as they are reached.
enum class Step {
  Opened,        // the state record says the publication is open (the store has not committed)
  NextChanged,   // the copy nobody is directed to holds the change
  Directed,      // the generation directs the readers to it
  ShownChanged,  // the other copy holds the change as well
  Cleared,       // made anew: what a dead writer left in registry/machine/ is gone
  MadeAside,     // made anew: a copy is made in registry/machine/, not yet in its place
  Placed,        // made anew: that copy is in its place
  Ended,         // the state record says the publication ended
  Read,          // a reader has read its copy and not yet looked at the generation again
};

struct MappedFiles;

// One publication, from before the commit of a write to the end of its copies: holds the lock.
class Publication {
 public:
  // Waits for the lock until `deadline`.
  Publication(const Site& site, const Seen& seen, Clock::time_point deadline);
  ~Publication();
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  bool locked() const { return m_locked; }
  // Whether the copies show the store as of the last publication, which ended (a copy found
  // missing when it is written to is made anew then).
  bool sound() const;
  // Before the commit: from here until the end of publish(), the copies count as not made. False
  // when the writer was stopped here (see StepObserver): it commits nothing then.
  bool begin();
  // The commit did not happen: the state is what it was.
  void abandon();
  // After the commit: the change made again in both copies, or (`anew`, or when the last
  // publication did not end) both copies made from the store (a connection outside any
  // transaction).
  bool publish(Conn& store, const Change& change, bool anew);

 private:
  struct State {
    std::uint64_t generation = 0;
    bool ended = false;
    std::uint64_t storeDevice = 0;
    std::uint64_t storeInode = 0;
    std::uint64_t writer[2] = {0, 0};  // Conn::tag of the connection that last wrote each copy
    std::string boot;
  };
  // False once the writer was stopped (StepObserver): from then on it writes nothing.
  bool step(Step reached);
  bool rebuild(Conn& store);
  bool setGeneration(std::uint64_t value);
  bool applyToCopy(std::uint64_t generation, const Change& change, std::uint64_t& writer);
  bool buildCopy(Conn& store, std::uint64_t generation);
  void removeLeftovers();
  static bool readState(const unsigned char* record, State& out);
  static void writeState(unsigned char* at, const State& state);

  const Site& m_site;
  Seen m_seen;
  MappedFiles* m_files = nullptr;
  int m_fd = -1;
  bool m_locked = false;
  bool m_known = false;
  bool m_stopped = false;
  State m_state;
};

// Makes both copies anew from the store when the state record says they do not show it (a
// publication left open by a writer killed midway, made from another store file or in another
// boot, the generation file missing); `seen` tells the store file. False when the lock or the store
// could not be had in time, or the copies could not be made.
bool repair(const Site& site, Seen& seen, Clock::time_point deadline);

// Keeps a site's copies current while it lives: a publication that a writer left open when it was
// killed (after its commit, before its copies were done) is made anew as soon as its process has
// ended. The writer's descriptor of the lock file closes with it; the keeper's thread sleeps until
// a descriptor of the lock file that was open for writing closes (a thread or process that took
// the lock ends), takes the lock, and makes the copies anew when the state record says a
// publication is open. It looks once as it starts.
class Keeper {
 public:
  explicit Keeper(const Site& site);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // False when the folder of the lock file cannot be watched (the keeper then does nothing).
  bool watching() const { return m_watch >= 0; }

 private:
  void run();
  void look();
  const Site m_site;
  int m_events = -1;  // inotify
  int m_watch = -1;
  int m_stop = -1;  // eventfd, made readable to end the thread
  std::thread m_thread;
};

// Reads the copy that the generation file directs to, again when root changed the copies
// meanwhile, until `deadline` (Status::Failed then). `body` gets the copy's connection, in a read
// transaction, or null where nothing was published yet (or the copy has no tables): HKLM reads as
// empty then. The status is body's, or that of the copy's failure.
Status read(const Site& site, const std::function<Status(Conn*)>& body, Clock::time_point deadline);

// Whether this process reads HKLM through the published copies: every account but root, as the
// kernel tells (ReadThroughCopies aside).
bool readsThroughCopies();

// A test seam: while one exists, this process reads HKLM through the published copies as another
// account would, though it is root (its writes still go to the store and are published).
class ReadThroughCopies {
 public:
  ReadThroughCopies();
  ~ReadThroughCopies();
  ReadThroughCopies(const ReadThroughCopies&) = delete;
  ReadThroughCopies& operator=(const ReadThroughCopies&) = delete;
};

// A test seam: while one exists, `step` is called on the thread that reaches each step. Where it
// returns false a writer stops as though it was killed there: it writes nothing more (its lock goes
// as a dead process's does). A reader's return value counts for nothing. One at a time.
class StepObserver {
 public:
  explicit StepObserver(std::function<bool(Step)> step);
  ~StepObserver();
  StepObserver(const StepObserver&) = delete;
  StepObserver& operator=(const StepObserver&) = delete;
};

}  // namespace tessaband::platform::registry::publication
