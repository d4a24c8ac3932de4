#include "document/layout.h"

#include <new>
#include <optional>

#include "common/console.h"
#include "common/fs.h"
#include "common/paths.h"
#include "document/pdf.h"
#include "document/pdf_sink.h"

namespace printprep {
namespace {

// A4 in whole points, and the part of it inside the 20-point margins.
constexpr double kPageWidth = 595;
constexpr double kPageHeight = 842;
constexpr double kMargin = 20;
constexpr double kContentWidth = kPageWidth - 2 * kMargin;    // 555
constexpr double kContentHeight = kPageHeight - 2 * kMargin;  // 802

bool isOutOfMemory(const status& s) { return !s && s.reason<resourceError>() == resourceError::outOfMemory; }

// Whether document is saved. Memory that runs out for the file's last
// steps leaves no document.
bool savedWhole(pdfDocument& document) {
  try {
    return document.saveDocument().ok();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

placement placeOnPage(int32_t width, int32_t height) {
  double w = width;
  double h = height;
  // A pixel counts as a point. Only an image that does not fit is scaled,
  // by the larger of the two ratios so that both sides fit and the aspect
  // ratio stays; a small image is never enlarged.
  if (w > kContentWidth || h > kContentHeight) {
    const double rw = w / kContentWidth;
    const double rh = h / kContentHeight;
    const double r = rh > rw ? rh : rw;
    w = w / r;
    h = h / r;
  }
  placement p;
  p.x = (kContentWidth - w) * 0.5 + kMargin;
  p.y = (kContentHeight - h) * 0.5 + kMargin;
  p.w = w;
  p.h = h;
  return p;
}

struct printDocument::state {
  outputFile file;
  std::optional<fileOutput> output;
  pdfDocument document;  // stopped() until it is begun, and once anything failed it
};

printDocument::printDocument() = default;
printDocument::~printDocument() = default;

void printDocument::begin(const std::string& documentPath, size_t entryCount) {
  path_ = &documentPath;
  try {
    state_ = std::make_unique<state>();
    state& s = *state_;
    // A directory that cannot be made shows up as a file that cannot be
    // created just below. The text before the last "/" as it stands: a
    // path whose ".." the driver kept (a directory argument through a
    // symbolic link) must not be cleaned here either.
    (void)makeDirectories(pathDir(documentPath, dotDot::kept), 0755);
    result<outputFile> file = outputFile::create(documentPath, 0644);
    if (!file) return;
    s.file = std::move(file).value();
    s.output.emplace(&s.file);
    (void)s.document.beginDocument(kPageWidth, kPageHeight, &*s.output, entryCount);
    if (s.document.stopped()) s.file = outputFile{};  // a document that did not begin leaves no file
  } catch (const std::bad_alloc&) {
    state_.reset();  // no document; its line says so at the end
  }
}

void printDocument::addPage(const img& record, std::span<const uint8_t> png, memoryGiver* giver) {
  if (!state_ || state_->document.stopped()) return;
  state& s = *state_;
  status added = s.document.newPage();
  while (isOutOfMemory(added) && giver != nullptr && giver->giveBack()) added = s.document.newPage();
  if (!added) {
    s.document.abandon();
    return;
  }
  const placement p = placeOnPage(record.width, record.height);
  status placed = s.document.placeImage(record.cleanedPath, png, p.x, p.y, p.w, p.h);
  while (isOutOfMemory(placed) && giver != nullptr && giver->giveBack()) {
    placed = s.document.placeImage(record.cleanedPath, png, p.x, p.y, p.w, p.h);
  }
  // An image that is refused leaves its page blank; the others go on.
  // Without memory to place it the document would lack a page it holds on
  // a machine with more, and a failed write stops it: none is made.
  if (isOutOfMemory(placed)) s.document.abandon();
}

void printDocument::finish() {
  if (path_ == nullptr) return;  // never begun
  const bool saved = state_ && !state_->document.stopped() && savedWhole(state_->document);
  state_.reset();  // an unsaved file goes; a saved one is spent
  // The lines need no memory of their own.
  if (saved) {
    consoleLine({"生成pdf:", *path_});
  } else {
    consoleLine({"[ERROR] 写入pdf[", *path_, "]错误"});
  }
}

}  // namespace printprep
