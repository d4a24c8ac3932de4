// The PDF document writer: A4-style pages of one size, cleaned PNG files
// embedded without decoding their pixels, written as PDF 1.7 with one
// cross-reference table.
//
// The document keeps no image data in memory. Placing a file checks it and
// notes where its image data lies; writing the document copies that data
// from the file. So memory does not grow with the number of pages.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace printprep {

class byteSink;

class pdfDocument {
 public:
  pdfDocument();
  ~pdfDocument();
  pdfDocument(const pdfDocument&) = delete;
  pdfDocument& operator=(const pdfDocument&) = delete;

  // Starts an empty document (catalog, page tree, resources) whose pages
  // are pageWidthPoints x pageHeightPoints.
  void beginDocument(double pageWidthPoints, double pageHeightPoints);

  // Appends a page, which becomes the current page. Throws std::bad_alloc,
  // leaving the document as it was, when memory runs out.
  void newPage();

  // Draws the PNG file at path on the current page, top-left corner at
  // (xPoints, yPoints) from the page's top-left corner (y downward), scaled
  // to widthPoints x heightPoints. The same path text is embedded once. On failure
  // the document is exactly as before the call; running out of memory is
  // a failure too (resourceError::outOfMemory).
  //
  // The file is read again when the document is written: it is kept open
  // until then (or, past the number of files a process may keep open,
  // opened again by path), and it must not be changed in place meanwhile.
  // Removing it, or renaming another file over it, does no harm while it is
  // kept open.
  status placeImageFile(const std::string& path, double xPoints, double yPoints, double widthPoints,
                        double heightPoints);

  // Writes the whole document to sink, copying the image data from the
  // placed files. Fails when the sink fails or a placed file can no longer
  // be read as it was placed; the sink then holds an unknown part of the
  // document. Throws std::bad_alloc when memory for its buffers runs out.
  // The document itself is unchanged either way.
  status writeTo(byteSink& sink) const;

  // Writes the bytes of writeTo() to a new file beside path, through a
  // fixed buffer and copies from the placed files, and renames it over
  // path once it is whole and flushed to the disk (mode 0644 before the
  // umask). Fails, leaving any earlier file at path untouched, when the
  // file cannot be written or a placed file was changed since it was
  // placed. When only the flush of the directory after the rename fails,
  // the save fails too, yet the new document already stands at path (see
  // outputFile::commit). Throws std::bad_alloc as writeTo() does, leaving
  // any earlier file at path untouched.
  status saveDocument(const std::string& path) const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace printprep
