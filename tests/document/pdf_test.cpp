#include "document/pdf.h"
#include "common/fs.h"
#include "document/pdf_alpha.h"
#include "document/pdf_objects.h"
#include "document/pdf_sink.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "document/pdf_memory.h"
#include "document/pdf_reader.h"
#include "testkit.h"

// Allocation faults: while armed, the allocation that comes after
// countdown others throws std::bad_alloc (or gives nullptr, asked not to
// throw) and disarms. Every allocation of this test program by new comes
// through here; disarmed, it is plain malloc. All forms are replaced, so
// that no memory from another allocator reaches the free() below. The
// blocks given and not yet freed are counted.
namespace allocationFaults {
long countdown = -1;
bool fired = false;
long liveBlocks = 0;

void* allocate(std::size_t n) {
  if (countdown == 0) {
    countdown = -1;
    fired = true;
    throw std::bad_alloc();
  }
  if (countdown > 0) --countdown;
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    ++liveBlocks;
    return p;
  }
  throw std::bad_alloc();
}

void release(void* p) noexcept {
  if (p != nullptr) --liveBlocks;
  std::free(p);
}

void* allocateOrNull(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace allocationFaults

void* operator new(std::size_t n) { return allocationFaults::allocate(n); }
void* operator new[](std::size_t n) { return allocationFaults::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocationFaults::allocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocationFaults::allocateOrNull(n); }
// Not inlined, so that the compiler does not take the free() for one of
// memory from another allocator.
[[gnu::noinline]] void operator delete(void* p) noexcept { allocationFaults::release(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { allocationFaults::release(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { allocationFaults::release(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { allocationFaults::release(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { allocationFaults::release(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { allocationFaults::release(p); }

namespace printprep {
namespace {

using pdftest::a4Document;
using pdftest::documentBytes;
using pdftest::hasLine;
using pdftest::inflate;
using pdftest::inflateText;
using pdftest::parsedPdf;
using pdftest::parsePdf;

using testkit::zlibOf;

// A PNG of the given IHDR fields whose IDAT holds idat as it is.
std::vector<uint8_t> pngWithIdat(const std::vector<uint8_t>& ihdr, const std::vector<uint8_t>& idat,
                                 bool withIend = true) {
  std::vector<uint8_t> png = testkit::pngSignature();
  testkit::appendChunk(png, "IHDR", ihdr);
  testkit::appendChunk(png, "IDAT", idat);
  if (withIend) testkit::appendChunk(png, "IEND", {});
  return png;
}

// An opaque RGB PNG of one colour.
std::vector<uint8_t> solidRgbPng(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t{width} * height * 3);
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    rgb.push_back(r);
    rgb.push_back(g);
    rgb.push_back(b);
  }
  return testkit::rgbPng(width, height, rgb);
}

std::string dictOf(const parsedPdf& pdf, uint32_t n) { return pdf.has(n) ? pdf.object(n).dict : ""; }

std::vector<uint8_t> streamOf(const parsedPdf& pdf, uint32_t n) {
  if (!pdf.has(n) || !pdf.object(n).stream) return {};
  return *pdf.object(n).stream;
}

parsedPdf built(a4Document& doc) {
  parsedPdf pdf = parsePdf(documentBytes(doc));
  EXPECT_EQ(pdf.error, "");
  return pdf;
}

TEST(FormatFixed2, RoundsTheExactDoubleTiesToEvenWithoutExponent) {
  struct row {
    double value;
    const char* text;
  };
  const row rows[] = {
      {0, "0.00"},
      {97.5, "97.50"},
      {97.625, "97.62"},  // exact tie, down to the even digit
      {97.375, "97.38"},  // exact tie, up to the even digit
      {0.125, "0.12"},
      {2.675, "2.67"},     // the double is just below 2.675
      {50.075, "50.08"},   // the double is just above 50.075
      {1.005, "1.00"},     // the double is just below 1.005
      {99.995, "100.00"},  // just above, with a carry into a new digit
      {-97.625, "-97.62"},
      {-1.5, "-1.50"},
      {-0.001, "-0.00"},
      {555, "555.00"},
      {1e20, "100000000000000000000.00"},
      {123456789.125, "123456789.12"},
  };
  for (const row& r : rows) EXPECT_EQ(formatFixed2(r.value), r.text) << r.value;

  const std::string huge = formatFixed2(1e300);
  EXPECT_EQ(huge.size(), 304u);
  EXPECT_EQ(huge.find_first_not_of("0123456789."), std::string::npos);
  EXPECT_EQ(huge.substr(huge.size() - 3), ".00");
}

// The cases build one A4 document each, from files they write to dir.
class PdfDocument : public ::testing::Test {
 protected:
  testkit::tempDir dir;
  a4Document doc;
};

TEST_F(PdfDocument, NoPagesIsTheBareDocument) {
  // Room for no pages: no blanks kept in the page and image lists.
  a4Document bare(0);
  const std::vector<uint8_t> bytes = documentBytes(bare);
  const std::string expected =
      "%PDF-1.7\n\n"
      "1 0 obj\n<<\n/Type /Catalog\n/Pages 2 0 R\n>>\nendobj\n\n"
      "2 0 obj\n<<\n/Type /Pages\n/MediaBox [0 0 595.00 842.00]\n/Count 0\n/Kids []\n>>\nendobj\n\n"
      "3 0 obj\n<<\n/ProcSet [/PDF /Text /ImageB /ImageC /ImageI]\n/Font << >>\n/XObject << >>\n"
      "/ExtGState << >>\n>>\nendobj\n\n"
      "xref\n0 4\n"
      "0000000000 65535 f \n"
      "0000000010 00000 n \n"
      "0000000060 00000 n \n"
      "0000000143 00000 n \n"
      "trailer\n<<\n/Size 4\n/Root 1 0 R\n>>\nstartxref\n"
      "255\n%%EOF\n";
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(parsePdf(bytes).error, "");

  // Saved, the document takes no more calls but beginDocument, which
  // starts a new one from nothing of the old.
  EXPECT_TRUE(bare.stopped());
  EXPECT_FALSE(bare.newPage());
  EXPECT_FALSE(bare.saveDocument());
  std::vector<uint8_t> again;
  memoryOutput output(&again);
  ASSERT_TRUE(bare.beginDocument(595, 842, &output, 0));
  EXPECT_FALSE(bare.stopped());
  ASSERT_TRUE(bare.saveDocument());
  EXPECT_EQ(std::string(again.begin(), again.end()), expected);
}

TEST_F(PdfDocument, OpaqueImageIsEmbeddedWithItsIdatDataUnchanged) {
  // 400 x 300 rows with some variety, their zlib stream cut over two IDAT
  // chunks with an ancillary chunk (bad checksum: not checked) between.
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < 300; ++y) {
    rows.push_back(static_cast<uint8_t>(y % 5));
    for (uint32_t x = 0; x < 400 * 3; ++x) rows.push_back(static_cast<uint8_t>((x * 7 + y) & 0xFF));
  }
  const std::vector<uint8_t> idat = zlibOf(rows);
  const std::vector<uint8_t> first(idat.begin(), idat.begin() + 100);
  const std::vector<uint8_t> second(idat.begin() + 100, idat.end());
  std::vector<uint8_t> png = testkit::pngSignature();
  testkit::appendChunk(png, "IHDR", testkit::ihdrData(400, 300, 8, 2));
  testkit::appendChunk(png, "IDAT", first);
  testkit::appendChunk(png, "tEXt", {'k', 0, 'v'});
  png[png.size() - 1] ^= 0xFF;
  testkit::appendChunk(png, "IDAT", second);
  testkit::appendChunk(png, "IEND", {});
  testkit::writeFile(dir / "page.png", png);

  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "page.png", 97.5, 271, 400, 300));
  const parsedPdf pdf = built(doc);
  ASSERT_EQ(pdf.objects.size(), 6u);

  EXPECT_TRUE(hasLine(dictOf(pdf, 2), "/Count 1"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 2), "/Kids [4 0 R]"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 2), "/MediaBox [0 0 595.00 842.00]"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 3), "/I1 5 0 R"));
  EXPECT_EQ(dictOf(pdf, 4), "<<\n/Type /Page\n/Parent 2 0 R\n/Resources 3 0 R\n/Contents 6 0 R\n>>");

  const std::string image = dictOf(pdf, 5);
  for (const char* line :
       {"/Type /XObject", "/Subtype /Image", "/Width 400", "/Height 300", "/ColorSpace /DeviceRGB",
        "/BitsPerComponent 8", "/Filter /FlateDecode", "/Predictor 15", "/Colors 3", "/Columns 400"}) {
    EXPECT_TRUE(hasLine(image, line)) << line << " in\n" << image;
  }
  EXPECT_EQ(image.find("/SMask"), std::string::npos);
  EXPECT_EQ(streamOf(pdf, 5), idat);

  EXPECT_TRUE(hasLine(dictOf(pdf, 6), "/Filter /FlateDecode"));
  EXPECT_EQ(inflateText(streamOf(pdf, 6)), "q\nq 400.00 0 0 300.00 97.50 271.00 cm /I1 Do Q\nQ\n");
}

TEST_F(PdfDocument, PageWhoseFileIsMissingStaysBlankAndTakesNoImageNumber) {
  testkit::writeFile(dir / "a.png", solidRgbPng(4, 3, 10, 20, 30));
  testkit::writeFile(dir / "c.png", solidRgbPng(5, 2, 40, 50, 60));
  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "a.png", 20, 20, 40, 30));
  doc.newPage();
  EXPECT_FALSE(doc.placeImageFile(dir / "b.png", 20, 20, 40, 30));
  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "c.png", -3.5, 800, 50, 20));
  const parsedPdf pdf = built(doc);
  ASSERT_EQ(pdf.objects.size(), 10u);

  EXPECT_TRUE(hasLine(dictOf(pdf, 2), "/Count 3"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 2), "/Kids [4 0 R 7 0 R 8 0 R]"));
  EXPECT_EQ(dictOf(pdf, 7), "<<\n/Type /Page\n/Parent 2 0 R\n/Resources 3 0 R\n>>");
  EXPECT_TRUE(hasLine(dictOf(pdf, 8), "/Contents 10 0 R"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 9), "/Width 5"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 3), "/I1 5 0 R"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 3), "/I2 9 0 R"));
  // y 800 + 20 on an 842-point page leaves 22 below; x may be negative.
  EXPECT_EQ(inflateText(streamOf(pdf, 10)), "q\nq 50.00 0 0 20.00 -3.50 22.00 cm /I2 Do Q\nQ\n");
}

