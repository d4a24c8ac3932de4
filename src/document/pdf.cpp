#include "document/pdf.h"

namespace printprep {

struct pdfDocument::state {};

pdfDocument::pdfDocument() : state_(std::make_unique<state>()) {}
pdfDocument::~pdfDocument() = default;
void pdfDocument::beginDocument(double, double) {}
void pdfDocument::newPage() {}
status pdfDocument::placeImageFile(const std::string&, double, double, double, double) {
  return fail("not built yet");
}
std::vector<uint8_t> pdfDocument::build() const { return {}; }
status pdfDocument::saveDocument(const std::string&) const { return fail("not built yet"); }
std::string formatFixed2(double) { return ""; }

}  // namespace printprep
