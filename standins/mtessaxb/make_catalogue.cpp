// make-catalogue: writes the download-module stand-in's catalogue for the demo and the tests: a
// newer version of the product (its software id for the installation's destination) with its
// extended-information package and its installer package, whose setup program is a shell script
// that writes a report of how it ran.
//
//   make-catalogue --version V --report-dir DIR [--destination dom|exp] [--chunk-bytes N]
//                  [--chunk-delay-ms N] [--install-dir PREFIX] [--package-mib N]
//   make-catalogue --help   (prints the usage)
//
// Works on the machine of TESSABAND_ROOT, as root: the catalogue goes into the stand-in's data
// folder (scenario.json and files/). The report of one setup run is DIR/setup-<pid>.report with
// the lines "uid=", "sudo_uid=", "started_ns=" (the wall clock) and one "arg=" per argument; DIR
// is root's alone. With --install-dir the setup program installs what it carries, as a real one
// would: the newer product's program list (PREFIX/mtessman/plugin.json with the offered version,
// held in the script) replaces the installed one, and `mtessman --update` records it; its exit
// code is the report's "update_rc=". With --package-mib the installer package carries N MiB of
// pseudo-random bytes beside its setup program (stored, so that the package is that large), for a
// download of that size.
#include <minizip/zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <boost/program_options.hpp>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/sorvo/shared/download_module_defs.h"
#include "platform/files.h"
#include "programhelpers/SoftwareId.h"
#include "standins/mtessaxb/scenario.h"

namespace fs = std::filesystem;
namespace po = boost::program_options;

namespace {

struct Entry {
  std::string name;
  std::string data;
  std::uint32_t mode;   // Unix mode of the entry
  bool stored = false;  // kept as it is, not deflated
};

// A zip archive of the entries, made on Unix (so that their modes travel); empty on failure.
std::string zipOf(const fs::path& scratch, const std::vector<Entry>& entries) {
  const std::string path = scratch.string();
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!z) return {};
  bool ok = true;
  for (const Entry& e : entries) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 2026;
    info.tmz_date.tm_mday = 1;
    info.external_fa = (0100000u | e.mode) << 16;
    if (zipOpenNewFileInZip4_64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : Z_DEFAULT_COMPRESSION, 0,
                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8 | 20, 0,
                                0) != ZIP_OK) {
      ok = false;
      break;
    }
    if (!e.data.empty() &&
        zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK)
      ok = false;
    if (zipCloseFileInZip(z) != ZIP_OK) ok = false;
  }
  if (zipClose(z, nullptr) != ZIP_OK) ok = false;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::remove(scratch, ec);
  return ok ? bytes : std::string();
}

// `bytes` pseudo-random bytes (the same ones every time).
std::string noise(std::size_t bytes) {
  std::string out(bytes, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < bytes; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (std::size_t k = 0; k < 8 && i + k < bytes; ++k) out[i + k] = static_cast<char>(state >> (8 * k));
  }
  return out;
}