TEST_F(PdfDocument, ImageWithAlphaIsSplitIntoColourRowsAndASoftMask) {
  // 3 x 2 RGBA with two different row filters; the split only moves bytes,
  // so their values need not form a meaningful picture.
  const std::vector<uint8_t> rows = {
      1, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33, 4, 40, 41, 42, 43, 50, 51, 52, 53, 60, 61, 62, 63,
  };
  testkit::writeFile(dir / "rgba.png", testkit::makePng(3, 2, 8, 6, rows));
  // The same rows with surplus bytes after them still give the same image.
  std::vector<uint8_t> longer = rows;
  longer.insert(longer.end(), {9, 9, 9, 9, 9});
  testkit::writeFile(dir / "longer.png", testkit::makePng(3, 2, 8, 6, longer));

  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "rgba.png", 100, 100, 30, 20));
  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "longer.png", 100, 100, 30, 20));
  const parsedPdf pdf = built(doc);
  ASSERT_EQ(pdf.objects.size(), 11u);

  EXPECT_TRUE(hasLine(dictOf(pdf, 4), "/Contents 6 0 R"));
  const std::string image = dictOf(pdf, 5);
  EXPECT_TRUE(hasLine(image, "/SMask 7 0 R")) << image;
  EXPECT_TRUE(hasLine(image, "/ColorSpace /DeviceRGB"));
  EXPECT_TRUE(hasLine(image, "/Colors 3"));
  const std::string mask = dictOf(pdf, 7);
  for (const char* line : {"/Type /XObject", "/Subtype /Image", "/Width 3", "/Height 2", "/ColorSpace /DeviceGray",
                           "/BitsPerComponent 8", "/Filter /FlateDecode", "/Predictor 15", "/Colors 1", "/Columns 3"}) {
    EXPECT_TRUE(hasLine(mask, line)) << line << " in\n" << mask;
  }
  EXPECT_EQ(mask.find("/SMask"), std::string::npos);

  const std::vector<uint8_t> colourRows = {1, 10, 11, 12, 20, 21, 22, 30, 31, 32,
                                           4, 40, 41, 42, 50, 51, 52, 60, 61, 62};
  const std::vector<uint8_t> alphaRows = {1, 13, 23, 33, 4, 43, 53, 63};
  bool ok = false;
  EXPECT_EQ(inflate(streamOf(pdf, 5), &ok), colourRows);
  EXPECT_TRUE(ok);
  EXPECT_EQ(inflate(streamOf(pdf, 7), &ok), alphaRows);
  EXPECT_TRUE(ok);

  // Second page: 8 page, 9 image, 10 content, 11 soft mask.
  EXPECT_TRUE(hasLine(dictOf(pdf, 9), "/SMask 11 0 R"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 8), "/Contents 10 0 R"));
  EXPECT_EQ(inflate(streamOf(pdf, 9), &ok), colourRows);
  EXPECT_EQ(inflate(streamOf(pdf, 11), &ok), alphaRows);
}

