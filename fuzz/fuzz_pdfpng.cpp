// Fuzzes the PDF writer's reading of PNG data: placing any bytes must either
// embed them or leave the document exactly as it was, and the document must
// then be saved whole.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "document/pdf.h"
#include "document/pdf_sink.h"

namespace {

// A page with the fuzzer's bytes placed on it, when given, then a blank
// page; the saved document, or nothing.
std::vector<uint8_t> documentWith(std::span<const uint8_t> png, bool place, bool* placed) {
  std::vector<uint8_t> bytes;
  printprep::memoryOutput out(&bytes);
  printprep::pdfDocument doc;
  if (!doc.beginDocument(595, 842, &out, 2) || !doc.newPage()) std::abort();
  *placed = place && doc.placeImage("fuzz.png", png, 20, 20, 100, 100).ok();
  if (doc.stopped() || !doc.newPage() || !doc.saveDocument()) std::abort();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool placed = false;
  static const std::vector<uint8_t> without = documentWith({}, false, &placed);
  const std::vector<uint8_t> with = documentWith(std::span<const uint8_t>(data, size), true, &placed);
  if (!placed && with != without) std::abort();
  static const std::string end = "startxref\n";
  if (placed &&
      (with.size() <= without.size() || std::string(with.end() - 40, with.end()).find(end) == std::string::npos)) {
    std::abort();
  }
  return 0;
}
