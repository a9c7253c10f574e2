#pragma once
// The product on a test's machine, installed the way the product installs itself: each program's
// folder copied from the install tree that `cmake --install` staged from this build
// (testsupport/staged_tree.h: the program, its plugin.json, wording and layouts, as the install lays
// them out) into the machine's install tree with the install's modes (folders and programs 0755,
// other files 0644), and registered through the service's POST /system/plugin/ (the request that
// Module::install sends): the service runs the plug-in's install run and writes its row of the
// plug-in table. No test writes that table.
//
//   svc_test::Harness h;                       // the machine root, the service in opt/service/
//   tessaband::test::ProductMachine product(h);
//   product.stage(tessaband::test::Product::mtesslog);
//   ASSERT_TRUE(h.createService() && h.startService() && h.connectDriver());
//   ASSERT_TRUE(product.install(tessaband::test::Product::mtesslog).ok);
//
// A test program may stand in for a product's program in the product's folder (stageStandingIn),
// and a test may give the folder a plugin.json of its own from the build tree (stageWithPluginJson);
// everything else in the folder is the install's.
// The test plug-in (no product program) is staged by stageTestPlugin, and only there.
// Header only; test programs only (they get TB_BINARY_DIR).
#include <filesystem>
#include <string>
#include <system_error>

#include "testsupport/e2e_harness.h"
#include "testsupport/staged_tree.h"

namespace tessaband::test {

// The programs of the staged install trees.
enum class Product { mtessman, mtessntf, mtessdly, mtesslog, tumbedemo, mtessaxb };

// The program's name (its folder's and its plugin.json's).
inline std::string productName(Product p) {
  switch (p) {
    case Product::mtessman:
      return "mtessman";
    case Product::mtessntf:
      return "mtessntf";
    case Product::mtessdly:
      return "mtessdly";
    case Product::mtesslog:
      return "mtesslog";
    case Product::tumbedemo:
      return "tumbedemo";
    case Product::mtessaxb:
      return "mtessaxb";
  }
  return std::string();
}

// The program's folder in the staged install tree (the download-module stand-in's is the component
// "demo"'s).
inline std::filesystem::path stagedProductFolder(Product p) {
  if (p == Product::mtessaxb)
    return stagedEntry(stagedDemoTree(), std::filesystem::path("modules") / "mtessaxb");
  return stagedEntry(stagedProductTree(), productName(p));
}

// The machine's tools, which the install puts in bin/ beside the programs' folders.
enum class Tool { platformctl, sessionAgent, proxyConfig };

inline std::string toolName(Tool t) {
  switch (t) {
    case Tool::platformctl:
      return "platformctl";
    case Tool::sessionAgent:
      return "session-agent";
    case Tool::proxyConfig:
      return "proxy-config";
  }
  return std::string();
}

// The tool in the staged install tree.
inline std::filesystem::path stagedTool(Tool t) {
  return stagedEntry(stagedProductTree(), std::filesystem::path("bin") / toolName(t));
}

// Copies a staged folder to `to` with the install's modes: every folder 0755, every executable file
// 0755, every other 0644 (whatever umask the staging ran under).
inline void copyInstallLayout(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  fs::permissions(to, static_cast<fs::perms>(0755));
  for (fs::recursive_directory_iterator it(from), end; it != end; ++it) {
    const fs::path target = to / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(target);
      fs::permissions(target, static_cast<fs::perms>(0755));
    } else if (it->is_regular_file()) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
      const bool executable = (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      fs::permissions(target, static_cast<fs::perms>(executable ? 0755 : 0644));
    }
  }
}

class ProductMachine {
 public:
  explicit ProductMachine(svc_test::Harness& machine) : m_machine(machine) {}

  // The program's install folder, opt/<relative> (by default opt/<name>/).
  std::filesystem::path folder(Product p) const { return m_machine.opt() / productName(p); }
  // The program in it.
  std::filesystem::path program(Product p) const { return folder(p) / productName(p); }

  // Copies the program's staged folder to `to` (by default opt/<name>/) (copyInstallLayout). The
  // install folder.
  std::filesystem::path stage(Product p) { return stage(p, folder(p)); }
  std::filesystem::path stage(Product p, const std::filesystem::path& to) {
    makeFolders(to);
    copyInstallLayout(stagedProductFolder(p), to);
    return to;
  }

  // The product's folder as stage() gives it, with a test program standing in for the product's
  // own (as the engine driver stands in for mtessman): `standIn` copied over the program, under
  // the product's name, mode 0755. The install folder.
  std::filesystem::path stageStandingIn(Product p, const std::filesystem::path& standIn) {
    namespace fs = std::filesystem;
    const fs::path to = stage(p);
    fs::copy_file(standIn, program(p), fs::copy_options::overwrite_existing);
    fs::permissions(program(p), static_cast<fs::perms>(0755));
    return to;
  }

  // The product's folder as stage() gives it, with a plugin.json of the build tree (a program list
  // of the test's own, as the stand-ins' list of the main program's tests) in place of the
  // product's, mode 0644. The install folder.
  std::filesystem::path stageWithPluginJson(Product p, const std::filesystem::path& pluginJson) {
    namespace fs = std::filesystem;
    const fs::path to = stage(p);
    fs::copy_file(pluginJson, to / "plugin.json", fs::copy_options::overwrite_existing);
    fs::permissions(to / "plugin.json", static_cast<fs::perms>(0644));
    return to;
  }

  // A tool of the machine at opt/bin/<name>, mode 0755, where `cmake --install` puts it (the
  // programs that mtessman --install names in the files it places). The tool's path.
  std::filesystem::path stage(Tool t) {
    namespace fs = std::filesystem;
    const fs::path to = m_machine.opt() / "bin" / toolName(t);
    makeFolders(to.parent_path());
    fs::copy_file(stagedTool(t), to, fs::copy_options::overwrite_existing);
    fs::permissions(to, static_cast<fs::perms>(0755));
    return to;
  }

  // The test plug-in (service/tests/tools/test_plugin) at opt/<name>/<name> with its plugin.json:
  // the given program options after "--log <the machine's plug-in log>" (Harness::stagePlugin).
  std::filesystem::path stageTestPlugin(const std::string& name, const std::string& options = "",
                                        const std::string& version = "1.0.0") {
    m_machine.stagePlugin(name, options, version);
    return m_machine.opt() / name / name;
  }

  // Registers the staged program through the service's POST /system/plugin/ (the running service,
  // the driver connected): its install run, then its row of the plug-in table.
  svc_test::Answer install(Product p) { return install(productName(p), folder(p)); }
  svc_test::Answer install(const std::string& name, const std::filesystem::path& installFolder) {
    return m_machine.installFrom(name, installFolder);
  }

 private:
  // The folder and every folder above it up to opt/, 0755.
  void makeFolders(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    for (fs::path d = dir; d != m_machine.opt() && d.has_relative_path() && d != d.parent_path();
         d = d.parent_path())
      fs::permissions(d, static_cast<fs::perms>(0755));
  }

  svc_test::Harness& m_machine;
};

}  // namespace tessaband::test