TEST_F(PdfDocument, ImageWithAlphaIgnoresWhatFollowsItsRowsUpToAMegabyte) {
  // What inflates past the rows (up to a megabyte), and data after the end
  // of the zlib stream, in its IDAT chunk or in later ones, changes nothing.
  const std::vector<uint8_t> rows = {0, 10, 11, 12, 13, 20, 21, 22, 23, 3, 30, 31, 32, 33, 40, 41, 42, 43};
  const std::vector<uint8_t> colourRows = {0, 10, 11, 12, 20, 21, 22, 3, 30, 31, 32, 40, 41, 42};
  const std::vector<uint8_t> alphaRows = {0, 13, 23, 3, 33, 43};
  std::vector<uint8_t> surplus = rows;
  surplus.resize(rows.size() + (size_t{1} << 20), 7);
  std::vector<uint8_t> trailing = zlibOf(rows);
  trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  std::vector<uint8_t> laterChunk = testkit::pngSignature();
  testkit::appendChunk(laterChunk, "IHDR", testkit::ihdrData(2, 2, 8, 6));
  testkit::appendChunk(laterChunk, "IDAT", zlibOf(rows));
  testkit::appendChunk(laterChunk, "IDAT", {1, 2, 3, 4, 5});
  testkit::appendChunk(laterChunk, "IEND", {});
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {
      {"a megabyte of surplus rows", testkit::makePng(2, 2, 8, 6, surplus)},
      {"bytes after the stream in its chunk", pngWithIdat(testkit::ihdrData(2, 2, 8, 6), trailing)},
      {"an IDAT chunk after the stream", laterChunk},
  };
  for (const auto& [what, png] : files) {
    SCOPED_TRACE(what);
    testkit::writeFile(dir / "a.png", png);
    a4Document fresh;
    fresh.newPage();
    ASSERT_TRUE(fresh.placeImageFile(dir / "a.png", 0, 0, 2, 2));
    const parsedPdf pdf = built(fresh);
    ASSERT_EQ(pdf.objects.size(), 7u);
    bool ok = false;
    EXPECT_EQ(inflate(streamOf(pdf, 5), &ok), colourRows);
    EXPECT_TRUE(ok);
    EXPECT_EQ(inflate(streamOf(pdf, 7), &ok), alphaRows);
    EXPECT_TRUE(ok);
  }
}

TEST_F(PdfDocument, SamePathIsEmbeddedOnce) {
  testkit::writeFile(dir / "a.png", solidRgbPng(4, 3, 1, 2, 3));
  testkit::writeFile(dir / "b.png", solidRgbPng(2, 2, 1, 2, 3));
  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "a.png", 10, 20, 40, 30));
  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "a.png", 50, 60, 4, 3));
  ASSERT_TRUE(doc.placeImageFile(dir / "b.png", 0, 0, 2, 2));
  ASSERT_TRUE(doc.placeImageFile(dir / "a.png", 0, 0, 1, 1));
  const parsedPdf pdf = built(doc);
  // 4 page, 5 image a, 6 content; 7 page, 8 content, 9 image b.
  ASSERT_EQ(pdf.objects.size(), 9u);
  EXPECT_TRUE(hasLine(dictOf(pdf, 2), "/Kids [4 0 R 7 0 R]"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 7), "/Contents 8 0 R"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 9), "/Subtype /Image"));
  EXPECT_EQ(dictOf(pdf, 3),
            "<<\n/ProcSet [/PDF /Text /ImageB /ImageC /ImageI]\n/Font << >>\n/XObject <<\n"
            "/I1 5 0 R\n/I2 9 0 R\n>>\n/ExtGState << >>\n>>");
  EXPECT_EQ(inflateText(streamOf(pdf, 6)), "q\nq 40.00 0 0 30.00 10.00 792.00 cm /I1 Do Q\nQ\n");
  EXPECT_EQ(inflateText(streamOf(pdf, 8)),
            "q\nq 4.00 0 0 3.00 50.00 779.00 cm /I1 Do Q\nQ\n"
            "q\nq 2.00 0 0 2.00 0.00 840.00 cm /I2 Do Q\nQ\n"
            "q\nq 1.00 0 0 1.00 0.00 841.00 cm /I1 Do Q\nQ\n");
}

