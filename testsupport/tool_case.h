#pragma once
// One case of a test tool's command line, "name,argument,...": its name and its arguments by
// position, empty where the case gives none. Header-only.
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace tessaband::test {

class ToolCase {
 public:
  explicit ToolCase(const std::string& text) {
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) m_parts.push_back(part);
  }

  // The first comma-separated field; empty for an empty case.
  std::string name() const { return arg(0); }
  // Field i (the name is field 0); empty past the end.
  std::string arg(std::size_t i) const { return i < m_parts.size() ? m_parts[i] : std::string(); }

 private:
  std::vector<std::string> m_parts;
};

}  // namespace tessaband::test
