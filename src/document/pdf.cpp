// The document: what is placed where, kept as the object model
// (pdf_objects.h) beside the placed files (pdf_placed.h), and written
// through the byte output (pdf_sink.h), the stream objects (pdf_streams.h)
// reading the PNG files again (pdf_png.h, pdf_alpha.h).
#include "document/pdf.h"

#include <new>
#include <string>
#include <utility>

#include "common/fs.h"
#include "document/pdf_alpha.h"
#include "document/pdf_objects.h"
#include "document/pdf_placed.h"
#include "document/pdf_sink.h"
#include "document/room.h"

namespace printprep {

struct pdfDocument::state {
  documentModel model;
  placedFiles files;  // placed file n - 1 holds the data of image n
};

namespace {

status placeImage(documentModel& m, placedFiles& files, const std::string& path, double xPoints, double yPoints,
                  double widthPoints, double heightPoints) {
  if (m.pages.empty()) return fail("no page to draw on");

  // Everything that can fail happens before the document is touched. Each
  // placement opens its file, even when its path was embedded before.
  fileIdentity identity;
  result<inputFile> file = files.open(path, &identity);
  if (!file) return file.failure();

  const auto known = m.imageByPath.find(path);
  const bool isNew = known == m.imageByPath.end();
  const uint32_t imageNumber = isNew ? static_cast<uint32_t>(m.images.size()) + 1 : known->second;
  imageRecord image;
  std::string placedPath;
  if (isNew) {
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
    placedPath = path;
    files.makeRoomForNext();
  }
  // At most an image, a content stream and a soft mask.
  makeRoom(m.objects, 3);
  makeRoom(m.images, 1);
  makeRoom(m.contents, 1);
  makeRoom(m.drawings, 1);

  // The first change, and the last step that can fail: a new path's entry
  // in the map, which goes in whole or, when memory runs out, not at all.
  // Everything after it has its memory already.
  if (isNew) {
    m.imageByPath.emplace(path, imageNumber);
    files.add(std::move(placedPath), identity, std::move(file).value());
    image.object = m.append(objectKind::image, imageNumber - 1);
    m.images.push_back(std::move(image));
  }
  pageRecord& page = m.pages.back();
  if (page.contents == 0) {
    page.contents = m.append(objectKind::contentStream, static_cast<uint32_t>(m.contents.size()));
    m.contents.push_back({m.drawings.size(), 0});
  }
  m.drawings.push_back({imageNumber, xPoints, yPoints, widthPoints, heightPoints});
  ++m.contents.back().drawingCount;

  // The soft mask follows the content stream, so a page's objects read:
  // page, image, content stream, soft mask.
  imageRecord& placed = m.images[imageNumber - 1];
  if (isNew && placed.layout.hasAlpha) placed.softMask = m.append(objectKind::softMask, imageNumber - 1);
  return success();
}

}  // namespace

pdfDocument::pdfDocument() : state_(std::make_unique<state>()) {}
pdfDocument::~pdfDocument() = default;

void pdfDocument::beginDocument(double pageWidthPoints, double pageHeightPoints) {
  state& s = *state_;
  s.model = documentModel{};
  s.model.pageWidth = pageWidthPoints;
  s.model.pageHeight = pageHeightPoints;
  s.files.reset();
}

void pdfDocument::newPage() {
  documentModel& m = state_->model;
  // The memory first, so that nothing changes when it runs out.
  makeRoom(m.objects, 1);
  makeRoom(m.pages, 1);
  const uint32_t number = m.append(objectKind::page, static_cast<uint32_t>(m.pages.size()));
  m.pages.push_back({number, 0});
}

status pdfDocument::placeImageFile(const std::string& path, double xPoints, double yPoints, double widthPoints,
                                   double heightPoints) {
  try {
    return placeImage(state_->model, state_->files, path, xPoints, yPoints, widthPoints, heightPoints);
  } catch (const std::bad_alloc&) {
    // A message short enough to need no memory of its own.
    return fail(resourceError::outOfMemory, "out of memory");
  }
}

status pdfDocument::writeTo(byteSink& sink) const { return writeDocument(state_->model, state_->files, &sink); }

status pdfDocument::saveDocument(const std::string& path) const {
  // Written beside the old file and renamed over it, so a failed save
  // leaves the previous document whole and never a part of the new one.
  // Flushed before it is reported: a power loss after the report cannot
  // take the document, nor one before the rename the earlier document.
  result<outputFile> file = outputFile::create(path, 0644);
  if (!file) return file.failure();
  fileSink sink(&file.value());
  if (status r = writeTo(sink); !r) return r;
  return file->commit(outputFile::durability::flushed);
}

}  // namespace printprep