TEST_F(PdfDocument, WidthIsWrittenInFull) {
  testkit::writeFile(dir / "wide.png", solidRgbPng(40000, 1, 0, 0, 0));
  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "wide.png", 20, 420.97, 555, 0.01));
  const parsedPdf pdf = built(doc);
  EXPECT_TRUE(hasLine(dictOf(pdf, 5), "/Width 40000"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 5), "/Columns 40000"));
  EXPECT_TRUE(hasLine(dictOf(pdf, 5), "/Height 1"));
}

TEST_F(PdfDocument, RefusedFilesLeaveTheDocumentAsItWas) {
  const std::vector<uint8_t> goodIdat = zlibOf(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6});
  const std::vector<uint8_t> ihdr2x2 = testkit::ihdrData(2, 2, 8, 2);
  auto withIhdrByte = [&](size_t index, uint8_t value) {
    std::vector<uint8_t> ihdr = ihdr2x2;
    ihdr[index] = value;
    return pngWithIdat(ihdr, goodIdat);
  };
  const std::vector<uint8_t> good = pngWithIdat(ihdr2x2, goodIdat);

  struct refusal {
    const char* what;
    pdfPngError reason;
    std::vector<uint8_t> bytes;
  };
  std::vector<refusal> cases = {
      {"empty file", pdfPngError::notPng, {}},
      {"not a PNG", pdfPngError::notPng, {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0}},
      {"signature only", pdfPngError::badHeader, testkit::pngSignature()},
      {"16-bit truecolour", pdfPngError::badDepth, pngWithIdat(testkit::ihdrData(2, 2, 16, 2), goodIdat)},
      {"16-bit truecolour with alpha", pdfPngError::badDepth, pngWithIdat(testkit::ihdrData(2, 2, 16, 6), goodIdat)},
      {"interlaced", pdfPngError::interlaced, pngWithIdat(testkit::ihdrData(2, 2, 8, 2, 1), goodIdat)},
      {"gray", pdfPngError::notTruecolour, testkit::grayPng(2, 2, {0, 0, 0, 0})},
      {"palette", pdfPngError::notTruecolour, pngWithIdat(testkit::ihdrData(2, 2, 8, 3), goodIdat)},
      {"gray with alpha", pdfPngError::notTruecolour, pngWithIdat(testkit::ihdrData(2, 2, 8, 4), goodIdat)},
      {"colour type 5", pdfPngError::badColourType, pngWithIdat(testkit::ihdrData(2, 2, 8, 5), goodIdat)},
      {"zero width", pdfPngError::badHeader, pngWithIdat(testkit::ihdrData(0, 2, 8, 2), goodIdat)},
      {"zero height", pdfPngError::badHeader, pngWithIdat(testkit::ihdrData(2, 0, 8, 2), goodIdat)},
      {"compression method 1", pdfPngError::badMethod, withIhdrByte(10, 1)},
      {"filter method 1", pdfPngError::badMethod, withIhdrByte(11, 1)},
      {"no IEND", pdfPngError::truncated, pngWithIdat(ihdr2x2, goodIdat, false)},
      {"no IDAT", pdfPngError::noImageData,
       [&] {
         std::vector<uint8_t> png = testkit::pngSignature();
         testkit::appendChunk(png, "IHDR", ihdr2x2);
         testkit::appendChunk(png, "IEND", {});
         return png;
       }()},
      {"RGBA rows short of the image", pdfPngError::badImageData,
       testkit::makePng(2, 2, 8, 6, std::vector<uint8_t>(1 + 8 + 8, 0))},
      {"RGBA data not a zlib stream", pdfPngError::badImageData,
       pngWithIdat(testkit::ihdrData(2, 2, 8, 6), {1, 2, 3, 4, 5})},
  };
  {
    std::vector<uint8_t> png = good;
    png[8 + 8 + 3] ^= 0x01;  // a width bit, so the IHDR checksum no longer matches
    cases.push_back({"IHDR checksum wrong", pdfPngError::badHeader, png});
  }
  {
    std::vector<uint8_t> png = testkit::pngSignature();
    testkit::appendChunk(png, "IHDR", std::vector<uint8_t>(ihdr2x2.begin(), ihdr2x2.end() - 1));
    cases.push_back({"IHDR 12 bytes long", pdfPngError::badHeader, png});
  }
  {
    std::vector<uint8_t> png = testkit::pngSignature();
    testkit::appendChunk(png, "tEXt", {'a', 0, 'b'});
    testkit::appendChunk(png, "IHDR", ihdr2x2);
    testkit::appendChunk(png, "IDAT", goodIdat);
    testkit::appendChunk(png, "IEND", {});
    cases.push_back({"IHDR not first", pdfPngError::badHeader, png});
  }
  // Every cut of the good file: inside the signature, inside IHDR, and
  // between IHDR and the end of its IEND.
  for (size_t cut = 1; cut < good.size(); ++cut) {
    const pdfPngError reason = cut < 8    ? pdfPngError::notPng
                               : cut < 33 ? pdfPngError::badHeader
                                          : pdfPngError::truncated;
    cases.push_back({"cut short", reason, std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut))});
  }
  {
    std::vector<uint8_t> png = good;
    png[33] = png[34] = png[35] = png[36] = 0xFF;  // IDAT length 2^32 - 1
    cases.push_back({"chunk length past the end", pdfPngError::truncated, png});
  }
  {
    // RGBA image data whose zlib stream is cut short at every length: the
    // chunks are sound, the data ends before its stream does.
    const std::vector<uint8_t> rgbaRows = {0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<uint8_t> stream = zlibOf(rgbaRows);
    for (size_t cut = 0; cut < stream.size(); ++cut) {
      cases.push_back({"RGBA data cut short", pdfPngError::badImageData,
                       pngWithIdat(testkit::ihdrData(2, 2, 8, 6),
                                   std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<long>(cut)))});
    }
    // The rows and more than the tolerated megabyte after them.
    std::vector<uint8_t> tooLong = rgbaRows;
    tooLong.resize(rgbaRows.size() + (size_t{1} << 20) + 1, 0);
    cases.push_back({"RGBA data longer than its rows and a megabyte", pdfPngError::badImageData,
                     testkit::makePng(2, 2, 8, 6, tooLong)});
  }

  testkit::writeFile(dir / "good.png", good);
  std::vector<uint8_t> goodOnly;
  {
    a4Document fresh;
    fresh.newPage();
    ASSERT_TRUE(fresh.placeImageFile(dir / "good.png", 1, 2, 3, 4));
    goodOnly = documentBytes(fresh);
  }
  for (const refusal& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.bytes.size()) + " bytes");
    testkit::writeFile(dir / "bad.png", c.bytes);
    a4Document fresh;
    fresh.newPage();
    const status placed = fresh.placeImageFile(dir / "bad.png", 1, 2, 3, 4);
    EXPECT_FALSE(placed);
    EXPECT_EQ(placed.reason<pdfPngError>(), c.reason) << placed.errorMessage();
    // The next image takes number 1 and the objects right after the page:
    // the document is the one made without the refused file.
    ASSERT_TRUE(fresh.placeImageFile(dir / "good.png", 1, 2, 3, 4));
    EXPECT_EQ(documentBytes(fresh), goodOnly);
    const parsedPdf pdf = parsePdf(goodOnly);
    EXPECT_EQ(pdf.objects.size(), 6u);
    EXPECT_TRUE(hasLine(dictOf(pdf, 3), "/I1 5 0 R"));
    EXPECT_TRUE(hasLine(dictOf(pdf, 4), "/Contents 6 0 R"));
  }

  doc.newPage();
  EXPECT_FALSE(doc.placeImageFile(dir / "missing.png", 1, 2, 3, 4));
  EXPECT_FALSE(doc.placeImageFile(dir.path(), 1, 2, 3, 4));  // a directory
}

