#pragma once
// Writes the stand-in's scenario and reads its journal (header-only, for tests and demos). The
// folder is the role's application-data folder ("<shared data folder>/<role>/").
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaband::standin {

class ScenarioWriter {
 public:
  using Json = nlohmann::json;

  explicit ScenarioWriter(std::filesystem::path folder) : m_folder(std::move(folder)) {}

  ScenarioWriter& software(const std::string& id, const Json& info, const std::string& extList = "",
                           const std::string& object = "") {
    Json record = Json::object();
    if (!info.is_null()) record["info"] = info;
    if (!extList.empty()) record["ext_list"] = extList;
    if (!object.empty()) record["object"] = object;
    m_scenario["software"][id] = record;
    return *this;
  }
  ScenarioWriter& download(int chunkBytes, int chunkDelayMs) {
    m_scenario["download"] = {{"chunk_bytes", chunkBytes}, {"chunk_delay_ms", chunkDelayMs}};
    return *this;
  }
  ScenarioWriter& proxy(const std::string& url, const std::string& userId, const std::string& password) {
    m_scenario["proxy"] = {{"url", url}, {"user_id", userId}, {"password", password}};
    return *this;
  }
  // key: "METHOD /resource/", e.g. "POST /refresh/".
  ScenarioWriter& answers(const std::string& key, const Json& queue) {
    m_scenario["answers"][key] = queue;
    return *this;
  }
  // infoList: a file name, null for no stream; not given: the catalogue's entries.
  ScenarioWriter& autoUpdateCheckResult(int afterMs) {
    m_scenario["auto_update_check_result"] = {{"after_ms", afterMs}};
    return *this;
  }
  ScenarioWriter& autoUpdateCheckResult(int afterMs, const Json& infoList) {
    m_scenario["auto_update_check_result"] = {{"after_ms", afterMs}, {"info_list", infoList}};
    return *this;
  }
  // A registration kept from an earlier run: once the module runs, it posts the result to `plugin`
  // of its own user (or `user`) after `afterMs`; infoList as for autoUpdateCheckResult (empty: the
  // catalogue's entries).
  ScenarioWriter& keptRegistration(const std::string& plugin, const std::string& softId, int afterMs,
                                   const std::string& infoList = "", const std::string& user = "") {
    Json kept = {{"plugin", plugin}, {"software_id", softId}, {"after_ms", afterMs}};
    if (!infoList.empty()) kept["info_list"] = infoList;
    if (!user.empty()) kept["user"] = user;
    m_scenario["kept_registration"] = kept;
    return *this;
  }
  // A file of "files/" beside the scenario.
  ScenarioWriter& file(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(m_folder / "files");
    std::filesystem::permissions(m_folder / "files", std::filesystem::perms(0755));
    std::ofstream(m_folder / "files" / name, std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::permissions(m_folder / "files" / name, std::filesystem::perms(0644));
    return *this;
  }

  Json& json() { return m_scenario; }

  // scenario.json appears whole (written beside, then renamed).
  void write() const {
    std::filesystem::create_directories(m_folder);
    const auto part = m_folder / ".scenario.json.part";
    std::ofstream(part, std::ios::binary | std::ios::trunc) << m_scenario.dump(2);
    std::filesystem::permissions(part, std::filesystem::perms(0644));
    std::filesystem::rename(part, m_folder / "scenario.json");
  }

 private:
  std::filesystem::path m_folder;
  Json m_scenario = Json::object();
};

// A failing answer of a scenario queue: {"error": {"code", "kind", "code_text"[, "details"]}}.
inline nlohmann::json errorAnswer(int code, const std::string& kind, const std::string& codeText,
                                  const char* details = nullptr) {
  nlohmann::json e{{"code", code}, {"kind", kind}, {"code_text", codeText}};
  if (details) e["details"] = details;
  return nlohmann::json{{"error", e}};
}

// An entry of a soft-info list: {"basic_soft_info": {"software_id", "version"}}.
inline nlohmann::json softInfoEntry(const std::string& id, const std::string& version) {
  return nlohmann::json{{"basic_soft_info", {{"software_id", id}, {"version", version}}}};
}

// The journal lines of one user, in order (unparsable lines are skipped).
inline std::vector<nlohmann::json> readJournal(const std::filesystem::path& folder, const std::string& user) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(folder / ("journal-" + user + ".jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object()) lines.push_back(value);
  }
  return lines;
}

// The journal lines of one method and resource ("POST", "/refresh/").
inline std::vector<nlohmann::json> journalOf(const std::vector<nlohmann::json>& journal,
                                             const std::string& method, const std::string& resource) {
  std::vector<nlohmann::json> out;
  for (const auto& line : journal)
    if (line.value("method", "") == method && line.value("resource", "") == resource) out.push_back(line);
  return out;
}

}  // namespace tessaband::standin
