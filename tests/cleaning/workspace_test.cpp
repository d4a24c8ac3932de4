// The memory estimate of a page is an upper bound of what cleaning it adds
// to the process's address space, for every format and layout that changes
// the buffers: measured as the peak address space of a fresh process that
// cleans the page in a workspace that starts empty.
#include "cleaning/workspace.h"

#include <jpeglib.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <variant>

#include "cleaning/clean.h"
#include "cleaning/image.h"
#include "common/machine.h"
#include "estimate_check.h"
#include "synthpage.h"
#include "testkit.h"

namespace printprep {
namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 1600;

// A JPEG of rgb (kWidth x kHeight) in YCbCr at full sampling, or in CMYK
// (the inverse of each channel, black 0), progressive or not.
std::vector<uint8_t> fullSampledJpeg(const std::vector<uint8_t>& rgb, bool cmyk, bool progressive) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outBytes = 0;
  jpeg_mem_dest(&c, &out, &outBytes);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = cmyk ? 4 : 3;
  c.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t{kWidth} * 4);
  while (c.next_scanline < c.image_height) {
    const uint8_t* src = rgb.data() + size_t{c.next_scanline} * kWidth * 3;
    for (size_t x = 0; x < kWidth; ++x) {
      if (cmyk) {
        for (size_t k = 0; k < 3; ++k) row[4 * x + k] = static_cast<uint8_t>(255 - src[3 * x + k]);
        row[4 * x + 3] = 0;
      } else {
        std::memcpy(&row[3 * x], &src[3 * x], 3);
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> bytes(out, out + outBytes);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

// rgb as a 16-bit RGBA PNG (each sample widened, alpha opaque).
std::vector<uint8_t> rgba16Png(const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> rows;
  rows.reserve(size_t{kHeight} * (1 + size_t{kWidth} * 8));
  for (size_t y = 0; y < kHeight; ++y) {
    rows.push_back(0);
    for (size_t x = 0; x < kWidth; ++x) {
      for (size_t k = 0; k < 3; ++k) rows.insert(rows.end(), 2, rgb[(y * kWidth + x) * 3 + k]);
      rows.insert(rows.end(), {255, 255});
    }
  }
  return testkit::makePng(kWidth, kHeight, 16, 6, rows);
}

// A page written through the synthetic page generator (format by the
// extension).
std::vector<uint8_t> generated(const std::string& dir, const std::string& name, const std::vector<uint8_t>& rgb) {
  EXPECT_TRUE(pagegen::writePage(dir + "/" + name, kWidth, kHeight, rgb));
  return testkit::readFile(dir + "/" + name);
}

TEST(Workspace, EstimateBoundsThePeakAddressSpaceOfEveryFormat) {
  if (const auto why = estimatecheck::whyUnmeasurable()) GTEST_SKIP() << *why;
  testkit::tempDir d;
  const std::vector<uint8_t> rgb = pagegen::drawPage(kWidth, kHeight, 5);
  struct row {
    const char* what;
    std::function<std::vector<uint8_t>()> make;
  };
  const row rows[] = {
      {"JPEG baseline 4:2:0", [&] { return generated(d.path(), "a.jpg", rgb); }},
      {"JPEG baseline 4:4:4", [&] { return fullSampledJpeg(rgb, false, false); }},
      {"JPEG progressive 4:4:4", [&] { return fullSampledJpeg(rgb, false, true); }},
      {"JPEG baseline CMYK", [&] { return fullSampledJpeg(rgb, true, false); }},
      {"JPEG progressive CMYK", [&] { return fullSampledJpeg(rgb, true, true); }},
      {"PNG 8-bit RGB", [&] { return generated(d.path(), "b.png", rgb); }},
      {"PNG 16-bit RGBA", [&] { return rgba16Png(rgb); }},
      {"GIF", [&] { return generated(d.path(), "c.gif", rgb); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<uint8_t> file = r.make();
    const uint64_t measured = estimatecheck::expectEstimateBoundsPeak(d, file);
    std::printf("%-24s %6.2f MB measured, %6.2f MB estimated\n", r.what, static_cast<double>(measured) / 1e6,
                static_cast<double>(workspacePeakBytes(file)) / 1e6);
  }
}

// A progressive copy of a page (jpegtran -progressive) with stray bytes
// after its first segment, which decoding skips: its estimate still counts
// the coefficients libjpeg keeps for a progressive file, as the estimate of
// the copy without them does.
TEST(Workspace, StrayBytesBetweenSegmentsLeaveTheCoefficientsCounted) {
  if (testkit::programPath("jpegtran").empty()) GTEST_SKIP() << "jpegtran is not installed";
  testkit::tempDir d;
  generated(d.path(), "baseline.jpg", pagegen::drawPage(kWidth, kHeight, 7));
  const std::string command =
      "jpegtran -progressive -outfile '" + d / "progressive.jpg" + "' '" + d / "baseline.jpg" + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<uint8_t> progressive = testkit::readFile(d / "progressive.jpg");
  ASSERT_GE(progressive.size(), 6u);
  ASSERT_EQ(progressive[2], 0xFF);
  const size_t firstSegmentEnd = 4 + (size_t{progressive[4]} << 8 | progressive[5]);
  std::vector<uint8_t> stray = progressive;
  stray.insert(stray.begin() + static_cast<std::ptrdiff_t>(firstSegmentEnd), {0x00, 0x12, 0x34, 0x7F});

  const result<grayImage> decoded = decodeImage(stray);
  ASSERT_TRUE(decoded.ok()) << decoded.errorMessage();
  EXPECT_EQ(decoded->width, uint32_t{kWidth});
  EXPECT_EQ(decoded->height, uint32_t{kHeight});
  // The whole image's coefficients: three components of 1200 x 1600 at
  // 4:2:0, 2 bytes a sample, are about 5.8 MB.
  const uint64_t baselineEstimate = workspacePeakBytes(testkit::readFile(d / "baseline.jpg"));
  EXPECT_GE(workspacePeakBytes(progressive), baselineEstimate + 5'000'000);
  EXPECT_GE(workspacePeakBytes(stray), workspacePeakBytes(progressive));
  if (const auto why = estimatecheck::whyUnmeasurable()) GTEST_SKIP() << *why;
  estimatecheck::expectEstimateBoundsPeak(d, stray);
}

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A page cleaned again in the workspace of the page before it, as a
// worker cleans a folder of equal pages: every buffer is there at its size
// already, so the second cleaning brings no new memory in (the program fixes
// the threshold above which each large block is mapped on its own and
// unmapped when freed, so a block freed and taken again per page would be
// faulted in again: 128 faults a 512 KiB block).
TEST(Workspace, APageLikeTheLastFaultsInNoNewMemory) {
  if (testkit::kAddressSanitizer || testkit::kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory out of use for a while";
  }
  if (testkit::emulated()) GTEST_SKIP() << "the emulator's own memory counts as the test's";
  keepLargeBlocksMapped();
  testkit::tempDir d;
  const std::vector<uint8_t> rgb = pagegen::drawPage(kWidth, kHeight, 11);
  const struct {
    const char* what;
    std::vector<uint8_t> file;
  } pages[] = {
      {"JPEG", generated(d.path(), "a.jpg", rgb)},
      {"PNG", generated(d.path(), "b.png", rgb)},
      {"GIF", generated(d.path(), "c.gif", rgb)},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.what);
    cleaningWorkspace workspace;
    workspace.fileBytes = page.file;
    ASSERT_TRUE(std::holds_alternative<cleanedImage>(prepareCleaned(workspace)));
    const std::vector<uint8_t> first = workspace.png;
    const long before = minorFaults();
    ASSERT_TRUE(std::holds_alternative<cleanedImage>(prepareCleaned(workspace)));
    const long faults = minorFaults() - before;
    EXPECT_EQ(workspace.png, first);
    // A few for the decoders' small tables (libjpeg's pools come and go
    // with each file).
    EXPECT_LE(faults, 32) << "faults cleaning the same page again";
  }
}

}  // namespace
}  // namespace printprep
