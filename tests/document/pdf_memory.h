// The document in memory, for tests, the fuzz target and the benchmark,
// which compare or measure the bytes without a file.
#pragma once

#include <cstdint>
#include <vector>

#include "document/pdf.h"
#include "document/pdf_sink.h"

namespace pdftest {

// A document begun with the tool's pages, A4 in points, with space for
// capacity pages, its bytes in memory. The bytes have capacity reserved up
// front, so that writing them takes no allocation of its own (tests that
// make allocations fail count only the document's).
struct a4Document : printprep::pdfDocument {
  explicit a4Document(uint64_t capacity = 16, size_t reservedBytes = size_t{4} << 20) {
    bytes.reserve(reservedBytes);
    (void)beginDocument(595, 842, &output, capacity);
  }
  std::vector<uint8_t> bytes;
  printprep::memoryOutput output{&bytes};
};

// The whole document, saved; empty when it could not be.
inline std::vector<uint8_t> documentBytes(a4Document& doc) {
  if (!doc.saveDocument()) return {};
  return doc.bytes;
}

}  // namespace pdftest
