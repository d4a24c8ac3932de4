/*
 * Maps path texts to image numbers by hashing with linear probing. The slots hold hash, position
 * and length, while the texts lie end to end in one buffer. Capacity must come from reserve or
 * prepare before add, which neither grows the table nor looks for duplicates.
 */
#include "document/pdf_paths.h"

#include <algorithm>
#include <functional>

namespace printprep {
namespace {

uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

size_t powerOfTwoAtLeast(size_t n) {
  size_t p = 8;
  while (p < n) p *= 2;
  return p;
}

}  // namespace

std::vector<imagePaths::slot> imagePaths::table(size_t slotCount) { return std::vector<slot>(slotCount); }

void imagePaths::place(const slot& s, std::vector<slot>& into) const {
  for (size_t i = static_cast<size_t>(s.hash) & (into.size() - 1);; i = (i + 1) & (into.size() - 1)) {
    if (into[i].number == 0) {
      into[i] = s;
      return;
    }
  }
}

void imagePaths::reserve(size_t images, size_t textBytes) {
  // Room for one path more than asked, doubled and rounded up, keeps half the slots empty, so
  // every probe ends at an empty one: 3 paths give 8 slots, 4 give 16.
  const size_t slotCount = powerOfTwoAtLeast(2 * (images + 1));
  if (slotCount > slots_.size()) {
    std::vector<slot> bigger = table(slotCount);
    for (const slot& s : slots_) {
      if (s.number != 0) place(s, bigger);
    }
    slots_.swap(bigger);
  }
  if (textBytes > texts_.capacity()) texts_.reserve(textBytes);
}

uint32_t imagePaths::find(std::string_view path) const {
  if (slots_.empty()) return 0;
  const uint64_t h = hashOf(path);
  for (size_t i = home(h);; i = (i + 1) & (slots_.size() - 1)) {
    const slot& s = slots_[i];
    if (s.number == 0) return 0;
    if (s.hash == h && std::string_view(texts_).substr(s.at, s.length) == path) return s.number;
  }
}

void imagePaths::prepare(std::string_view path) {
  const size_t texts = texts_.size() + path.size();
  // Doubling spares copying all earlier texts at each add; 0 leaves a sufficient buffer alone.
  reserve(count_ + 1, texts > texts_.capacity() ? std::max(texts, 2 * texts_.capacity()) : 0);
}

void imagePaths::add(std::string_view path, uint32_t number) {
  slot s;
  s.hash = hashOf(path);
  s.at = texts_.size();
  s.length = static_cast<uint32_t>(path.size());
  s.number = number;
  texts_.append(path);
  place(s, slots_);
  ++count_;
}

}  // namespace printprep
