#pragma once
// Well-known accounts and account lookup.
//
//  - LocalSystem is root (uid 0).
//  - The local Administrators group is root plus the members of one Linux group, by default
//    "sudo". The group is configured per machine in the registry store: HKLM
//    "SOFTWARE\Tessaband\Platform", REG_SZ value "AdministratorsGroup" (see
//    kAdministratorsGroupKey). No environment variable is honoured: the decision is made in root
//    processes, and a machine setting cannot be steered by whoever starts a process.
//    A user is a member when the group is the user's primary group or one of the supplementary
//    groups the account database gives the user (getgrouplist).
//  - Lookups use the reentrant account-database calls (getpwnam_r, getpwuid_r, getgrnam_r,
//    getgrgid_r) and so see every account source the system is configured with.
//  - Process credentials come from the kernel: the current process's ids from the system calls,
//    another process's from /proc/PID/status.
// Nothing here logs.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaband::platform::accounts {

inline constexpr uid_t kLocalSystemUid = 0;
inline constexpr const char kDefaultAdministratorsGroup[] = "sudo";
inline constexpr const char kAdministratorsGroupKey[] = "SOFTWARE\\Tessaband\\Platform";
inline constexpr const char kAdministratorsGroupValue[] = "AdministratorsGroup";

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string name;
  std::string home;
  std::string shell;
};

struct GroupAccount {
  gid_t gid = 0;
  std::string name;
  std::vector<std::string> members;  // the group's own member list (supplementary members)
};

std::optional<UserAccount> findUser(const std::string& name);
std::optional<UserAccount> findUser(uid_t uid);
std::optional<GroupAccount> findGroup(const std::string& name);
std::optional<GroupAccount> findGroup(gid_t gid);

// The account name of a uid / group name of a gid; empty when there is none.
std::string userName(uid_t uid);
std::string groupName(gid_t gid);

// Every group of a user: the primary group first, then the supplementary groups of the account
// database (getgrouplist). Empty when the user does not exist.
std::vector<gid_t> groupsOfUser(const std::string& name);

// The name of LocalSystem on this machine: the name of uid 0 ("root"; "root" also when the
// account database has no entry for uid 0).
std::string localSystemName();

// The configured name of the Linux group behind the Administrators group (the registry value,
// else "sudo"). The group need not exist.
std::string administratorsGroupName();
// Its gid; nullopt when no such group exists.
std::optional<gid_t> administratorsGroupId();

// The direct members of the Administrators group: "root" first, then every account whose primary
// group is the group, then the group's listed members, each name once. The account of a user whose
// membership comes from another source than these two is not listed (but isAdministrator finds it).
std::vector<std::string> administratorsGroupMembers();

// True for root and for every member of the group (primary or supplementary).
bool isAdministrator(uid_t uid);
// The same for an account name (exact, case-sensitive match of the account name); false for an
// unknown or empty name.
bool isAdministrator(const std::string& userName);

// The identity of a process.
struct ProcessCredentials {
  pid_t pid = 0;
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  gid_t realGid = 0;
  gid_t effectiveGid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

ProcessCredentials currentProcessCredentials();
// From /proc/PID/status; nullopt when the process does not exist or cannot be read.
std::optional<ProcessCredentials> processCredentials(pid_t pid);

// The owner of a process: the account of its effective uid. Empty when it cannot be read or the
// uid has no account.
std::string currentProcessOwnerName();
std::string processOwnerName(pid_t pid);

}  // namespace tessaband::platform::accounts
