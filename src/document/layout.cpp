#include "document/layout.h"

#include <new>

#include "common/console.h"
#include "common/fs.h"
#include "common/paths.h"
#include "document/pdf.h"

namespace printprep {
namespace {

// A4 in whole points, and the part of it inside the 20-point margins.
constexpr double kPageWidth = 595;
constexpr double kPageHeight = 842;
constexpr double kMargin = 20;
constexpr double kContentWidth = kPageWidth - 2 * kMargin;    // 555
constexpr double kContentHeight = kPageHeight - 2 * kMargin;  // 802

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

namespace {

// The document of imgs saved at documentPath; false when it could not be,
// the earlier document left as it was. Throws std::bad_alloc when memory for
// its making runs out, before anything is written.
bool makeDocument(const std::vector<img>& imgs, const std::string& documentPath) {
  pdfDocument document;
  document.beginDocument(kPageWidth, kPageHeight);
  for (const img& record : imgs) {
    document.newPage();
    const placement p = placeOnPage(record.width, record.height);
    // A file that cannot be placed (unreadable, refused) leaves its page
    // blank; the others go on. Without memory to place it the document
    // would lack a page it holds on a machine with more: none is made.
    const status placed = document.placeImageFile(record.src, p.x, p.y, p.w, p.h);
    if (placed.reason<resourceError>() == resourceError::outOfMemory) return false;
  }
  // A directory that cannot be made shows up as a failed save just below.
  // The text before the last "/" as it stands: a path whose ".." the
  // driver kept (a directory argument through a symbolic link) must not be
  // cleaned here either.
  (void)makeDirectories(pathDir(documentPath, dotDot::kept), 0755);
  return document.saveDocument(documentPath).ok();
}

}  // namespace

void createPdf(const std::vector<img>& imgs, const std::string& documentPath) {
  bool saved = false;
  try {
    saved = makeDocument(imgs, documentPath);
  } catch (const std::bad_alloc&) {
    // Memory ran out for the pages or the file: no document, and the line
    // says so.
  }
  // The lines need no memory of their own.
  if (saved) {
    consoleLine({"生成pdf:", documentPath});
  } else {
    consoleLine({"[ERROR] 写入pdf[", documentPath, "]错误"});
  }
}

}  // namespace printprep
