// The objects of the document as text: the three that every document
// begins with, the page objects, and the cross-reference table and trailer
// that end it.
//
// Objects 1 to 3 are always the catalog, the page tree and the resources;
// from 4 on, each page, image, content stream and soft mask takes the next
// number as it is added. The page tree lists the pages and the resources
// the images, which are known only at the end, yet the three come first in
// the file: they are written at the start with space for up to a given
// number of pages kept as blanks inside their arrays and dictionaries, and
// written again over the same bytes at the end. So their size depends only
// on that number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace printprep {

class documentWriter;

constexpr uint32_t kCatalogObject = 1;
constexpr uint32_t kPageTreeObject = 2;
constexpr uint32_t kResourcesObject = 3;

// The highest object number of a document of up to pageCapacity pages
// with one image each: a page, its image, its content stream and a soft
// mask per page.
uint64_t mostObjectsFor(uint64_t pageCapacity);

// "%0.2f": fixed point, two decimals, the exact double rounded to the
// nearest hundredth with ties to even, never an exponent.
std::string formatFixed2(double value);

// Writes "N 0 R", a reference to object number n.
void writeRef(documentWriter& w, uint64_t n);

// What objects 1 to 3 list: the page objects in page order and the image
// objects in order of embedding (image number i is images[i - 1]).
struct documentLists {
  std::span<const uint32_t> pages;
  std::span<const uint32_t> images;
};

// The bytes of objects 1 to 3 as they stand at the start of the file, for a
// document of up to pageCapacity pages and as many images, each object
// number at most mostObjectsFor(pageCapacity).
class documentHead {
 public:
  // Throws std::bad_alloc when memory for the text runs out.
  documentHead(double pageWidth, double pageHeight, uint64_t pageCapacity);

  // The three objects, their arrays and dictionaries filled up with blanks
  // to the same size whatever lists holds; false, with text() unchanged,
  // when lists holds more than the capacity.
  bool fill(const documentLists& lists);

  const std::string& text() const { return text_; }
  uint64_t capacity() const { return capacity_; }
  // Where objects 2 and 3 start in text().
  uint64_t pageTreeAt() const { return pageTreeAt_; }
  uint64_t resourcesAt() const { return resourcesAt_; }

 private:
  std::string mediaBox_;
  uint64_t capacity_;
  size_t countSpace_;    // digits of /Count
  size_t kidsSpace_;     // bytes inside /Kids [...]
  size_t xobjectSpace_;  // bytes of the /XObject entries
  std::string text_;
  uint64_t pageTreeAt_ = 0;
  uint64_t resourcesAt_ = 0;
};

// The body of a page object between "<<\n" and its "endobj" line, with
// "/Contents" when contents is not 0.
void writePageBody(documentWriter& w, uint32_t contents);

// The cross-reference table of the objects at offsets (object n at
// offsets[n - 1]) and the trailer. Each cross-reference entry is exactly 20
// bytes, its line end included.
void writeCrossReference(std::span<const uint64_t> offsets, documentWriter& w);

}  // namespace printprep
