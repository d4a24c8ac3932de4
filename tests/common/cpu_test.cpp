// Every kernel set against the plain kernels: the flood, the PNG filter rows
// and the JPEG colour conversion give the same bytes with each set, on shapes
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

// The kernel sets this processor offers, narrowest first: plain always.
std::vector<kernelSet> offeredSets() {
  limitKernels(kernelSet::avx2);
  const kernelSet best = activeKernels();
  std::vector<kernelSet> sets;
  for (const kernelSet set : {kernelSet::plain, kernelSet::sse2, kernelSet::avx2}) {
    if (set <= best) sets.push_back(set);
  }
  return sets;
}

const char* nameOf(kernelSet set) {
  switch (set) {
    case kernelSet::plain: return "plain";
    case kernelSet::sse2: return "sse2";
    case kernelSet::avx2: return "avx2";
  }
  return "?";
}

// Runs f with each offered set but the plain one and expects the bytes the
// plain kernels give.
void expectEverySetAsPlain(const std::function<std::vector<uint8_t>()>& f, const char* what) {
  limitKernels(kernelSet::plain);
  const std::vector<uint8_t> plain = f();
  for (const kernelSet set : offeredSets()) {
    if (set == kernelSet::plain) continue;
    limitKernels(set);
    EXPECT_TRUE(f() == plain) << what << " differs with the " << nameOf(set) << " kernels";
  }
  limitKernels(kernelSet::avx2);
}

bool vectorKernels() { return offeredSets().size() > 1; }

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

// What the processor offers, as the kernel's own flags list tells it
// (independently of the compiler's query that the code uses); and a limit
// that takes a set away is obeyed.
TEST(Kernels, TheSetsAreThoseTheProcessorHas) {
#if defined(PRINTPREP_X86_KERNELS)
  if (testkit::emulated()) GTEST_SKIP() << "an emulator's processor flags are not this one's";
  if (!testkit::exists("/proc/cpuinfo")) GTEST_SKIP() << "no /proc/cpuinfo to compare with";
  const std::string cpuinfo = testkit::readText("/proc/cpuinfo");
  const size_t flags = cpuinfo.find("\nflags");
  ASSERT_NE(flags, std::string::npos);
  const std::string line = cpuinfo.substr(flags, cpuinfo.find('\n', flags + 1) - flags) + " ";
  const bool avx2 = line.find(" avx2 ") != std::string::npos;
  const std::vector<kernelSet> want = avx2 ? std::vector<kernelSet>{kernelSet::plain, kernelSet::sse2, kernelSet::avx2}
                                           : std::vector<kernelSet>{kernelSet::plain, kernelSet::sse2};
  EXPECT_EQ(offeredSets(), want);
#else
  EXPECT_EQ(offeredSets(), std::vector<kernelSet>{kernelSet::plain}) << "vector kernels are built for x86-64 only";
#endif
  limitKernels(kernelSet::sse2);
  EXPECT_NE(activeKernels(), kernelSet::avx2);
  limitKernels(kernelSet::plain);
  EXPECT_EQ(activeKernels(), kernelSet::plain);
  limitKernels(kernelSet::avx2);
}

TEST(Kernels, FloodAndFiltersGiveTheSameBytesWithEverySet) {
  if (!vectorKernels()) GTEST_SKIP() << "this build or processor has only the plain kernels: nothing to compare";
  // Widths around the 16- and 32-byte vectors and the 62-pixel runs.
  for (const uint32_t w : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 97u, 200u}) {
    for (const uint32_t h : {1u, 2u, 7u, 70u}) {
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
      const grayImage src = patchyImage(w, h, w * 1000 + h);
      expectEverySetAsPlain(
          [&] {
            cleaningWorkspace ws;
            return cleanImage(src, ws).value().gray;
          },
          "the flood");
      limitKernels(kernelSet::plain);
      cleaningWorkspace ws;
      const canvas c = cleanImage(src, ws).value();
      expectEverySetAsPlain(
          [&] {
            std::vector<uint8_t> rows((size_t{3} * w + 1) * h);
            std::vector<uint8_t> zeroRow;
            EXPECT_TRUE(filterRows(c, rows, zeroRow));
            return rows;
          },
          "the filtered rows");
    }
  }
}

TEST(Kernels, ImagesDecodeAndCleanToTheSameBytesWithEverySet) {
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
    expectEverySetAsPlain(
        [&] {
          cleaningWorkspace ws;
          result<grayImage> decoded = decodeImage(bytes, ws);
          if (!decoded || decoded->width == 0 || decoded->height == 0) return std::vector<uint8_t>{};
          std::vector<uint8_t> out = decoded->gray;
          const canvas c = cleanImage(decoded.value(), ws).value();
          out.insert(out.end(), c.gray.begin(), c.gray.end());
          return out;
        },
        "the gray and cleaned planes");
  }
}

}  // namespace
}  // namespace printprep
