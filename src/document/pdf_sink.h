// Where the bytes of a document go. One interface, byteSink, takes them all:
// text and streams made here, and ranges of placed files copied as they
// stand. The writer's own output (documentWriter) counts and gathers them
// on the way to the sink at the end: the new file (fileSink) or, in tests,
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace printprep {

class outputFile;

// Takes the bytes of a document, or of one of its streams, in order.
class byteSink {
 public:
  virtual ~byteSink() = default;

  // Appends all of bytes, or fails; an unknown part of them may then have
  // been taken.
  virtual status write(std::span<const uint8_t> bytes) = 0;

  // Appends lengthBytes of the file open at fd from offsetBytes (its file
  // position is not used or moved). Fails when that file cannot be read
  // or ends first, or the bytes cannot be taken; an unknown part of the
  // range may then have been taken.
  virtual status copyFrom(int fd, uint64_t offsetBytes, uint64_t lengthBytes) = 0;
};

// The document as a new file that replaces the old one when it is whole
// (outputFile::commit, by whoever owns the file).
class fileSink final : public byteSink {
 public:
  explicit fileSink(outputFile* file) : file_(file) {}
  status write(std::span<const uint8_t> bytes) override;
  status copyFrom(int fd, uint64_t offsetBytes, uint64_t lengthBytes) override;

 private:
  outputFile* file_;
};

// The document's output on its way to a sink: counts the bytes (offsets for
// the cross-reference table), gathers small pieces into writes of up to
// kWriteBufferBytes, and keeps the first failure, after which nothing more
// reaches the sink while the count goes on.
class documentWriter final : public byteSink {
 public:
  // Small pieces are gathered up to this size; larger ones, and copies
  // from files, go to the sink as they come.
  static constexpr size_t kWriteBufferBytes = size_t{64} << 10;

  // sink must outlive the writer.
  explicit documentWriter(byteSink* sink);

  documentWriter& operator<<(std::string_view text);
  documentWriter& operator<<(uint64_t n);  // in decimal

  // The first failure so far, or success: what is gathered may not have
  // reached the sink yet.
  status write(std::span<const uint8_t> bytes) override;
  status copyFrom(int fd, uint64_t offsetBytes, uint64_t lengthBytes) override;

  // Bytes of the document so far, gathered or written.
  uint64_t offset() const { return offset_; }

  // The first failure so far, without writing what is gathered.
  const status& state() const { return status_; }

  // Hands what is gathered to the sink; the first failure, or success.
  status finish();

 private:
  void append(std::span<const uint8_t> bytes);
  void flush();

  byteSink* sink_;
  std::vector<uint8_t> buffer_;
  uint64_t offset_ = 0;
  status status_ = success();
};

}  // namespace printprep
