#pragma once
// Resources embedded into a program at build time (in place of the resource section of an
// executable): the version block with its translation and string entries, and named resources such
// as the licence text. The CMake function tessaband_embed_resources() (cmake/version_resource.cmake)
// generates a source file that registers them during static initialisation.
//
// Version block: UTF-8 lines "sub-block path=value", e.g.
//   \VarFileInfo\Translation=041104b0
//   \StringFileInfo\041104b0\ProductVersion=1.2.3.4
// The translation line lists one language and code-page pair as 8 hexadecimal digits per pair,
// pairs separated by blanks. A program lists exactly one pair; readers reject a block with more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaband::platform {

// Resource type and name of the version block.
inline constexpr const char* version_resource_type = "RT_VERSION";
inline constexpr const char* version_resource_name = "1";

struct EmbeddedResource {
  const char* type;
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

// Registers resources of the program (called by the generated source; the data must stay alive for
// the process's life). A later registration of the same type and name replaces the earlier one.
void registerEmbeddedResources(const EmbeddedResource* resources, std::size_t count);

// Picture resource types: BMP or PNG files, embedded as they are.
inline constexpr const char* bitmap_resource_type = "BITMAP";
inline constexpr const char* icon_resource_type = "ICON";

// The bytes of a registered resource; false (out unchanged) when there is none. Names compare
// without ASCII case; types compare exactly.
bool findEmbeddedResource(const std::string& type, const std::string& name, std::vector<std::uint8_t>& out);

// The size of the program's version block; 0 when it has none.
std::size_t versionInfoSize();
// The program's version block into `out` (resized to its size); false when it has none.
bool versionInfo(std::vector<std::uint8_t>& out);

// The value of a sub-block of a version block: for "\VarFileInfo\Translation" 4 bytes per pair
// (language id, then code page, each 16-bit little-endian); for a string entry its UTF-8 bytes.
// False when the block has no such entry or the block is malformed.
bool queryVersionValue(const std::vector<std::uint8_t>& block, const std::string& subBlock,
                       std::vector<std::uint8_t>& value);

// Builds a version block (the generator's form; also used by tests).
struct VersionTranslation {
  std::uint16_t language;
  std::uint16_t codePage;
};
std::vector<std::uint8_t> buildVersionBlock(const std::vector<VersionTranslation>& translations,
                                            const std::vector<std::pair<std::string, std::string>>& strings);

}  // namespace tessaband::platform
