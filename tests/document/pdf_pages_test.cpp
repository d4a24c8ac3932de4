// The document writer over many pages, and the placed files between placing
// and saving: the writer keeps no image data, so the save reads each placed
// file again. Expected documents are worked out here from the pages alone,
// and read back with the independent reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "document/pdf.h"
#include "document/pdf_memory.h"
#include "document/pdf_reader.h"
#include "testkit.h"

namespace printprep {
namespace {

using pdftest::a4Document;
using pdftest::documentBytes;
using pdftest::inflate;
using pdftest::inflateText;
using pdftest::parsedPdf;
using pdftest::parsePdf;

// A PNG whose image data, the zlib stream of rows, is cut into pieces IDAT
// chunks, with an ancillary chunk after the first.
std::vector<uint8_t> pngInPieces(uint32_t width, uint32_t height, uint8_t colourType, const std::vector<uint8_t>& rows,
                                 size_t pieces, std::vector<uint8_t>* idat) {
  *idat = testkit::zlibOf(rows);
  std::vector<uint8_t> png = testkit::pngSignature();
  testkit::appendChunk(png, "IHDR", testkit::ihdrData(width, height, 8, colourType));
  const size_t step = idat->size() / pieces + 1;
  for (size_t at = 0; at < idat->size(); at += step) {
    const size_t n = std::min(step, idat->size() - at);
    testkit::appendChunk(
        png, "IDAT",
        std::vector<uint8_t>(idat->begin() + static_cast<long>(at), idat->begin() + static_cast<long>(at + n)));
    if (at == 0) testkit::appendChunk(png, "tIME", {7, 234, 1, 2, 3, 4, 5});
  }
  testkit::appendChunk(png, "IEND", {});
  return png;
}

// Filtered rows (each its filter type, then channels bytes per pixel) made
// from seed; the values need not form a picture.
std::vector<uint8_t> someRows(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back(static_cast<uint8_t>((y + seed) % 5));
    for (uint32_t i = 0; i < width * channels; ++i) rows.push_back(static_cast<uint8_t>(seed * 31 + y * 7 + i * 3));
  }
  return rows;
}

// Each row split into its filter type and the first three of every four
// bytes (colour), or its filter type and every fourth byte (alpha).
std::vector<uint8_t> splitRows(const std::vector<uint8_t>& rgbaRows, uint32_t width, bool alpha) {
  std::vector<uint8_t> out;
  const size_t rowBytes = 1 + size_t{4} * width;
  for (size_t row = 0; row < rgbaRows.size() / rowBytes; ++row) {
    const uint8_t* r = rgbaRows.data() + row * rowBytes;
    out.push_back(r[0]);
    for (size_t x = 0; x < width; ++x) {
      if (alpha) {
        out.push_back(r[1 + 4 * x + 3]);
      } else {
        out.insert(out.end(), r + 1 + 4 * x, r + 1 + 4 * x + 3);
      }
    }
  }
  return out;
}

std::string fixed2(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

std::string ref(uint32_t n) { return std::to_string(n) + " 0 R"; }

std::string imageDict(uint32_t width, uint32_t height, bool mask, uint32_t softMask, size_t length) {
  std::string d = "<<\n/Type /XObject\n/Subtype /Image\n/Width " + std::to_string(width) + "\n/Height " +
                  std::to_string(height) + "\n/ColorSpace " + (mask ? "/DeviceGray" : "/DeviceRGB") +
                  "\n/BitsPerComponent 8\n/Filter /FlateDecode\n/DecodeParms <<\n/Predictor 15\n/Colors " +
                  (mask ? "1" : "3") + "\n/BitsPerComponent 8\n/Columns " + std::to_string(width) + "\n>>\n";
  if (softMask != 0) d += "/SMask " + ref(softMask) + "\n";
  return d + "/Length " + std::to_string(length) + "\n>>";
}

TEST(PdfPages, FewHundredPagesReadBackAsWorkedOutFromThePages) {
  testkit::tempDir dir;
  constexpr uint32_t kPages = 300;
  constexpr uint32_t kAlphaPage = 120;
  constexpr uint32_t kAlphaWidth = 7;
  constexpr uint32_t kAlphaHeight = 5;

  // What each page shows: the file placed, and what the document must hold.
  struct file {
    std::string path;
    uint32_t width = 0, height = 0;
    bool alpha = false;
    std::vector<uint8_t> idat;  // opaque: the image stream
    std::vector<uint8_t> rows;  // with alpha: the RGBA rows
  };
  std::vector<file> files;
  struct page {
    int file = -1;  // index into files, -1 when the placement fails
    double x = 0, y = 0, w = 0, h = 0;
  };
  std::vector<page> pages;
  for (uint32_t k = 0; k < kPages; ++k) {
    page p;
    p.x = k % 50;
    p.y = 1.25 * (k % 70);
    if (k % 41 == 13) {
      // Missing file: the page stays blank.
      p.file = -2;
    } else if (k % 47 == 29) {
      // 16-bit file: refused, the page stays blank.
      testkit::writeFile(dir / ("deep" + std::to_string(k) + ".png"),
                         testkit::makePng(2, 2, 16, 2, std::vector<uint8_t>(2 * 13, 0)));
      p.file = -3;
    } else if (k == 200 || k == 250) {
      p.file = pages[10].file;  // the path of page 10 again
    } else {
      file f;
      f.path = dir / ("p" + std::to_string(k) + ".png");
      f.alpha = k == kAlphaPage;
      f.width = f.alpha ? kAlphaWidth : 1 + k % 9;
      f.height = f.alpha ? kAlphaHeight : 1 + k % 4;
      const std::vector<uint8_t> rows = someRows(f.width, f.height, f.alpha ? 4 : 3, k);
      testkit::writeFile(f.path, pngInPieces(f.width, f.height, f.alpha ? 6 : 2, rows, 1 + k % 3, &f.idat));
      if (f.alpha) f.rows = rows;
      p.file = static_cast<int>(files.size());
      files.push_back(std::move(f));
    }
    p.w = p.file >= 0 ? 2 * files[static_cast<size_t>(p.file)].width : 10;
    p.h = p.file >= 0 ? 3 * files[static_cast<size_t>(p.file)].height : 10;
    pages.push_back(p);
  }

  a4Document doc;
  for (uint32_t k = 0; k < kPages; ++k) {
    const page& p = pages[k];
    const std::string path = p.file >= 0    ? files[static_cast<size_t>(p.file)].path
                             : p.file == -2 ? dir / ("missing" + std::to_string(k) + ".png")
                                            : dir / ("deep" + std::to_string(k) + ".png");
    doc.newPage();
    EXPECT_EQ(doc.placeImageFile(path, p.x, p.y, p.w, p.h).ok(), p.file >= 0) << "page " << k;
  }
  ASSERT_TRUE(doc.saveDocument(dir / "doc.pdf"));
  const std::vector<uint8_t> bytes = testkit::readFile(dir / "doc.pdf");
  EXPECT_EQ(documentBytes(doc), bytes);
  const parsedPdf pdf = parsePdf(bytes);
  ASSERT_EQ(pdf.error, "");

  // The objects as the pages give them: page, then for a successful
  // placement the image (first time its file is placed), the content
  // stream and the soft mask (with alpha).
  uint32_t next = 4;
  std::vector<uint32_t> pageObjects;
  std::vector<uint32_t> imageObjectOfFile(files.size(), 0);
  std::vector<uint32_t> imageNumberOfFile(files.size(), 0);
  std::string xobjects;
  uint32_t images = 0;
  for (uint32_t k = 0; k < kPages; ++k) {
    SCOPED_TRACE("page " + std::to_string(k));
    const page& p = pages[k];
    const uint32_t pageObject = next++;
    pageObjects.push_back(pageObject);
    ASSERT_TRUE(pdf.has(pageObject));
    if (p.file < 0) {
      EXPECT_EQ(pdf.object(pageObject).dict, "<<\n/Type /Page\n/Parent 2 0 R\n/Resources 3 0 R\n>>");
      continue;
    }
    const size_t fi = static_cast<size_t>(p.file);
    const file& f = files[fi];
    const bool isNew = imageObjectOfFile[fi] == 0;
    uint32_t mask = 0;
    if (isNew) {
      imageObjectOfFile[fi] = next++;
      imageNumberOfFile[fi] = ++images;
      xobjects += "\n/I" + std::to_string(images) + " " + ref(imageObjectOfFile[fi]);
    }
    const uint32_t content = next++;
    if (isNew && f.alpha) mask = next++;
    EXPECT_EQ(pdf.object(pageObject).dict,
              "<<\n/Type /Page\n/Parent 2 0 R\n/Resources 3 0 R\n/Contents " + ref(content) + "\n>>");

    const std::string text = "q\nq " + fixed2(p.w) + " 0 0 " + fixed2(p.h) + " " + fixed2(p.x) + " " +
                             fixed2(842 - (p.y + p.h)) + " cm /I" + std::to_string(imageNumberOfFile[fi]) +
                             " Do Q\nQ\n";
    ASSERT_TRUE(pdf.object(content).stream);
    EXPECT_EQ(inflateText(*pdf.object(content).stream), text);
    EXPECT_EQ(pdf.object(content).dict,
              "<<\n/Filter /FlateDecode\n/Length " + std::to_string(pdf.object(content).stream->size()) + "\n>>");
    if (!isNew) continue;

    const pdftest::objectText& image = pdf.object(imageObjectOfFile[fi]);
    ASSERT_TRUE(image.stream);
    EXPECT_EQ(image.dict, imageDict(f.width, f.height, false, mask, image.stream->size()));
    if (!f.alpha) {
      EXPECT_EQ(*image.stream, f.idat);
      continue;
    }
    ASSERT_TRUE(pdf.has(mask) && pdf.object(mask).stream);
    EXPECT_EQ(pdf.object(mask).dict, imageDict(f.width, f.height, true, 0, pdf.object(mask).stream->size()));
    bool ok = false;
    EXPECT_EQ(inflate(*image.stream, &ok), splitRows(f.rows, f.width, false));
    EXPECT_TRUE(ok);
    EXPECT_EQ(inflate(*pdf.object(mask).stream, &ok), splitRows(f.rows, f.width, true));
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(pdf.objects.size(), next - 1);

  std::string kids;
  for (const uint32_t n : pageObjects) kids += (kids.empty() ? "" : " ") + ref(n);
  EXPECT_EQ(pdf.object(1).dict, "<<\n/Type /Catalog\n/Pages 2 0 R\n>>");
  EXPECT_EQ(pdf.object(2).dict, "<<\n/Type /Pages\n/MediaBox [0 0 595.00 842.00]\n/Count " + std::to_string(kPages) +
                                    "\n/Kids [" + kids + "]\n>>");
  EXPECT_EQ(pdf.object(3).dict, "<<\n/ProcSet [/PDF /Text /ImageB /ImageC /ImageI]\n/Font << >>\n/XObject <<" +
                                    xobjects + "\n>>\n/ExtGState << >>\n>>");
}

TEST(PdfPages, ImageWithAlphaLargerThanTheBuffersIsSplitWhole) {
  // 300 x 200 RGBA rows are 240 kB, inflated and compressed in pieces; the
  // image data comes in uneven IDAT chunks.
  testkit::tempDir dir;
  const std::vector<uint8_t> rows = someRows(300, 200, 4, 9);
  std::vector<uint8_t> idat;
  testkit::writeFile(dir / "big.png", pngInPieces(300, 200, 6, rows, 7, &idat));
  a4Document doc;
  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "big.png", 0, 0, 300, 200));
  const parsedPdf pdf = parsePdf(documentBytes(doc));
  ASSERT_EQ(pdf.error, "");
  ASSERT_EQ(pdf.objects.size(), 7u);
  bool ok = false;
  EXPECT_EQ(inflate(*pdf.object(5).stream, &ok), splitRows(rows, 300, false));
  EXPECT_TRUE(ok);
  EXPECT_EQ(inflate(*pdf.object(7).stream, &ok), splitRows(rows, 300, true));
  EXPECT_TRUE(ok);
}

// Sets the modification time of path back to what st holds.
void restoreTimes(const std::string& path, const struct stat& st) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Overwrites bytes of path at offset without changing its size or times.
void patchInPlace(const std::string& path, size_t offset, const std::vector<uint8_t>& bytes) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  restoreTimes(path, st);
}

