#include "document/pdf_objects.h"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "common/zlib.h"
#include "document/pdf_sink.h"
#include "document/pdf_streams.h"

namespace printprep {

std::string objectRef(uint32_t n) { return std::to_string(n) + " 0 R"; }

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

uint32_t documentModel::append(objectKind kind, uint32_t index) {
  objects.push_back({kind, index});
  return objectCount();
}

namespace {

// Objects 1 to 3: the catalog, the page tree and the resources that every
// page shares.
void writeFixedObjects(const documentModel& model, documentWriter& w, std::vector<uint64_t>& offsets) {
  offsets.push_back(w.offset());
  w << "1 0 obj\n<<\n/Type /Catalog\n/Pages " << objectRef(kPageTreeObject) << "\n>>\nendobj\n\n";

  offsets.push_back(w.offset());
  w << "2 0 obj\n<<\n/Type /Pages\n/MediaBox [0 0 " << formatFixed2(model.pageWidth) << " "
    << formatFixed2(model.pageHeight) << "]\n/Count " << uint64_t{model.pages.size()} << "\n/Kids [";
  for (size_t k = 0; k < model.pages.size(); ++k) {
    if (k != 0) w << " ";
    w << objectRef(model.pages[k].object);
  }
  w << "]\n>>\nendobj\n\n";

  offsets.push_back(w.offset());
  w << "3 0 obj\n<<\n/ProcSet [/PDF /Text /ImageB /ImageC /ImageI]\n/Font << >>\n/XObject <<";
  for (size_t i = 0; i < model.images.size(); ++i) {
    w << "\n/I" << uint64_t{i + 1} << " " << objectRef(model.images[i].object);
  }
  w << (model.images.empty() ? " >>" : "\n>>") << "\n/ExtGState << >>\n>>\nendobj\n\n";
}

// The dictionary (and stream) of object number - 4 of the model, between
// its "obj" and "endobj" lines.
status writeObjectBody(const documentModel& model, const objectEntry& o, const placedFiles& files, documentWriter& w,
                       zlibContext& zlib, std::vector<uint8_t>* compressed) {
  switch (o.kind) {
    case objectKind::page: {
      const pageRecord& page = model.pages[o.index];
      w << "/Type /Page\n/Parent " << objectRef(kPageTreeObject) << "\n/Resources " << objectRef(kResourcesObject)
        << "\n";
      if (page.contents != 0) w << "/Contents " << objectRef(page.contents) << "\n";
      w << ">>";
      return success();
    }
    case objectKind::image:
    case objectKind::softMask:
      return writeImageStream(w, model.images[o.index], o.index, o.kind == objectKind::softMask, files);
    case objectKind::contentStream: {
      const contentRecord& c = model.contents[o.index];
      const std::span<const drawing> drawings =
          std::span<const drawing>(model.drawings).subspan(c.firstDrawing, c.drawingCount);
      return writeContentStream(w, drawings, model.pageHeight, zlib, compressed);
    }
  }
  return success();
}

// The cross-reference table of the objects at offsets and the trailer.
// Each cross-reference entry is exactly 20 bytes, its line end included.
void writeCrossReference(const std::vector<uint64_t>& offsets, documentWriter& w) {
  const uint64_t xrefAt = w.offset();
  const uint64_t entryCount = uint64_t{offsets.size()} + 1;
  w << "xref\n0 " << entryCount << "\n0000000000 65535 f \n";
  for (const uint64_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
    w << std::string_view(entry);
  }
  w << "trailer\n<<\n/Size " << entryCount << "\n/Root " << objectRef(kCatalogObject) << "\n>>\nstartxref\n"
    << xrefAt << "\n%%EOF\n";
}

}  // namespace

status writeDocument(const documentModel& model, const placedFiles& files, byteSink* sink) {
  documentWriter w(sink);
  // Offsets of the objects, for the cross-reference table.
  std::vector<uint64_t> offsets;
  offsets.reserve(model.objectCount());

  w << "%PDF-1.7\n\n";
  writeFixedObjects(model, w, offsets);
  std::vector<uint8_t> compressed;
  zlibContext zlib;
  for (size_t i = 0; i < model.objects.size(); ++i) {
    offsets.push_back(w.offset());
    w << uint64_t{i + 4} << " 0 obj\n<<\n";
    if (status r = writeObjectBody(model, model.objects[i], files, w, zlib, &compressed); !r) return r;
    w << "\nendobj\n\n";
    if (!w.state()) return w.state();
  }
  writeCrossReference(offsets, w);
  return w.finish();
}

}  // namespace printprep
