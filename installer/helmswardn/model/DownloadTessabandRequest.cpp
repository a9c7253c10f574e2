/*
 * Downloads a package, unpacks it and leaves one setup program at a chosen path, as a chain of
 * tasks that hand their result to the next through a result holder. The download task lets the
 * module write into a folder of its own, then copies the package into a root-only folder; the
 * extract task reads that path, unpacks twice, and moves the named program out. The tasks and the
 * manipulator share one AsyncRequestInfo for progress and status, and one DownloadID, which is how
 * a cancel finds the running download. File work goes mostly through open folder descriptors, and
 * guard objects remove intermediate files on success and failure alike. Filesystem errors travel
 * as exceptions up to each execute, which turns them into a result code and ErrorDetails.
 */
#include "installer/helmswardn/model/DownloadTessabandRequest.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/model/DownloadUpdateInfoRequest.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/model/SorvoInitializer.h"
#include "installer/helmswardn/model/ZipAccess.h"
#include "installer/helmswardn/sorvo/SorvoAPI.h"
#include "platform/files.h"
#include "platform/process.h"
#include "pluginframework/PluginFramework.h"
#include "programhelpers/JsonUtl.h"

namespace tessaband::helmswardn {

namespace files = platform::files;
namespace fs = std::filesystem;
using error::ErrorDetails;

namespace {

// The same file name serves for the module's output and for root's copy; only the folder differs.
constexpr char kPackageName[] = "installer.zip";
constexpr char kInstallerFolder[] = "installer";
// Both the name of a new download folder and the search for old ones use this prefix, so leftovers
// are found only while the two agree.
constexpr char kDownloadFolderPrefix[] = "download-";

std::string narrow(const std::wstring& text) { return StringUtl::toUtf8(text); }
std::wstring wide(const std::string& text) { return StringUtl::fromUtf8(text); }

// A folder path without its trailing "/" (the form openFolder takes).
fs::path folderPath(const std::wstring& folder) {
  // "/t/installer/" becomes "/t/installer", and "/" stays as it is. Callers also split the result:
  // with the trailing slash kept, filename() would be empty and parent_path() would be the folder
  // itself.
  std::string path = narrow(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return fs::path(path);
}

// The execute methods catch this exception and build the reported error from its code, text and
// path, so `ec` should be the error of the call that just failed.
[[noreturn]] void throwFilesystemError(const std::string& what, const fs::path& path, std::error_code ec) {
  throw fs::filesystem_error(what, path, ec);
}

}  // namespace

// Looks at the entry first and then picks one of three ways: unlink anything that is not a folder,
// delete a folder of the caller's own with its contents, or move any other folder aside. In each
// case success means that the name is free for the caller to use.
std::error_code internal::clearEntryAt(const files::Descriptor& parent, const std::string& name) {
  std::error_code ec;
  const auto entry = files::inspectAt(parent, name, ec);
  // An entry that is missing already, or that vanishes before the removal below, counts as
  // success, since callers only need the name to be free.
  if (!entry) return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
  if (!entry->isDirectory) {
    // The owner just read is passed as the permitted one, so a file of any account qualifies, but
    // not one that a different account puts there in between.
    ec = files::removeOwnedFileAt(parent, name, {entry->owner});
    return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
  }
  if (entry->owner == files::effectiveUid()) {
    std::uint64_t removed = 0;
    ec = files::removeTreeAt(parent, name, {files::effectiveUid()}, removed);
    // A tree that cannot be deleted completely is not an error yet: control falls through to
    // moveAside, the same way as for another account's folder, and its answer becomes the result.
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
  }
  return files::moveAside(parent, name);
}

namespace {
using internal::clearEntryAt;

// The user the download module writes for: the token user, root when there is none.
uid_t downloadOwner() {
  // The token is read anew on each call, so the folder's owner, the owner check before the copy
  // and the final removal each rest on the token of that moment.
  const platform::Token token = platform::currentProcessToken();
  return token.carriesIdentity() ? token.userUid : token.uid;
}

// Removes the module's download folders that an ended run left in `temp` (at `tempPath`), all
// but `keep`, when they are the download user's or root's; another account's stay.
void removeEndedDownloads(const files::Descriptor& temp, const fs::path& tempPath, const std::string& keep) {
  std::error_code ec;
  // A folder that cannot be listed gives an empty loop, because the constructor takes an error
  // code. Advancing the iterator can still throw, and both callers catch that.
  for (const auto& entry : fs::directory_iterator(tempPath, ec)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 tests for the prefix: "download-17" is a candidate, "installer" is
    // not. An empty `keep` matches no entry, so every download folder is considered.
    if (name == keep || name.rfind(kDownloadFolderPrefix, 0) != 0) continue;
    std::error_code ignored;
    const auto left = files::inspectAt(temp, name, ignored);
    std::uint64_t removed = 0;
    // An entry that has vanished since the listing gives no value here and is skipped, and so is a
    // plain file that merely carries the prefix.
    if (left && left->isDirectory &&
        (left->owner == downloadOwner() || left->owner == files::effectiveUid())) {
      TB_LOG_INFO(L"a download folder an ended run left goes: " << StringUtl::fromUtf8(name));
      // The result is ignored: a leftover that cannot be removed stays and does not stop the new
      // download.
      files::removeTreeAt(temp, name, {downloadOwner(), files::effectiveUid()}, removed);
    }
  }
}

// Fills `parts` with the plain names of a relative setup program name; false when it is empty,
// absolute, or holds an empty, "." or ".." part.
bool splitSetupName(const std::wstring& name, std::vector<std::string>& parts) {
  parts.clear();
  // The leading separator is tested on the raw name, before normalizeName can change it.
  if (name.empty() || name.front() == L'/' || name.front() == L'\\') return false;
  const std::wstring normalized = ZipAccess::normalizeName(name);
  std::string utf8;
  if (normalized.empty() || !StringUtl::tryToUtf8(normalized, utf8)) return false;
  std::size_t start = 0;
  // "bin/setup.exe" gives "bin" and "setup.exe"; a name without "/" gives a single part. After a
  // trailing "/" the last part is empty, which refuses the whole name.
  for (;;) {
    const std::size_t end = utf8.find('/', start);
    const std::string part = utf8.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // On false, `parts` can still hold the names before the refused one ("a/../b" leaves "a"), so
    // callers must not use it then.
    if (!files::isPlainName(part)) return false;
    parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A drive ("C:") has no place in a relative name.
  return parts.front().back() != ':';
}

}  // namespace

void removeLeftoversOfEndedRuns(const std::wstring& tempPath, const std::string& keep) {
  // No exception leaves this function: cleaning up is a side task, and its failure is only logged.
  try {
    if (tempPath.empty()) return;
    std::error_code ec;
    const files::Descriptor temp = files::openFolder(folderPath(tempPath), ec);
    if (!temp.valid()) return;
    removeEndedDownloads(temp, folderPath(tempPath), keep);
    // A package still in the package folder: its extraction never finished.
    const files::Descriptor installer = files::openFolderAt(temp, kInstallerFolder, ec);
    // The download step puts the package here and the extract step removes it on its way out, so
    // finding it means that a run stopped between the two. A folder holding only the setup program
    // is left alone.
    if (installer.valid() && files::listsEntryAt(installer, kPackageName)) {
      TB_LOG_INFO(L"the package folder an ended extraction left goes");
      if ((ec = internal::clearEntryAt(temp, kInstallerFolder)))
        TB_LOG_ERROR(L"the package folder cannot be removed: " << logging::widen(ec.message()));
    }
  } catch (...) {
    TB_LOG_ERROR(L"the leftovers of an ended run cannot be removed");
  }
}

// ---- DownloadTessabandZipTask --------------------------------------------------------------------

DownloadTessabandZipTask::DownloadTessabandZipTask(
    std::shared_ptr<AsyncRequestInfo> info, plugin::PluginFrameworkForN* framework, std::wstring softwareId,
    std::shared_ptr<TempStorage> tempStorage, std::shared_ptr<ProxySetting> proxySetting,
    std::shared_ptr<sorvo::DownloadID> downloadId, std::uint32_t endPercent, std::uint32_t startPercent)
    : Task(std::move(info), std::wstring(), endPercent, startPercent),
      m_framework(framework),
      m_softwareId(std::move(softwareId)),
      m_tempStorage(std::move(tempStorage)),
      m_proxySetting(std::move(proxySetting)),
      m_downloadId(std::move(downloadId)) {}

// Maps 0 to 100 onto the task's own share of the bar: from 20 to 100, a progress of 50 gives 20 +
// 80 * 50 / 100 = 60. Multiplying before dividing matters, as 50 / 100 alone would be 0 in
// integers. The end must not be below the start, because the subtraction is unsigned; values above
// 100 are not capped.
std::uint32_t DownloadTessabandZipTask::reportedPercent(unsigned int progress) const {
  return m_startPercent + (m_endPercent - m_startPercent) * static_cast<std::uint32_t>(progress) / 100u;
}

result::Code DownloadTessabandZipTask::execute(Task*, const ErrorDetails&, ErrorDetails& out) {
  // Starts as a failure and turns into success only at the very end, so an early return needs no
  // code of its own.
  result::Code code = result::code::download_installer_fail();
  // Both variables stand before the guard, which refers to them, and outside the try block. The
  // guard thus runs after the handlers, when the descriptors opened inside the block are closed.
  files::Descriptor temp;
  std::string downloadFolder;
  // The module's folder goes on every way out: after the copy, a failure or a cancel.
  struct RemoveDownloadFolder {
    // References, not copies: the guard is built while both are still empty and must see the
    // values assigned later.
    const files::Descriptor& temp;
    const std::string& name;
    ~RemoveDownloadFolder() {
      // Until the folder name is set, just before the folder is made, there is nothing to remove.
      if (!temp.valid() || name.empty()) return;
      std::uint64_t removed = 0;
      const uid_t owner = downloadOwner();
      files::removeTreeAt(temp, name, {owner, files::effectiveUid()}, removed);
    }
  } removeDownloadFolder{temp, downloadFolder};
  try {
    const std::wstring tempPath = m_tempStorage->getPath();
    // An empty id would leave the bare prefix as the folder name, no longer tied to one download.
    if (tempPath.empty() || !m_downloadId || m_downloadId->id().empty())
      throwFilesystemError("no temporary folder", fs::path(),
                           std::make_error_code(std::errc::no_such_file_or_directory));
    std::error_code ec;
    temp = files::openFolder(folderPath(tempPath), ec);
    if (!temp.valid()) throwFilesystemError("open temporary folder", folderPath(tempPath), ec);

    // Root's own folder for the package, empty.
    if ((ec = clearEntryAt(temp, kInstallerFolder)))
      throwFilesystemError("remove", folderPath(tempPath) / kInstallerFolder, ec);
    files::FolderForm rootOnly;
    rootOnly.owner = files::effectiveUid();
    rootOnly.mode = 0700;
    // This descriptor stays open until the copy, so the package lands in this very folder whatever
    // the name "installer" refers to by then.
    files::Descriptor installer = files::ensureFolderAt(temp, kInstallerFolder, rootOnly, ec);
    if (!installer.valid()) throwFilesystemError("make", folderPath(tempPath) / kInstallerFolder, ec);

    // The module's folder, for the user it writes as. Those that an ended run left (one request
    // runs at a time) go first, when they are the user's or root's; another account's stay.
    const std::string downloadName = kDownloadFolderPrefix + narrow(m_downloadId->id());
    removeEndedDownloads(temp, folderPath(tempPath), downloadName);
    // removeEndedDownloads skips this name, so an entry left under the same id is dealt with here;
    // another account's folder is moved aside.
    if ((ec = clearEntryAt(temp, downloadName)))
      throwFilesystemError("remove", folderPath(tempPath) / downloadName, ec);
    files::FolderForm moduleForm;
    moduleForm.owner = downloadOwner();
    moduleForm.mode = 0700;
    // Set before the folder is made, so that the guard also removes one whose making failed
    // halfway.
    downloadFolder = downloadName;
    {
      // Only the folder's existence matters here, so the descriptor is closed at once; the folder
      // is opened again and checked after the download.
      files::Descriptor made = files::ensureFolderAt(temp, downloadName, moduleForm, ec);
      if (!made.valid()) throwFilesystemError("make", folderPath(tempPath) / downloadName, ec);
    }
    // Joined without a separator, so the temporary path must end in "/": "/t/" with id "17" gives
    // "/t/download-17/installer.zip".
    const std::wstring outputPath = tempPath + wide(downloadName) + L"/" + wide(kPackageName);

    std::uint16_t number = sorvo::kStatusNoResult;
    sorvo::HTTPErrorDetails details;
    // The callback keeps its own reference to the record but only a bare `this`, so the task must
    // outlive the last progress call.
    const auto info = m_info;
    auto progress = [this, info](unsigned int percent, std::wstring downloaded, std::wstring total) {
      info->updateProgress(reportedPercent(percent), downloaded, total, L"");
    };
    const bool ok =
        sorvo::SoftObjectRequest::request(*m_framework, m_softwareId, m_downloadId, outputPath, number,
                                          details, progress, m_proxySetting->createCredentialsProvider());
    out = ErrorDetails::fromSorvoError(number, details);
    // Both tests are needed: the call itself must succeed, and the status it brought back must map
    // to no error.
    if (!ok || out.message() != error::message::no_error()) {
      TB_LOG_ERROR(out.output_log());
      return code;
    }

    // What the module left is copied by root only as a regular file of the module's user or root,
    // read from descriptors: a link, FIFO or folder in its place is a missing package.
    std::uint64_t copied = 0;
    bool copiedWhole = false;
    files::Descriptor from = files::openFolderAt(temp, downloadName, ec);
    // Root is accepted beside the download user, for the case that the module writes as root
    // itself.
    const std::set<uid_t> owners{downloadOwner(), files::effectiveUid()};
    // Checks what was actually opened, not the name, so replacing the entry after the check
    // changes nothing for the copy. A file must have exactly one link; a hard link to some file
    // elsewhere would count two or more.
    auto ownedFile = [&owners](const files::Descriptor& fd, bool folder) {
      std::error_code ignored;
      const auto info = fd.valid() ? files::inspect(fd, ignored) : std::optional<files::EntryInfo>();
      if (!info || owners.count(info->owner) == 0) return false;
      return folder ? info->isDirectory : info->isRegularFile && info->links == 1;
    };
    if (ownedFile(from, true)) {
      files::Descriptor package = files::openRegularForReadingAt(from, kPackageName, ec);
      if (ownedFile(package, false)) {
        files::Descriptor target = files::createFileAt(installer, kPackageName, 0600, false, ec);
        if (!target.valid())
          throwFilesystemError("create", folderPath(tempPath) / kInstallerFolder / kPackageName, ec);
        if ((ec = files::copyContents(package, target, copied)))
          throwFilesystemError("copy", folderPath(tempPath) / kInstallerFolder / kPackageName, ec);
        // Reached only after copyContents reported no error. If the folder or the file fails its
        // check, the flag stays false and the step ends as a missing package.
        copiedWhole = true;
      }
    }
    if (!copiedWhole) {
      TB_LOG_ERROR(L"no package after a complete answer: " << outputPath);
      return code;
    }
    const std::wstring packagePath = tempPath + wide(kInstallerFolder) + L"/" + wide(kPackageName);
    // The path in the result holder is all that the extract step gets from this one, so without it
    // the step does not count as a success.
    if (AsyncResultUtl::set(m_result, packagePath)) {
      // Moves the bar to the end of this step's range even if the module's last report was lower.
      m_info->updateProgress(m_endPercent, L"", L"", L"");
      code = result::code::succes();
    }
  } catch (const fs::filesystem_error& e) {
    code = result::code::download_installer_fail();
    out = ErrorDetails(error::Code::fromFilesystemError(e), ErrorDetails::toFilesystemErrorText(e));
    TB_LOG_ERROR(out.output_log());
  } catch (...) {
    code = result::code::download_installer_fail();
    out = ErrorDetails(error::code::unspecified(), L"unknown exception");
    TB_LOG_ERROR(out.output_log());
  }
  return code;
}

// ---- ExtractSetupExeTask -------------------------------------------------------------------------

ExtractSetupExeTask::ExtractSetupExeTask(std::shared_ptr<AsyncRequestInfo> info, std::wstring setupExePath,
                                         std::uint32_t endPercent)
    : Task(std::move(info), std::wstring(), endPercent), m_setupExePath(std::move(setupExePath)) {}

result::Code ExtractSetupExeTask::execute(Task* previous, const ErrorDetails&, ErrorDetails& out) {
  result::Code code = result::code::launch_installer_fail();
  try {
    // `previous` must be the task whose result holder carries the package path, which is why the
    // download is queued directly before this step.
    if (previous && extractSetupExe(previous, out, m_setupExePath).isSuccess()) {
      AsyncResultUtl::set(m_result, m_setupExePath);
      m_info->updateProgress(m_endPercent, L"", L"", L"");
      code = result::code::succes();
      out = ErrorDetails::noError();
    }
  } catch (const fs::filesystem_error& e) {
    code = result::code::launch_installer_fail();
    out = ErrorDetails(error::Code::fromFilesystemError(e), ErrorDetails::toFilesystemErrorText(e));
    TB_LOG_ERROR(out.output_log());
  } catch (...) {
    code = result::code::launch_installer_fail();
    out = ErrorDetails(error::code::unspecified(), L"unknown exception");
    TB_LOG_ERROR(out.output_log());
  }
  return code;
}

result::Code ExtractSetupExeTask::extractSetupExe(Task* previous, ErrorDetails& out,
                                                  const std::wstring& setupExePath) {
  // With "/t/installer/setup.exe" the folder is "/t/installer", the program name "setup.exe" and
  // the unpacked folder "/t/installer/installer/". The inner folder keeps the package's contents
  // apart from the program that is to remain.
  const fs::path setup(narrow(setupExePath));
  const fs::path folder = setup.parent_path();  // F
  const std::string setupName = setup.filename().string();
  const std::wstring unpacked = wide(folder.string()) + L"/" + wide(kInstallerFolder) + L"/";  // I
  std::wstring zipPath;
  // Fetched before the guard exists: without a package path there is nothing to clean up yet.
  result::Code code = getTessabandZipPath(previous, zipPath, out);
  if (!code.isSuccess()) return code;

  std::error_code ec;
  files::Descriptor parent;
  // The unpacked folder and the package go on every way out, an exception included.
  struct CleanUp {
    const files::Descriptor& parent;
    const std::wstring& zipPath;
    ~CleanUp() {
      // By then a successful run has already moved the setup program out of this folder, so
      // removing the tree takes only what is no longer needed.
      if (parent.valid()) clearEntryAt(parent, kInstallerFolder);
      const fs::path package(narrow(zipPath));
      std::error_code ignored;
      files::Descriptor holder = files::openFolder(package.parent_path(), ignored);
      if (holder.valid())
        files::removeOwnedFileAt(holder, package.filename().string(), {files::effectiveUid()});
    }
  } cleanUp{parent, zipPath};
  // Opened after the guard is in place; should this fail, the guard skips the unpacked folder but
  // still removes the package.
  parent = files::openFolder(folder, ec);
  // When only the program name is refused, `ec` is clear, so invalid_argument stands in to give
  // the exception a real error.
  if (!parent.valid() || !files::isPlainName(setupName))
    throwFilesystemError("open", folder, ec ? ec : std::make_error_code(std::errc::invalid_argument));

  // The order is fixed: the second archive lies inside the first, and the JSON file inside the
  // second.
  code = unzip(zipPath, unpacked, out);
  if (!code.isSuccess()) return code;
  const std::wstring customisation = unpacked + L"misc/ubek.zip";
  const std::wstring customisationFolder = unpacked + L"misc/ubek/";
  code = unzip(customisation, customisationFolder, out);
  if (!code.isSuccess()) return code;
  const std::wstring ubekJson = customisationFolder + L"ubek.json";
  std::wstring name;
  code = parseSetupExeName(ubekJson, name, out);
  if (!code.isSuccess()) return code;

  // The named file is reached from I through real folders only; it must be a file, not a link or
  // a folder.
  std::vector<std::string> parts;
  // parseSetupExeName has already put this name through the same split; it is repeated to get the
  // parts, and parts.back() below relies on there being at least one.
  splitSetupName(name, parts);
  files::Descriptor at = files::openFolderAt(parent, kInstallerFolder, ec);
  if (!at.valid()) throwFilesystemError("open", narrow(unpacked), ec);
  // Opens every part but the last: for "bin/x64/setup.exe" it goes into "bin" and then "x64",
  // leaving "setup.exe" for the check below. A single name skips the loop. Writing i + 1 on the
  // left avoids an unsigned size - 1.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    files::Descriptor next = files::openFolderAt(at, parts[i], ec);
    if (!next.valid()) {
      // A missing folder is thrown as a filesystem error, while anything else that cannot be
      // entered, such as a file in a folder's place, is reported as a bad setup name.
      if (ec == std::errc::no_such_file_or_directory)
        throwFilesystemError("rename", narrow(unpacked + name), ec);
      out = ErrorDetails(error::code::read_setup_name_failed(), L"ubek_json_path=" + ubekJson);
      TB_LOG_ERROR(out.output_log());
      return result::code::launch_installer_fail();
    }
    at = std::move(next);
  }
  const auto entry = files::inspectAt(at, parts.back(), ec);
  if (!entry) throwFilesystemError("rename", narrow(unpacked + name), ec);
  if (!entry->isRegularFile) {
    out = ErrorDetails(error::code::read_setup_name_failed(), L"ubek_json_path=" + ubekJson);
    TB_LOG_ERROR(out.output_log());
    return result::code::launch_installer_fail();
  }
  // Done only once the new program has been found to be a regular file. A folder left under this
  // name would make the rename fail.
  if ((ec = clearEntryAt(parent, setupName))) throwFilesystemError("remove", setup, ec);
  // The unpacked folder lies inside the target folder, so this is a move by name without copying,
  // and it must come before the guard deletes the unpacked tree.
  if ((ec = files::renameAt(at, parts.back(), parent, setupName)))
    throwFilesystemError("rename", narrow(unpacked + name), ec);
  {
    // The mode is set through the opened file, so it applies to the file that was opened and not
    // to whatever the path names later.
    files::Descriptor program = files::openRegularForReadingAt(parent, setupName, ec);
    if (program.valid()) files::setMode(program, 0700);
  }
  return existsFilePath(setupExePath, out);
}

result::Code ExtractSetupExeTask::getTessabandZipPath(Task* previous, std::wstring& zipPath,
                                                      ErrorDetails& out) {
  std::wstring path;
  // An empty path in the holder is treated like a missing one; otherwise the unpacking would start
  // with no archive name.
  if (previous && AsyncResultUtl::getString(previous->getResultHolder(), path) && !path.empty()) {
    zipPath = path;
    out = ErrorDetails::noError();
    return result::code::succes();
  }
  out = ErrorDetails(error::code::unspecified(), L"getTessabandZipPath() is failed");
  TB_LOG_ERROR(out.output_log());
  return result::code::launch_installer_fail();
}

result::Code ExtractSetupExeTask::unzip(const std::wstring& archive, const std::wstring& destination,
                                        ErrorDetails& out) {
  // The destination is emptied first: from its parent, never following a link.
  const fs::path target = folderPath(destination);
  std::error_code ec;
  files::Descriptor holder = files::openFolder(target.parent_path(), ec);
  // If the parent cannot be opened, clearing is skipped and the extraction below decides the
  // outcome; a failed clearing, in contrast, throws, so that old and new files are not mixed.
  if (holder.valid()) {
    if ((ec = clearEntryAt(holder, target.filename().string()))) throwFilesystemError("remove", target, ec);
  }
  // An archive that cannot be opened and one that fails while unpacking end in the same error; the
  // attached cause tells them apart.
  std::unique_ptr<ZipAccess> zip = ZipAccess::create(archive);
  if (zip && zip->extractAll(destination)) {
    out = ErrorDetails::noError();
    return result::code::succes();
  }
  out = ErrorDetails(error::code::extract_zip_failed(),
                     L"source_zip_path=" + archive + L" destination_dir=" + destination)
            .withCause(zip ? zip->failure() : L"the archive cannot be opened");
  TB_LOG_ERROR(out.output_log());
  return result::code::launch_installer_fail();
}

result::Code ExtractSetupExeTask::parseSetupExeName(const std::wstring& ubekJsonPath, std::wstring& name,
                                                    ErrorDetails& out) {
  const JsonUtl::Value value = JsonUtl::readJsonFileObject(ubekJsonPath);
  std::vector<std::string> parts;
  const std::wstring found = JsonUtl::getWStringMember(value, "setup_exe");
  // The split serves only as a check here and its parts are dropped. A file that is not a JSON
  // object, a missing "setup_exe" and an unacceptable name all give the same error.
  if (value.is_object() && splitSetupName(found, parts)) {
    // Returned in normalized form, so that the path built from it and the parts split from it
    // later name the same file.
    name = ZipAccess::normalizeName(found);
    out = ErrorDetails::noError();
    return result::code::succes();
  }
  out = ErrorDetails(error::code::read_setup_name_failed(), L"ubek_json_path=" + ubekJsonPath);
  TB_LOG_ERROR(out.output_log());
  return result::code::launch_installer_fail();
}

result::Code ExtractSetupExeTask::existsFilePath(const std::wstring& path, ErrorDetails& out) {
  const fs::path file(narrow(path));
  std::error_code ec;
  files::Descriptor holder = files::openFolder(file.parent_path(), ec);
  // `entry` stays empty both when the parent folder cannot be opened and when the name is missing,
  // so each case ends as "file does not exist".
  const auto entry = holder.valid() ? files::inspectAt(holder, file.filename().string(), ec) : std::nullopt;
  if (entry && entry->isRegularFile) {
    out = ErrorDetails::noError();
    return result::code::succes();
  }
  out = ErrorDetails(error::code::file_not_exists(), L"path=" + path);
  TB_LOG_ERROR(out.output_log());
  return result::code::launch_installer_fail();
}

// ---- DownloadTessabandRequestManipulator --------------------------------------------------------

std::shared_ptr<DownloadTessabandRequestManipulator> DownloadTessabandRequestManipulator::create(
    const std::shared_ptr<AsyncRequestInfo>& info, plugin::PluginFrameworkForN* framework,
    const std::shared_ptr<sorvo::DownloadID>& downloadId) {
  try {
    if (!info || !framework || !downloadId) return nullptr;
    return std::make_shared<DownloadTessabandRequestManipulator>(info, framework, downloadId);
  } catch (...) {
    return nullptr;
  }
}

bool DownloadTessabandRequestManipulator::interrupt() {
  try {
    {
      // The status test and the change happen under one lock, so another thread that takes the
      // same mutex cannot end the request in between.
      RecursiveMutexLock lock(m_info->mutex());
      if (isFinalStatus(m_info->getStatus())) return false;
      try {
        // An exception from here is only logged, so the module is still asked to cancel below.
        m_info->updateAsInterrupted(std::wstring());
      } catch (...) {
        TB_LOG_ERROR(L"change callback failed");
      }
    }
    // Sent without the record's lock: the download's progress answers need it meanwhile.
    std::uint16_t number = sorvo::kStatusNoResult;
    sorvo::HTTPErrorDetails details;
    // Uses the very DownloadID that the download task passes to its request; that is how the
    // module can tell which download to stop.
    return sorvo::SoftObjectRequestCancel::request(*m_framework, m_downloadId, number, details);
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
    return false;
  }
}

// ---- DownloadTessabandRequest --------------------------------------------------------------------

DownloadTessabandRequest::DownloadTessabandRequest(std::function<void()> callback)
    : Request(std::move(callback), std::wstring(), result::code::download_installer_fail()) {}

std::unique_ptr<DownloadTessabandRequest> DownloadTessabandRequest::create(
    plugin::PluginFrameworkForN* framework, const std::wstring& softwareId,
    std::shared_ptr<TempStorage> tempStorage, const std::wstring& setupExePath,
    std::shared_ptr<SorvoInitializer> initializer, std::shared_ptr<ProxySetting> proxySetting,
    std::function<void()> callback) {
  try {
    if (!framework || softwareId.empty() || !tempStorage || setupExePath.empty() || !initializer ||
        !proxySetting || !callback)
      return nullptr;
    // The constructor is protected, so make_unique cannot reach it and a plain `new` inside a
    // member is used. The object is handed out only after initialize has filled its task queue.
    std::unique_ptr<DownloadTessabandRequest> request(new DownloadTessabandRequest(std::move(callback)));
    if (!request->initialize(framework, softwareId, tempStorage, setupExePath, initializer, proxySetting))
      return nullptr;
    return request;
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
    return nullptr;
  }
}

bool DownloadTessabandRequest::initialize(plugin::PluginFrameworkForN* framework,
                                          const std::wstring& softwareId,
                                          const std::shared_ptr<TempStorage>& tempStorage,
                                          const std::wstring& setupExePath,
                                          const std::shared_ptr<SorvoInitializer>& initializer,
                                          const std::shared_ptr<ProxySetting>& proxySetting) {
  // Kept for createManipulator, which needs it later for the cancel call.
  m_framework = framework;
  // The bar is split here: the refresh ends at 20, where the download begins. The end of one and
  // the start of the other must be changed together.
  auto refresh = std::make_shared<RefreshSorvoTask>(m_info, initializer, proxySetting, 20,
                                                    result::code::download_installer_fail());
  // Made before the download task, which takes a share of it; the manipulator later gets the same
  // object.
  m_downloadId = sorvo::DownloadID::create();
  if (!m_downloadId) return false;
  auto download = std::make_shared<DownloadTessabandZipTask>(m_info, framework, softwareId, tempStorage,
                                                             proxySetting, m_downloadId, 100, 20);
  // The download already ends at 100, so unpacking does not move the bar any further.
  auto extract = std::make_shared<ExtractSetupExeTask>(m_info, setupExePath, 100);
  if (!refresh || !download || !extract) return false;
  // Tasks are queued in the order they depend on each other: the extract step reads the package
  // path from the result of the task before it.
  m_tasks.push(refresh);
  m_tasks.push(download);
  m_tasks.push(extract);
  return true;
}

std::shared_ptr<RequestManipulator> DownloadTessabandRequest::createManipulator() {
  // Hands over the request's own record and download id, so an interrupt acts on this request and
  // its download.
  return DownloadTessabandRequestManipulator::create(m_info, m_framework, m_downloadId);
}

void DownloadTessabandRequest::complete(Task* lastTask, const std::wstring& token) {
  // Without a last task, or with a result holder that has no string, the record is left as it is
  // here.
  std::wstring path;
  if (lastTask && AsyncResultUtl::getString(lastTask->getResultHolder(), path))
    m_info->updateAsCompleted(path, token);
}

}  // namespace tessaband::helmswardn
