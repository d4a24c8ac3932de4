#include "document/pdf_streams.h"

#include <string_view>

#include "common/zlib.h"
#include "document/pdf_objects.h"
#include "document/pdf_sink.h"

namespace printprep {
namespace {

// Content streams are small text; the default zlib level suits them.
constexpr int kContentLevel = 6;

// The drawing text of one content stream into text. Throws std::bad_alloc
// when text cannot grow.
void drawingText(std::span<const drawing> drawings, double pageHeightPoints, std::string& text) {
  text.clear();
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
}

}  // namespace

status makeContentStream(std::span<const drawing> drawings, double pageHeightPoints, zlibContext& z,
                         contentScratch* scratch) {
  try {
    drawingText(drawings, pageHeightPoints, scratch->text);
  } catch (const std::bad_alloc&) {
    return fail(resourceError::outOfMemory, "out of memory");
  }
  scratch->compressed.clear();
  const std::string& text = scratch->text;
  // Its failure handed on as it is: adding to its message could need
  // memory that is not there.
  return zlibCompress(z, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                      kContentLevel, &scratch->compressed);
}

void prepareContentStreams(zlibContext& z, contentScratch* scratch) {
  scratch->text.assign(scratch->text.capacity(), ' ');
  const std::string& text = scratch->text;
  (void)zlibCompress(z, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                     kContentLevel, &scratch->compressed);
  scratch->text.clear();
  scratch->compressed.clear();
}

void writeContentStream(documentWriter& w, std::span<const uint8_t> compressed) {
  w << "/Filter /FlateDecode\n/Length " << uint64_t{compressed.size()} << "\n>>\nstream\n";
  (void)w.write(compressed);
  w << "\nendstream";
}

void writeImageEntries(documentWriter& w, uint32_t width, uint32_t height, bool mask, uint32_t softMask,
                       uint64_t lengthBytes) {
  w << "/Type /XObject\n/Subtype /Image\n/Width " << uint64_t{width} << "\n/Height " << uint64_t{height}
    << "\n/ColorSpace " << (mask ? "/DeviceGray" : "/DeviceRGB") << "\n/BitsPerComponent 8\n/Filter /FlateDecode\n"
    << "/DecodeParms <<\n/Predictor 15\n/Colors " << (mask ? "1" : "3") << "\n/BitsPerComponent 8\n/Columns "
    << uint64_t{width} << "\n>>\n";
  if (softMask != 0) {
    w << "/SMask ";
    writeRef(w, softMask);
    w << "\n";
  }
  w << "/Length " << lengthBytes << "\n>>\nstream\n";
}

}  // namespace printprep