// A text for a single-quoted shell word.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The setup program runs as root: its reports go to a folder of root's alone (0755), made or checked
// from its parent's descriptor without following a link. Whatever stands in its place and is not
// already such a folder (a link, another account's folder, a folder others could write to and so
// fill with links) is moved aside, so the script's writes land in no file but its own.
bool makeReportFolder(const fs::path& asked, std::error_code& ec) {
  namespace files = tessaband::platform::files;
  fs::path reports = asked.lexically_normal();
  if (!reports.has_filename()) reports = reports.parent_path();
  if (!reports.has_filename() || reports == reports.root_path()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  fs::create_directories(reports.parent_path(), ec);
  const files::Descriptor parent = files::openFolder(reports.parent_path(), ec);
  if (!parent.valid()) return false;
  const std::string name = reports.filename().string();
  const auto info = files::inspectAt(parent, name, ec);
  if (info && (!info->isDirectory || info->isSymlink || info->owner != 0 || (info->mode & 07022) != 0)) {
    ec = files::moveAside(parent, name);
    if (ec) return false;
  }
  files::FolderForm form;
  form.owner = 0;
  form.mode = 0755;
  return files::ensureFolderAt(parent, name, form, ec).valid();
}

int run(int argc, char** argv) {
  po::options_description options("make-catalogue");
  options.add_options()("version", po::value<std::string>()->required(), "offered product version")(
      "report-dir", po::value<std::string>()->required(), "folder of the setup program's reports")(
      "destination", po::value<std::string>()->default_value("exp"), "dom or exp")(
      "chunk-bytes", po::value<int>()->default_value(65536), "download chunk size")(
      "chunk-delay-ms", po::value<int>()->default_value(0), "pause between download chunks")(
      "install-dir", po::value<std::string>(), "the installed product the setup program updates")(
      "package-mib", po::value<int>()->default_value(0), "MiB of filler in the installer package")(
      "help", "print this usage");
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(argc, argv).options(options).run(), vm);
    if (vm.count("help")) {
      std::cout << "usage: make-catalogue --version V --report-dir DIR [options]\n" << options << std::flush;
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "make-catalogue: " << e.what() << "\n" << options << std::endl;
    return 2;
  }
  const std::string version = vm["version"].as<std::string>();
  const fs::path reports = vm["report-dir"].as<std::string>();
  const std::string destination = vm["destination"].as<std::string>();
  if (destination != "dom" && destination != "exp") {
    std::cerr << "make-catalogue: the destination is dom or exp" << std::endl;
    return 2;
  }
  if (!reports.is_absolute()) {
    std::cerr << "make-catalogue: the report folder must be an absolute path" << std::endl;
    return 2;
  }
  const int packageMib = vm["package-mib"].as<int>();
  if (packageMib < 0 || packageMib > 900) {
    std::cerr << "make-catalogue: the package filler is 0 to 900 MiB" << std::endl;
    return 2;
  }
  std::wstring softwareId;
  if (!tessaband::SoftwareId::get(StringUtl::fromUtf8(destination), softwareId)) {
    std::cerr << "make-catalogue: no software id for " << destination << std::endl;
    return 1;
  }
  const std::string data =
      StringUtl::toUtf8(tessaband::ApplicationData(tessaband::sorvo::kModuleName).getPath());
  if (data.empty()) {
    std::cerr << "make-catalogue: the stand-in's data folder cannot be made (TESSABAND_ROOT, root?)"
              << std::endl;
    return 1;
  }
  // The newer product the setup program carries: the installed program list with the offered
  // version for the product and its program.
  std::string product;
  fs::path prefix;
  if (vm.count("install-dir")) {
    prefix = vm["install-dir"].as<std::string>();
    if (!prefix.is_absolute()) {
      std::cerr << "make-catalogue: the install folder must be an absolute path" << std::endl;
      return 2;
    }
    std::ifstream in(prefix / "mtessman" / "plugin.json", std::ios::binary);
    nlohmann::json list = nlohmann::json::parse(in, nullptr, false);
    if (!in || !list.is_object() || !list.contains("program_list") || !list["program_list"].is_array()) {
      std::cerr << "make-catalogue: no program list in " << (prefix / "mtessman" / "plugin.json").string()
                << std::endl;
      return 1;
    }
    list["version"] = version;
    for (auto& program : list["program_list"])
      if (program.is_object() && program.value("name", "") == "Tessaband") program["version"] = version;
    product = list.dump(2) + "\n";
  }
  std::error_code ec;
  if (!makeReportFolder(reports, ec)) {
    std::cerr << "make-catalogue: the report folder " << reports.string()
              << " cannot be made: " << ec.message() << std::endl;
    return 1;
  }

  std::string install;
  if (!product.empty()) {
    const char* root = std::getenv("TESSABAND_ROOT");
    // The setup program carries its product in itself, as a self-extracting one does: it is run
    // from a copy of its own, away from the rest of the package.
    install = "prefix=" + shellQuoted(prefix.string()) + "\n" +
              (root != nullptr && *root != '\0'
                   ? "TESSABAND_ROOT=" + shellQuoted(root) + "; export TESSABAND_ROOT\n"
                   : std::string()) +
              "cat > \"$prefix/mtessman/plugin.json.new\" <<'TESSABAND_PRODUCT' &&\n" + product +
              "TESSABAND_PRODUCT\n"
              "  mv \"$prefix/mtessman/plugin.json.new\" \"$prefix/mtessman/plugin.json\" &&\n"
              "  \"$prefix/mtessman/mtessman\" --update\n"
              "rc=$?\n";
  }
  const std::string script =
      "#!/bin/sh\n"
      "# The demo product's setup program: installs what it carries, then reports how it ran.\n" +
      install + "f=" + shellQuoted((reports / "setup-").string()) +
      "$$.report\n"
      "{ echo \"uid=$(id -u)\"; echo \"sudo_uid=${SUDO_UID:-}\"; echo \"started_ns=$(date +%s%N)\";\n" +
      (install.empty() ? std::string() : std::string("  echo \"update_rc=$rc\";\n")) +
      "  for a in \"$@\"; do echo \"arg=$a\"; done; } > \"$f.part\" && mv \"$f.part\" \"$f\"\n";
  const fs::path scratch = fs::path(data) / ".make-catalogue.zip";
  const std::string inner = zipOf(scratch, {{"ubek.json", R"({"setup_exe": "bin/setup.sh"})", 0644}});
  std::vector<Entry> packaged{{"bin/setup.sh", script, 0755}, {"misc/ubek.zip", inner, 0644}};
  if (packageMib > 0)
    packaged.push_back({"misc/filler.bin", noise(static_cast<std::size_t>(packageMib) << 20), 0644, true});
  const std::string installer = inner.empty() ? std::string() : zipOf(scratch, packaged);
  // The newer product's program, as the update information lists it for the updatable list.
  const nlohmann::json updateInfo{
      {"program_list", nlohmann::json::array({nlohmann::json{{"name", "Tessaband"}, {"version", version}}})}};
  // Its wording adds no texts: one language file of each language the program reads, named as the
  // program names them.
  const std::string ext = zipOf(scratch, {{"ubek.json", updateInfo.dump(), 0644},
                                          {"wording/english.json", "{}", 0644},
                                          {"wording/japanese.json", "{}", 0644},
                                          {"wording/arabic.json", "{}", 0644}});
  if (installer.empty() || ext.empty()) {
    std::cerr << "make-catalogue: the packages cannot be written" << std::endl;
    return 1;
  }
  const std::string id = StringUtl::toUtf8(softwareId);
  tessaband::standin::ScenarioWriter writer{fs::path(data)};
  writer.file("ext.zip", ext)
      .file("installer.zip", installer)
      .software(id, tessaband::standin::softInfoEntry(id, version), "ext.zip", "installer.zip")
      .download(vm["chunk-bytes"].as<int>(), vm["chunk-delay-ms"].as<int>());
  writer.write();
  std::cout << "catalogue: " << id << " " << version << " in " << data << "\n"
            << "setup reports: " << reports.string() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "make-catalogue: " << e.what() << std::endl;
    return 1;
  }
}
