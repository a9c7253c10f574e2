// The product's self-update in one process: the extraction of the setup program from an installer
// package, the extended-information archive, and the blocking forms' ends when no request can run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/model/AsyncHandlingRequestChannel.h"
#include "installer/helmswardn/model/DownloadTessabandRequest.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/model/SorvoInitializer.h"
#include "installer/helmswardn/model/TessabandUpdater.h"
#include "installer/helmswardn/model/tests/zip_fixture.h"
#include "messaging/MessageResponse.h"
#include "platform/testing/small_disk.h"
#include "pluginframework/PluginFramework.h"
#include "testsupport/machine_root.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaband::helmswardn;
using zip_fixture::file;
using zip_fixture::unixEntry;

// The classes under test take and return wide text, while the file system paths and the zip
// helpers here use UTF-8 strings, so paths and expected texts cross through these two.
std::wstring wide(const std::string& s) { return StringUtl::fromUtf8(s); }
std::string narrow(const std::wstring& s) { return StringUtl::toUtf8(s); }

// The names in a folder (links and files alike, never followed).
std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error code overload a missing or unreadable folder gives an empty set instead of an
  // exception, so a caller that must tell the two apart has to check the folder itself.
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// The step before the extraction: its result holder holds the package path.
class PackageStep : public Task {
 public:
  PackageStep(std::shared_ptr<AsyncRequestInfo> info, std::wstring path)
      : Task(std::move(info), std::wstring(), 100) {
    // The path goes into the result holder during construction, so the extraction can read it from
    // the previous step without that step having been executed. An empty path plays a step that
    // ended without a result.
    AsyncResultUtl::set(m_result, path);
  }
  result::Code execute(Task*, const error::ErrorDetails&, error::ErrorDetails&) override {
    return result::code::succes();
  }
};

// Puts an installer package in a private "installer" folder and runs the extraction step on it
// alone, without a channel or a download. A test calls writePackage and then extract; the step is
// expected to remove the package, so it has to be written again before another extraction.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp = fs::path(narrow(tessaband::TempStorage(L"selfupdatetest").getPath()));
    // With an empty path the next lines would create "installer" relative to the working
    // directory, so the set-up stops here.
    ASSERT_FALSE(temp.empty());
    folder = temp / "installer";
    fs::create_directories(folder);
    // Replaces whatever mode the umask left with exactly 0700.
    fs::permissions(folder, fs::perms::owner_all);
    package = folder / "installer.zip";
    setup = folder / "setup.exe";
    // The failure code given here differs from the launch_installer_fail that the tests expect, so
    // a matching result shows that the extraction step chose its own code.
    info = std::make_shared<AsyncRequestInfo>([] {}, std::wstring(), result::code::download_installer_fail());
  }

  // An installer package: the files, and "misc/ubek.zip" holding "ubek.json" with these bytes
  // (none: no customisation package).
  void writePackage(std::vector<zip_fixture::Entry> entries, const std::string* ubekJson) {
    // A null pointer leaves "misc/ubek.zip" out, whereas a pointer to an empty string would still
    // add one with an empty "ubek.json". The inner archive is built under the machine's root and
    // not beside the package, so it cannot show up among the entries that the tests look for in
    // the folder. The entry list is taken by value, so the added entry does not reach the caller's
    // table.
    if (ubekJson) {
      const std::string inner = (machine.path() / "ubek.zip").string();
      ASSERT_TRUE(zip_fixture::write(inner, {file("ubek.json", *ubekJson)}));
      entries.push_back(file("misc/ubek.zip", zip_fixture::readAll(inner)));
    }
    ASSERT_TRUE(zip_fixture::write(package.string(), entries));
  }

  // Runs the step once with a fresh predecessor that hands over the package path. The details are
  // reset first, so what a caller reads afterwards never comes from an earlier extraction.
  result::Code extract(error::ErrorDetails& out) {
    PackageStep previous(info, wide(package.string()));
    ExtractSetupExeTask task(info, wide(setup.string()), 100);
    out = error::ErrorDetails::unspecifiedError();
    return task.execute(&previous, error::ErrorDetails::noError(), out);
  }

  tessaband::test::MachineRoot machine;
  fs::path temp, folder, package, setup;
  std::shared_ptr<AsyncRequestInfo> info;
};

