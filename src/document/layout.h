// Page layout: one cleaned image per A4 page (595 x 842 points), shrunk to
// fit inside 20-point margins where needed, never enlarged, and centred;
// and the run's document, which grows by one such page as each cleaned
// file is written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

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

// The document of a run, written while its pages are committed: begun
// before the first page, a page added for each cleaned file right after
// it is written, in listing order, and saved at the end. Nothing is
// thrown.
class printDocument final : public pageSink {
 public:
  printDocument();  // takes no memory: begin() does
  ~printDocument();
  printDocument(const printDocument&) = delete;
  printDocument& operator=(const printDocument&) = delete;

  // Creates the document's directory (mode 0755) and begins the document
  // in a new file beside documentPath, with space for entryCount pages: so
  // its bytes depend on the folder's entries and the pages alone. A
  // failure (the directory or the file cannot be made, memory runs out) is
  // kept for finish(); the pages are still cleaned. documentPath must
  // outlive the document.
  void begin(const std::string& documentPath, size_t entryCount);

  // The page of record, its image png (the cleaned file's bytes); an image
  // that cannot be placed leaves its page blank. Where memory runs short,
  // giver (when given) is asked for more; without it, or when the file
  // cannot be written, no document is made.
  void addPage(const img& record, std::span<const uint8_t> png, memoryGiver* giver) override;

  // Saves the document (flushed to the disk with its directory, then
  // renamed over documentPath) and prints "生成pdf:" + documentPath, or
  // "[ERROR] 写入pdf[" + documentPath + "]错误" when no document was saved;
  // any earlier document at documentPath is then left untouched.
  void finish();

 private:
  struct state;
  const std::string* path_ = nullptr;
  std::unique_ptr<state> state_;
};

}  // namespace printprep
