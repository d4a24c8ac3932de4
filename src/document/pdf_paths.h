// The path texts of a document's embedded images and their image numbers,
// held in memory made when the document begins: one buffer of the texts
// and an open-addressed table of where each lies. So embedding an image
// makes no block of its own, which would stay until the end wherever the
// heap had a hole for it; only texts longer than was foreseen make the
// buffer grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace printprep {

class imagePaths {
 public:
  // Capacity for images paths of textBytes in all. Throws std::bad_alloc
  // when memory runs out, the paths noted and their numbers unchanged.
  void reserve(size_t images, size_t textBytes);

  // The image number of path, 0 when it has none.
  uint32_t find(std::string_view path) const;

  // Makes the capacity for add(path) to take no memory. Throws
  // std::bad_alloc when memory runs out, as reserve does.
  void prepare(std::string_view path);

  // Notes path (not noted yet) as image number (above 0), after prepare.
  void add(std::string_view path, uint32_t number);

 private:
  struct slot {
    uint64_t hash = 0;
    uint64_t at = 0;  // in texts_
    uint32_t length = 0;
    uint32_t number = 0;  // 0: empty
  };
  static std::vector<slot> table(size_t slotCount);
  size_t home(uint64_t hash) const { return static_cast<size_t>(hash) & (slots_.size() - 1); }
  void place(const slot& s, std::vector<slot>& into) const;

  std::vector<slot> slots_;  // a power of two, at most half taken
  std::string texts_;
  size_t count_ = 0;
};

}  // namespace printprep
