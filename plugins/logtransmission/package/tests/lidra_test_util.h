#pragma once
// Helpers of the log-package tests: zip read-back with minizip's reader, fixture files, captured
// log lines.
#include <gtest/gtest.h>
#include <unzip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/StringUtl.h"

namespace lidra_test {

namespace fs = std::filesystem;

struct ZipEntry {
  std::string name;
  int method = -1;
  unsigned long dosDate = 0;
  unsigned long flag = 0;
  std::string data;
};

// Every entry in central-directory order; fails the test when the archive cannot be read.
inline std::vector<ZipEntry> readZip(const std::string& bytes) {
  std::vector<ZipEntry> out;
  // minizip's reader cannot find a central directory at offset 0: an archive without entries is
  // its end record alone.
  if (bytes.size() == 22 && bytes.compare(0, 4, "PK\x05\x06") == 0) return out;
  const fs::path tmp = fs::temp_directory_path() /
                       ("lidra_zip_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                        "_" + std::to_string(reinterpret_cast<std::uintptr_t>(&out)));
  { std::ofstream(tmp, std::ios::binary) << bytes; }
  unzFile zip = unzOpen64(tmp.c_str());
  EXPECT_NE(zip, nullptr) << "not a zip archive";
  if (zip == nullptr) {
    fs::remove(tmp);
    return out;
  }
  for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[1024];
    unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
    ZipEntry e;
    e.name = name;
    e.method = static_cast<int>(info.compression_method);
    e.dosDate = info.dosDate;
    e.flag = info.flag;
    if (unzOpenCurrentFile(zip) == UNZ_OK) {
      char buffer[4096];
      int n;
      while ((n = unzReadCurrentFile(zip, buffer, sizeof(buffer))) > 0)
        e.data.append(buffer, static_cast<std::size_t>(n));
      EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << "CRC of " << e.name;
    }
    out.push_back(e);
  }
  unzClose(zip);
  fs::remove(tmp);
  return out;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<ZipEntry> readZipFile(const fs::path& path) { return readZip(readFile(path)); }

inline void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

inline std::string utf8(const std::wstring& text) { return StringUtl::toUtf8(text); }

// Log lines go to standard error ("debug_view") in this machine; the capture collects them.
inline void logToStandardError(const fs::path& machineRoot) {
  writeFile(machineRoot / "ProgramData" / "MARVU_TSB" / "logsetting.json", R"({"output_type":"debug_view"})");
}

}  // namespace lidra_test
