// Decodes every file named on the command line, or found below a named
// directory, and asks Valgrind's memcheck whether each decoded image is fully
// defined. Run under memcheck by make test: any read of memory never written
// that decides a branch, an address or a pixel is reported, which the
// sanitizer build cannot see. A path that does not exist is reported and
// skipped (the shared corpus is not part of a clone).
#include <valgrind/memcheck.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cleaning/image.h"

namespace {

void decodeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const printprep::result<printprep::grayImage> decoded = printprep::decodeImage(bytes);
  if (!decoded || decoded->gray.empty()) return;
  if (VALGRIND_CHECK_MEM_IS_DEFINED(decoded->gray.data(), decoded->gray.size()) != 0) {
    std::fprintf(stderr, "undefined pixels decoded from %s\n", path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else if (std::filesystem::exists(arg, ec)) {
      files.push_back(arg);
    } else {
      std::printf("%s: absent, skipped\n", argv[i]);
    }
    for (const auto& f : files) decodeFile(f);
    count += files.size();
  }
  std::printf("%zu files decoded\n", count);
  return 0;
}
