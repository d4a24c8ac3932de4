// The document: what is placed where, kept as the object model
// (pdf_objects.h) beside the placed files (pdf_placed.h), and written
// through the byte output (pdf_sink.h), the stream objects (pdf_streams.h)
// reading the PNG files again (pdf_png.h).
#include "document/pdf.h"

#include <cstdio>
#include <utility>

#include "common/fs.h"
#include "document/pdf_objects.h"
#include "document/pdf_placed.h"
#include "document/pdf_png.h"
#include "document/pdf_sink.h"

namespace printprep {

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
  documentModel model;
  placedFiles files;  // placed file n - 1 holds the data of image n
};

pdfDocument::pdfDocument() : state_(std::make_unique<state>()) {}
pdfDocument::~pdfDocument() = default;

void pdfDocument::beginDocument(double pageWidth, double pageHeight) {
  state& s = *state_;
  s.model = documentModel{};
  s.model.pageWidth = pageWidth;
  s.model.pageHeight = pageHeight;
  s.files.reset();
}

void pdfDocument::newPage() {
  documentModel& m = state_->model;
  const uint32_t number = m.append(objectKind::page, static_cast<uint32_t>(m.pages.size()));
  m.pages.push_back({number, 0});
}

status pdfDocument::placeImageFile(const std::string& path, double x, double y, double width,
                                   double height) {
  documentModel& m = state_->model;
  placedFiles& files = state_->files;
  if (m.pages.empty()) return fail("no page to draw on");

  // Everything that can fail happens before the document is touched. Each
  // placement opens its file, even when its path was embedded before.
  fileIdentity identity;
  result<inputFile> file = files.open(path, &identity);
  if (!file) return fail(file.errorMessage());

  uint32_t imageNumber = 0;
  bool isNew = false;
  if (const auto known = m.imageByPath.find(path); known != m.imageByPath.end()) {
    imageNumber = known->second;
  } else {
    imageRecord image;
    result<pngLayout> layout = readPngLayout(file->descriptor(), identity.sizeBytes);
    if (!layout) return withContext(path + ": ", layout.failure());
    image.layout = std::move(layout.value());
    if (image.layout.hasAlpha) {
      // The two streams are made here once to learn their lengths and to
      // refuse data that does not inflate; the save makes them again.
      splitStream colour;
      splitStream alpha;
      if (status r = splitRgbaStreams(file->descriptor(), image.layout, &colour, &alpha); !r) {
        return withContext(path + ": ", r.failure());
      }
      image.colour = colour.digest;
      image.alpha = alpha.digest;
    }
    files.add(path, identity, std::move(file.value()));
    imageNumber = static_cast<uint32_t>(m.images.size()) + 1;
    image.number = imageNumber;
    image.object = m.append(objectKind::image, imageNumber - 1);
    m.imageByPath.emplace(path, imageNumber);
    m.images.push_back(std::move(image));
    isNew = true;
  }

  pageRecord& page = m.pages.back();
  if (page.contents == 0) {
    page.contents = m.append(objectKind::contentStream, static_cast<uint32_t>(m.contents.size()));
    m.contents.push_back({m.drawings.size(), 0});
  }
  m.drawings.push_back({imageNumber, x, y, width, height});
  ++m.contents.back().drawingCount;

  // The soft mask follows the content stream, so a page's objects read:
  // page, image, content stream, soft mask.
  imageRecord& image = m.images[imageNumber - 1];
  if (isNew && image.layout.hasAlpha) image.softMask = m.append(objectKind::softMask, imageNumber - 1);
  return success();
}

status pdfDocument::writeTo(byteSink& sink) const { return writeDocument(state_->model, state_->files, &sink); }

status pdfDocument::saveDocument(const std::string& path) const {
  // Written beside the old file and renamed over it, so a failed save
  // leaves the previous document whole and never a part of the new one.
  // Flushed before it is reported: a power loss after the report cannot
  // take the document, nor one before the rename the earlier document.
  result<outputFile> file = outputFile::create(path, 0644);
  if (!file) return fail(file.errorMessage());
  fileSink sink(&file.value());
  if (status r = writeTo(sink); !r) return r;
  return file->commit(outputFile::durability::flushed);
}

}  // namespace printprep