TEST_F(PdfDocument, PlacedPathThatVanishedFailsOnLaterPages) {
  // Each placement reads its file, even when its path was embedded before.
  testkit::writeFile(dir / "a.png", solidRgbPng(2, 2, 0, 0, 0));
  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "a.png", 0, 0, 2, 2));
  std::remove((dir / "a.png").c_str());
  doc.newPage();
  EXPECT_FALSE(doc.placeImageFile(dir / "a.png", 0, 0, 2, 2));
  const parsedPdf pdf = built(doc);
  EXPECT_EQ(dictOf(pdf, 7), "<<\n/Type /Page\n/Parent 2 0 R\n/Resources 3 0 R\n>>");
}

// Runs f with the allocation that comes after n others failing; true when
// f got that far.
bool withAllocationFailing(long n, const std::function<void()>& f) {
  allocationFaults::fired = false;
  allocationFaults::countdown = n;
  f();
  allocationFaults::countdown = -1;
  return allocationFaults::fired;
}

TEST_F(PdfDocument, RunningOutOfMemoryAnywhereLeavesTheDocumentAsItWas) {
  // Each change of a small document is made with its first allocation
  // failing, then its second, and so on until it needs no more. A change
  // that memory runs short for fails, and the same change made again, and
  // the rest after it, give the document made without a fault.
  const std::string a = dir / "a.png";
  const std::string b = dir / "b.png";
  const std::string c = dir / "c.png";
  testkit::writeFile(a, solidRgbPng(4, 3, 10, 20, 30));
  testkit::writeFile(b, testkit::makePng(3, 2, 8, 6, {1, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33,
                                                      4, 40, 41, 42, 43, 50, 51, 52, 53, 60, 61, 62, 63}));
  testkit::writeFile(c, solidRgbPng(2, 2, 1, 2, 3));
  struct step {
    const char* what;
    std::string path;  // empty: a new page
  };
  const std::vector<step> steps = {
      {"first page", ""},
      {"new image", a},
      {"the same image again on its page", a},
      {"second page", ""},
      {"new image with alpha", b},
      {"a second new image on its page, after the content stream", c},
      {"third page", ""},
      {"known image on a new page", a},
  };
  auto apply = [](pdfDocument& d, const step& s) -> status {
    if (s.path.empty()) return d.newPage();
    return d.placeImageFile(s.path, 10, 20, 30, 40);
  };

  std::vector<uint8_t> expected;
  {
    a4Document fresh;
    for (const step& s : steps) ASSERT_TRUE(apply(fresh, s)) << s.what;
    expected = documentBytes(fresh);
  }
  ASSERT_EQ(parsePdf(expected).error, "");

  for (size_t k = 0; k < steps.size(); ++k) {
    const step& faulted = steps[k];
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::string(faulted.what) + ", allocation " + std::to_string(n) + " failing");
      a4Document fresh;
      for (size_t j = 0; j < k; ++j) ASSERT_TRUE(apply(fresh, steps[j]));
      status r = success();
      const bool fired = withAllocationFailing(n, [&] { r = apply(fresh, faulted); });
      if (!fired) {
        // The change needs fewer allocations: it was made as usual.
        ASSERT_TRUE(r) << r.errorMessage();
        break;
      }
      if (!r) {
        // A zlib stream whose memory cannot be had is refused as zlib's
        // failure.
        EXPECT_TRUE(r.reason<resourceError>() == resourceError::outOfMemory ||
                    r.reason<pdfPngError>() == pdfPngError::zlibFailed)
            << r.errorMessage();
        ASSERT_FALSE(fresh.stopped());
        ASSERT_TRUE(apply(fresh, faulted));
      }
      for (size_t j = k + 1; j < steps.size(); ++j) ASSERT_TRUE(apply(fresh, steps[j])) << steps[j].what;
      ASSERT_EQ(documentBytes(fresh), expected);
    }
  }
}

