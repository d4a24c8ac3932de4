#include "document/pdf_streams.h"

#include <string>

#include "common/fs.h"
#include "common/zlib.h"
#include "document/pdf_alpha.h"
#include "document/pdf_placed.h"
#include "document/pdf_sink.h"

namespace printprep {
namespace {

// Content streams are small text; the default zlib level suits them.
constexpr int kContentLevel = 6;

// The drawing text of one content stream.
std::string drawingText(std::span<const drawing> drawings, double pageHeightPoints) {
  std::string text;
  for (const drawing& d : drawings) {
    // PDF user space has its origin at the bottom-left corner, y upward.
    const double bottom = pageHeightPoints - (d.y + d.height);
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
void writeImageEntries(documentWriter& w, const imageRecord& image, bool mask, uint64_t lengthBytes) {
  const uint64_t width = image.layout.width;
  w << "/Type /XObject\n/Subtype /Image\n/Width " << width << "\n/Height " << uint64_t{image.layout.height}
    << "\n/ColorSpace " << (mask ? "/DeviceGray" : "/DeviceRGB") << "\n/BitsPerComponent 8\n/Filter /FlateDecode\n"
    << "/DecodeParms <<\n/Predictor 15\n/Colors " << (mask ? "1" : "3") << "\n/BitsPerComponent 8\n/Columns " << width
    << "\n>>\n";
  if (!mask && image.softMask != 0) w << "/SMask " << objectRef(image.softMask) << "\n";
  w << "/Length " << lengthBytes << "\n>>\nstream\n";
}

status writeImageData(documentWriter& w, const imageRecord& image, size_t index, bool mask, const placedFiles& files) {
  const std::string& path = files.path(index);
  inputFile reopened;
  const result<int> opened = files.openForSave(index, &reopened);
  if (!opened) return opened.failure();
  const int fd = opened.value();
  if (!image.layout.hasAlpha) {
    // The PNG's own zlib stream of filtered rows, copied as it is.
    if (status r = checkIdatChunks(fd, image.layout); !r) return withContext(path + ": ", r.failure());
    for (const idatExtent& e : image.layout.idat) {
      if (status r = w.copyFrom(fd, e.offsetBytes, e.lengthBytes); !r) return r;
    }
    return success();
  }
  splitStream made;
  made.sink = &w;
  const uint64_t before = w.offset();
  status r =
      mask ? splitRgbaStreams(fd, image.layout, nullptr, &made) : splitRgbaStreams(fd, image.layout, &made, nullptr);
  if (!r) return withContext(path + ": ", r.failure());
  // The /Length is written already; a stream that came out otherwise than
  // at placing would make the document unreadable.
  if (made.digest != (mask ? image.alpha : image.colour) || w.offset() - before != made.digest.lengthBytes) {
    return fail(path + ": changed since it was placed");
  }
  return success();
}

}  // namespace

status writeContentStream(documentWriter& w, std::span<const drawing> drawings, double pageHeightPoints, zlibContext& z,
                          std::vector<uint8_t>* scratch) {
  const std::string text = drawingText(drawings, pageHeightPoints);
  scratch->clear();
  const status made = zlibCompress(
      z, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), kContentLevel, scratch);
  if (!made) return withContext("content stream: ", made.failure());
  w << "/Filter /FlateDecode\n/Length " << uint64_t{scratch->size()} << "\n>>\nstream\n";
  (void)w.write(*scratch);
  w << "\nendstream";
  return w.state();
}

status writeImageStream(documentWriter& w, const imageRecord& image, size_t index, bool mask,
                        const placedFiles& files) {
  const uint64_t length = !image.layout.hasAlpha ? image.layout.idatBytes
                          : mask                 ? image.alpha.lengthBytes
                                                 : image.colour.lengthBytes;
  writeImageEntries(w, image, mask, length);
  if (status r = writeImageData(w, image, index, mask, files); !r) return r;
  w << "\nendstream";
  return w.state();
}

}  // namespace printprep
