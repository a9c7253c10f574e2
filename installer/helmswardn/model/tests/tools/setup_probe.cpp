// A setup program for the setup-launch tests: writes who started it and with which arguments to
// "probe-<pid>.report" in the folder named by the file "report_folder" beside it (it takes no
// arguments of its own, so it can be started with exactly the ones under test). The report is
// written beside its name and renamed into place.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 2;
  std::ifstream folderFile(self.parent_path() / "report_folder");
  std::string folder;
  if (!std::getline(folderFile, folder) || folder.empty()) return 3;
  std::string report =
      "uid=" + std::to_string(::getuid()) + "\n" + "euid=" + std::to_string(::geteuid()) + "\n";
  for (int i = 1; i < argc; ++i) report += "arg=" + std::string(argv[i]) + "\n";
  const std::string target = folder + "/probe-" + std::to_string(::getpid()) + ".report";
  {
    std::ofstream out(target + ".part", std::ios::binary | std::ios::trunc);
    out << report;
    if (!out) return 4;
  }
  return std::rename((target + ".part").c_str(), target.c_str()) == 0 ? 0 : 5;
}