TEST(PdfPages, PlacedFileChangedBeforeTheSave) {
  // After a.png is placed, something happens to it. The save then either
  // gives the document of the file as placed, or fails and leaves the
  // earlier document as it was; never a document with other bytes in it.
  const std::vector<uint8_t> opaque = testkit::rgbPng(4, 3, std::vector<uint8_t>(36, 90));
  const std::vector<uint8_t> other = testkit::rgbPng(4, 3, std::vector<uint8_t>(36, 200));
  const std::vector<uint8_t> alpha = testkit::makePng(3, 2, 8, 6, someRows(3, 2, 4, 1));
  // Another image with alpha whose file has the same size.
  std::vector<uint8_t> alphaOther;
  for (uint32_t seed = 2; alphaOther.size() != alpha.size() && seed < 1000; ++seed) {
    alphaOther = testkit::makePng(3, 2, 8, 6, someRows(3, 2, 4, seed));
  }
  ASSERT_EQ(alphaOther.size(), alpha.size());
  struct change {
    const char* what;
    const std::vector<uint8_t>* placed;
    std::function<void(const testkit::tempDir&)> apply;
    bool saved;
  };
  const std::vector<change> changes = {
      {"nothing", &opaque, [](const testkit::tempDir&) {}, true},
      {"removed", &opaque, [](const testkit::tempDir& d) { std::remove((d / "a.png").c_str()); }, true},
      {"replaced by a rename", &opaque,
       [&](const testkit::tempDir& d) {
         testkit::writeFile(d / "b.png", other);
         ASSERT_EQ(std::rename((d / "b.png").c_str(), (d / "a.png").c_str()), 0);
       },
       true},
      {"appended to", &opaque,
       [](const testkit::tempDir& d) {
         const int fd = ::open((d / "a.png").c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "x", 1), 1);
         ::close(fd);
       },
       false},
      {"rewritten in place, same size", &opaque,
       [&](const testkit::tempDir& d) {
         testkit::writeFile(d / "a.png", other);
         struct stat st {};
         ASSERT_EQ(::stat((d / "a.png").c_str(), &st), 0);
         st.st_mtim.tv_sec -= 5;
         restoreTimes(d / "a.png", st);
       },
       false},
      // Same size and times kept: only the file's own bytes can tell.
      {"IDAT chunk moved, times kept", &opaque,
       [](const testkit::tempDir& d) {
         patchInPlace(d / "a.png", 33 + 4, {'I', 'D', 'A', 'x'});
       },
       false},
      {"alpha image data damaged, times kept", &alpha,
       [&](const testkit::tempDir& d) {
         patchInPlace(d / "a.png", alpha.size() - 12 - 8, {0, 0, 0, 0});
       },
       false},
      {"alpha image rewritten, times kept", &alpha,
       [&](const testkit::tempDir& d) { patchInPlace(d / "a.png", 0, alphaOther); }, false},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    testkit::tempDir d;
    testkit::writeFile(d / "a.png", *c.placed);
    testkit::writeText(d / "doc.pdf", "earlier");
    a4Document doc;
    doc.newPage();
    ASSERT_TRUE(doc.placeImageFile(d / "a.png", 0, 0, 4, 3));
    const std::vector<uint8_t> asPlaced = documentBytes(doc);
    ASSERT_EQ(parsePdf(asPlaced).error, "");
    c.apply(d);
    EXPECT_EQ(doc.saveDocument(d / "doc.pdf").ok(), c.saved);
    const std::vector<uint8_t> kept = testkit::readFile(d / "doc.pdf");
    if (c.saved) {
      EXPECT_EQ(kept, asPlaced);
    } else {
      EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier");
      EXPECT_TRUE(documentBytes(doc).empty());
    }
  }
}

