// The document in memory: a byte sink that appends to a vector, for tests,
// the fuzz target and the benchmark, which compare or measure the bytes
// without a file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/fs.h"
#include "common/result.h"
#include "document/pdf.h"
#include "document/pdf_sink.h"

namespace pdftest {

class memorySink final : public printprep::byteSink {
 public:
  explicit memorySink(std::vector<uint8_t>* out) : out_(out) {}

  printprep::status write(std::span<const uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return printprep::success();
  }

  printprep::status copyFrom(int fd, uint64_t offsetBytes, uint64_t lengthBytes) override {
    const size_t at = out_->size();
    out_->resize(at + lengthBytes);
    if (printprep::status r = printprep::readExactly(fd, offsetBytes, std::span<uint8_t>(*out_).subspan(at)); !r) {
      return printprep::fail("placed file could not be read again: " + r.errorMessage());
    }
    return printprep::success();
  }

 private:
  std::vector<uint8_t>* out_;
};

// A document begun with the tool's pages, A4 in points.
struct a4Document : printprep::pdfDocument {
  a4Document() { beginDocument(595, 842); }
};

// The whole document; empty when a placed file can no longer be read as it
// was placed.
inline std::vector<uint8_t> documentBytes(const printprep::pdfDocument& doc) {
  std::vector<uint8_t> bytes;
  memorySink sink(&bytes);
  if (!doc.writeTo(sink)) return {};
  return bytes;
}

}  // namespace pdftest
