// The memory estimate of a page is an upper bound of what cleaning it adds
// to the process's address space, for every format and layout that changes
// the buffers: measured as the peak address space of a fresh process that
// cleans the page in a workspace that starts empty.
#include "cleaning/workspace.h"

#include <jpeglib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "cleaning/clean.h"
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

// The bytes of address space that cleaning the file at path took, in a
// fresh process (workspace_peak.cpp); 0 when it could not be measured.
uint64_t measuredPeakBytes(const std::string& path) {
  testkit::runOptions o;
  o.binary = WORKSPACE_PEAK;
  const testkit::runResult r = testkit::runPrintprep({path}, o);
  return r.exitStatus == 0 ? std::strtoull(r.out.c_str(), nullptr, 10) : 0;
}

TEST(Workspace, EstimateBoundsThePeakAddressSpaceOfEveryFormat) {
  if (std::ifstream("/proc/self/status").fail()) GTEST_SKIP() << "no /proc/self/status to measure with";
  if (testkit::emulated()) GTEST_SKIP() << "under user-mode emulation the address space is the emulator's";
  if (testkit::kAddressSanitizer || testkit::kThreadSanitizer) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory and pads every block";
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
    const std::string path = d / "page";
    const std::vector<uint8_t> file = r.make();
    testkit::writeFile(path, file);
    const uint64_t measured = measuredPeakBytes(path);
    const uint64_t estimate = workspacePeakBytes(file);
    ASSERT_GT(measured, 0u) << "the page was not cleaned";
    std::printf("%-24s %6.2f MB measured, %6.2f MB estimated\n", r.what, static_cast<double>(measured) / 1e6,
                static_cast<double>(estimate) / 1e6);
    EXPECT_GE(estimate, measured);
  }
}

}  // namespace
}  // namespace printprep
