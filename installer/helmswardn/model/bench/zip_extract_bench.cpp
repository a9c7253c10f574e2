// Extracts one archive with ZipAccess, for scripts/zip-extract-bench.sh, which times it against
// `unzip -q` and reads its peak resident memory, and scripts/zip-against-python.sh, which compares
// what it makes with python's zipfile. Usage: zip_extract_bench ARCHIVE DESTINATION
// A failed extraction prints its cause on stderr and exits 1.
#include <cstdio>

#include "common/StringUtl.h"
#include "installer/helmswardn/model/ZipAccess.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zip_extract_bench ARCHIVE DESTINATION\n");
    return 2;
  }
  auto zip = tessaband::helmswardn::ZipAccess::create(StringUtl::fromUtf8(argv[1]));
  if (!zip) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  if (zip->extractAll(StringUtl::fromUtf8(argv[2]))) return 0;
  std::fprintf(stderr, "%s\n", StringUtl::toUtf8(zip->failure()).c_str());
  return 1;
}
