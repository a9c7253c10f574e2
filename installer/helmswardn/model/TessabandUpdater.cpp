/*
 * Builds update-check and installer-download requests and posts them on a shared channel, either
 * handing the caller the handles or waiting until the request ends. Both blocking downloads go
 * through waitForRequest(), which differs between them only in how the request is made and how its
 * result is taken. Registration at the automatic update check calls the download module directly
 * on the caller's thread. An extended-information package is written to the temporary folder as an
 * archive, unpacked beside it and checked for its JSON file, and then the archive is removed.
 * Failures come back as a result code plus details, with exceptions turned into these at the
 * public calls' try blocks.
 */
#include "installer/helmswardn/model/TessabandUpdater.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "common/ThreadAnnotations.h"
#include "installer/helmswardn/model/AsyncHandlingRequestChannel.h"
#include "installer/helmswardn/model/DownloadTessabandRequest.h"
#include "installer/helmswardn/model/DownloadUpdateInfoRequest.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/model/SorvoInitializer.h"
#include "installer/helmswardn/model/ZipAccess.h"
#include "installer/helmswardn/sorvo/SorvoAPI.h"
#include "platform/files.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::helmswardn {

namespace files = platform::files;
namespace fs = std::filesystem;
using error::ErrorDetails;

namespace {

constexpr char kExtInfoZip[] = "ext_info.zip";
constexpr char kExtInfoFolder[] = "ext_info";

// Drops trailing slashes but keeps a lone one, so "/tmp/a//" becomes "/tmp/a" and "/" stays the
// root. An empty folder gives an empty path.
fs::path folderPath(const std::wstring& folder) {
  std::string path = StringUtl::toUtf8(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return fs::path(path);
}

// The temporary folder as an anchor; a file-system error when it cannot be opened.
files::Descriptor openTemp(const std::wstring& tempPath) {
  std::error_code ec;
  // An empty path never reaches openFolder(); it is given an error code here so that the exception
  // below still carries a cause.
  if (tempPath.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  files::Descriptor temp = ec ? files::Descriptor() : files::openFolder(folderPath(tempPath), ec);
  if (!temp.valid()) throw fs::filesystem_error("open temporary folder", folderPath(tempPath), ec);
  return temp;
}

}  // namespace

TessabandUpdater::TessabandUpdater(plugin::PluginFrameworkForN* framework, std::wstring softwareId,
                                   std::shared_ptr<TempStorage> tempStorage,
                                   std::shared_ptr<AsyncHandlingRequestChannel> channel,
                                   std::shared_ptr<SorvoInitializer> initializer,
                                   std::shared_ptr<ProxySetting> proxySetting)
    : m_framework(framework),
      m_softwareId(std::move(softwareId)),
      m_tempStorage(std::move(tempStorage)),
      m_channel(std::move(channel)),
      m_initializer(std::move(initializer)),
      m_proxySetting(std::move(proxySetting)) {}

std::unique_ptr<TessabandUpdater> TessabandUpdater::create(
    plugin::PluginFrameworkForN* framework, const std::wstring& softwareId,
    std::shared_ptr<TempStorage> tempStorage, std::shared_ptr<AsyncHandlingRequestChannel> channel,
    std::shared_ptr<SorvoInitializer> initializer, std::shared_ptr<ProxySetting> proxySetting) {
  // The constructor is protected, so the object is made with new here instead of std::make_unique;
  // an exception on the way, such as a failed allocation, becomes null.
  try {
    if (!framework || softwareId.empty() || !tempStorage || !channel || !initializer || !proxySetting)
      return nullptr;
    return std::unique_ptr<TessabandUpdater>(
        new TessabandUpdater(framework, softwareId, std::move(tempStorage), std::move(channel),
                             std::move(initializer), std::move(proxySetting)));
  } catch (...) {
    return nullptr;
  }
}

// The text is appended without a separator, so the storage's path has to end in "/". With no
// temporary folder the result stays empty instead of becoming a path relative to the working
// directory.
std::wstring TessabandUpdater::setupExePath() const {
  const std::wstring temp = m_tempStorage->getPath();
  return temp.empty() ? std::wstring() : temp + L"installer/setup.exe";
}

bool TessabandUpdater::downloadUpdateInfoAsync(std::function<void()> callback,
                                               std::shared_ptr<RequestManipulator>& manipulator,
                                               std::shared_ptr<RequestResponseReceiver>& receiver) {
  try {
    std::shared_ptr<Request> request = DownloadUpdateInfoRequest::create(
        m_framework, m_softwareId, m_tempStorage, m_initializer, m_proxySetting, std::move(callback));
    // A null request stops here and is never posted. The two handles are the caller's means to
    // follow the request, and a false answer says nothing about what they hold.
    return request && m_channel->post(request, manipulator, receiver);
  } catch (...) {
    return false;
  }
}

bool TessabandUpdater::downloadTessabandInstallerAsync(std::function<void()> callback,
                                                       std::shared_ptr<RequestManipulator>& manipulator,
                                                       std::shared_ptr<RequestResponseReceiver>& receiver) {
  // setupExePath() is evaluated inside the try, so a failure while building the path also ends in
  // false.
  try {
    std::shared_ptr<Request> request =
        DownloadTessabandRequest::create(m_framework, m_softwareId, m_tempStorage, setupExePath(),
                                         m_initializer, m_proxySetting, std::move(callback));
    return request && m_channel->post(request, manipulator, receiver);
  } catch (...) {
    return false;
  }
}

// The caller's lock is taken before the request is made and first released by the wait, so a
// change reported during posting blocks in the callback and is handled once the receiver is
// stored. `takeResult` runs inside the callback, on whichever thread reports the change, with that
// lock held. Interruption, or a completed request whose result is refused, returns `failure`.
result::Code TessabandUpdater::waitForRequest(
    const std::function<std::shared_ptr<Request>(std::function<void()>)>& make,
    const std::function<bool(const std::shared_ptr<AsyncRequestInfo>&)>& takeResult,
    const result::Code& failure, ErrorDetails& details) {
  // Shared by the caller and the change callback, which may run after the call has returned.
  struct Blocking {
    // The code starts as the failure, so an end that sets nothing else already answers correctly.
    explicit Blocking(const result::Code& failure) : code(failure) {}
    Mutex mutex;
    std::condition_variable ended;
    bool done GUARDED_BY(mutex) = false;
    std::shared_ptr<RequestResponseReceiver> receiver GUARDED_BY(mutex);
    result::Code code GUARDED_BY(mutex);
    ErrorDetails details GUARDED_BY(mutex) = ErrorDetails::unspecifiedError();
    // Tells whether the end brought details of its own; without them the caller's `details` is
    // left as it was passed in.
    bool detailsSet GUARDED_BY(mutex) = false;
  };
  // Held by shared pointer because a late callback may still lock the mutex after this call has
  // returned and its stack frame is gone.
  auto state = std::make_shared<Blocking>(failure);
  // Runs with the record's lock held, then takes the caller's: never the other way round.
  auto callback = [state, takeResult] {
    MutexLock lock(state->mutex);
    // Once `done` is set nothing below may run: `takeResult` can refer to locals of a caller that
    // has already returned.
    if (state->done || !state->receiver) return;
    const std::uint32_t status = state->receiver->getStatus();
    if (status == ASYNC_STATUS_RUNNING) {
      const AsyncProgress progress = state->receiver->getProgress();
      TB_LOG_INFO(L"progress=" << progress.getPercent() << L" downloaded_mbytes="
                               << progress.getDownloadedMBytes() << L" download_mbytes="
                               << progress.getDownloadMBytes());
      // Progress is only logged; the waiting thread sleeps on.
      return;
    }
    if (status == ASYNC_STATUS_COMPLETED) {
      // A refused result leaves the failure code in place but still ends the wait below, otherwise
      // the caller would block for good.
      if (takeResult(state->receiver->getInfo())) {
        state->code = result::code::succes();
        state->details = ErrorDetails::noError();
        state->detailsSet = true;
      }
    } else if (status == ASYNC_STATUS_ERROR) {
      // The request's own code replaces the general failure code here, so a caller may receive
      // something more specific than `failure`.
      state->code = state->receiver->getResultCode();
      state->details = state->receiver->getErrorDetails();
      state->detailsSet = true;
      TB_LOG_ERROR(state->details.output_log());
    } else if (status != ASYNC_STATUS_INTERRUPTED) {
      // A status that is neither running nor one of the three ends is no end, so the wait goes on.
      // An interruption falls through with the failure code unchanged.
      return;
    }
    state->done = true;
    state->receiver.reset();  // the record holds this callback, which holds the state
    state->ended.notify_all();
  };

  // Taken before make() gets the callback, so no change can be handled while the receiver is still
  // unset.
  MutexLock lock(state->mutex);
  std::shared_ptr<Request> request;
  try {
    request = make(callback);
  } catch (...) {
    // An exception from make() is treated like a null request and takes the common path for
    // requests that were not posted.
    request.reset();
  }
  // Needed only to call post(); the blocking form never uses it, so the caller has no handle with
  // which to stop the request.
  std::shared_ptr<RequestManipulator> manipulator;
  std::shared_ptr<RequestResponseReceiver> receiver;
  bool posted = false;
  try {
    posted = request && m_channel->post(request, manipulator, receiver);
  } catch (...) {
    posted = false;
  }
  if (!posted) {
    // No callback will come for a request that was never made; one that was queued without its
    // handles ends without being waited for.
    state->done = true;
    TB_LOG_ERROR(L"the request could not be made or posted");
    details = ErrorDetails::unspecifiedError();
    return failure;
  }
  // From here to the wait the record is not read: the callback may hold its lock, waiting for ours.
  state->receiver = receiver;
  while (!state->done) state->ended.wait(lock.native());
  // Read with the lock held again, as the wait reacquires it before returning.
  if (state->detailsSet) details = state->details;
  return state->code;
}

result::Code TessabandUpdater::downloadUpdateInfo(SoftInfoResult& pair, ErrorDetails& details) {
  // Filled by the callback through a reference. That holds because this frame lives until the wait
  // has ended and the `done` check keeps later callbacks away from it.
  SoftInfoResult received;
  const result::Code code = waitForRequest(
      [this](std::function<void()> callback) -> std::shared_ptr<Request> {
        return DownloadUpdateInfoRequest::create(m_framework, m_softwareId, m_tempStorage, m_initializer,
                                                 m_proxySetting, std::move(callback));
      },
      [&received](const std::shared_ptr<AsyncRequestInfo>& info) { return info->getResult(received); },
      result::code::check_update_fail(), details);
  // `pair` is written on success only; after a failure the caller keeps its old value.
  if (code.isSuccess()) pair = received;
  return code;
}

result::Code TessabandUpdater::downloadTessabandInstaller(const std::wstring& setupExePath,
                                                          ErrorDetails& details) {
  // The path is captured by value in both lambdas, since the callback can outlive this call. The
  // parameter hides the method of the same name: the download goes to the caller's path, not
  // necessarily to the one in the temporary folder.
  return waitForRequest(
      [this, setupExePath](std::function<void()> callback) -> std::shared_ptr<Request> {
        return DownloadTessabandRequest::create(m_framework, m_softwareId, m_tempStorage, setupExePath,
                                                m_initializer, m_proxySetting, std::move(callback));
      },
      [setupExePath](const std::shared_ptr<AsyncRequestInfo>& info) {
        std::wstring path;
        // The comparison is of plain text, so "/t/installer/setup.exe" and
        // "/t//installer/setup.exe" count as different and the download is reported as failed.
        return info->getResult(path) && path == setupExePath;
      },
      result::code::download_installer_fail(), details);
}

result::Code TessabandUpdater::registerAutoUpdateCheck(std::wstring& version, ErrorDetails& details) {
  // Starts as the failure and changes only after the reply has been judged, so an exception at any
  // step leaves it failing.
  result::Code code = result::code::set_autoupdate_setting_fail();
  try {
    std::uint16_t status = sorvo::kStatusNoResult;
    sorvo::HTTPErrorDetails http;
    const std::shared_ptr<sorvo::SoftInfo> info = sorvo::AutoUpdateCheckRequest::request(
        *m_framework, m_softwareId, status, http, m_proxySetting->createCredentialsProvider());
    details = ErrorDetails::fromSorvoError(status, http);
    // Success needs both an error-free status and a record, because the version is read from the
    // record. `version` stays untouched otherwise.
    if (details.message() == error::message::no_error() && info) {
      version = info->getVersion();
      code = result::code::succes();
    }
  } catch (...) {
    details = ErrorDetails::unspecifiedError();
  }
  if (!code.isSuccess()) TB_LOG_ERROR(details.output_log());
  return code;
}

result::Code TessabandUpdater::unregisterAutoUpdateCheck(ErrorDetails& details) {
  result::Code code = result::code::set_autoupdate_setting_fail();
  try {
    std::uint16_t status = sorvo::kStatusNoResult;
    sorvo::HTTPErrorDetails http;
    sorvo::UnAutoUpdateCheckRequest::request(*m_framework, m_softwareId, status, http,
                                             m_proxySetting->createCredentialsProvider());
    details = ErrorDetails::fromSorvoError(status, http);
    // This request returns no record to test, so the status and HTTP details alone decide.
    if (details.message() == error::message::no_error()) code = result::code::succes();
  } catch (...) {
    details = ErrorDetails::unspecifiedError();
  }
  if (!code.isSuccess()) TB_LOG_ERROR(details.output_log());
  return code;
}

// The steps depend on each other: write the archive, clear the old folder, unpack, then look for
// the JSON file. Each runs only if the one before succeeded, and the archive is removed at the end
// on success and failure alike.
result::Code TessabandUpdater::extractUpdateInfoJson(const std::shared_ptr<sorvo::SoftExtInfo>& extInfo,
                                                     std::wstring& ubekJsonPath, ErrorDetails& details) {
  result::Code code = result::code::check_update_fail();
  if (!extInfo) {
    details = ErrorDetails::unspecifiedError();
    return code;
  }
  const std::wstring tempPath = m_tempStorage->getPath();
  try {
    std::wstring zipPath;
    code = getExtInfoZipPath(extInfo, zipPath, details);
    if (code.isSuccess()) {
      const std::wstring destination = tempPath + StringUtl::fromUtf8(kExtInfoFolder) + L"/";
      files::Descriptor temp = openTemp(tempPath);
      // Files left from an earlier package would otherwise mix with the new ones, and an old
      // "ubek.json" could pass the check below for a package that has none.
      if (const std::error_code ec = internal::clearEntryAt(temp, kExtInfoFolder))
        throw fs::filesystem_error("remove", folderPath(destination), ec);
      code = unzip(zipPath, destination, details);
      if (code.isSuccess()) {
        // Set before the check, so the path can be filled in although the call fails; only the
        // returned code tells whether the file is there.
        ubekJsonPath = destination + L"ubek.json";
        code = existsFilePath(ubekJsonPath, details);
      }
    }
  } catch (const fs::filesystem_error& e) {
    // Has to be set again: writing the archive may already have turned `code` into success before
    // opening or clearing the folder threw.
    code = result::code::check_update_fail();
    details = ErrorDetails(error::Code::fromFilesystemError(e), ErrorDetails::toFilesystemErrorText(e));
    TB_LOG_ERROR(details.output_log());
  } catch (...) {
    code = result::code::check_update_fail();
    details = ErrorDetails(error::code::unspecified(), L"unknown exception");
    TB_LOG_ERROR(details.output_log());
  }
  // The archive never stays, whatever happened.
  try {
    std::error_code ec;
    files::Descriptor temp =
        tempPath.empty() ? files::Descriptor() : files::openFolder(folderPath(tempPath), ec);
    // The outcome of this removal is ignored, so it cannot change a result that has already been
    // decided.
    if (temp.valid()) internal::clearEntryAt(temp, kExtInfoZip);
  } catch (...) {
  }
  return code;
}

// For "/t/ext_info/ubek.json" the parent is "/t/ext_info" and the result "/t/ext_info/wording/".
// Only text is worked on; the folder need not exist.
std::wstring TessabandUpdater::getWordingDirectoryPath(const std::wstring& ubekJsonPath) {
  const fs::path parent = fs::path(StringUtl::toUtf8(ubekJsonPath)).parent_path();
  return StringUtl::fromUtf8(parent.string()) + L"/wording/";
}

// Missing or empty bytes are answered with a code, while file-system errors are thrown and turned
// into details by extractUpdateInfoJson().
result::Code TessabandUpdater::getExtInfoZipPath(const std::shared_ptr<sorvo::SoftExtInfo>& extInfo,
                                                 std::wstring& zipPath, ErrorDetails& details) {
  const std::vector<char> bytes = extInfo ? extInfo->bytes() : std::vector<char>();
  if (bytes.empty()) {
    details = ErrorDetails(error::code::unspecified(), L"getExtInfoZipPath() is failed");
    TB_LOG_ERROR(details.output_log());
    return result::code::check_update_fail();
  }
  const std::wstring tempPath = m_tempStorage->getPath();
  files::Descriptor temp = openTemp(tempPath);
  const fs::path path = folderPath(tempPath) / kExtInfoZip;
  std::error_code ec = internal::clearEntryAt(temp, kExtInfoZip);
  if (ec) throw fs::filesystem_error("remove", path, ec);
  // The file is created relative to the opened folder, readable and writable by its owner only.
  files::Descriptor file = files::createFileAt(temp, kExtInfoZip, 0600, false, ec);
  if (!file.valid()) throw fs::filesystem_error("create", path, ec);
  if (!files::writeAll(file.get(), bytes.data(), bytes.size()))
    throw fs::filesystem_error("write", path, std::make_error_code(std::errc::io_error));
  // Closes the file before unzip() opens it again by its path.
  file.reset();
  zipPath = StringUtl::fromUtf8(path.string());
  return existsFilePath(zipPath, details);
}

result::Code TessabandUpdater::unzip(const std::wstring& zipPath, const std::wstring& destination,
                                     ErrorDetails& details) {
  std::unique_ptr<ZipAccess> zip = ZipAccess::create(zipPath);
  // The archive object lives only within this call, so it is gone before extractUpdateInfoJson()
  // removes the file.
  if (zip && zip->extractAll(destination)) {
    details = ErrorDetails::noError();
    return result::code::succes();
  }
  details = ErrorDetails(error::code::extract_zip_failed(),
                         L"source_zip_path=" + zipPath + L" destination_dir=" + destination)
                .withCause(zip ? zip->failure() : L"the archive cannot be opened");
  TB_LOG_ERROR(details.output_log());
  return result::code::check_update_fail();
}

result::Code TessabandUpdater::existsFilePath(const std::wstring& path, ErrorDetails& details) {
  std::error_code ec;
  // Looks at the entry itself without following a link, and accepts any kind of entry, a folder
  // included. An error while looking, such as a denied folder, is not thrown and counts as not
  // existing.
  if (fs::exists(fs::symlink_status(StringUtl::toUtf8(path), ec))) {
    details = ErrorDetails::noError();
    return result::code::succes();
  }
  details = ErrorDetails(error::code::file_not_exists(), L"path=" + path);
  TB_LOG_ERROR(details.output_log());
  return result::code::check_update_fail();
}

}  // namespace tessaband::helmswardn
