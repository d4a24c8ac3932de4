// The PDF document writer: pages of one size, cleaned PNG images embedded
// without decoding their pixels, written as PDF 1.7 with one
// cross-reference table.
//
// The document is written to its output as it grows, each object once and
// in number order. A page's object goes out at its first drawing (or at its
// end when nothing is drawn on it), and a new image drawn first on it right
// after; its content stream, which lists every drawing, waits for the end
// of the page, and so do the objects numbered after it: every soft mask and
// any further new image on the page, held whole in memory until then. Past
// its page an object leaves only its offset in memory. Objects 1 to 3,
// which list the pages and the images, are written at the start with space
// kept for a number of pages fixed when the document begins, and filled in
// at the end (pdf_objects.h). So beyond the offsets, memory holds at most
// the current page's waiting objects, whatever the number of pages; and
// the bytes depend only on that number and the pages.
//
// Nothing is thrown while the output throws nothing (neither output of
// pdf_sink.h does): a lack of memory is a failure, with
// resourceError::outOfMemory (or pdfPngError::zlibFailed where zlib could
// not have its own).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"

namespace printprep {

class documentOutput;

class pdfDocument {
 public:
  pdfDocument();  // takes no memory: beginDocument() does
  ~pdfDocument();
  pdfDocument(const pdfDocument&) = delete;
  pdfDocument& operator=(const pdfDocument&) = delete;

  // Starts a document on output (which must outlive it) whose pages are
  // pageWidthPoints x pageHeightPoints, with space for up to pageCapacity
  // pages of one image each: the header, then the catalog, the page tree
  // and the resources. A document begun before is dropped, its output left
  // as it stands. Fails when the output fails, or with
  // resourceError::outOfMemory when memory for the bookkeeping runs out;
  // the document has then stopped.
  status beginDocument(double pageWidthPoints, double pageHeightPoints, documentOutput* output, uint64_t pageCapacity);

  // Ends the current page (its objects go to the output) and appends a
  // page, which becomes the current page. Fails, no page added and the
  // document not stopped, when the current page's content stream cannot be
  // made (resourceError::outOfMemory when memory runs out for it): that
  // page then stays open as it was, images are still placed on it, and the
  // next newPage or saveDocument ends it. Fails with
  // resourceError::outOfMemory, no page added, when memory runs out after
  // the current page was ended: no page is open until the next newPage.
  // Either way the same call made again goes on from there. Fails when the
  // output fails or the document has no space left for a page, and then
  // the document has stopped (its output abandoned at once).
  status newPage();

  // Draws the PNG image png, placed from the path text path, on the
  // current page: its top-left corner at (xPoints, yPoints) from the
  // page's top-left corner (y downward), scaled to widthPoints x
  // heightPoints. The same path text is embedded once. Refusals of the
  // image, and a lack of memory (resourceError::outOfMemory), leave the
  // document exactly as before the call; a failure of the output stops
  // it. png is not used after the call returns.
  status placeImage(const std::string& path, std::span<const uint8_t> png, double xPoints, double yPoints,
                    double widthPoints, double heightPoints);

  // placeImage with the bytes of the file at path, read whole; fails, the
  // document as before, when it cannot be read.
  status placeImageFile(const std::string& path, double xPoints, double yPoints, double widthPoints,
                        double heightPoints);

  // Ends the current page, fills in objects 1 to 3, writes the
  // cross-reference table and the trailer, and completes the output. Fails
  // when the document has stopped or any of that fails. The document has
  // stopped afterwards, saved or not.
  status saveDocument();

  // Gives the document up: it stops, and its output is abandoned. Does
  // nothing once the document has stopped.
  void abandon();

  // Whether the document has stopped: a failure stopped it (the output's,
  // no space left, its save), or it is saved, given up, or not begun. Every
  // call then fails but these two and beginDocument, which starts a new
  // document.
  bool stopped() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace printprep
