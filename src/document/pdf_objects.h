// The object model of the document: which objects it holds, in the order
// of their numbers, and what each one refers to; and its serialisation,
// from the header to the trailer.
//
// Objects 1 to 3 are always the catalog, the page tree and the resources;
// from 4 on, each page, image, content stream and soft mask takes the next
// number as it is added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "document/pdf_alpha.h"

namespace printprep {

class byteSink;
class placedFiles;

constexpr uint32_t kCatalogObject = 1;
constexpr uint32_t kPageTreeObject = 2;
constexpr uint32_t kResourcesObject = 3;

// "N 0 R": a reference to object number n.
std::string objectRef(uint32_t n);

// "%0.2f": fixed point, two decimals, the exact double rounded to the
// nearest hundredth with ties to even, never an exponent.
std::string formatFixed2(double value);

enum class objectKind : uint8_t { page, image, contentStream, softMask };

// An object from number 4 on.
struct objectEntry {
  objectKind kind = objectKind::page;
  uint32_t index = 0;  // into pages, images or contents, by kind
};

// One image drawn on a page.
struct drawing {
  uint32_t imageNumber = 0;
  double x = 0;  // top-left corner from the page's top-left corner, y downward
  double y = 0;
  double width = 0;  // in points
  double height = 0;
};

struct pageRecord {
  uint32_t object = 0;
  uint32_t contents = 0;  // its content stream's object number, 0 for none
};

// A content stream's drawings: placements go only to the current page, so
// each content stream's drawings lie together in the document's list.
struct contentRecord {
  size_t firstDrawing = 0;
  size_t drawingCount = 0;
};

// One embedded image. Image number n is images[n - 1] in the document's
// list and placed file n - 1 (placedFiles), where its data lies as layout
// says.
struct imageRecord {
  uint32_t object = 0;
  uint32_t softMask = 0;  // its soft mask's object number, 0 for none
  pngLayout layout;
  // With alpha: the colour and alpha streams as made at placing, which the
  // save makes again from the same file.
  streamDigest colour;
  streamDigest alpha;
};

struct documentModel {
  double pageWidth = 0;  // in points
  double pageHeight = 0;
  std::vector<objectEntry> objects;                       // object number n > 3 is objects[n - 4]
  std::vector<pageRecord> pages;                          // in page order
  std::vector<imageRecord> images;                        // in order of embedding; number i is images[i - 1]
  std::unordered_map<std::string, uint32_t> imageByPath;  // path text to image number
  std::vector<contentRecord> contents;
  std::vector<drawing> drawings;

  // The number of objects, the catalog, the page tree and the resources
  // included: the highest object number.
  uint32_t objectCount() const { return 3 + static_cast<uint32_t>(objects.size()); }

  // Adds an object of kind; gives its number. Throws std::bad_alloc,
  // changing nothing, when objects has no room and cannot grow.
  uint32_t append(objectKind kind, uint32_t index);
};

// Writes the document of model to sink: PDF 1.7, the objects in number
// order, one cross-reference table. The image data is read again from
// files (image n from placed file n - 1). Fails when the sink fails, or a
// placed file cannot be read or was changed since it was placed (as far
// as its identity and its streams tell); the sink then holds an unknown
// part of the document.
status writeDocument(const documentModel& model, const placedFiles& files, byteSink* sink);

}  // namespace printprep
