#pragma once
// The registry store: keys with typed values, in one SQLite database per hive below
// machineRoot()/"registry":
//
//   registry/                     root-owned, 0755
//   registry/machine/hklm.db      HKEY_LOCAL_MACHINE: folder 0700 and file 0600 (-wal and -shm
//                                 beside it), root's alone
//   registry/machine/publish.lock what root's writers of HKLM hold while they publish (0600); it also
//                                 keeps which copy holds which generation and whether the last
//                                 publication ended
//   registry/hklm.public.0.db     HKLM as the other accounts read it: two copies, root-owned 0644,
//   registry/hklm.public.1.db     that root keeps equal to hklm.db by applying each write to them
//                                 (the one a reader may be reading last); rebuilt whole (made
//                                 aside and renamed in) when a publication did not end
//   registry/hklm.public.generation  which copy is current: a number that grows by one per write
//                                 (its parity names the copy) and its check, root-owned 0644;
//                                 readers open the current copy immutable and read the number again
//                                 after, so no account holds anything that root's writers lock or
//                                 wait for, and a reader sees a write whole or not at all
//   registry/users/               root-owned 01733: every account may make its own entry, none may
//                                 touch (or list) another's
//   registry/users/<uid>/hkcu.db  HKEY_CURRENT_USER of that uid: folder 0700 and file 0600, both
//                                 owned by the user
//
// Only root writes HKLM; other accounts read its published copy (a missing one reads as empty). A user's hive
// is read and written by that user and by root. Root sets up the store tree on first use; an account other
// than root can use its hive only once the tree exists (root processes create it on every open, so any run of
// the service or of platformctl as root does).
//
// Every operation is one SQLite transaction in WAL mode with a busy timeout and ends within about
// ten seconds (a store still busy then fails it: Status::Failed), so processes use the store at the
// same time and a process killed in the middle of a write leaves either all of the write or none
// of it (a KeyBatch below gathers the keys that a run of reads makes into one). Root's writes of HKLM
// publish their change to the copies before they return (registry_publication.h); what a root writer
// killed midway left unpublished is published at root's next use of HKLM, or at once while the
// service runs (PublicationKeeper). A process keeps a few idle connections
// (with their prepared statements) per database for its next operations (a child made by fork()
// never uses its parent's); a Store object holds nothing.
//
// Names:
//  - Key paths are UTF-8 text with "\" between key names ("SYSTEM\CurrentControlSet\services\X").
//    A leading or trailing "\" is ignored; an empty key name inside the path ("a\\b") is refused;
//    the empty path is the hive's root key. At most 512 levels.
//  - Key names and value names compare without case and keep the case they were created with.
//    The comparison folds both sides with caseFold (a fixed table, independent of the locale, so
//    the stored folds never change meaning). The empty value name is the key's default value.
//  - Sub-keys are listed in the order of their folded names (byte order of the UTF-8), values in
//    the order in which they were first written.
//
// Values are a type code and raw bytes, stored exactly as given (a REG_SZ is whatever UTF-16LE
// bytes the caller wrote, with or without a terminating NUL; see encodeString).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaband::platform::registry {

namespace publication {
class Keeper;
}

enum class Hive {
  LocalMachine,  // HKLM, HKEY_LOCAL_MACHINE
  CurrentUser,   // HKCU, HKEY_CURRENT_USER
};

// "HKLM", "HKEY_LOCAL_MACHINE", "HKCU", "HKEY_CURRENT_USER", in any letter case.
std::optional<Hive> parseHive(std::string_view text);

// Value types (the registry's type codes).
enum ValueType : std::uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

// "REG_SZ" etc.; empty for a code outside the list above.
std::string typeName(std::uint32_t type);
// A type name in any letter case ("REG_DWORD", "reg_dword"); nullopt for anything else.
std::optional<std::uint32_t> parseTypeName(std::string_view text);
// True for the seven codes above. The store accepts only these.
bool isKnownType(std::uint32_t type);

