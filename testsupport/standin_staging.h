#pragma once
// Staging of the stand-ins of outside programs for multi-process tests (header-only; test
// programs only, which get TB_BINARY_DIR): the program with its plugin.json in an install tree
// (installed through the service by the test, testsupport/product_machine.h), the proxy-password
// cipher settings that the stand-in and its clients share, and the clients' test tool that talks
// to it. The scenario itself is written with standins/<name>/scenario.h.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/RegistryUtl.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/clients/shared/driver_check_defs.h"
#include "installer/helmswardn/sorvo/shared/download_module_defs.h"
#include "plugins/logtransmission/shared/log_transmission_defs.h"
#include "testsupport/product_machine.h"

namespace tessaband::test {

// The service's plug-in table (HKLM, with a closing backslash).
inline const std::string kPluginTableKey =
    StringUtl::toUtf8(RegistryUtl::createServiceParametersKey().createSubKey(L"plugin").getSubKey());

// The names of the outside programs whose roles the stand-in plays.
inline const std::string kDownloadModuleName = StringUtl::toUtf8(sorvo::kModuleName);
inline const std::string kDriverCheckModuleName = StringUtl::toUtf8(gasko::kModuleName);
inline const std::string kLogTransmissionName = StringUtl::toUtf8(lidra::kPluginName);

// Copies a program (mode 0755), making the folders.
inline void stageProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
}

inline void writeTextFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, std::filesystem::perms(0644));
}

// Everything in the file; empty when it cannot be read.
inline std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The cipher settings of the tests ($root/etc/proxy_cipher.json, root's, 0644).
inline void writeTestCipherSettings(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "etc");
  std::filesystem::permissions(root / "etc", std::filesystem::perms(0755));
  writeTextFile(root / "etc" / "proxy_cipher.json",
                R"({"passphrase": "Tb-Test-01!", "key_material": "000102030405060708090a0b0c0d0e0f",)"
                R"( "iv": "f0e1d2c3b4a5968778695a4b3c2d1e0f"})");
}

// The stand-in program where the staged install tree holds it.
inline std::filesystem::path stagedStandIn() { return stagedProductFolder(Product::mtessaxb) / "mtessaxb"; }

// Each stand-in below is staged only: once the service runs (the driver connected), the test
// installs it through the service as the product installs its programs, with its role's name and
// the program's folder: ProductMachine::install(role, program.parent_path()).

// The download-module stand-in in its own role: <install>/mtessaxb/ as the staged install tree holds
// it (the program and its plugin.json). The program's path.
inline std::filesystem::path stageMtessaxb(const std::filesystem::path& install) {
  const auto folder = install / kDownloadModuleName;
  copyInstallLayout(stagedProductFolder(Product::mtessaxb), folder);
  return folder / kDownloadModuleName;
}

// The stand-in program under another role: <install>/<folder>/<role> with a plugin.json naming
// the role beside it. The program's path.
inline std::filesystem::path stageStandInRole(const std::filesystem::path& install, const std::string& role,
                                              const std::filesystem::path& folder) {
  const auto program = install / folder / role;
  stageProgram(stagedStandIn(), program);
  for (auto dir = program.parent_path(); dir != install && dir.has_relative_path(); dir = dir.parent_path())
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
  writeTextFile(install / folder / "plugin.json",
                R"({"plugin_name": ")" + role + R"(", "version": "1.0.0"})");
  return program;
}

// The clients' test tool as the plug-in "sorvoclient": <install>/sorvoclient/sorvo_client with its
// plugin.json. The program's path.
inline const std::string kSorvoClientName = "sorvoclient";
inline std::filesystem::path stageSorvoClient(const std::filesystem::path& install) {
  const auto program = install / kSorvoClientName / "sorvo_client";
  stageProgram(std::filesystem::path(TB_BINARY_DIR) / "installer" / "helmswardn" / "clients" / "tools" /
                   "sorvo_client",
               program);
  std::filesystem::permissions(program.parent_path(), std::filesystem::perms(0755));
  writeTextFile(install / kSorvoClientName / "plugin.json",
                R"({"plugin_name": ")" + kSorvoClientName +
                    R"(", "version": "1.0.0", "executable_name": "sorvo_client"})");
  return program;
}

// The driver-check module's stand-in as "mtessaxa" in <install>/modules/mtessaxa/.
inline std::filesystem::path stageMtessaxa(const std::filesystem::path& install) {
  return stageStandInRole(install, kDriverCheckModuleName,
                          std::filesystem::path("modules") / kDriverCheckModuleName);
}

// The log-transmission plug-in's stand-in as "mtesslog" in <install>/mtesslog/.
inline std::filesystem::path stageMtesslog(const std::filesystem::path& install) {
  return stageStandInRole(install, kLogTransmissionName, kLogTransmissionName);
}

}  // namespace tessaband::test