// A page whose content stream memory lacks for stays open as it was: the
// images placed next land on it, and the next new page ends it, as if the
// failed call had not been made.
TEST_F(PdfDocument, PageWhoseContentStreamLacksMemoryStaysOpen) {
  const std::string a = dir / "a.png";
  const std::string b = dir / "b.png";
  testkit::writeFile(a, solidRgbPng(4, 3, 10, 20, 30));
  testkit::writeFile(b, solidRgbPng(2, 2, 1, 2, 3));
  // Drawings enough that their text outgrows the buffer kept for it, so
  // that making the content stream needs memory.
  auto firstPage = [&](pdfDocument& d) {
    ASSERT_TRUE(d.newPage());
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(d.placeImageFile(a, 10 + i, 20, 30, 40));
  };
  auto rest = [&](pdfDocument& d) {
    ASSERT_TRUE(d.placeImageFile(b, 50, 60, 70, 80));
    ASSERT_TRUE(d.newPage());
    ASSERT_TRUE(d.placeImageFile(a, 1, 2, 3, 4));
  };
  std::vector<uint8_t> expected;
  {
    a4Document fresh;
    firstPage(fresh);
    rest(fresh);
    expected = documentBytes(fresh);
  }
  const parsedPdf pdf = parsePdf(expected);
  ASSERT_EQ(pdf.error, "");
  ASSERT_TRUE(hasLine(dictOf(pdf, 4), "/Contents 6 0 R"));
  const std::string firstContents = inflateText(streamOf(pdf, 6));
  ASSERT_NE(firstContents.find("/I2 Do"), std::string::npos) << "b is drawn on the first page";

  long faults = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
    a4Document fresh;
    firstPage(fresh);
    status r = success();
    if (!withAllocationFailing(n, [&] { r = fresh.newPage(); })) break;
    ++faults;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.reason<resourceError>(), resourceError::outOfMemory) << r.errorMessage();
    EXPECT_FALSE(fresh.stopped());
    rest(fresh);
    EXPECT_EQ(documentBytes(fresh), expected);
  }
  EXPECT_GT(faults, 0) << "making the content stream took no memory";
}

// A write to the file that fails makes a message naming the call and
// errno, which takes memory. Without that memory the write fails all the
// same: the document is spoilt, and nothing is thrown past it.
TEST_F(PdfDocument, WriteThatFailsWithoutMemoryForItsMessageSpoilsTheDocument) {
  // Opaque noise: its image data is larger than the writer's buffer, so
  // it goes to the file as it comes, however full the buffer is.
  auto noise = [](uint32_t seed) {
    std::vector<uint8_t> rgb(size_t{160} * 160 * 3);
    for (uint8_t& v : rgb) {
      seed = seed * 1103515245u + 12345u;
      v = static_cast<uint8_t>(seed >> 24);
    }
    return testkit::rgbPng(160, 160, rgb);
  };
  const std::vector<uint8_t> first = noise(1);
  const std::vector<uint8_t> second = noise(2);
  ASSERT_GT(second.size(), documentWriter::kWriteBufferBytes);
  const struct {
    const char* what;
    status (*call)(pdfDocument&);
  } lastCalls[] = {
      {"a new page", [](pdfDocument& d) { return d.newPage(); }},
      {"the save", [](pdfDocument& d) { return d.saveDocument(); }},
  };
  for (const auto& last : lastCalls) {
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::string(last.what) + ", allocation " + std::to_string(n) + " failing");
      result<outputFile> file = outputFile::create(dir / "out.pdf", 0644);
      ASSERT_TRUE(file) << file.errorMessage();
      fileOutput output(&file.value());
      pdfDocument d;
      ASSERT_TRUE(d.beginDocument(595, 842, &output, 4));
      ASSERT_TRUE(d.newPage());
      ASSERT_TRUE(d.placeImage("first", first, 0, 0, 10, 10));
      // A second new image on the page waits for the page's end.
      ASSERT_TRUE(d.placeImage("second", second, 0, 0, 10, 10));
      file.value() = outputFile{};  // closed: every write from here fails
      status r = success();
      bool threw = false;
      const bool fired = withAllocationFailing(n, [&] {
        try {
          r = last.call(d);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      });
      EXPECT_FALSE(threw);
      EXPECT_FALSE(r);
      EXPECT_TRUE(d.stopped());
      if (!fired) break;
    }
  }
}

// An output that takes the document in memory, or refuses it as told, and
// counts the calls it is given.
struct countingOutput final : documentOutput {
  bool appendsFail = false;  // as memory running out for the bytes
  bool completeFails = false;
  int appends = 0;
  int overwrites = 0;
  int completes = 0;
  int abandons = 0;
  std::vector<uint8_t> bytes;

