#include "document/pdf.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/checked.h"
#include "common/fs.h"
#include "common/png.h"
#include "common/zlib.h"

namespace printprep {
namespace {

// Object numbers of the three objects every document starts with.
constexpr uint32_t kCatalogObject = 1;
constexpr uint32_t kPageTreeObject = 2;
constexpr uint32_t kResourcesObject = 3;

// Content streams are small text; the default zlib level suits them. Pixel
// data that has to be compressed again (the split of RGBA rows) is large, so
// it takes the fastest level.
constexpr int kContentLevel = 6;
constexpr int kPixelLevel = 1;

// An RGBA image stream may inflate to more than its rows (a malformed but
// readable file); this much surplus is tolerated and ignored.
constexpr size_t kInflateSurplusBytes = size_t{1} << 20;

struct drawing {
  uint32_t imageNumber = 0;
  double x = 0;  // top-left corner from the page's top-left corner, y downward
  double y = 0;
  double width = 0;
  double height = 0;
};

enum class objectKind { catalog, pageTree, resources, page, image, contentStream, softMask };

struct pdfObject {
  objectKind kind = objectKind::catalog;
  uint32_t contents = 0;     // page: its content stream's object number, 0 for none
  uint32_t softMask = 0;     // image: its soft mask's object number, 0 for none
  uint32_t pixelWidth = 0;   // image, soft mask
  uint32_t pixelHeight = 0;  // image, soft mask
  std::vector<uint8_t> data;       // image, soft mask: the stream's bytes as stored
  std::vector<drawing> drawings;   // content stream, in order of placement
};

pdfObject objectOf(objectKind kind) {
  pdfObject o;
  o.kind = kind;
  return o;
}

pdfObject imageObjectOf(objectKind kind, uint32_t width, uint32_t height, std::vector<uint8_t>&& data) {
  pdfObject o = objectOf(kind);
  o.pixelWidth = width;
  o.pixelHeight = height;
  o.data = std::move(data);
  return o;
}

struct embeddedImage {
  std::string path;  // the path text it was placed from, compared byte for byte
  uint32_t number = 0;
  uint32_t object = 0;
};

// The PNG data of one file as it goes into the document.
struct pngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  bool hasAlpha = false;
  std::vector<uint8_t> imageData;  // a zlib stream of filtered RGB rows
  std::vector<uint8_t> maskData;   // with alpha: a zlib stream of filtered alpha rows
};

constexpr size_t kIhdrDataBytes = 13;
// Signature, then IHDR's length, type, fields and CRC.
constexpr size_t kIhdrEnd = 8 + 8 + kIhdrDataBytes + 4;

bool chunkTypeIs(const uint8_t* type, std::string_view name) {
  return std::memcmp(type, name.data(), 4) == 0;
}

// Splits inflated RGBA rows (filter byte, then r g b a per pixel) into RGB
// rows and alpha rows, each keeping the row's filter byte. PNG filters work
// byte by byte against the same byte of the previous pixel and of the row
// above, so a row filtered as RGBA stays correctly filtered once its
// channels are separated. The RGB rows are packed in place at the front of
// rows; the alpha rows go to alphaRows.
void splitRgbaRows(std::vector<uint8_t>& rows, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& alphaRows) {
  const size_t rgbaRowBytes = 1 + size_t{4} * width;
  const size_t rgbRowBytes = 1 + size_t{3} * width;
  const size_t alphaRowBytes = 1 + size_t{width};
  alphaRows.resize(alphaRowBytes * height);
  uint8_t* base = rows.data();
  uint8_t* alpha = alphaRows.data();
  for (size_t y = 0; y < height; ++y) {
    // The RGB row is written at or before the RGBA row it comes from, and
    // every pixel is read before its bytes can be overwritten.
    const uint8_t* in = base + y * rgbaRowBytes;
    uint8_t* out = base + y * rgbRowBytes;
    uint8_t* a = alpha + y * alphaRowBytes;
    const uint8_t filter = in[0];
    out[0] = filter;
    a[0] = filter;
    ++in;
    ++out;
    ++a;
    for (size_t x = 0; x < width; ++x) {
      const uint8_t r = in[0], g = in[1], b = in[2], al = in[3];
      out[0] = r;
      out[1] = g;
      out[2] = b;
      *a++ = al;
      in += 4;
      out += 3;
    }
  }
  rows.resize(rgbRowBytes * height);
}

// Reads the PNG data of file (consumed). Only 8-bit truecolour, with or
// without alpha, and not interlaced, is taken: that is what the cleaning
// writes. The compressed rows of an opaque image are kept as they are; the
// rows of an image with alpha are inflated and split in two.
result<pngImage> readPngData(std::vector<uint8_t>&& file) {
  const size_t size = file.size();
  if (size < kIhdrEnd || std::memcmp(file.data(), kPngSignature.data(), kPngSignature.size()) != 0) {
    return fail("not a PNG file");
  }
  const uint8_t* ihdr = file.data() + 8;
  if (readBe32(ihdr) != kIhdrDataBytes || !chunkTypeIs(ihdr + 4, "IHDR")) {
    return fail("PNG without IHDR first");
  }
  const uint32_t storedCrc = readBe32(ihdr + 8 + kIhdrDataBytes);
  if (crc32(std::span<const uint8_t>(ihdr + 4, 4 + kIhdrDataBytes)) != storedCrc) {
    return fail("PNG IHDR checksum wrong");
  }
  const uint8_t* fields = ihdr + 8;
  pngImage image;
  image.width = readBe32(fields);
  image.height = readBe32(fields + 4);
  const uint8_t bitDepth = fields[8];
  const uint8_t colourType = fields[9];
  if (image.width == 0 || image.height == 0) return fail("PNG without pixels");
  if (colourType != 0 && colourType != 2 && colourType != 3 && colourType != 4 && colourType != 6) {
    return fail("PNG colour type unknown");
  }
  // Gray, palette and gray-with-alpha files are never made by the cleaning;
  // taking them would need colour spaces and palettes for nothing.
  if (colourType != 2 && colourType != 6) return fail("PNG colour type not truecolour");
  if (bitDepth != 8) return fail("PNG bit depth not 8");
  if (fields[10] != 0 || fields[11] != 0) return fail("PNG compression or filter method unknown");
  // Interlaced rows cannot be handed to a PDF reader as one predictor stream.
  if (fields[12] != 0) return fail("PNG interlaced");
  image.hasAlpha = colourType == 6;

  // Walk the chunks, gathering the IDAT data in place at the front of the
  // file buffer: the write position never passes the read position, and
  // the buffer then becomes the image data without a second allocation.
  size_t at = kIhdrEnd;
  size_t gathered = 0;
  bool sawIdat = false;
  for (;;) {
    if (size - at < 8) return fail("PNG data ends before IEND");
    const uint32_t length = readBe32(file.data() + at);
    const uint8_t* type = file.data() + at + 4;
    // size - at - 8 bytes remain after length and type; data and CRC must fit.
    if (size_t{length} > size - at - 8 || size - at - 8 - length < 4) {
      return fail("PNG data ends before IEND");
    }
    if (chunkTypeIs(type, "IEND")) break;
    if (chunkTypeIs(type, "IDAT")) {
      std::memmove(file.data() + gathered, file.data() + at + 8, length);
      gathered += length;
      sawIdat = true;
    }
    at += size_t{12} + length;
  }
  if (!sawIdat) return fail("PNG without image data");
  file.resize(gathered);

  if (!image.hasAlpha) {
    // Whatever ancillary chunks stood in the file, the buffer should not
    // keep much more room than the image data needs.
    if (file.capacity() - file.size() > file.size() / 8 + 4096) file.shrink_to_fit();
    image.imageData = std::move(file);
    return image;
  }

  size_t rgbaRowBytes = 0;
  size_t rowsBytes = 0;
  size_t maxBytes = 0;
  if (!checkedMul(4, image.width, &rgbaRowBytes) || !checkedAdd(rgbaRowBytes, 1, &rgbaRowBytes) ||
      !checkedMul(rgbaRowBytes, image.height, &rowsBytes)) {
    return fail("PNG too large");
  }
  if (!checkedAdd(rowsBytes, kInflateSurplusBytes, &maxBytes)) maxBytes = SIZE_MAX;
  std::vector<uint8_t> rows;
  const status inflated = zlibInflate(file, maxBytes, &rows);
  file = std::vector<uint8_t>();
  if (!inflated) return fail("PNG image data: " + inflated.errorMessage());
  if (rows.size() < rowsBytes) return fail("PNG image data shorter than its rows");
  rows.resize(rowsBytes);

  std::vector<uint8_t> alphaRows;
  splitRgbaRows(rows, image.width, image.height, alphaRows);
  zlibCompress(rows, kPixelLevel, &image.imageData);
  rows = std::vector<uint8_t>();
  zlibCompress(alphaRows, kPixelLevel, &image.maskData);
  return image;
}

// Byte output of the file being built.
class byteWriter {
 public:
  explicit byteWriter(size_t reserveBytes) { out_.reserve(reserveBytes); }
  byteWriter& operator<<(std::string_view text) {
    out_.insert(out_.end(), text.begin(), text.end());
    return *this;
  }
  byteWriter& operator<<(uint64_t n) { return *this << std::string_view(std::to_string(n)); }
  void bytes(std::span<const uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }
  size_t size() const { return out_.size(); }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

std::string objectRef(uint32_t number) { return std::to_string(number) + " 0 R"; }

// The drawing text of one content stream.
std::string drawingText(const std::vector<drawing>& drawings, double pageHeight) {
  std::string text;
  for (const drawing& d : drawings) {
    // PDF user space has its origin at the bottom-left corner, y upward.
    const double bottom = pageHeight - (d.y + d.height);
    text += "q\nq ";
    text += formatFixed2(d.width);
    text += " 0 0 ";
    text += formatFixed2(d.height);
    text += ' ';
    text += formatFixed2(d.x);
    text += ' ';
    text += formatFixed2(bottom);
    text += " cm /I";
    text += std::to_string(d.imageNumber);
    text += " Do Q\nQ\n";
  }
  return text;
}

// Dictionary entries of an image or soft-mask stream, up to its /Length.
void writeImageEntries(byteWriter& w, const pdfObject& o, bool mask) {
  w << "/Type /XObject\n/Subtype /Image\n/Width " << uint64_t{o.pixelWidth} << "\n/Height "
    << uint64_t{o.pixelHeight} << "\n/ColorSpace " << (mask ? "/DeviceGray" : "/DeviceRGB")
    << "\n/BitsPerComponent 8\n/Filter /FlateDecode\n"
    << "/DecodeParms <<\n/Predictor 15\n/Colors " << (mask ? "1" : "3")
    << "\n/BitsPerComponent 8\n/Columns " << uint64_t{o.pixelWidth} << "\n>>\n";
  if (!mask && o.softMask != 0) w << "/SMask " << objectRef(o.softMask) << "\n";
}

void writeStream(byteWriter& w, std::span<const uint8_t> data) {
  w << "/Length " << uint64_t{data.size()} << "\n>>\nstream\n";
  w.bytes(data);
  w << "\nendstream";
}

}  // namespace

std::string formatFixed2(double value) {
  // The C library's "%.2f" rounds the exact binary value, ties to even, and
  // never uses an exponent; a hand-made rounding would not.
  char small[64];
  const int n = std::snprintf(small, sizeof small, "%.2f", value);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  if (n < 0) return "0.00";
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.2f", value);
  big.resize(static_cast<size_t>(n));
  return big;
}

struct pdfDocument::state {
  double pageWidth = 0;
  double pageHeight = 0;
  std::vector<pdfObject> objects;     // object number n is objects[n - 1]
  std::vector<uint32_t> pages;        // page object numbers in page order
  std::vector<embeddedImage> images;  // in order of embedding; number i is images[i - 1]
  uint32_t currentPage = 0;           // object number, 0 before the first page

