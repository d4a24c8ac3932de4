// The document writer over many pages, written as they are placed: the
// writer keeps no image data, and the bytes it is given are written before
// the placement returns. Expected documents are worked out here from the
// pages alone, and read back with the independent reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "document/pdf.h"
#include "document/pdf_memory.h"
#include "document/pdf_paths.h"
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

  a4Document doc(kPages);
  for (uint32_t k = 0; k < kPages; ++k) {
    const page& p = pages[k];
    const std::string path = p.file >= 0    ? files[static_cast<size_t>(p.file)].path
                             : p.file == -2 ? dir / ("missing" + std::to_string(k) + ".png")
                                            : dir / ("deep" + std::to_string(k) + ".png");
    doc.newPage();
    EXPECT_EQ(doc.placeImageFile(path, p.x, p.y, p.w, p.h).ok(), p.file >= 0) << "page " << k;
  }
  const parsedPdf pdf = parsePdf(documentBytes(doc));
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

TEST(ImagePaths, FindsEveryPathAddedBeyondWhatWasForeseen) {
  // Room foreseen for 2 short paths; 500 come, some long, some sharing a
  // prefix or differing only in their last byte.
  imagePaths paths;
  paths.reserve(2, 16);
  std::vector<std::string> added;
  for (uint32_t i = 0; i < 500; ++i) {
    std::string path = "gray3/p" + std::to_string(i) + ".png";
    if (i % 7 == 3) path = std::string(300, 'x') + path;
    if (i % 11 == 5) path = added.empty() ? path : added.back() + "!";
    ASSERT_EQ(paths.find(path), 0u) << path;
    paths.prepare(path);
    paths.add(path, i + 1);
    added.push_back(path);
  }
  for (uint32_t i = 0; i < added.size(); ++i) EXPECT_EQ(paths.find(added[i]), i + 1) << added[i];
  EXPECT_EQ(paths.find("gray3/p500.png"), 0u);
  EXPECT_EQ(paths.find(""), 0u);
}

TEST(PdfPages, PlacedBytesAreWrittenBeforeThePlacementReturns) {
  // The caller may reuse its bytes for the next page at once: what the
  // document holds is what they were when placed, for an opaque image (its
  // data copied as it stands), one with alpha (split into two streams),
  // and a second new image on a page, which waits for the page's content
  // stream.
  const std::vector<uint8_t> opaque = testkit::rgbPng(4, 3, std::vector<uint8_t>(36, 90));
  const std::vector<uint8_t> alpha = testkit::makePng(3, 2, 8, 6, someRows(3, 2, 4, 1));
  auto build = [&](bool scribble) {
    a4Document doc;
    for (const std::vector<uint8_t>* png : {&opaque, &alpha}) {
      std::vector<uint8_t> bytes = *png;
      doc.newPage();
      EXPECT_TRUE(doc.placeImage("first" + std::to_string(png == &alpha), bytes, 0, 0, 4, 3));
      if (scribble) std::fill(bytes.begin(), bytes.end(), uint8_t{0xAB});
      bytes = *png;
      EXPECT_TRUE(doc.placeImage("second" + std::to_string(png == &alpha), bytes, 5, 5, 4, 3));
      if (scribble) std::fill(bytes.begin(), bytes.end(), uint8_t{0xCD});
    }
    return documentBytes(doc);
  };
  const std::vector<uint8_t> kept = build(false);
  ASSERT_EQ(parsePdf(kept).error, "");
  EXPECT_EQ(build(true), kept);
}

}  // namespace
}  // namespace printprep
