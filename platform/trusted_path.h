#pragma once
// The one trusted-path check: may a program named by a message or a downloaded file be run as root
// (or as another account on somebody else's behalf)?
//
// A path is trusted when:
//  - it is absolute and canonical: no empty, "." or ".." component and no symbolic link anywhere
//    along it;
//  - it names a regular file owned by root and not writable by group or others;
//  - every folder from "/" down to it is owned by root and not writable by group or others, or is a
//    root-owned folder with the sticky bit set (as /tmp is), where no other account can replace
//    root's entries;
//  - when a list of allowed top folders is given, it lies below one of them (compared component by
//    component).
// The walk opens every component relative to its parent with O_PATH|O_NOFOLLOW and checks the
// opened entry, so what is checked is what the path names at that moment.
#include <filesystem>
#include <string>
#include <vector>

namespace tessaband::platform {

struct TrustedPathResult {
  bool trusted = false;
  std::string reason;  // empty when trusted; otherwise names the check and the component
  explicit operator bool() const { return trusted; }
};

TrustedPathResult checkTrustedPath(const std::filesystem::path& path,
                                   const std::vector<std::filesystem::path>& allowedTops = {});

// The same, in the form the process layer uses.
inline bool isTrustedPath(const std::string& path, std::string& why,
                          const std::vector<std::filesystem::path>& allowedTops = {}) {
  TrustedPathResult r = checkTrustedPath(path, allowedTops);
  why = r.reason;
  return r.trusted;
}

}  // namespace tessaband::platform
