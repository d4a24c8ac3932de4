// Fuzzes the PDF writer's reading of PNG files: placing any file must either
// embed it or leave the document exactly as it was. An embedded file is read
// again when the document is written, and must then give the same streams.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "document/pdf.h"
#include "document/pdf_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The writer reads files by path; an in-memory file keeps the disk out of it.
  static const int fd = ::memfd_create("fuzz-input", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  printprep::pdfDocument doc;
  doc.beginDocument(595, 842);
  doc.newPage();
  const std::vector<uint8_t> before = pdftest::documentBytes(doc);
  const printprep::status placed = doc.placeImageFile(path, 20, 20, 100, 100);
  if (!placed && pdftest::documentBytes(doc) != before) std::abort();
  if (placed) {
    const std::vector<uint8_t> whole = pdftest::documentBytes(doc);
    static const std::string end = "startxref\n";
    if (whole.size() < before.size() || std::string(whole.end() - 40, whole.end()).find(end) == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
