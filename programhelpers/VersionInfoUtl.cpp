/*
 * Reads strings from the version block embedded in the program and loads its licence resource. A
 * lookup by name loads the block, learns from buildStringFileInfoPath() under which language and
 * code page the strings are filed, and then queries that prefix plus the name. createVersionText()
 * makes two such lookups, each loading the block anew. In ResourceUtl, loadResourceText() decodes
 * the bytes that loadResourceData() collects.
 */
#include "programhelpers/VersionInfoUtl.h"

#include <cstdio>

#include "common/StringUtl.h"
#include "platform/version_resource.h"

namespace VersionInfoUtl {

bool loadVersionInfo(std::vector<std::uint8_t>& out) {
  try {
    if (tessaband::platform::executablePath().empty()) return false;
    // The size has to be known first, because versionInfo() is handed a buffer already of that
    // length.
    std::size_t size = tessaband::platform::versionInfoSize();
    if (size == 0) return false;
    std::vector<std::uint8_t> block(size, 0);
    if (!tessaband::platform::versionInfo(block)) return false;
    out = std::move(block);
    return true;
  } catch (...) {
    return false;
  }
}

bool buildStringFileInfoPath(const std::vector<std::uint8_t>& block, std::string& prefix) {
  try {
    std::vector<std::uint8_t> translation;
    if (!tessaband::platform::queryVersionValue(block, "\\VarFileInfo\\Translation", translation))
      return false;
    if (translation.size() != 4) return false;  // exactly one language and code-page pair
    // Both numbers are stored low byte first: the bytes 09 04 b0 04 give language 0x0409 and code
    // page 0x04b0, so the prefix ends in 040904b0 and a backslash.
    unsigned language = translation[0] | (translation[1] << 8);
    unsigned codePage = translation[2] | (translation[3] << 8);
    char text[40];
    // Neither number exceeds 0xffff, so each takes exactly four digits and the prefix is 25
    // characters long, which fits the buffer with its terminating zero.
    std::snprintf(text, sizeof text, "\\StringFileInfo\\%04x%04x\\", language, codePage);
    prefix = text;
    return true;
  } catch (...) {
    return false;
  }
}

bool queryStringValue(const std::vector<std::uint8_t>& block, const std::wstring& name, std::wstring& out) {
  try {
    if (name.empty()) return false;
    std::string prefix;
    if (!buildStringFileInfoPath(block, prefix)) return false;
    std::vector<std::uint8_t> value;
    if (!tessaband::platform::queryVersionValue(block, prefix + StringUtl::toUtf8(name), value)) return false;
    std::string text(value.begin(), value.end());
    // Cuts at the first zero byte so that a terminator does not become part of the text. Without
    // one, find() gives npos and substr() keeps everything.
    text = text.substr(0, text.find('\0'));
    if (text.empty()) return false;
    std::wstring wide = StringUtl::fromUtf8(text);
    if (wide.empty()) return false;
    out = std::move(wide);
    return true;
  } catch (...) {
    return false;
  }
}

bool queryStringValue(const std::wstring& name, std::wstring& out) {
  // Tested before loading, so an empty name does not cost a read of the block.
  if (name.empty()) return false;
  std::vector<std::uint8_t> block;
  if (!loadVersionInfo(block)) return false;
  return queryStringValue(block, name, out);
}

bool getProductVersion(std::wstring& out) { return queryStringValue(L"ProductVersion", out); }
bool getLegalCopyright(std::wstring& out) { return queryStringValue(L"LegalCopyright", out); }

std::wstring createVersionText(const std::wstring& firstLine, const std::wstring& lastText) {
  try {
    std::wstring version, copyright;
    std::wstring versionLine = getProductVersion(version) ? L"Version " + version : std::wstring();
    if (!getLegalCopyright(copyright)) copyright.clear();
    return firstLine + L"\n" + versionLine + L"\n\n" + copyright + L"\n\n" + lastText;
  } catch (...) {
    return std::wstring();
  }
}

}  // namespace VersionInfoUtl

namespace ResourceUtl {

bool loadResourceData(ModuleHandle, std::vector<std::uint8_t>& out) {
  try {
    std::vector<std::uint8_t> bytes;
    if (!tessaband::platform::findEmbeddedResource("LICENSE", "OSS_LICENSE", bytes) || bytes.empty())
      return false;
    // Earlier content of out stays in front of the new bytes. loadResourceText() passes a fresh
    // vector, so its text holds the resource alone.
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  } catch (...) {
    return false;
  }
}

bool loadResourceText(ModuleHandle module, std::wstring& out) {
  try {
    std::vector<std::uint8_t> bytes;
    if (!loadResourceData(module, bytes)) return false;
    std::wstring text = StringUtl::fromUtf8(std::string(bytes.begin(), bytes.end()));
    if (text.empty()) return false;
    out = std::move(text);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace ResourceUtl