  status append(std::span<const uint8_t> b) override {
    ++appends;
    if (appendsFail) return fail(resourceError::outOfMemory, "out of memory");
    bytes.insert(bytes.end(), b.begin(), b.end());
    return success();
  }
  status overwrite(uint64_t offsetBytes, std::span<const uint8_t> b) override {
    ++overwrites;
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<long>(offsetBytes));
    return success();
  }
  status complete() override {
    ++completes;
    return completeFails ? fail("rename: Input/output error") : success();
  }
  void abandon() override { ++abandons; }
  int calls() const { return appends + overwrites + completes + abandons; }
};

// Whatever stops a document, its output is abandoned right then when the
// document will not be complete, and never once it is: the output is given
// nothing more, and every call fails, none as a lack of memory (which
// would leave the document as it was, to be tried again).
TEST_F(PdfDocument, WhatStopsTheDocumentAbandonsItsOutputAtOnce) {
  const std::vector<uint8_t> png = solidRgbPng(4, 3, 10, 20, 30);
  const struct {
    const char* what;
    void (*stop)(pdfDocument&, countingOutput&);
    int abandons;
  } cases[] = {
      {"its output fails, for memory",
       [](pdfDocument& d, countingOutput& out) {
         out.appendsFail = true;
         const status r = d.saveDocument();  // the first bytes the writer hands on
         EXPECT_FALSE(r);
         EXPECT_NE(r.reason<resourceError>(), resourceError::outOfMemory) << r.errorMessage();
         EXPECT_EQ(out.appends, 1);
         EXPECT_EQ(out.overwrites + out.completes, 0);
       },
       1},
      {"no space left for a page",
       [](pdfDocument& d, countingOutput&) {
         ASSERT_TRUE(d.newPage());
         EXPECT_FALSE(d.newPage());
       },
       1},
      {"given up, twice",
       [](pdfDocument& d, countingOutput&) {
         d.abandon();
         d.abandon();
       },
       1},
      {"saved, then given up",
       [](pdfDocument& d, countingOutput& out) {
         ASSERT_TRUE(d.saveDocument());
         EXPECT_EQ(out.completes, 1);
         d.abandon();
       },
       0},
      {"its save's last step fails",
       [](pdfDocument& d, countingOutput& out) {
         out.completeFails = true;
         EXPECT_FALSE(d.saveDocument());
         EXPECT_EQ(out.completes, 1);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    countingOutput out;
    pdfDocument d;
    ASSERT_TRUE(d.beginDocument(595, 842, &out, 1));
    ASSERT_EQ(out.calls(), 0) << "the header waits in the writer's buffer";
    c.stop(d, out);
    EXPECT_TRUE(d.stopped());
    EXPECT_EQ(out.abandons, c.abandons);
    const int callsWhenStopped = out.calls();
    for (const status& r : {d.newPage(), d.placeImage("a.png", png, 0, 0, 4, 3), d.saveDocument()}) {
      EXPECT_FALSE(r);
      EXPECT_NE(r.reason<resourceError>(), resourceError::outOfMemory) << r.errorMessage();
    }
    d.abandon();
    EXPECT_TRUE(d.stopped());
    EXPECT_EQ(out.calls(), callsWhenStopped) << "the output was given more after the document stopped";
  }
}

// The objects that wait for a page's end (a second new image, every soft
// mask) are held only until then: past its page, an object leaves nothing
// in memory but its offset, in room made when the document began. So the
// blocks held after each page are those held after the first, which made
// the working memory that every page reuses.
TEST_F(PdfDocument, MemoryHeldAfterAPageIsTheSameWhateverThePages) {
  const std::vector<uint8_t> withAlpha = testkit::makePng(
      3, 2, 8, 6,
      {1, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33, 4, 40, 41, 42, 43, 50, 51, 52, 53, 60, 61, 62, 63});
  const std::vector<uint8_t> opaque = solidRgbPng(4, 3, 10, 20, 30);
  constexpr size_t kPages = 6;
  std::vector<std::string> paths;
  for (size_t i = 0; i < 2 * kPages; ++i) paths.push_back("cleaned/gray3/page-" + std::to_string(i) + ".png");
  a4Document d;
  long heldAfterFirst = 0;
  for (size_t page = 0; page < kPages; ++page) {
    ASSERT_TRUE(d.newPage());
    if (page == 1) heldAfterFirst = allocationFaults::liveBlocks;
    if (page > 1) {
      EXPECT_EQ(allocationFaults::liveBlocks, heldAfterFirst) << "after page " << page - 1;
    }
    // Each new: the image with alpha is written at once and its soft mask
    // waits; the opaque one comes after the content stream, and waits.
    ASSERT_TRUE(d.placeImage(paths[2 * page], withAlpha, 0, 0, 30, 20));
    ASSERT_TRUE(d.placeImage(paths[2 * page + 1], opaque, 40, 0, 40, 30));
  }
  ASSERT_TRUE(d.newPage());
  EXPECT_EQ(allocationFaults::liveBlocks, heldAfterFirst) << "after page " << kPages - 1;
  const parsedPdf pdf = built(d);
  EXPECT_TRUE(hasLine(dictOf(pdf, 2), "/Count " + std::to_string(kPages + 1)));
}

// The external tools, a PDF checker and a renderer: their absence skips.
int runShell(const std::string& command) {
  const int s = std::system(command.c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// A binary PGM (P5, maxval 255) as pdftoppm -gray writes it.
struct grayPicture {
  size_t width = 0;
  size_t height = 0;
  std::vector<uint8_t> pixels;
  int at(size_t x, size_t y) const { return pixels.at(y * width + x); }
};

bool readPgm(const std::string& path, grayPicture* out) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> out->width >> out->height >> maxval;
  if (!in || magic != "P5" || maxval != 255) return false;
  in.get();
  out->pixels.resize(out->width * out->height);
  in.read(reinterpret_cast<char*>(out->pixels.data()), static_cast<std::streamsize>(out->pixels.size()));
  return static_cast<bool>(in);
}

// Pages for the tools, on doc as begun: a black-over-white opaque image
// scaled up tenfold, a blank page, an image whose right half is transparent
// (its rows filtered with Sub, so that the split of filtered rows shows in
// the pixels), and the first image again.
void buildToolDocument(const testkit::tempDir& dir, pdfDocument& doc) {
  std::vector<uint8_t> rgb(10 * 10 * 3, 255);
  std::fill(rgb.begin(), rgb.begin() + 10 * 5 * 3, 0);  // top five rows black
  testkit::writeFile(dir / "half.png", testkit::rgbPng(10, 10, rgb));

  std::vector<uint8_t> rows;
  for (int y = 0; y < 4; ++y) {
    rows.push_back(1);  // Sub: each byte less the same byte of the pixel to its left
    uint8_t previous[4] = {0, 0, 0, 0};
    for (int x = 0; x < 8; ++x) {
      const uint8_t pixel[4] = {0, 0, 0, static_cast<uint8_t>(x < 4 ? 255 : 0)};
      for (int c = 0; c < 4; ++c) {
        rows.push_back(static_cast<uint8_t>(pixel[c] - previous[c]));
        previous[c] = pixel[c];
      }
    }
  }
  testkit::writeFile(dir / "alpha.png", testkit::makePng(8, 4, 8, 6, rows));

  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "half.png", 100, 200, 100, 100));
  doc.newPage();
  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "alpha.png", 300, 400, 80, 40));
  doc.newPage();
  ASSERT_TRUE(doc.placeImageFile(dir / "half.png", 0, 0, 10, 10));
}