enum class Status {
  Ok,
  NotFound,         // the key (or the value) does not exist
  AccessDenied,     // this account may not read or write that hive
  InvalidArgument,  // a malformed path or name, an unknown type
  Failed,           // the store could not be opened or the database failed
};
// "ok", "not found", "access denied", "invalid argument", "failed".
const char* statusText(Status status);

struct Value {
  std::string name;  // as stored (its original case)
  std::uint32_t type = REG_NONE;
  std::vector<std::uint8_t> data;
};

// The case fold of a name: every letter with a simple upper-case form in a fixed table is replaced
// by it (ASCII, Latin-1, Latin Extended-A, the regular pairs of Latin Extended-B and of Latin
// Extended Additional, Greek, Cyrillic, Armenian, Roman numerals, circled and full-width Latin
// letters). Nullopt when the text is not valid UTF-8.
std::optional<std::string> caseFold(std::string_view utf8);

// String data as the store holds it: UTF-16LE code units, no terminating NUL added.
// encodeString fails (nullopt) for invalid UTF-8.
std::optional<std::vector<std::uint8_t>> encodeString(std::string_view utf8);
// UTF-16LE bytes to UTF-8: an odd last byte is dropped; unpaired surrogates become U+FFFD;
// NUL units are kept.
std::string decodeString(const std::vector<std::uint8_t>& bytes);
// REG_MULTI_SZ data: every item followed by a NUL unit, then one more NUL unit.
std::optional<std::vector<std::uint8_t>> encodeMultiString(const std::vector<std::string>& items);
// Splits at NUL units; the empty item after the last NUL (and a final empty terminator item) is
// not returned.
std::vector<std::string> decodeMultiString(const std::vector<std::uint8_t>& bytes);

// One hive of one account. Cheap to make; holds nothing open.
class Store {
 public:
  // HKLM, or the HKCU of the process's effective uid.
  explicit Store(Hive hive);
  // HKCU of the given uid (for HKLM the uid is ignored). Only that uid and root may use it.
  Store(Hive hive, uid_t user);

  Hive hive() const { return m_hive; }
  uid_t user() const { return m_user; }
  // The database file of this hive.
  std::filesystem::path file() const;

  // The key exists (or, with create, has been created together with its missing parents).
  // NotFound when it is missing and create is false.
  Status openKey(const std::string& path, bool create) const;
  bool keyExists(const std::string& path) const { return openKey(path, false) == Status::Ok; }

  // Creates the key and its missing parents, then writes the value (replacing type and data of a
  // value of the same name, whose stored name then keeps its first spelling). With durable, Ok
  // means the write is on the disk and survives a power loss (the other writes survive a crash of
  // the process, but the last ones may be lost with the machine's power).
  Status setValue(const std::string& path, const std::string& name, std::uint32_t type,
                  const std::vector<std::uint8_t>& data, bool durable = false) const;
  // Reads a value. NotFound for a missing key or value. With createKey, a missing key is created
  // first (in the same transaction), as the programs expect of a key opened for reading.
  Status getValue(const std::string& path, const std::string& name, Value& out, bool createKey = false) const;
  // NotFound when the key or the value does not exist.
  Status deleteValue(const std::string& path, const std::string& name) const;
  // Deletes the key with all its sub-keys and values. NotFound when it does not exist;
  // InvalidArgument for the root key (the empty path).
  Status deleteTree(const std::string& path) const;
  // The names of the key's direct sub-keys. NotFound when the key does not exist.
  Status listSubKeys(const std::string& path, std::vector<std::string>& out) const;
  // The key's values. NotFound when the key does not exist.
  Status listValues(const std::string& path, std::vector<Value>& out) const;

 private:
  Hive m_hive;
  uid_t m_user;
};