  uint32_t append(pdfObject o) {
    objects.push_back(std::move(o));
    return static_cast<uint32_t>(objects.size());
  }
  pdfObject& object(uint32_t number) { return objects[number - 1]; }
};

pdfDocument::pdfDocument() : state_(std::make_unique<state>()) {}
pdfDocument::~pdfDocument() = default;

void pdfDocument::beginDocument(double pageWidth, double pageHeight) {
  state& s = *state_;
  s = state{};
  s.pageWidth = pageWidth;
  s.pageHeight = pageHeight;
  s.append(objectOf(objectKind::catalog));
  s.append(objectOf(objectKind::pageTree));
  s.append(objectOf(objectKind::resources));
}

void pdfDocument::newPage() {
  state& s = *state_;
  const uint32_t number = s.append(objectOf(objectKind::page));
  s.pages.push_back(number);
  s.currentPage = number;
}

status pdfDocument::placeImageFile(const std::string& path, double x, double y, double width,
                                   double height) {
  state& s = *state_;
  if (s.currentPage == 0) return fail("no page to draw on");

  // Everything that can fail happens before the document is touched.
  std::vector<uint8_t> file;
  if (status r = readWholeFile(path, &file); !r) return fail(path + ": " + r.errorMessage());

  const embeddedImage* known = nullptr;
  for (const embeddedImage& e : s.images) {
    if (e.path == path) {
      known = &e;
      break;
    }
  }
  uint32_t imageNumber = 0;
  std::vector<uint8_t> maskData;
  uint32_t maskWidth = 0;
  uint32_t maskHeight = 0;
  uint32_t imageObject = 0;
  if (known != nullptr) {
    imageNumber = known->number;
  } else {
    result<pngImage> png = readPngData(std::move(file));
    if (!png) return fail(path + ": " + png.errorMessage());
    pngImage& p = png.value();
    imageObject = s.append(imageObjectOf(objectKind::image, p.width, p.height, std::move(p.imageData)));
    imageNumber = static_cast<uint32_t>(s.images.size()) + 1;
    s.images.push_back({path, imageNumber, imageObject});
    if (p.hasAlpha) {
      maskData = std::move(p.maskData);
      maskWidth = p.width;
      maskHeight = p.height;
    }
  }

  if (s.object(s.currentPage).contents == 0) {
    const uint32_t contents = s.append(objectOf(objectKind::contentStream));
    s.object(s.currentPage).contents = contents;
  }
  s.object(s.object(s.currentPage).contents).drawings.push_back({imageNumber, x, y, width, height});

  // The soft mask follows the content stream, so a page's objects read:
  // page, image, content stream, soft mask.
  if (maskWidth != 0) {
    const uint32_t mask = s.append(imageObjectOf(objectKind::softMask, maskWidth, maskHeight, std::move(maskData)));
    s.object(imageObject).softMask = mask;
  }
  return success();
}

std::vector<uint8_t> pdfDocument::build() const {
  const state& s = *state_;

  // Content streams are compressed first so that the file is assembled in
  // one buffer that never has to grow.
  std::vector<std::vector<uint8_t>> compressed(s.objects.size());
  size_t reserveBytes = 256 + 32 * s.objects.size();
  for (size_t i = 0; i < s.objects.size(); ++i) {
    const pdfObject& o = s.objects[i];
    if (o.kind == objectKind::contentStream) {
      const std::string text = drawingText(o.drawings, s.pageHeight);
      zlibCompress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                   kContentLevel, &compressed[i]);
      reserveBytes += compressed[i].size();
    }
    reserveBytes += o.data.size() + 400 + 16 * (o.kind == objectKind::pageTree ? s.pages.size() : 0) +
                    24 * (o.kind == objectKind::resources ? s.images.size() : 0);
  }

