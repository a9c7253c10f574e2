#pragma once
// Common ground of the program and module tests: a machine of their own with the real repository,
// a repository double whose chosen writes and deletions fail, small module package trees in a
// scratch folder, and the log lines of the test process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "common/StringUtl.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/ServiceWait.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

namespace tessaband::test {

// The real repository with chosen operations made to fail ("writeModuleEntry:update_date",
// "deleteProgramEntry:version_before_update", ...).
class FailingRepository : public helmswardn::Repository {
 public:
  explicit FailingRepository(std::set<std::string> failing)
      : Repository(L"mtessman"), m_failing(std::move(failing)) {}

  bool writeProgramEntry(const std::wstring& p, const std::wstring& v, const std::wstring& t) override {
    return !fails("writeProgramEntry", v) && Repository::writeProgramEntry(p, v, t);
  }
  bool deleteProgramEntry(const std::wstring& p, const std::wstring& v) override {
    return !fails("deleteProgramEntry", v) && Repository::deleteProgramEntry(p, v);
  }
  bool writeModuleEntry(const std::wstring& m, const std::wstring& v, const std::wstring& t) override {
    return !fails("writeModuleEntry", v) && Repository::writeModuleEntry(m, v, t);
  }

 private:
  bool fails(const std::string& op, const std::wstring& value) const {
    return m_failing.count(op + ":" + StringUtl::toUtf8(value)) != 0;
  }
  std::set<std::string> m_failing;
};

// An install tree: the main program's folder "opt/mtessman/" (the package root) with module
// packages beside it.
class PackageTree {
 public:
  explicit PackageTree(const std::filesystem::path& top) : m_top(top / "opt") {
    std::filesystem::create_directories(m_top / "mtessman");
  }
  std::wstring packageRoot() const { return StringUtl::fromUtf8((m_top / "mtessman").string() + "/"); }
  const std::filesystem::path& top() const { return m_top; }

  // The main plugin.json.
  void writeMain(const nlohmann::json& json) const { write(m_top / "mtessman" / "plugin.json", json.dump()); }
  void writeMainText(const std::string& text) const { write(m_top / "mtessman" / "plugin.json", text); }
  // A package folder opt/<folder>/ with its plugin.json and (when executable is not empty) the
  // executable file.
  void addPackage(const std::string& folder, const std::string& name, const std::string& version,
                  const std::string& executable = "prog", bool makeExecutable = true) const {
    nlohmann::json json = {{"plugin_name", name}, {"version", version}, {"executable_name", executable}};
    addPackageJson(folder, json.dump());
    if (makeExecutable && !executable.empty()) write(m_top / folder / executable, "#!/bin/true\n");
  }
  void addPackageJson(const std::string& folder, const std::string& text) const {
    std::filesystem::create_directories(m_top / folder);
    write(m_top / folder / "plugin.json", text);
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  std::filesystem::path m_top;
};

// A module entry of a program list: {"name", "version", "path": "../<name>/", "attribute"?}.
inline nlohmann::json moduleEntry(const std::string& name, const std::string& version, bool manager = false,
                                  const std::string& folder = "") {
  nlohmann::json m = {
      {"name", name}, {"version", version}, {"path", "../" + (folder.empty() ? name : folder) + "/"}};
  if (manager) m["attribute"] = "manager";
  return m;
}
inline nlohmann::json programEntry(const std::string& name, const std::string& version,
                                   const std::vector<nlohmann::json>& modules) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : modules) list.push_back(m);
  nlohmann::json entry = nlohmann::json::object();
  entry["name"] = name;
  entry["version"] = version;
  entry["module_list"] = list;
  return entry;
}

// The message parts of the log lines written since `mark`, in order.
inline std::vector<std::string> logMessagesSince(std::size_t mark) {
  std::vector<std::string> lines;
  std::string all = LogCapture::since(mark);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    // The message follows the closing bracket of "[function() in file, line N]".
    const std::size_t pos = line.find(", line ");
    const std::size_t close = pos == std::string::npos ? std::string::npos : line.find(']', pos);
    lines.push_back(close == std::string::npos ? line : line.substr(close + 1));
    start = end + 1;
  }
  return lines;
}

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::enable(L"modeltest");
    machine = std::make_unique<MachineRoot>();
    repository = helmswardn::Repository::create(L"mtessman");
    ASSERT_TRUE(repository);
    mark = LogCapture::mark();
  }

  // Answers the request for the plug-in or argument `who` (any when empty) as given; the others as
  // before.
  void answerFor(const std::string& request, const std::string& who,
                 FakeFramework::Answer answer = FakeFramework::Answer::Error) {
    auto previous = framework.answerFor;
    const std::wstring wide = StringUtl::fromUtf8(who);
    framework.answerFor = [=](const FakeFramework::Call& c) {
      return c.request == request && (wide.empty() || c.argument == wide || c.plugin == wide) ? answer
                                                                                              : previous(c);
    };
  }
  std::vector<std::string> logs() const { return logMessagesSince(mark); }
  // The messages that start with one of the prefixes.
  std::vector<std::string> logsStartingWith(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out;
    for (const auto& l : logs()) {
      for (const auto& p : prefixes) {
        if (l.rfind(p, 0) == 0) {
          out.push_back(l);
          break;
        }
      }
    }
    return out;
  }
  std::string moduleValue(const std::string& module, const wchar_t* value) const {
    return StringUtl::toUtf8(repository->readModuleEntry(StringUtl::fromUtf8(module), value));
  }
  std::string programValue(const std::string& program, const wchar_t* value) const {
    return StringUtl::toUtf8(repository->readProgramEntry(StringUtl::fromUtf8(program), value));
  }

  std::unique_ptr<MachineRoot> machine;
  std::shared_ptr<helmswardn::Repository> repository;
  FakeFramework framework;
  std::size_t mark = 0;
};

}  // namespace tessaband::test