// Runs f with the soft limit of open files at limit.
void withOpenFilesLimit(rlim_t limit, const std::function<void()>& f) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  f();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(PdfPages, FilesBeyondTheDescriptorsAtHandAreOpenedAgainBySave) {
  // With few descriptors the placed files are not kept open but opened
  // again by path: the same document, but a file replaced since placing
  // fails the save.
  testkit::tempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(dir / ("p" + std::to_string(i) + ".png"));
    testkit::writeFile(paths.back(), testkit::rgbPng(2, 2, std::vector<uint8_t>(12, static_cast<uint8_t>(i))));
  }
  auto place = [&](pdfDocument& doc) {
    for (const std::string& p : paths) {
      doc.newPage();
      ASSERT_TRUE(doc.placeImageFile(p, 1, 2, 3, 4));
    }
  };
  std::vector<uint8_t> expected;
  {
    a4Document held;
    place(held);
    expected = documentBytes(held);
  }
  ASSERT_EQ(parsePdf(expected).error, "");

  for (const rlim_t limit : {rlim_t{40}, rlim_t{56}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    withOpenFilesLimit(limit, [&] {
      a4Document doc;
      place(doc);
      ASSERT_TRUE(doc.saveDocument(dir / "doc.pdf"));
      EXPECT_EQ(testkit::readFile(dir / "doc.pdf"), expected);

      testkit::writeFile(dir / "new.png", testkit::rgbPng(2, 2, std::vector<uint8_t>(12, 0)));
      ASSERT_EQ(std::rename((dir / "new.png").c_str(), paths[0].c_str()), 0);
      EXPECT_FALSE(doc.saveDocument(dir / "doc.pdf"));
      EXPECT_EQ(testkit::readFile(dir / "doc.pdf"), expected);
    });
    testkit::writeFile(paths[0], testkit::rgbPng(2, 2, std::vector<uint8_t>(12, 0)));
  }
}

}  // namespace
}  // namespace printprep
