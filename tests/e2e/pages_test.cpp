// A run over a few hundred pages, with fewer file descriptors than pages:
// every cleaned file is drawn on its own page, its image data copied from
// the file as it is.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/fs.h"
#include "document/pdf_reader.h"
#include "testkit.h"

namespace {

using testkit::tempDir;

// The concatenated data of the IDAT chunks of a PNG file (no checks: the
// files are the tool's own and read elsewhere strictly).
std::vector<uint8_t> idatOf(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height) {
  auto be32 = [&](size_t at) {
    return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) | png[at + 3];
  };
  *width = be32(16);
  *height = be32(20);
  std::vector<uint8_t> data;
  for (size_t at = 8; at + 8 <= png.size();) {
    const uint32_t length = be32(at);
    if (std::string(png.begin() + static_cast<long>(at + 4), png.begin() + static_cast<long>(at + 8)) == "IDAT") {
      data.insert(data.end(), png.begin() + static_cast<long>(at + 8),
                  png.begin() + static_cast<long>(at + 8 + length));
    }
    at += 12 + size_t{length};
  }
  return data;
}

std::string fixed2(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

TEST(ManyPages, EveryCleanedFileIsDrawnOnItsPageWithItsDataUnchanged) {
  tempDir d;
  constexpr int kEntries = 320;
  std::vector<std::string> cleaned;  // names in listing order
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "page%03d.png", i);
    if (i % 50 == 17) {
      testkit::writeText(d / name, "not an image");
      continue;
    }
    const uint32_t w = 1 + static_cast<uint32_t>(i % 13);
    const uint32_t h = 1 + static_cast<uint32_t>(i % 7);
    std::vector<uint8_t> gray(size_t{w} * h);
    for (size_t p = 0; p < gray.size(); ++p) gray[p] = static_cast<uint8_t>((p * 37 + static_cast<size_t>(i)) % 256);
    testkit::writeFile(d / name, testkit::grayPng(w, h, gray));
    cleaned.push_back(name);
  }

  testkit::runOptions options;
  options.openFilesLimit = 64;  // far fewer than the pages
  options.timeoutSeconds = 300;
  const testkit::runResult got = testkit::runPrintprep({d.path()}, options);
  ASSERT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.err, "");
  std::vector<std::string> want;
  for (const std::string& name : cleaned) want.push_back("生成灰度图3：" + d.path() + "/gray3/" + name + ".png");
  want.push_back("生成pdf:" + d.path() + "/pdf/print.pdf");
  EXPECT_EQ(testkit::lines(got.out), want);

  const pdftest::parsedPdf pdf = pdftest::parsePdf(testkit::readFile(d / "pdf/print.pdf"));
  ASSERT_EQ(pdf.error, "");
  // Every path differs and every file is opaque: page, image, content.
  ASSERT_EQ(pdf.objects.size(), 3 + 3 * cleaned.size());
  EXPECT_TRUE(pdftest::hasLine(pdf.object(2).dict, "/Count " + std::to_string(cleaned.size())));
  for (size_t k = 0; k < cleaned.size(); ++k) {
    SCOPED_TRACE(cleaned[k]);
    const uint32_t page = static_cast<uint32_t>(4 + 3 * k);
    EXPECT_TRUE(pdftest::hasLine(pdf.object(page).dict, "/Contents " + std::to_string(page + 2) + " 0 R"));
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> idat = idatOf(testkit::readFile(d / ("gray3/" + cleaned[k] + ".png")), &w, &h);
    ASSERT_TRUE(pdf.object(page + 1).stream);
    EXPECT_EQ(*pdf.object(page + 1).stream, idat);
    EXPECT_TRUE(pdftest::hasLine(pdf.object(page + 1).dict, "/Width " + std::to_string(w)));
    EXPECT_TRUE(pdftest::hasLine(pdf.object(page + 1).dict, "/Height " + std::to_string(h)));
    // Small images are drawn at their size, centred on the page.
    const double x = (555.0 - w) * 0.5 + 20;
    const double y = (802.0 - h) * 0.5 + 20;
    ASSERT_TRUE(pdf.object(page + 2).stream);
    EXPECT_EQ(pdftest::inflateText(*pdf.object(page + 2).stream), "q\nq " + fixed2(w) + " 0 0 " + fixed2(h) + " " +
                                                                      fixed2(x) + " " + fixed2(842 - (y + h)) +
                                                                      " cm /I" + std::to_string(k + 1) + " Do Q\nQ\n");
  }
  // Nothing but the document is left beside it.
  const auto listing = printprep::listDirectory(d / "pdf");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->front().name, "print.pdf");
}

}  // namespace
