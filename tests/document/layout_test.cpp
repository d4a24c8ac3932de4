#include "document/layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "document/pdf.h"
#include "document/pdf_objects.h"
#include "document/pdf_reader.h"
#include "testkit.h"

namespace printprep {
namespace {

using pdftest::hasLine;
using pdftest::inflateText;
using pdftest::parsedPdf;
using pdftest::parsePdf;

TEST(PlaceOnPage, FitsAndCentresInTheMargins) {
  // Pixel size, then the drawing numbers: width, height, left, bottom.
  struct row {
    int32_t width, height;
    const char* drawn[4];
  };
  const row rows[] = {
      {400, 300, {"400.00", "300.00", "97.50", "271.00"}},
      {555, 802, {"555.00", "802.00", "20.00", "20.00"}},  // exactly fits: not scaled
      {556, 100, {"555.00", "99.82", "20.00", "371.09"}},
      {555, 803, {"554.31", "802.00", "20.35", "20.00"}},
      {600, 802, {"555.00", "741.85", "20.00", "50.08"}},  // bottom 50.075 as a double lies above
      {1000, 2000, {"401.00", "802.00", "97.00", "20.00"}},
      {2480, 3508, {"555.00", "785.06", "20.00", "28.47"}},
      {3000, 3000, {"555.00", "555.00", "20.00", "143.50"}},
      {1, 1, {"1.00", "1.00", "297.00", "420.50"}},
      {100000, 10, {"555.00", "0.06", "20.00", "420.97"}},
  };
  for (const row& r : rows) {
    const placement p = placeOnPage(r.width, r.height);
    SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height));
    EXPECT_EQ(formatFixed2(p.w), r.drawn[0]);
    EXPECT_EQ(formatFixed2(p.h), r.drawn[1]);
    EXPECT_EQ(formatFixed2(p.x), r.drawn[2]);
    EXPECT_EQ(formatFixed2(842 - (p.y + p.h)), r.drawn[3]);
    // Centred: the middle of the image is the middle of the page.
    EXPECT_NEAR(p.x + p.w / 2, 297.5, 1e-9);
    EXPECT_NEAR(p.y + p.h / 2, 421, 1e-9);
  }
}

// A 2 x 2 RGB PNG of one level, and its image data: the zlib stream of its
// two rows, each filter None (0) and six bytes.
std::vector<uint8_t> smallPng(uint8_t level) { return testkit::rgbPng(2, 2, std::vector<uint8_t>(12, level)); }
std::vector<uint8_t> smallPngIdat(uint8_t level) {
  const std::vector<uint8_t> rows = {0, level, level, level, level, level, level,
                                     0, level, level, level, level, level, level};
  return testkit::zlibOf(rows);
}

// The run's document of imgs, each page's image the bytes of its file
// (none for a file that cannot be read), begun with space for entries
// pages: what the driver does as it commits the pages.
void createPdf(const std::vector<img>& imgs, const std::string& documentPath, size_t entries = 0) {
  printDocument document;
  document.begin(documentPath, std::max(entries, imgs.size()));
  for (const img& record : imgs) {
    std::vector<uint8_t> bytes;
    if (::access(record.cleanedPath.c_str(), R_OK) == 0) bytes = testkit::readFile(record.cleanedPath);
    document.addPage(record, bytes, nullptr);
  }
  document.finish();
}

