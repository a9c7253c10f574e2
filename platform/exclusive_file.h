#pragma once
// Files that a root process writes into folders other accounts can write to (the world-writable,
// sticky temporary folders). createNew removes whatever stands at the path (a planted link is
// removed, never followed) and then creates the file with O_CREAT|O_EXCL|O_NOFOLLOW, so a link or
// file put there in between makes the creation fail instead of being written through.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace tessaband::platform::files {

class OpenFile {
 public:
  enum class Origin { Begin, Current, End };

  // A new regular file, mode 0600 (its creator's alone), open for reading and writing.
  static std::unique_ptr<OpenFile> createNew(const std::filesystem::path& path, std::error_code& ec);
  // An existing regular file (not a link), open for reading and writing.
  static std::unique_ptr<OpenFile> openExisting(const std::filesystem::path& path, std::error_code& ec);

  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Bytes read (0 at the end or on error) and bytes written (fewer than asked only on error).
  std::size_t read(void* buffer, std::size_t size);
  std::size_t write(const void* data, std::size_t size);
  std::optional<std::uint64_t> tell();
  bool seek(std::int64_t offset, Origin origin);
  // Closes the descriptor; false when the close (or an earlier operation) failed.
  bool close();
  bool failed() const { return m_failed; }

 private:
  explicit OpenFile(int fd) : m_fd(fd) {}
  int m_fd;
  bool m_failed = false;
};

// createNew, writes all bytes and closes. False (with ec) on any failure.
bool writeNewFile(const std::filesystem::path& path, const void* data, std::size_t size, std::error_code& ec);

}  // namespace tessaband::platform::files