// The tool document saved as the file path, as the tool saves its own.
void saveToolDocument(const testkit::tempDir& dir, const std::string& path) {
  result<outputFile> file = outputFile::create(path, 0644);
  ASSERT_TRUE(file) << file.errorMessage();
  fileOutput output(&file.value());
  pdfDocument doc;
  ASSERT_TRUE(doc.beginDocument(595, 842, &output, 16));
  buildToolDocument(dir, doc);
  ASSERT_TRUE(doc.saveDocument());
}

TEST_F(PdfDocument, SavedFilePassesQpdfCheck) {
  if (testkit::programPath("qpdf").empty()) GTEST_SKIP() << "qpdf is not installed";
  saveToolDocument(dir, dir / "check.pdf");
  buildToolDocument(dir, doc);
  EXPECT_EQ(testkit::readFile(dir / "check.pdf"), documentBytes(doc));
  EXPECT_EQ(runShell("qpdf --check '" + (dir / "check.pdf") + "' > '" + (dir / "qpdf.txt") + "' 2>&1"), 0);
  const std::vector<uint8_t> report = testkit::readFile(dir / "qpdf.txt");
  EXPECT_NE(std::string(report.begin(), report.end()).find("No syntax or stream encoding errors"), std::string::npos)
      << std::string(report.begin(), report.end());
}

TEST_F(PdfDocument, RenderedPagesShowTheImagesInPlace) {
  if (testkit::programPath("pdftoppm").empty()) GTEST_SKIP() << "pdftoppm is not installed";
  saveToolDocument(dir, dir / "render.pdf");
  // 72 dots per inch: one pixel per point.
  ASSERT_EQ(runShell("pdftoppm -r 72 -gray -f 1 -l 3 '" + (dir / "render.pdf") + "' '" + (dir / "page") + "' 2>'" +
                     (dir / "err.txt") + "'"),
            0);
  grayPicture page1, page2, page3;
  ASSERT_TRUE(readPgm(dir / "page-1.pgm", &page1));
  ASSERT_TRUE(readPgm(dir / "page-2.pgm", &page2));
  ASSERT_TRUE(readPgm(dir / "page-3.pgm", &page3));
  for (const grayPicture* p : {&page1, &page2, &page3}) {
    ASSERT_EQ(p->width, 595u);
    ASSERT_EQ(p->height, 842u);
  }
  auto dark = [](const grayPicture& p, size_t x0, size_t y0, size_t x1, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      for (size_t x = x0; x < x1; ++x)
        if (p.at(x, y) > 64) return ::testing::AssertionFailure() << "light at " << x << "," << y;
    return ::testing::AssertionSuccess();
  };
  auto light = [](const grayPicture& p, size_t x0, size_t y0, size_t x1, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      for (size_t x = x0; x < x1; ++x)
        if (p.at(x, y) < 192) return ::testing::AssertionFailure() << "dark at " << x << "," << y;
    return ::testing::AssertionSuccess();
  };
  // Page 1: the image covers x 100..200, y 200..300 (y downward); its top
  // half is black.
  EXPECT_TRUE(dark(page1, 103, 203, 197, 247));
  EXPECT_TRUE(light(page1, 103, 253, 197, 297));
  EXPECT_TRUE(light(page1, 0, 0, 595, 197));
  EXPECT_TRUE(light(page1, 0, 303, 595, 842));
  EXPECT_TRUE(light(page1, 0, 197, 97, 303));
  EXPECT_TRUE(light(page1, 203, 197, 595, 303));
  // Page 2 is blank.
  EXPECT_TRUE(light(page2, 0, 0, 595, 842));
  // Page 3: x 300..380, y 400..440; the left half opaque black, the right
  // half transparent.
  EXPECT_TRUE(dark(page3, 303, 403, 337, 437));
  EXPECT_TRUE(light(page3, 343, 397, 595, 443));
  EXPECT_TRUE(light(page3, 0, 0, 595, 397));
  EXPECT_TRUE(light(page3, 0, 443, 595, 842));
  EXPECT_TRUE(light(page3, 0, 397, 297, 443));
}

}  // namespace
}  // namespace printprep
