// The PDF document writer: A4-style pages of one size, cleaned PNG files
// embedded without decoding their pixels, written as PDF 1.7 with one
// cross-reference table.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace printprep {

// "%0.2f": fixed point, two decimals, the exact double rounded to the
// nearest hundredth with ties to even, never an exponent.
std::string formatFixed2(double value);

class pdfDocument {
 public:
  pdfDocument();
  ~pdfDocument();
  pdfDocument(const pdfDocument&) = delete;
  pdfDocument& operator=(const pdfDocument&) = delete;

  // Starts an empty document (catalog, page tree, resources) whose pages
  // are pageWidth x pageHeight points.
  void beginDocument(double pageWidth, double pageHeight);

  // Appends a page, which becomes the current page.
  void newPage();

  // Draws the PNG file at path on the current page, top-left corner at
  // (x, y) from the page's top-left corner (y downward), scaled to
  // width x height points. The same path text is embedded once. On failure
  // the document is exactly as before the call.
  status placeImageFile(const std::string& path, double x, double y, double width, double height);

  // The whole file.
  std::vector<uint8_t> build() const;

  // Writes build() to path in one piece (mode 0644 before the umask); a
  // failed save leaves any earlier file at path untouched.
  status saveDocument(const std::string& path) const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace printprep
