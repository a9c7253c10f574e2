#pragma once
// The version block and the licence text embedded into the program (see
// platform/version_resource.h). No function throws.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/module.h"

namespace VersionInfoUtl {

// The running program's version block; false when it has none (size 0) or it cannot be read.
bool loadVersionInfo(std::vector<std::uint8_t>& out);
// "\StringFileInfo\llllcccc\" for the block's single translation (four lower-case hexadecimal
// digits each for language and code page); false when the block lists none or more than one.
bool buildStringFileInfoPath(const std::vector<std::uint8_t>& block, std::string& prefix);
// The string entry `name` of the program's own translation; false for an empty name, a missing
// entry or an empty value.
bool queryStringValue(const std::wstring& name, std::wstring& out);
// The same over a given block (the program's own block is read by queryStringValue).
bool queryStringValue(const std::vector<std::uint8_t>& block, const std::wstring& name, std::wstring& out);
bool getProductVersion(std::wstring& out);
bool getLegalCopyright(std::wstring& out);

// The about text: `firstLine`, "Version " + the product version, an empty line, the copyright, an
// empty line and `lastText`, joined by line feeds. A string the block does not give leaves its
// line empty (the version line then has no "Version " either); empty on any failure.
std::wstring createVersionText(const std::wstring& firstLine, const std::wstring& lastText);

}  // namespace VersionInfoUtl

namespace ResourceUtl {

using ModuleHandle = tessaband::platform::ModuleHandle;

// Appends the bytes of the resource "OSS_LICENSE" of type "LICENSE" to `out`; false when it is
// missing or empty. (Resources are the program's own; the module handle is accepted for the
// callers' sake.)
bool loadResourceData(ModuleHandle module, std::vector<std::uint8_t>& out);
// The licence text decoded from UTF-8; false when loading fails or the bytes are not UTF-8.
bool loadResourceText(ModuleHandle module, std::wstring& out);

}  // namespace ResourceUtl
