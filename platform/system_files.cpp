#include "platform/system_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "platform/internal.h"
#include "platform/machine.h"

namespace tessaband::platform::system_files {

using internal::errnoError;
namespace {

namespace fs = std::filesystem;

// The components of a relative path; false for an absolute one or a component that is no plain name.
bool splitRelative(const std::string& relative, std::vector<std::string>& parts) {
  parts.clear();
  fs::path p(relative);
  if (p.is_absolute() || relative.empty()) return false;
  for (const fs::path& part : p) {
    if (!files::isPlainName(part.string())) return false;
    parts.push_back(part.string());
  }
  return !parts.empty();
}

// Opens (making what is missing) the folder of the entry; `name` gets the entry's own name.
files::Descriptor folderOf(const std::string& relative, bool make, std::string& name, std::error_code& ec) {
  std::vector<std::string> parts;
  if (!splitRelative(relative, parts)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return files::Descriptor();
  }
  files::Descriptor folder = files::openFolder(systemRoot(), ec);
  files::FolderForm form;
  form.owner = 0;
  form.mode = 0755;
  form.modeOnlyWhenMade = true;
  for (std::size_t i = 0; folder.valid() && i + 1 < parts.size(); ++i) {
    folder =
        make ? files::ensureFolderAt(folder, parts[i], form, ec) : files::openFolderAt(folder, parts[i], ec);
  }
  name = parts.back();
  return folder;
}

std::string freshName(const std::string& name) {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return "." + name + ".new-" + text;
}

}  // namespace

fs::path systemRoot() {
  fs::path root = machineRoot();
  return isIsolatedMachine() ? root : fs::path("/");
}

fs::path pathOf(const std::string& relative) { return systemRoot() / relative; }

bool systemdIsInit() {
  struct stat st {};
  return ::lstat(pathOf("run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code writeFile(const std::string& relative, const std::string& contents, mode_t mode) {
  std::error_code ec;
  std::string name;
  files::Descriptor folder = folderOf(relative, true, name, ec);
  if (!folder.valid()) return ec ? ec : std::make_error_code(std::errc::io_error);
  const std::string temp = freshName(name);
  files::Descriptor file = files::createFileAt(folder, temp, mode, false, ec);
  if (!file.valid()) return ec;
  bool ok = files::writeAll(file.get(), contents.data(), contents.size()) &&
            ::fchmod(file.get(), mode) == 0 && ::fsync(file.get()) == 0;
  if (ok && ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) == 0) return {};
  ec = errnoError();
  ::unlinkat(folder.get(), temp.c_str(), 0);
  return ec;
}

std::error_code writeLink(const std::string& relative, const std::string& target) {
  std::error_code ec;
  std::string name;
  files::Descriptor folder = folderOf(relative, true, name, ec);
  if (!folder.valid()) return ec ? ec : std::make_error_code(std::errc::io_error);
  const std::string temp = freshName(name);
  if (::symlinkat(target.c_str(), folder.get(), temp.c_str()) != 0) return errnoError();
  // A folder in the link's place is not replaced (renameat refuses it).
  if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) == 0) return {};
  ec = errnoError();
  ::unlinkat(folder.get(), temp.c_str(), 0);
  return ec;
}

std::error_code removeEntry(const std::string& relative) {
  std::error_code ec;
  std::string name;
  files::Descriptor folder = folderOf(relative, false, name, ec);
  if (!folder.valid()) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return ec ? ec : std::make_error_code(std::errc::io_error);
  }
  if (::unlinkat(folder.get(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return errnoError();
}

bool takeEntry(const std::string& relative) {
  std::error_code ec;
  std::string name;
  files::Descriptor folder = folderOf(relative, false, name, ec);
  return folder.valid() && ::unlinkat(folder.get(), name.c_str(), 0) == 0;
}

}  // namespace tessaband::platform::system_files
