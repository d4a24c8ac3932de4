// pagegen: writes a synthetic page (see synthpage.h) as JPEG, PNG or GIF.
//
//   pagegen OUT.{jpg,png,gif} WIDTH HEIGHT SEED
#include <cstdio>
#include <cstdlib>
#include <string>

#include "synthpage.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pagegen OUT.{jpg,png,gif} WIDTH HEIGHT SEED\n");
    return 2;
  }
  const std::string out = argv[1];
  const int w = std::atoi(argv[2]);
  const int h = std::atoi(argv[3]);
  const uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  if (w < 1 || h < 1 || w > 20000 || h > 20000) {
    std::fprintf(stderr, "pagegen: size out of range\n");
    return 2;
  }
  if (!pagegen::writePage(out, w, h, pagegen::drawPage(w, h, seed))) {
    std::fprintf(stderr, "pagegen: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
