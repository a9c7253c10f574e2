// What the installer's copy and extraction cost next to unpacking the package alone:
//   extract_benchmark [MIB [FILES [ROUNDS]]]     (defaults 200, 1000, 5)
// Makes a machine of its own (below the build tree, removed at the end), writes a package of FILES
// files of MIB mebibytes in all (incompressible bytes, stored) with its customisation package into
// that machine's temporary folder, then,
// ROUNDS times and interleaved, (a) ZipAccess::extractAll of the package into a fresh folder, and
// (b) what the download and extraction steps do after the module's Complete: the descriptor copy
// of the package from the module's folder into root's own folder, then ExtractSetupExeTask (unpack,
// unpack the customisation package, read the name, move the setup program, remove the rest).
// Prints each round's seconds and the medians, and the ratio b / a of the medians.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/model/DownloadTessabandRequest.h"
#include "installer/helmswardn/model/ZipAccess.h"
#include "installer/helmswardn/model/tests/zip_fixture.h"
#include "platform/files.h"
#include "testsupport/machine_root.h"

namespace fs = std::filesystem;
namespace files = tessaband::platform::files;
using namespace tessaband::helmswardn;

namespace {

class PackageStep : public Task {
 public:
  PackageStep(std::shared_ptr<AsyncRequestInfo> info, std::wstring path)
      : Task(std::move(info), std::wstring(), 100) {
    AsyncResultUtl::set(m_result, path);
  }
  result::Code execute(Task*, const error::ErrorDetails&, error::ErrorDetails&) override {
    return result::code::succes();
  }
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool copyPackage(const fs::path& temp, const std::string& downloadFolder) {
  std::error_code ec;
  files::Descriptor anchor = files::openFolder(temp, ec);
  files::Descriptor from = files::openFolderAt(anchor, downloadFolder, ec);
  files::Descriptor package = files::openRegularForReadingAt(from, "installer.zip", ec);
  files::Descriptor installer = files::openFolderAt(anchor, "installer", ec);
  files::Descriptor target = files::createFileAt(installer, "installer.zip", 0600, false, ec);
  std::uint64_t copied = 0;
  return package.valid() && target.valid() && !files::copyContents(package, target, copied);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 200;
  const unsigned count = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 1000;
  const int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 5;
  if (mib == 0 || count == 0) return 2;
  tessaband::test::MachineRoot machine;
  std::string tempText = StringUtl::toUtf8(tessaband::TempStorage(L"extractbench").getPath());
  if (tempText.empty()) return 2;
  while (tempText.size() > 1 && tempText.back() == '/') tempText.pop_back();
  const fs::path temp = tempText;
  const fs::path source = temp / "download-bench";
  fs::create_directories(source);
  fs::create_directories(temp / "installer");
  fs::permissions(temp / "installer", fs::perms::owner_all);

  // The package: incompressible bytes, so that its size is the data's.
  std::vector<zip_fixture::Entry> entries;
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const std::size_t each = static_cast<std::size_t>((mib << 20) / count);
  for (unsigned i = 0; i < count; ++i) {
    std::string data(each, '\0');
    for (auto& c : data) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      c = static_cast<char>(state);
    }
    zip_fixture::Entry e = zip_fixture::file(
        "app/part" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".bin", std::move(data));
    e.stored = true;
    entries.push_back(std::move(e));
  }
  const std::string inner = (temp / "ubek.zip").string();
  zip_fixture::write(inner, {zip_fixture::file("ubek.json", R"({"setup_exe": "app/part0/file0.bin"})")});
  entries.push_back(zip_fixture::file("misc/ubek.zip", zip_fixture::readAll(inner)));
  const fs::path package = source / "installer.zip";
  if (!zip_fixture::write(package.string(), entries)) return 3;
  entries.clear();
  std::printf("package: %.1f MiB, %u files\n", static_cast<double>(fs::file_size(package)) / (1 << 20),
              count);

  // Besides the two sides: the copy's own share of (b), and what removing an unpacked package
  // costs (measured on (a)'s folder), which (b) pays inside the extraction step and (a) does not.
  std::vector<double> alone, whole, copy, removal;
  for (int round = 0; round < rounds; ++round) {
    std::error_code ec;
    fs::remove_all(temp / "alone", ec);
    auto start = std::chrono::steady_clock::now();
    bool ok = ZipAccess::create(StringUtl::fromUtf8(package.string()))
                  ->extractAll(StringUtl::fromUtf8((temp / "alone").string() + "/"));
    alone.push_back(seconds(std::chrono::steady_clock::now() - start));
    start = std::chrono::steady_clock::now();
    fs::remove_all(temp / "alone", ec);
    removal.push_back(seconds(std::chrono::steady_clock::now() - start));

    auto info =
        std::make_shared<AsyncRequestInfo>([] {}, std::wstring(), result::code::download_installer_fail());
    start = std::chrono::steady_clock::now();
    ok = copyPackage(temp, "download-bench") && ok;
    copy.push_back(seconds(std::chrono::steady_clock::now() - start));
    PackageStep previous(info, StringUtl::fromUtf8((temp / "installer" / "installer.zip").string()));
    ExtractSetupExeTask task(info, StringUtl::fromUtf8((temp / "installer" / "setup.exe").string()), 100);
    error::ErrorDetails out = error::ErrorDetails::unspecifiedError();
    ok = task.execute(&previous, error::ErrorDetails::noError(), out).isSuccess() && ok;
    whole.push_back(seconds(std::chrono::steady_clock::now() - start));
    fs::remove(temp / "installer" / "setup.exe", ec);
    std::printf("round %d: extractAll %.3f s, copy + extraction %.3f s (copy %.3f s), removal %.3f s%s\n",
                round + 1, alone.back(), whole.back(), copy.back(), removal.back(), ok ? "" : " (FAILED)");
    if (!ok) return 4;
  }
  const double a = median(alone), b = median(whole);
  std::printf("median extractAll %.3f s, median copy + extraction %.3f s, ratio %.3f\n", a, b, b / a);
  std::printf("median copy %.3f s, median removal of an unpacked package %.3f s\n", median(copy),
              median(removal));
  std::error_code ec;
  fs::remove_all(temp, ec);
  return 0;
}