TEST(CreatePdf, EmptyListWritesADocumentWithoutPages) {
  testkit::tempDir dir;
  const std::string documentPath = dir / "in/pdf/print.pdf";  // neither directory exists yet
  const std::string out = testkit::captureStdout([&] { createPdf({}, documentPath); });
  EXPECT_EQ(out, "生成pdf:" + documentPath + "\n");

  const parsedPdf pdf = parsePdf(testkit::readFile(documentPath));
  ASSERT_EQ(pdf.error, "");
  EXPECT_EQ(pdf.objects.size(), 3u);
  EXPECT_TRUE(hasLine(pdf.object(2).dict, "/Count 0"));

  struct stat st {};
  ASSERT_EQ(::stat(documentPath.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
  EXPECT_EQ(testkit::namesIn(dir / "in/pdf"), std::vector<std::string>{"print.pdf"});
}

TEST(CreatePdf, OnePagePerRecordInOrderWithTheRecordsSize) {
  testkit::tempDir dir;
  testkit::writeFile(dir / "a.png", smallPng(0));
  testkit::writeFile(dir / "c.png", smallPng(200));
  // The drawing follows the record's size, whatever the file holds.
  const std::vector<img> imgs = {
      {dir / "a.png", 600, 802},
      {dir / "b.png", 400, 300},  // missing: its page stays blank
      {dir / "c.png", 400, 300},
  };
  const std::string documentPath = dir / "pdf/print.pdf";
  const std::string out = testkit::captureStdout([&] { createPdf(imgs, documentPath); });
  EXPECT_EQ(out, "生成pdf:" + documentPath + "\n");

  const std::vector<uint8_t> bytes = testkit::readFile(documentPath);
  const parsedPdf pdf = parsePdf(bytes);
  ASSERT_EQ(pdf.error, "");
  ASSERT_EQ(pdf.objects.size(), 10u);
  EXPECT_TRUE(hasLine(pdf.object(2).dict, "/Kids [4 0 R 7 0 R 8 0 R]"));
  EXPECT_TRUE(hasLine(pdf.object(2).dict, "/MediaBox [0 0 595.00 842.00]"));
  EXPECT_EQ(pdf.object(7).dict.find("/Contents"), std::string::npos);
  ASSERT_TRUE(pdf.object(6).stream && pdf.object(10).stream);
  EXPECT_EQ(inflateText(*pdf.object(6).stream), "q\nq 555.00 0 0 741.85 20.00 50.08 cm /I1 Do Q\nQ\n");
  EXPECT_EQ(inflateText(*pdf.object(10).stream), "q\nq 400.00 0 0 300.00 97.50 271.00 cm /I2 Do Q\nQ\n");

  // Pages one and three each draw their own file's image from a content
  // stream of their own; the images keep the files' pixel sizes and their
  // compressed rows as the files hold them.
  EXPECT_TRUE(hasLine(pdf.object(4).dict, "/Contents 6 0 R"));
  EXPECT_TRUE(hasLine(pdf.object(8).dict, "/Contents 10 0 R"));
  EXPECT_TRUE(hasLine(pdf.object(3).dict, "/I1 5 0 R"));
  EXPECT_TRUE(hasLine(pdf.object(3).dict, "/I2 9 0 R"));
  for (const auto& [object, level] : {std::pair<uint32_t, uint8_t>{5, 0}, {9, 200}}) {
    SCOPED_TRACE("object " + std::to_string(object));
    EXPECT_TRUE(hasLine(pdf.object(object).dict, "/Subtype /Image"));
    EXPECT_TRUE(hasLine(pdf.object(object).dict, "/Width 2"));
    EXPECT_TRUE(hasLine(pdf.object(object).dict, "/Height 2"));
    ASSERT_TRUE(pdf.object(object).stream);
    EXPECT_EQ(*pdf.object(object).stream, smallPngIdat(level));
  }
}

TEST(CreatePdf, PlainFileNamedPdfGivesTheErrorLineAndNoDocument) {
  testkit::tempDir dir;
  testkit::writeText(dir / "pdf", "not a directory");
  const std::string documentPath = dir / "pdf/print.pdf";
  const std::string out = testkit::captureStdout([&] { createPdf({}, documentPath); });
  EXPECT_EQ(out, "[ERROR] 写入pdf[" + documentPath + "]错误\n");
  const std::vector<uint8_t> kept = testkit::readFile(dir / "pdf");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "not a directory");
  EXPECT_EQ(testkit::namesIn(dir.path()), std::vector<std::string>{"pdf"});
}

TEST(CreatePdf, DiskRunningFullAnywhereKeepsTheEarlierDocument) {
  testkit::tempDir dir;
  // Noise compresses badly, so each page's image is a few kilobytes.
  std::vector<img> imgs;
  uint32_t seed = 12345;
  for (int k = 0; k < 3; ++k) {
    std::vector<uint8_t> noise(64 * 64 * 3);
    for (uint8_t& b : noise) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
    const std::string path = dir / ("noise" + std::to_string(k) + ".png");
    testkit::writeFile(path, testkit::rgbPng(64, 64, noise));
    imgs.push_back({path, 64, 64});
  }
  // Where the whole document has its pages and its cross-reference table.
  const std::string wholePath = dir / "whole/pdf/print.pdf";
  testkit::captureStdout([&] { createPdf(imgs, wholePath); });
  const std::vector<uint8_t> whole = testkit::readFile(wholePath);
  const parsedPdf pdf = parsePdf(whole);
  ASSERT_EQ(pdf.error, "");
  ASSERT_EQ(pdf.objects.size(), 12u);
  const std::string text(whole.begin(), whole.end());
  const size_t xrefAt = text.rfind("\nxref\n") + 1;

  struct limit {
    const char* where;
    size_t bytes;  // the largest file the run may write
  };
  const limit limits[] = {
      {"at the first page's image", pdf.object(5).offset + 100},
      {"at the second page's image", pdf.object(8).offset + 100},
      {"at the last page's content stream", pdf.object(12).offset + 10},
      {"at the cross-reference table", xrefAt + 10},
      {"at the trailer", whole.size() - 20},
  };
  ASSERT_TRUE(makeDirectories(dir / "pdf", 0755));
  const std::string documentPath = dir / "pdf/print.pdf";
  for (const limit& l : limits) {
    SCOPED_TRACE(l.where);
    testkit::writeText(documentPath, "an earlier document");
    // A file-size limit makes the write fail even where permission bits do
    // not stop this process (it may run as root).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* const savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    const std::string out = testkit::captureStdout([&] {
      rlimit small = saved;
      small.rlim_cur = l.bytes;
      ::setrlimit(RLIMIT_FSIZE, &small);
      createPdf(imgs, documentPath);
      ::setrlimit(RLIMIT_FSIZE, &saved);
    });
    std::signal(SIGXFSZ, savedHandler);

    EXPECT_EQ(out, "[ERROR] 写入pdf[" + documentPath + "]错误\n");
    EXPECT_EQ(testkit::readText(documentPath), "an earlier document");
    EXPECT_EQ(testkit::namesIn(dir / "pdf"), std::vector<std::string>{"print.pdf"});  // no temporary file left
  }
}