  byteWriter w(reserveBytes);
  w << "%PDF-1.7\n\n";
  std::vector<size_t> offsets(s.objects.size());
  for (size_t i = 0; i < s.objects.size(); ++i) {
    const pdfObject& o = s.objects[i];
    offsets[i] = w.size();
    w << uint64_t{i + 1} << " 0 obj\n<<\n";
    switch (o.kind) {
      case objectKind::catalog:
        w << "/Type /Catalog\n/Pages " << objectRef(kPageTreeObject) << "\n>>";
        break;
      case objectKind::pageTree:
        w << "/Type /Pages\n/MediaBox [0 0 " << formatFixed2(s.pageWidth) << " "
          << formatFixed2(s.pageHeight) << "]\n/Count " << uint64_t{s.pages.size()} << "\n/Kids [";
        for (size_t k = 0; k < s.pages.size(); ++k) {
          if (k != 0) w << " ";
          w << objectRef(s.pages[k]);
        }
        w << "]\n>>";
        break;
      case objectKind::resources:
        w << "/ProcSet [/PDF /Text /ImageB /ImageC /ImageI]\n/Font << >>\n/XObject <<";
        for (const embeddedImage& e : s.images) {
          w << "\n/I" << uint64_t{e.number} << " " << objectRef(e.object);
        }
        w << (s.images.empty() ? " >>" : "\n>>") << "\n/ExtGState << >>\n>>";
        break;
      case objectKind::page:
        w << "/Type /Page\n/Parent " << objectRef(kPageTreeObject) << "\n/Resources "
          << objectRef(kResourcesObject) << "\n";
        if (o.contents != 0) w << "/Contents " << objectRef(o.contents) << "\n";
        w << ">>";
        break;
      case objectKind::image:
      case objectKind::softMask:
        writeImageEntries(w, o, o.kind == objectKind::softMask);
        writeStream(w, o.data);
        break;
      case objectKind::contentStream:
        w << "/Filter /FlateDecode\n";
        writeStream(w, compressed[i]);
        break;
    }
    w << "\nendobj\n\n";
  }

  // Each cross-reference entry is exactly 20 bytes, its line end included.
  const size_t xrefAt = w.size();
  const uint64_t entryCount = uint64_t{s.objects.size()} + 1;
  w << "xref\n0 " << entryCount << "\n0000000000 65535 f \n";
  for (const size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
    w << std::string_view(entry);
  }
  w << "trailer\n<<\n/Size " << entryCount << "\n/Root " << objectRef(kCatalogObject)
    << "\n>>\nstartxref\n" << uint64_t{xrefAt} << "\n%%EOF\n";
  return w.take();
}

status pdfDocument::saveDocument(const std::string& path) const {
  // Written beside the old file and renamed over it, so a failed save
  // leaves the previous document whole and never a part of the new one.
  // Flushed before it is reported: a power loss after the report cannot
  // take the document, nor one before it the earlier document.
  const std::vector<uint8_t> bytes = build();
  return replaceFile(path, bytes, 0644, outputFile::durability::flushed);
}

}  // namespace printprep
