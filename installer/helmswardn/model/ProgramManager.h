#pragma once
// The programs of the product for one run, and the program lists that the screens show.
//
// No lock: one manager is used from one thread at a time (a merge appends to the programs that the
// list operations walk).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/helmswardn/model/Program.h"
#include "installer/helmswardn/model/Repository.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::helmswardn {

enum UpdateState : std::uint32_t {
  UPDATE_STATE_UPDATE = 0,  // a new version replaces the installed one
  UPDATE_STATE_NEW = 1,     // a new version, nothing installed
  UPDATE_STATE_NONE = 2,    // no new version; the state of every updated and available row
};

using ProgramInfoList = std::vector<std::shared_ptr<ProgramInfo>>;

class ProgramManager {
 public:
  // Null for a null framework or repository, or an empty version.
  static std::unique_ptr<ProgramManager> create(plugin::PluginFrameworkForN* framework,
                                                std::vector<std::shared_ptr<Program>> programs,
                                                std::shared_ptr<Repository> repository,
                                                const std::wstring& version, bool updateRequired);
  virtual ~ProgramManager() = default;
  ProgramManager(const ProgramManager&) = delete;
  ProgramManager& operator=(const ProgramManager&) = delete;

  virtual bool isUpdateRequired() const { return m_updateRequired; }
  // Every program in order with one date of now; the first failure ends the loop. False without
  // programs.
  virtual bool install();
  virtual bool uninstall();
  virtual bool stop();
  virtual ProgramInfoList getUpdatableProgramList();
  // Merges the "program_list" of the update information file, then lists the updatable programs;
  // empty (and nothing merged) when the file is missing or not JSON.
  virtual ProgramInfoList getUpdatableProgramListFromUpdateInfo(const std::wstring& path);
  virtual ProgramInfoList getUpdatedProgramList();
  virtual ProgramInfoList getAvailableProgramList();
  // True when the product version of this run is older than `version`.
  virtual bool isOlderThan(const std::wstring& version) const;

  // Sets the new versions of the programs held and adds those not held (with modules that only
  // have a new version). Always true.
  bool mergeUpdateInfo(const nlohmann::json& programList);
  static UpdateState getUpdateState(const Program& program);

  const std::vector<std::shared_ptr<Program>>& programs() const { return m_programs; }
  const std::wstring& version() const { return m_version; }

 protected:
  ProgramManager(plugin::PluginFrameworkForN* framework, std::vector<std::shared_ptr<Program>> programs,
                 std::shared_ptr<Repository> repository, std::wstring version, bool updateRequired);

 private:
  using Step = bool (Program::*)();
  bool runEach(Step step);

  plugin::PluginFrameworkForN* m_framework;
  std::shared_ptr<Repository> m_repository;
  std::vector<std::shared_ptr<Program>> m_programs;
  std::wstring m_version;
  bool m_updateRequired;
};

// The manager of an uninstall run that could not build one: no programs; its work succeeds at once
// and its lists are empty.
class NullProgramManager : public ProgramManager {
 public:
  NullProgramManager();
  ~NullProgramManager() override = default;

  bool install() override { return true; }
  bool uninstall() override { return true; }
  bool stop() override { return true; }
  ProgramInfoList getUpdatableProgramList() override { return {}; }
  ProgramInfoList getUpdatedProgramList() override { return {}; }
  ProgramInfoList getAvailableProgramList() override { return {}; }
};

}  // namespace tessaband::helmswardn