TEST(CreatePdf, SpaceForMoreEntriesThanPagesIsBlanksOnly) {
  // A folder of many entries of which few are pages: the lists of objects
  // 2 and 3 keep space for every entry, filled with blanks.
  testkit::tempDir dir;
  testkit::writeFile(dir / "a.png", smallPng(0));
  const std::vector<img> imgs = {{dir / "a.png", 2, 2}, {dir / "missing.png", 2, 2}};
  testkit::captureStdout([&] { createPdf(imgs, dir / "few/print.pdf", 2); });
  testkit::captureStdout([&] { createPdf(imgs, dir / "many/print.pdf", 5000); });
  const std::vector<uint8_t> few = testkit::readFile(dir / "few/print.pdf");
  const std::vector<uint8_t> many = testkit::readFile(dir / "many/print.pdf");
  EXPECT_GT(many.size(), few.size() + 5000);
  const parsedPdf a = parsePdf(few);
  const parsedPdf b = parsePdf(many);
  ASSERT_EQ(a.error, "");
  ASSERT_EQ(b.error, "");
  ASSERT_EQ(a.objects.size(), b.objects.size());
  for (uint32_t n = 1; n <= a.objects.size(); ++n) {
    SCOPED_TRACE("object " + std::to_string(n));
    EXPECT_EQ(a.object(n).dict, b.object(n).dict);
    EXPECT_EQ(a.object(n).stream, b.object(n).stream);
  }
  EXPECT_TRUE(hasLine(b.object(2).dict, "/Kids [4 0 R 7 0 R]"));
  EXPECT_TRUE(hasLine(b.object(3).dict, "/I1 5 0 R"));
  EXPECT_EQ(pdftest::tidyBlanks(std::string(many.begin(), many.begin() + static_cast<long>(b.object(4).offset))),
            pdftest::tidyBlanks(std::string(few.begin(), few.begin() + static_cast<long>(a.object(4).offset))));
}

TEST(CreatePdf, RerunReplacesTheDocument) {
  testkit::tempDir dir;
  testkit::writeFile(dir / "a.png", smallPng(0));
  const std::string documentPath = dir / "pdf/print.pdf";
  ASSERT_TRUE(makeDirectories(dir / "pdf", 0755));
  testkit::writeText(documentPath, std::string(100000, 'x'));  // longer than the new one

  testkit::captureStdout([&] { createPdf({{dir / "a.png", 2, 2}}, documentPath); });
  const std::vector<uint8_t> first = testkit::readFile(documentPath);
  const parsedPdf pdf = parsePdf(first);  // reads to "%%EOF\n" and demands the end of file there
  ASSERT_EQ(pdf.error, "");
  EXPECT_TRUE(hasLine(pdf.object(2).dict, "/Count 1"));

  // The same records give the same bytes.
  testkit::captureStdout([&] { createPdf({{dir / "a.png", 2, 2}}, documentPath); });
  EXPECT_EQ(testkit::readFile(documentPath), first);

  testkit::captureStdout([&] { createPdf({}, documentPath); });
  const parsedPdf empty = parsePdf(testkit::readFile(documentPath));
  ASSERT_EQ(empty.error, "");
  EXPECT_TRUE(hasLine(empty.object(2).dict, "/Count 0"));
  EXPECT_EQ(testkit::namesIn(dir / "pdf"), std::vector<std::string>{"print.pdf"});
}

}  // namespace
}  // namespace printprep
