// Page layout: one cleaned image per A4 page (595 x 842 points), shrunk to
// fit inside 20-point margins where needed, never enlarged, and centred.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/records.h"

namespace printprep {

// Where an image of width x height pixels goes: top-left corner (x, y)
// from the page's top-left corner, y downward, drawn w x h points.
struct placement {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

placement placeOnPage(int32_t width, int32_t height);

// Builds the document of imgs, one page each in order, creates its
// directory, saves it at documentPath and prints "生成pdf:" + documentPath,
// or "[ERROR] 写入pdf[" + documentPath + "]错误" when no document was saved.
// An image file that cannot be placed (unreadable, refused) leaves its page
// blank. Running out of memory for the document, a page, the save or an
// image's placing (placeImageFile's resourceError::outOfMemory) makes no
// document: the error line is printed and any earlier document at
// documentPath is left untouched. Nothing is thrown.
void createPdf(const std::vector<img>& imgs, const std::string& documentPath);

}  // namespace printprep