// The same operations on Store(hive).
Status openKey(Hive hive, const std::string& path, bool create);
Status setValue(Hive hive, const std::string& path, const std::string& name, std::uint32_t type,
                const std::vector<std::uint8_t>& data);
Status getValue(Hive hive, const std::string& path, const std::string& name, Value& out,
                bool createKey = false);
Status deleteValue(Hive hive, const std::string& path, const std::string& name);
Status deleteTree(Hive hive, const std::string& path);
Status listSubKeys(Hive hive, const std::string& path, std::vector<std::string>& out);
Status listValues(Hive hive, const std::string& path, std::vector<Value>& out);

// Gathers the keys that this thread's reads make on one hive (getValue with createKey, openKey with
// create) into one transaction, committed (and for root's HKLM published) when the batch ends, and
// after about a tenth of a second of reads: a long run of reads that each make their key (the
// driver settings of every printer) writes about what the keys take, not a commit each. While it
// is open, the thread's reads of the hive run in it and see its keys; any other write of the thread
// to the hive commits it first. Batches of one thread on one hive nest (the outermost commits); a
// batch made while one for another hive is open gathers nothing. It holds the hive's write lock
// until it commits, so it goes around registry work only. A key whose commit fails is not there
// afterwards; the reads that made it have their answers all the same.
class KeyBatch {
 public:
  explicit KeyBatch(Hive hive);
  ~KeyBatch();
  KeyBatch(const KeyBatch&) = delete;
  KeyBatch& operator=(const KeyBatch&) = delete;

 private:
  bool m_gathers = false;
};

// Keeps HKLM's published copies current while it lives, in root's process that runs for good (the
// service): when a root writer was killed after its commit and before its copies were done, the
// copies are made anew from the store as soon as that writer's process has ended, so that the other
// accounts read an older value than the store holds no longer than that takes (without one, until
// root's next use of HKLM). Its thread sleeps until a root process or thread that published ends.
// It does nothing in a process that is not root's.
class PublicationKeeper {
 public:
  PublicationKeeper();
  ~PublicationKeeper();
  PublicationKeeper(const PublicationKeeper&) = delete;
  PublicationKeeper& operator=(const PublicationKeeper&) = delete;

 private:
  std::unique_ptr<publication::Keeper> m_keeper;
};

// One committed value write, as the store ran it.
struct ValueCommit {
  Hive hive = Hive::LocalMachine;
  uid_t user = 0;    // the hive's account (HKCU)
  std::string path;  // the key path as given
  std::string name;  // the value name as given
  // SQLite's synchronous level of the committing connection: 2 (FULL) when the commit was on the
  // disk before setValue returned, 1 (NORMAL) when only a crash of the process is survived.
  int synchronous = 0;
};

// A test seam: while one exists, every successful setValue of this process reports its commit to
// the callback, on the writing thread, after the commit. One at a time (a second one throws
// std::logic_error); the callback is gone once the observer's destructor has returned.
class ValueCommitObserver {
 public:
  explicit ValueCommitObserver(std::function<void(const ValueCommit&)> callback);
  ~ValueCommitObserver();
  ValueCommitObserver(const ValueCommitObserver&) = delete;
  ValueCommitObserver& operator=(const ValueCommitObserver&) = delete;
};

// Convenience readers and writers on HKLM/HKCU (no key creation on read).
// A REG_SZ or REG_EXPAND_SZ value as UTF-8 (one trailing NUL unit dropped); nullopt when missing
// or of another type.
std::optional<std::string> getString(Hive hive, const std::string& path, const std::string& name);
Status setString(Hive hive, const std::string& path, const std::string& name, std::string_view utf8);
// A REG_DWORD of exactly 4 bytes (little-endian); nullopt otherwise.
std::optional<std::uint32_t> getDword(Hive hive, const std::string& path, const std::string& name);
Status setDword(Hive hive, const std::string& path, const std::string& name, std::uint32_t value);

}  // namespace tessaband::platform::registry
