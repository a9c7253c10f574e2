#pragma once
// Small settings files that every account may read and only root may write (such as the cipher
// settings of the programs), and the kernel's random bytes for their values.
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace tessaband::platform {

// Reads the whole file (at most maxSize bytes). It is opened with O_NOFOLLOW|O_NONBLOCK and must
// be a regular file owned by root that neither its group nor others may write. False with the
// reason in `why` (never the content) when it is missing, a link, of another owner, writable by
// others, too large or unreadable.
bool readRootOnlyFile(const std::filesystem::path& path, std::string& content, std::string& why,
                      std::size_t maxSize = 64 * 1024);

// A settings file in a folder that other accounts may write to (a per-user program's data folder):
// read as readRootOnlyFile reads, except that a file of the calling account is read too. Root reads
// only root's own file, so nothing another account plants (or grows to gigabytes) is read by root,
// and no account reads another's.
bool readOwnSettingsFile(const std::filesystem::path& path, std::string& content, std::string& why,
                         std::size_t maxSize = 1024 * 1024);

// Creates the file with the content, owned by root with mode 0644, in its folder, which is made
// (root, 0755) when missing and must otherwise be a root-owned folder that neither group nor others
// may write (not a link). The content is written to a new temporary name
// (O_CREAT|O_EXCL|O_NOFOLLOW) and then linked to the final name, so the file appears whole or not
// at all, and an existing file (or a link planted at the name) is never replaced: ec =
// file_exists then. Needs root.
bool createRootOnlyFile(const std::filesystem::path& path, const std::string& content, std::error_code& ec);

// Fills the buffer from the kernel's random source (getrandom); false when it cannot.
bool randomBytes(void* buffer, std::size_t size);

}  // namespace tessaband::platform