// Each row is one package and one "setup_exe" value, with the expected error code as text so that
// fixed codes and codes computed from errno fit in one column. A file or folder that is absent
// gives 2000 plus the errno: ENOENT is 2 on Linux, hence "2002". Names that are malformed or point
// at a folder give "1003", and archives that cannot be unpacked give "1002".
TEST_F(SelfUpdateTest, SetupProgramComesOutOfThePackageOnlyWhenItsNameIsSound) {
  const std::string program = "#!/bin/sh\necho setup\n";
  // The name is pasted into the JSON without escaping, so a row must bring its own:
  // "bin\\\\setup.exe" in the source is bin\\setup.exe in the JSON text, which a parser reads as
  // bin\setup.exe.
  auto named = [](const std::string& name) { return "{\"setup_exe\": \"" + name + "\"}"; };
  struct Row {
    const char* name;
    std::vector<zip_fixture::Entry> entries;
    std::string ubekJson;  // "-": no customisation package
    std::string code;      // "0": the setup program is at S
  };
  const std::vector<zip_fixture::Entry> normal{file("bin/setup.exe", program), file("bin/readme.txt", "r")};
  // 0120777 is the Unix file type for a symbolic link, 0120000, with permissions 0777, and the
  // entry's content is the link's target. The row that names this link expects "1002", the
  // unpacking failure, and not "1003", the code for a bad name.
  const std::vector<zip_fixture::Entry> withLink{file("bin/setup.exe", program),
                                                 unixEntry("bin/link.exe", "/etc/shadow", 0120777)};
  const Row rows[] = {
      {"the setup program named", normal, named("bin/setup.exe"), "0"},
      {"a Windows separator", normal, named("bin\\\\setup.exe"), "0"},
      {"no customisation package", normal, "-", "1002"},
      {"a file the package lacks", normal, named("bin/missing.exe"), std::to_string(2000 + ENOENT)},
      {"a folder the package lacks", normal, named("nothere/setup.exe"), std::to_string(2000 + ENOENT)},
      {"an empty name", normal, named(""), "1003"},
      {"no name", normal, "{}", "1003"},
      {"a name that is no text", normal, "{\"setup_exe\": 3}", "1003"},
      {"an absolute name", normal, named("/etc/passwd"), "1003"},
      {"a name leaving the package", normal, named("../installer.zip"), "1003"},
      {"a dot part", normal, named("bin/./setup.exe"), "1003"},
      {"an empty part", normal, named("bin//setup.exe"), "1003"},
      {"a folder", normal, named("bin"), "1003"},
      {"a link entry in the package", withLink, named("bin/link.exe"), "1002"},
      {"ubek.json is no JSON", normal, "setup_exe=bin/setup.exe", "1003"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A setup program of an earlier run stands at S.
    zip_fixture::writeAll(setup.string(), "old");
    // The "-" marker becomes a null pointer and so a package without "misc/ubek.zip". This differs
    // from the "{}" row, where the inner package exists but names no program.
    writePackage(row.entries, row.ubekJson == "-" ? nullptr : &row.ubekJson);
    error::ErrorDetails out = error::ErrorDetails::unspecifiedError();
    const result::Code code = extract(out);
    EXPECT_EQ(narrow(out.code().text()), row.code);
    if (row.code == "0") {
      EXPECT_EQ(code, result::code::succes());
      EXPECT_EQ(zip_fixture::readAll(setup.string()), program);
      struct stat st {};
      // lstat looks at the entry itself, so a link left at S would not pass with the mode and
      // owner of its target. The mode must be exactly 0700, whatever the archive entry said.
      ASSERT_EQ(::lstat(setup.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    } else {
      EXPECT_EQ(code, result::code::launch_installer_fail());
      // These two codes stand for failures found before S is touched, so the program of the
      // earlier run must still be there. For the codes built from errno the content of S is left
      // open.
      if (row.code == "1002" || row.code == "1003") {
        EXPECT_EQ(zip_fixture::readAll(setup.string()), "old");
      }
    }
    // Nothing of the package but the setup program stays.
    const std::set<std::string> left = entriesOf(folder);
    // "installer" inside the folder is where the package is unpacked. The two names are looked up
    // singly, instead of comparing the whole set, because the presence of setup.exe is not fixed
    // for every row.
    EXPECT_EQ(left.count("installer"), 0u);
    EXPECT_EQ(left.count("installer.zip"), 0u);
  }
}

// Walks the step's failures in the order in which it meets them: first the inner archive is
// absent, then it unpacks but its JSON does not parse. The details must name the file at which
// each run stopped.
TEST_F(SelfUpdateTest, DetailsNameTheFilesInvolved) {
  writePackage({file("bin/setup.exe", "x")}, nullptr);
  error::ErrorDetails out = error::ErrorDetails::unspecifiedError();
  extract(out);
  // The unpack folder sits next to the package, so the full path is <temp>/installer/installer/,
  // the first "installer" being the fixture's folder.
  const std::wstring unpacked = wide(folder.string()) + L"/installer/";
  EXPECT_EQ(out.details(),
            L"source_zip_path=" + unpacked + L"misc/ubek.zip destination_dir=" + unpacked + L"misc/ubek/");

  // A lone bracket makes a valid archive around invalid JSON, which takes the run past the
  // unpacking that failed above and up to the parser.
  const std::string notJson = "[";
  writePackage({file("bin/setup.exe", "x")}, &notJson);
  extract(out);
  EXPECT_EQ(out.details(), L"ubek_json_path=" + unpacked + L"misc/ubek/ubek.json");

  // Without a step before it, or one without a path, the extraction fails at once.
  ExtractSetupExeTask task(info, wide(setup.string()), 100);
  // Reset by hand because the task is called directly here and not through extract. With no
  // previous step the details must stay unspecified and empty.
  out = error::ErrorDetails::unspecifiedError();
  EXPECT_EQ(task.execute(nullptr, error::ErrorDetails::noError(), out),
            result::code::launch_installer_fail());
  EXPECT_EQ(out.code(), error::code::unspecified());
  EXPECT_EQ(out.details(), L"");
  // The details are not reset before this second call, and they were empty after the first, so the
  // text expected below must come from this call.
  PackageStep empty(info, L"");
  EXPECT_EQ(task.execute(&empty, error::ErrorDetails::noError(), out), result::code::launch_installer_fail());
  EXPECT_EQ(out.details(), L"getTessabandZipPath() is failed");
}

// The package's disk fills while it is unpacked: the step ends on 1002, and its cause names the file
// and the system's text of the error, for the error screen to show beside the code. The disk has
// room for every byte but for only a few files, so it fills after the free-space check.
TEST_F(SelfUpdateTest, AFullDiskEndsTheExtractionOn1002WithItsCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  // The mount covers the folder, so it has to come before writePackage; a package written earlier
  // would be hidden beneath it. The 600 MB leave plenty of bytes, while the 8 inodes are shared by
  // the package file and everything unpacked from it.
  tessaband::platform::testing::SmallDisk small(folder, "size=600m,nr_inodes=8,mode=0700");
  ASSERT_TRUE(small.mounted());
  std::vector<zip_fixture::Entry> entries{file("bin/setup.exe", "#!/bin/sh\n")};
  // Eleven files in "bin" plus "misc/ubek.zip" need twelve inodes, more than the disk has, yet
  // these ten hold only 10 KiB together. The inner archive is appended last, so the inodes run out
  // while a "bin" file is being created.
  for (int i = 0; i < 10; ++i) entries.push_back(file("bin/a" + std::to_string(i), std::string(1024, 'x')));
  const std::string ubek = R"({"setup_exe": "bin/setup.exe"})";
  writePackage(entries, &ubek);
  error::ErrorDetails out = error::ErrorDetails::unspecifiedError();
  EXPECT_EQ(extract(out), result::code::launch_installer_fail());
  EXPECT_EQ(out.code(), error::code::extract_zip_failed());
  // rfind with position 0 tests for a prefix. The destination is left open and only the source and
  // the layout of the text are fixed.
  EXPECT_EQ(out.details().rfind(L"source_zip_path=" + wide(package.string()) + L" destination_dir=", 0), 0u)
      << narrow(out.details());
  const std::wstring cause = out.cause();
  // Running out of inodes gives the same ENOSPC as running out of bytes, so the expected ending is
  // the system's own message for it, fetched at run time instead of being spelled out.
  const std::wstring full = L": " + wide(std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_EQ(cause.rfind(L"bin/", 0), 0u) << narrow(cause);
  // Which file fails is not fixed, so the cause is checked from both ends: it starts with "bin/"
  // and ends with the system's text. The size comparison comes first because the subtraction would
  // wrap around on a shorter cause.
  EXPECT_TRUE(cause.size() > full.size() && cause.compare(cause.size() - full.size(), full.size(), full) == 0)
      << narrow(cause);
  // Nothing half-unpacked stays.
  EXPECT_EQ(entriesOf(folder).count("installer"), 0u);
}

TEST(DownloadProgressTest, ModulePercentMapsOntoTwentyToHundred) {
  auto info =
      std::make_shared<AsyncRequestInfo>([] {}, std::wstring(), result::code::download_installer_fail());
  DownloadTessabandZipTask task(info, nullptr, L"id", nullptr, nullptr, nullptr, 100, 20);
  const std::pair<unsigned, std::uint32_t> rows[] = {{0, 20},  {1, 20},  {2, 21},
                                                     {50, 60}, {99, 99}, {100, 100}};
  for (const auto& [module, reported] : rows) EXPECT_EQ(task.reportedPercent(module), reported) << module;
}

// The first call has all its parts and must succeed; each later call spoils exactly one argument,
// so a refusal can be put down to that argument.
TEST(DownloadRequestTest, NeedsEveryPart) {
  tessaband::test::MachineRoot machine;
  // Declared before the initializer, which is given its address, so that it is destroyed after it.
  tessaband::plugin::NullPluginFrameworkForN framework;
  auto temp = std::make_shared<tessaband::TempStorage>(L"selfupdatetest");
  std::shared_ptr<SorvoInitializer> initializer = SorvoInitializer::create(&framework);
  auto proxy = std::make_shared<ProxySetting>();
  auto callback = [] {};
  EXPECT_TRUE(DownloadTessabandRequest::create(&framework, L"id", temp, L"/t/setup.exe", initializer, proxy,
                                               callback));
  EXPECT_FALSE(
      DownloadTessabandRequest::create(nullptr, L"id", temp, L"/t/setup.exe", initializer, proxy, callback));
  EXPECT_FALSE(
      DownloadTessabandRequest::create(&framework, L"", temp, L"/t/setup.exe", initializer, proxy, callback));
  EXPECT_FALSE(DownloadTessabandRequest::create(&framework, L"id", nullptr, L"/t/setup.exe", initializer,
                                                proxy, callback));
  EXPECT_FALSE(DownloadTessabandRequest::create(&framework, L"id", temp, L"", initializer, proxy, callback));
  EXPECT_FALSE(
      DownloadTessabandRequest::create(&framework, L"id", temp, L"/t/setup.exe", nullptr, proxy, callback));
  EXPECT_FALSE(DownloadTessabandRequest::create(&framework, L"id", temp, L"/t/setup.exe", initializer,
                                                nullptr, callback));
  EXPECT_FALSE(DownloadTessabandRequest::create(&framework, L"id", temp, L"/t/setup.exe", initializer, proxy,
                                                nullptr));
}

// Builds a whole updater on a framework that cannot send, so the archive handling can be tested
// directly and requests fail at their first step. The channel must be running before the updater
// is created on it, and the updater goes away before the channel stops.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = std::make_shared<tessaband::TempStorage>(L"selfupdatetest");
    temp = fs::path(narrow(storage->getPath()));
    ASSERT_FALSE(temp.empty());
    channel = AsyncHandlingRequestChannel::create();
    ASSERT_TRUE(channel && channel->start());
    initializer = SorvoInitializer::create(&framework);
    updater = TessabandUpdater::create(&framework, L"softid", storage, channel, initializer,
                                       std::make_shared<ProxySetting>());
    ASSERT_TRUE(updater);
  }
  void TearDown() override {
    updater.reset();
    // TearDown also runs after a failed assertion in SetUp, at which point the channel may not
    // exist yet.
    if (channel) channel->stop();
  }

  // A SoftExtInfo with these bytes, as an update check hands it over.
  static std::shared_ptr<tessaband::sorvo::SoftExtInfo> extInfoOf(const std::string& bytes) {
    // Takes the same route as a real answer: a completed GET message whose "ext_list" stream is a
    // file with the bytes, read by parseMessage.
    tessaband::plugin::Message message(tessaband::plugin::MessageActor(L"mtessaxb", L""),
                                       tessaband::plugin::MessageActor(L"mtessman", L""), L"id",
                                       tessaband::plugin::Message::METHOD_GET, L"/soft/info/");
    message.setResponse(tessaband::plugin::MessageResponse::createComplete());
    const fs::path stream = fs::path(narrow(tessaband::TempStorage::createTemporaryPath(L"selfupdatetest")));
    zip_fixture::writeAll(stream.string(), bytes);
    message.setDataStream(L"ext_list", tessaband::DataStream(wide(stream.string())));
    auto info = std::make_shared<tessaband::sorvo::SoftExtInfo>();
    // EXPECT and not ASSERT, because ASSERT contains a plain return and this function has a value
    // to give back.
    EXPECT_TRUE(info->parseMessage(message));
    // The stream's file is gone before the caller uses the result, so the tests depend on what
    // SoftExtInfo took over while parsing.
    fs::remove(stream);
    return info;
  }

  tessaband::test::MachineRoot machine;
  // The initializer and the updater hold on to this framework's address, so it stands before them
  // and is destroyed after them.
  tessaband::plugin::NullPluginFrameworkForN framework;
  std::shared_ptr<tessaband::TempStorage> storage;
  fs::path temp;
  std::shared_ptr<AsyncHandlingRequestChannel> channel;
  std::shared_ptr<SorvoInitializer> initializer;
  std::unique_ptr<TessabandUpdater> updater;
};

// The cases share one temporary folder and build on each other: the first leaves "ubek.json" and
// "wording" behind, and later cases check whether these survive or disappear. Changing their order
// changes what the checks prove.
TEST_F(UpdaterTest, ExtendedInformationArchiveCases) {
  const std::string archive = (machine.path() / "ext.zip").string();
  ASSERT_TRUE(zip_fixture::write(archive, {file("ubek.json", "{}"), file("wording/en.json", "{}")}));
  // The bytes are kept in memory because the same archive path is written again for the next
  // variant.
  const std::string good = zip_fixture::readAll(archive);
  ASSERT_TRUE(zip_fixture::write(archive, {file("other.json", "{}")}));
  const std::string withoutJson = zip_fixture::readAll(archive);
  // No separator is added between the two parts: the expected text relies on the storage's path
  // ending in one, which fs::path keeps.
  const std::wstring extFolder = wide(temp.string()) + L"ext_info/";

  std::wstring path;
  error::ErrorDetails out = error::ErrorDetails::noError();
  EXPECT_EQ(updater->extractUpdateInfoJson(extInfoOf(good), path, out), result::code::succes());
  EXPECT_EQ(path, extFolder + L"ubek.json");
  EXPECT_TRUE(fs::is_regular_file(temp / "ext_info" / "ubek.json"));
  EXPECT_TRUE(fs::is_regular_file(temp / "ext_info" / "wording" / "en.json"));
  EXPECT_FALSE(fs::exists(temp / "ext_info.zip"));
  // The wording folder is derived from the path of the JSON file: .../ext_info/ubek.json gives
  // .../ext_info/wording/, with the closing separator.
  EXPECT_EQ(updater->getWordingDirectoryPath(path), extFolder + L"wording/");

  // No bytes: nothing is touched.
  EXPECT_EQ(updater->extractUpdateInfoJson(std::make_shared<tessaband::sorvo::SoftExtInfo>(), path, out),
            result::code::check_update_fail());
  EXPECT_EQ(out.code(), error::code::unspecified());
  EXPECT_EQ(out.details(), L"getExtInfoZipPath() is failed");
  EXPECT_TRUE(fs::is_regular_file(temp / "ext_info" / "ubek.json"));
  EXPECT_EQ(updater->extractUpdateInfoJson(nullptr, path, out), result::code::check_update_fail());
  EXPECT_EQ(out.code(), error::code::unspecified());

  // No "ubek.json": the archive goes, the folder stays (emptied and refilled).
  EXPECT_EQ(updater->extractUpdateInfoJson(extInfoOf(withoutJson), path, out),
            result::code::check_update_fail());
  EXPECT_EQ(out.code(), error::code::file_not_exists());
  EXPECT_EQ(out.details(), L"path=" + extFolder + L"ubek.json");
  EXPECT_FALSE(fs::exists(temp / "ext_info.zip"));
  // "other.json" shows that the archive was unpacked before "ubek.json" was missed, and the absent
  // "wording" shows that the first case's content was cleared beforehand.
  EXPECT_TRUE(fs::is_regular_file(temp / "ext_info" / "other.json"));
  EXPECT_FALSE(fs::exists(temp / "ext_info" / "wording"));

  // Damaged: neither stays.
  EXPECT_EQ(updater->extractUpdateInfoJson(extInfoOf("PK\x03\x04 damaged"), path, out),
            result::code::check_update_fail());
  EXPECT_EQ(out.code(), error::code::extract_zip_failed());
  EXPECT_EQ(out.details(),
            L"source_zip_path=" + wide(temp.string()) + L"ext_info.zip destination_dir=" + extFolder);
  EXPECT_EQ(out.cause(), L"the archive cannot be opened");
  EXPECT_FALSE(fs::exists(temp / "ext_info.zip"));
  // The folder that the previous case left is removed too, so a damaged archive leaves no older
  // information to be mistaken for new.
  EXPECT_FALSE(fs::exists(temp / "ext_info"));
}

TEST_F(UpdaterTest, PlantedEntriesAreNeverFollowed) {
  // A link where the archive goes, and one where its folder goes: replaced, never written through.
  const fs::path outside = machine.path() / "outside";
  fs::create_directories(outside);
  zip_fixture::writeAll((outside / "keep").string(), "keep");
  // Both targets hold something to lose: writing through the first link would change "keep", while
  // unpacking or clearing through the second would add to or empty "outside".
  fs::create_symlink(outside / "keep", temp / "ext_info.zip");
  fs::create_symlink(outside, temp / "ext_info");
  const std::string archive = (machine.path() / "ext.zip").string();
  ASSERT_TRUE(zip_fixture::write(archive, {file("ubek.json", "{}")}));
  std::wstring path;
  error::ErrorDetails out = error::ErrorDetails::noError();
  EXPECT_EQ(updater->extractUpdateInfoJson(extInfoOf(zip_fixture::readAll(archive)), path, out),
            result::code::succes());
  EXPECT_EQ(zip_fixture::readAll((outside / "keep").string()), "keep");
  EXPECT_EQ(entriesOf(outside), std::set<std::string>{"keep"});
  // is_symlink examines the entry itself, whereas the check after it follows links and would also
  // accept a file reached through one.
  EXPECT_FALSE(fs::is_symlink(temp / "ext_info"));
  EXPECT_TRUE(fs::is_regular_file(temp / "ext_info" / "ubek.json"));
}

TEST_F(UpdaterTest, BlockingFormsEndAtOnceWhenNoRequestCanBeMade) {
  // An empty setup program path makes no request: the blocking form answers at once.
  error::ErrorDetails out = error::ErrorDetails::noError();
  EXPECT_EQ(updater->downloadTessabandInstaller(L"", out), result::code::download_installer_fail());
  EXPECT_EQ(out.code(), error::code::unspecified());
  EXPECT_EQ(updater->setupExePath(), wide(temp.string()) + L"installer/setup.exe");
}

// Repeating the calls gives the end of a request and the start of the caller's wait many chances
// to fall in a different order; a lost wake-up would show as a hang. The round number in the
// message tells how far it got.
TEST_F(UpdaterTest, RequestsThatEndAtOnceNeverHang) {
  // The stand-alone framework cannot send: every request ends in its first step, many times over,
  // and each blocking call returns with the step's failure.
  for (int i = 0; i < 50; ++i) {
    error::ErrorDetails out = error::ErrorDetails::noError();
    SoftInfoResult pair;
    ASSERT_EQ(updater->downloadUpdateInfo(pair, out), result::code::check_update_fail()) << i;
    ASSERT_EQ(updater->downloadTessabandInstaller(updater->setupExePath(), out),
              result::code::download_installer_fail())
        << i;
  }
  std::shared_ptr<RequestManipulator> manipulator;
  std::shared_ptr<RequestResponseReceiver> receiver;
  // Without a callback the asynchronous form refuses to start. With one it succeeds even though
  // the framework cannot send, since its return value covers the start and not the outcome, and it
  // fills both handles.
  EXPECT_FALSE(updater->downloadTessabandInstallerAsync(nullptr, manipulator, receiver));
  EXPECT_TRUE(updater->downloadTessabandInstallerAsync([] {}, manipulator, receiver));
  EXPECT_TRUE(manipulator && receiver);
}

// SetUp has already created an updater from a full set of parts, which is the positive
// counterpart; here each call leaves out one of the six.
TEST_F(UpdaterTest, CreateNeedsEveryPart) {
  auto proxy = std::make_shared<ProxySetting>();
  EXPECT_FALSE(TessabandUpdater::create(nullptr, L"id", storage, channel, initializer, proxy));
  EXPECT_FALSE(TessabandUpdater::create(&framework, L"", storage, channel, initializer, proxy));
  EXPECT_FALSE(TessabandUpdater::create(&framework, L"id", nullptr, channel, initializer, proxy));
  EXPECT_FALSE(TessabandUpdater::create(&framework, L"id", storage, nullptr, initializer, proxy));
  EXPECT_FALSE(TessabandUpdater::create(&framework, L"id", storage, channel, nullptr, proxy));
  EXPECT_FALSE(TessabandUpdater::create(&framework, L"id", storage, channel, initializer, nullptr));
}

}  // namespace
