// The document as it grows: the objects written so far and their offsets,
// the current page, and the objects that must wait for its content stream.
#include "document/pdf.h"

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/zlib.h"
#include "document/capacity.h"
#include "document/pdf_alpha.h"
#include "document/pdf_objects.h"
#include "document/pdf_paths.h"
#include "document/pdf_png.h"
#include "document/pdf_sink.h"
#include "document/pdf_streams.h"

namespace printprep {
namespace {

constexpr std::string_view kHeader = "%PDF-1.7\n\n";

// The path text bytes foreseen per page: a cleaned file's path is rarely
// longer. Longer ones make the buffer of path texts grow.
constexpr size_t kPathBytesForeseen = 256;

error outOfMemory() { return fail(resourceError::outOfMemory, "out of memory"); }

// An object of the current page that comes after its content stream in
// number order, so that it waits until the page ends: the content stream
// itself (made then), or an image or soft mask made ready when it was
// placed.
struct heldObject {
  uint32_t number = 0;
  bool isContents = false;
  std::vector<uint8_t> body;  // between "<<\n" and the "endobj" line
};

// An image made ready to embed: its layout in the placed bytes and, with
// alpha, its two streams.
struct preparedImage {
  pngLayout* layout = nullptr;
  std::vector<uint8_t> colour;
  std::vector<uint8_t> alpha;
};

void writeImageBody(documentWriter& w, const preparedImage& image, uint32_t softMask) {
  const pngLayout& l = *image.layout;
  if (!l.hasAlpha) {
    // The PNG's own zlib stream of filtered rows, copied as it is.
    writeImageEntries(w, l.width, l.height, false, 0, l.idatBytes);
    for (const std::span<const uint8_t> data : l.idat) (void)w.write(data);
  } else {
    writeImageEntries(w, l.width, l.height, false, softMask, image.colour.size());
    (void)w.write(image.colour);
  }
  w << "\nendstream";
}

void writeMaskBody(documentWriter& w, const preparedImage& image) {
  writeImageEntries(w, image.layout->width, image.layout->height, true, 0, image.alpha.size());
  (void)w.write(image.alpha);
  w << "\nendstream";
}

// The output made final; memory that runs out for a failure's message is a
// failure all the same.
status completeOutput(documentOutput& output) {
  try {
    return output.complete();
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

// The body that writeBody gives, held in memory.
template <typename bodyWriter>
result<std::vector<uint8_t>> heldBody(bodyWriter writeBody) {
  std::vector<uint8_t> body;
  memoryOutput out(&body);
  documentWriter w(&out);
  writeBody(w);
  if (status r = w.flush(); !r) return std::move(r).failure();
  return body;
}

}  // namespace

struct pdfDocument::state {
  double pageWidth = 0;
  double pageHeight = 0;
  documentOutput* output = nullptr;
  // The writer's first failure is the document's, after which it takes no
  // more calls: a failure of the output, no space left for a page, the
  // document given up or its save failed. The writer abandons the output
  // at once.
  std::optional<documentWriter> w;
  std::optional<documentHead> head;
  // Saved (or its save failed) or given up: it takes no more calls either.
  bool closed = false;

  std::vector<uint64_t> offsets;  // object n at offsets[n - 1]
  std::vector<uint32_t> pages;    // page objects in page order
  std::vector<uint32_t> images;   // image objects; image number i is images[i - 1]
  imagePaths imageByPath;         // path text to image number

  // The current page.
  bool pageOpen = false;
  bool pageWritten = false;
  uint32_t contents = 0;  // its content stream's number, 0 while it has none
  std::vector<drawing> drawings;
  std::vector<heldObject> held;

  pngLayout layout;  // of the image being placed; its list kept from image to image
  zlibContext zlib;
  contentScratch content;

  uint32_t objectCount() const { return static_cast<uint32_t>(offsets.size()); }

  // Takes the next object number; its offset is noted when it is written.
  uint32_t nextObject() {
    offsets.push_back(0);  // capacity made beforehand
    return objectCount();
  }

  void beginObject(uint32_t n) {
    offsets[n - 1] = w->offset();
    *w << uint64_t{n} << " 0 obj\n<<\n";
  }
  status endObject() {
    *w << "\nendobj\n\n";
    return checkOutput();
  }

  bool stopped() const { return closed || w->failed(); }

  // Why a stopped document fails a call. The writer's failure without its
  // reason: an output short of memory has stopped the document all the
  // same, which a failure with resourceError::outOfMemory never does.
  status whyStopped() const {
    if (!w->failed()) return fail("saved already");
    return fail(std::move(w->firstFailure()).failure().message);
  }

  status checkOutput() const { return w->failed() ? whyStopped() : success(); }

  // Stops the document: it takes no more calls, and its output is
  // abandoned.
  status stop(const char* why) {
    w->stop(fail(why));
    return whyStopped();
  }

  status endPage();
  status place(const std::string& path, std::span<const uint8_t> png, const drawing& d);
  // Writes what of a placement can go out now: the page object, and the
  // image (imageObject, 0 for none) when nothing it follows is held.
  status writeFirst(uint32_t imageObject, uint32_t softMask, const preparedImage& image);
};

status pdfDocument::state::endPage() {
  if (!pageOpen) return success();
  // The content stream, when the page has one, is always the first object
  // held; it is made before anything is written, so that a lack of memory
  // for it leaves the page as it was, to be ended again.
  if (!held.empty()) {
    if (status r = makeContentStream(drawings, pageHeight, zlib, &content); !r) return r;
  }
  if (!pageWritten) {
    // No placement succeeded: the page object alone, without contents.
    beginObject(pages.back());
    writePageBody(*w, 0);
    if (status r = endObject(); !r) return r;
    pageWritten = true;
  }
  for (heldObject& o : held) {
    beginObject(o.number);
    if (o.isContents) {
      writeContentStream(*w, content.compressed);
    } else {
      (void)w->write(o.body);
    }
    if (status r = endObject(); !r) return r;
  }
  held.clear();
  drawings.clear();
  pageOpen = false;
  return success();
}

status pdfDocument::state::writeFirst(uint32_t imageObject, uint32_t softMask, const preparedImage& image) {
  if (!pageWritten) {
    // The page's first drawing: the page object can go out now, and a new
    // image right after it.
    beginObject(pages.back());
    writePageBody(*w, contents);
    if (status r = endObject(); !r) return r;
    pageWritten = true;
  }
  if (imageObject == 0) return success();
  beginObject(imageObject);
  writeImageBody(*w, image, softMask);
  return endObject();
}

status pdfDocument::state::place(const std::string& path, std::span<const uint8_t> png, const drawing& placed) {
  // Everything that can fail, memory included, comes before the document
  // changes.
  const uint32_t known = imageByPath.find(path);
  const bool isNew = known == 0;
  preparedImage image;
  image.layout = &layout;
  if (isNew) {
    if (status r = readPngLayout(png, &layout); !r) return withContext(path + ": ", r.failure());
    if (layout.hasAlpha) {
      vectorSink colour(&image.colour);
      vectorSink alpha(&image.alpha);
      if (status r = splitRgbaStreams(layout, &colour, &alpha); !r) return withContext(path + ": ", r.failure());
    }
  }
  // Numbers in the order the objects are made: the image, the page's
  // content stream, the soft mask.
  uint32_t number = objectCount();
  const uint32_t imageObject = isNew ? ++number : 0;
  const bool firstDrawing = contents == 0;
  const uint32_t contentsObject = firstDrawing ? ++number : contents;
  const uint32_t softMask = isNew && layout.hasAlpha ? ++number : 0;

  // A new image after the content stream (a second on the page) waits
  // with it, its bytes copied; a soft mask always comes after it.
  std::optional<heldObject> heldImage;
  std::optional<heldObject> heldMask;
  if (isNew && !firstDrawing) {
    result<std::vector<uint8_t>> body = heldBody([&](documentWriter& hw) { writeImageBody(hw, image, softMask); });
    if (!body) return std::move(body).failure();
    heldImage = heldObject{imageObject, false, std::move(body).value()};
  }
  if (softMask != 0) {
    result<std::vector<uint8_t>> body = heldBody([&](documentWriter& hw) { writeMaskBody(hw, image); });
    if (!body) return std::move(body).failure();
    heldMask = heldObject{softMask, false, std::move(body).value()};
  }
  growCapacity(offsets, 3);
  growCapacity(drawings, 1);
  growCapacity(held, 3);
  if (isNew) growCapacity(images, 1);
  if (isNew) imageByPath.prepare(path);
  const uint32_t imageNumber = isNew ? static_cast<uint32_t>(images.size()) + 1 : known;
  // From here on nothing takes memory.
  if (isNew) imageByPath.add(path, imageNumber);

  while (objectCount() < number) nextObject();
  if (isNew) images.push_back(imageObject);
  if (firstDrawing) {
    contents = contentsObject;
    held.push_back(heldObject{contentsObject, true, {}});
  }
  if (heldImage) held.push_back(std::move(*heldImage));
  if (heldMask) held.push_back(std::move(*heldMask));
  drawing d = placed;
  d.imageNumber = imageNumber;
  drawings.push_back(d);
  return writeFirst(isNew && firstDrawing ? imageObject : 0, softMask, image);
}

pdfDocument::pdfDocument() = default;
pdfDocument::~pdfDocument() = default;

status pdfDocument::beginDocument(double pageWidthPoints, double pageHeightPoints, documentOutput* output,
                                  uint64_t pageCapacity) {
  try {
    state_ = std::make_unique<state>();
  } catch (const std::bad_alloc&) {
    state_.reset();  // not begun, as after any failure here, nor the document begun before
    return outOfMemory();
  }
  state& s = *state_;
  s.output = output;
  s.pageWidth = pageWidthPoints;
  s.pageHeight = pageHeightPoints;
  try {
    s.w.emplace(output);
    s.head.emplace(pageWidthPoints, pageHeightPoints, pageCapacity);
    // Capacity for every page now, so that adding them takes no memory:
    // a block made for a page would stay until the end wherever the heap
    // had a hole for it, and a run's heap would then depend on the order
    // its threads freed theirs in.
    s.offsets.reserve(static_cast<size_t>(mostObjectsFor(pageCapacity)));
    s.pages.reserve(static_cast<size_t>(pageCapacity));
    s.images.reserve(static_cast<size_t>(pageCapacity));
    s.imageByPath.reserve(static_cast<size_t>(pageCapacity), static_cast<size_t>(pageCapacity) * kPathBytesForeseen);
    s.drawings.reserve(1);
    s.held.reserve(3);
    s.content.text.reserve(256);
    s.content.compressed.reserve(256);
  } catch (const std::bad_alloc&) {
    state_.reset();
    return outOfMemory();
  }
  // The content streams' compressor and its buffers now too, for the same
  // reason, sized for a page's drawing text. Should they not fit now, the
  // first page to end tries again.
  prepareContentStreams(s.zlib, &s.content);
  *s.w << kHeader;
  const uint64_t headAt = kHeader.size();
  s.offsets = {headAt, headAt + s.head->pageTreeAt(), headAt + s.head->resourcesAt()};
  *s.w << s.head->text();
  return s.checkOutput();
}

status pdfDocument::newPage() {
  if (!state_) return fail("not begun");
  state& s = *state_;
  if (s.stopped()) return s.whyStopped();
  if (status r = s.endPage(); !r) return r;
  if (s.pages.size() >= s.head->capacity()) return s.stop("no space left");
  try {
    growCapacity(s.offsets, 1);
    growCapacity(s.pages, 1);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  s.pages.push_back(s.nextObject());
  s.pageOpen = true;
  s.pageWritten = false;
  s.contents = 0;
  return success();
}

status pdfDocument::placeImage(const std::string& path, std::span<const uint8_t> png, double xPoints, double yPoints,
                               double widthPoints, double heightPoints) {
  if (!state_) return fail("not begun");
  state& s = *state_;
  if (s.stopped()) return s.whyStopped();
  if (!s.pageOpen) return fail("no page");
  try {
    return s.place(path, png, drawing{0, xPoints, yPoints, widthPoints, heightPoints});
  } catch (const std::bad_alloc&) {
    // A message short enough to need no memory of its own.
    return outOfMemory();
  }
}

status pdfDocument::placeImageFile(const std::string& path, double xPoints, double yPoints, double widthPoints,
                                   double heightPoints) {
  std::vector<uint8_t> bytes;
  try {
    result<inputFile> file = inputFile::open(path);
    if (!file) return withContext(path + ": ", file.failure());
    if (status r = file->readAll(&bytes); !r) return withContext(path + ": ", r.failure());
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  return placeImage(path, bytes, xPoints, yPoints, widthPoints, heightPoints);
}

void pdfDocument::abandon() {
  if (!state_ || state_->closed) return;
  state_->closed = true;
  state_->w->stop(fail("given up"));
}

bool pdfDocument::stopped() const { return !state_ || state_->stopped(); }

status pdfDocument::saveDocument() {
  if (!state_) return fail("not begun");
  state& s = *state_;
  if (s.stopped()) return s.whyStopped();
  if (status r = s.endPage(); !r) return r;
  if (!s.head->fill({s.pages, s.images})) return s.stop("no space left");
  writeCrossReference(s.offsets, *s.w);
  if (status r = s.w->flush(); !r) return s.checkOutput();
  if (status r = s.w->overwrite(
          kHeader.size(),
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.head->text().data()), s.head->text().size()));
      !r) {
    return s.checkOutput();
  }
  status completed = completeOutput(*s.output);
  // Saved once: whatever comes after fails.
  s.closed = true;
  if (!completed) s.w->stop(fail("save failed"));
  return completed;
}

}  // namespace printprep
