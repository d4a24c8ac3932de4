// The vector kernels against the plain ones: the flood, the PNG filter rows
// and the JPEG colour conversion give the same bytes either way, on shapes
// around the vector widths, the sample pages and the JPEG conformance files.
#include "common/cpu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "cleaning/clean.h"
#include "cleaning/flood.h"
#include "cleaning/image.h"
#include "cleaning/png_encode.h"
#include "common/fs.h"
#include "testkit.h"

namespace printprep {
namespace {

// f's result with the processor's best kernels and with the plain ones.
template <typename T>
std::pair<T, T> bothWays(const std::function<T()>& f) {
  forcePlainKernels(false);
  T best = f();
  forcePlainKernels(true);
  T plain = f();
  forcePlainKernels(false);
  return {std::move(best), std::move(plain)};
}

bool vectorKernels() {
  forcePlainKernels(false);
  return activeKernels() != kernelSet::plain;
}

// Gray levels that join and split in every way: smooth areas, steps of
// about the flood's tolerance, noise.
grayImage patchyImage(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  grayImage g{w, h, std::vector<uint8_t>(size_t{w} * h)};
  for (size_t i = 0; i < g.gray.size(); ++i) {
    const uint32_t r = rng() % 16;
    g.gray[i] = static_cast<uint8_t>(r < 10 ? 200 + (rng() % 7) : r < 14 ? 180 + (rng() % 14) : rng() % 256);
  }
  return g;
}

TEST(Kernels, ForcingPlainKernelsIsSeen) {
  forcePlainKernels(true);
  EXPECT_EQ(activeKernels(), kernelSet::plain);
  forcePlainKernels(false);
#if defined(PRINTPREP_X86_KERNELS)
  EXPECT_NE(activeKernels(), kernelSet::plain) << "every x86-64 processor has SSE2";
#endif
}

TEST(Kernels, FloodAndFiltersGiveTheSameBytesEitherWay) {
  if (!vectorKernels()) GTEST_SKIP() << "this build or processor has only the plain kernels: nothing to compare";
  // Widths around the 16- and 32-byte vectors and the 62-pixel runs.
  for (const uint32_t w : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 97u, 200u}) {
    for (const uint32_t h : {1u, 2u, 7u, 70u}) {
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
      const grayImage src = patchyImage(w, h, w * 1000 + h);
      const auto [best, plain] = bothWays<std::vector<uint8_t>>([&] {
        cleaningWorkspace ws;
        return cleanImage(src, ws).value().gray;
      });
      EXPECT_TRUE(best == plain) << "the flood differs";
      const canvas c{w, h, best};
      const auto [bestRows, plainRows] = bothWays<std::vector<uint8_t>>([&] {
        std::vector<uint8_t> rows((size_t{3} * w + 1) * h);
        std::vector<uint8_t> zeroRow;
        filterRows(c, rows.data(), zeroRow);
        return rows;
      });
      EXPECT_TRUE(bestRows == plainRows) << "the filtered rows differ";
    }
  }
}

TEST(Kernels, ImagesDecodeAndCleanToTheSameBytesEitherWay) {
  if (!vectorKernels()) GTEST_SKIP() << "this build or processor has only the plain kernels: nothing to compare";
  std::vector<std::string> files;
  for (const std::string& name : testkit::sampleNames()) files.push_back(testkit::samplesDir() + "/" + name);
  const std::string corpus = testkit::corpusDir();
  if (corpus.empty()) {
    std::printf("[ SKIPPED  ] the JPEG conformance files (../shared/corpus is absent); the sample pages only\n");
  } else {
    for (const auto& e : std::filesystem::recursive_directory_iterator(corpus + "/jpeg")) {
      if (e.is_regular_file()) files.push_back(e.path().string());
    }
  }
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(testkit::readWholeFile(file, &bytes).ok());
    const auto [best, plain] = bothWays<std::vector<uint8_t>>([&] {
      cleaningWorkspace ws;
      result<grayImage> decoded = decodeImage(bytes, ws);
      if (!decoded || decoded->width == 0 || decoded->height == 0) return std::vector<uint8_t>{};
      std::vector<uint8_t> out = decoded->gray;
      const canvas c = cleanImage(decoded.value(), ws).value();
      out.insert(out.end(), c.gray.begin(), c.gray.end());
      return out;
    });
    EXPECT_TRUE(best == plain);
  }
}

}  // namespace
}  // namespace printprep
