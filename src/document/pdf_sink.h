// Where the bytes of a document go. The document is written front to back
// as it grows, except for a few places reserved as blanks and filled in
// later (the page list, the image list): documentOutput takes both. The
// writer's own output (documentWriter) counts the bytes and gathers small
// pieces on their way to it. The tool's output is the document's new file
// (fileOutput); tests keep the bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace printprep {

class outputFile;

// Takes bytes in order: one stream of a document, or all of one.
class byteSink {
 public:
  virtual ~byteSink() = default;

  // Appends all of bytes, or fails; an unknown part of them may then have
  // been taken.
  virtual status write(std::span<const uint8_t> bytes) = 0;
};

// A byte sink that appends to a vector. Fails with
// resourceError::outOfMemory when the vector cannot grow.
class vectorSink final : public byteSink {
 public:
  explicit vectorSink(std::vector<uint8_t>* out) : out_(out) {}
  status write(std::span<const uint8_t> bytes) override;

 private:
  std::vector<uint8_t>* out_;
};

// The document's bytes as they are made: appended in order, with places
// written earlier overwritten in place, and then made final.
class documentOutput {
 public:
  virtual ~documentOutput() = default;

  // Appends all of bytes, or fails; a failure may leave part of them
  // taken, and the document's writer then abandons the output and gives it
  // nothing more (documentWriter). Neither output below throws.
  virtual status append(std::span<const uint8_t> bytes) = 0;

  // Writes bytes over what was appended at offsetBytes (wholly within what
  // was appended), or fails; neither output below throws.
  virtual status overwrite(uint64_t offsetBytes, std::span<const uint8_t> bytes) = 0;

  // The bytes are the whole document: make it the final one, or fail.
  virtual status complete() = 0;

  // The document will not be completed: what was appended is of no use.
  // It may come after a failed step, complete() included; neither output
  // below throws.
  virtual void abandon() = 0;
};

// The document's bytes in a vector, for tests and for objects held back
// until their turn. Appending fails with resourceError::outOfMemory when
// the vector cannot grow.
class memoryOutput final : public documentOutput {
 public:
  explicit memoryOutput(std::vector<uint8_t>* out) : out_(out) {}
  status append(std::span<const uint8_t> bytes) override;
  status overwrite(uint64_t offsetBytes, std::span<const uint8_t> bytes) override;
  status complete() override { return success(); }
  void abandon() override { out_->clear(); }

 private:
  std::vector<uint8_t>* out_;
};

// The document as a new file that replaces the one at its final path only
// when complete() succeeds, flushed to the disk with its directory. The
// kernel is asked to write the file out as it grows, a stretch of 8 MiB at
// a time, and it is flushed every 32 MiB, so the final flush has little
// left to do. Abandoned (its writer abandons it at the first failure), the
// file is removed at once, giving its space on the disk back to the run;
// dropped unfinished, the same.
// A write that fails when memory for its message runs out too fails all
// the same ("write failed"), rather than throw.
class fileOutput final : public documentOutput {
 public:
  explicit fileOutput(outputFile* file) : file_(file) {}
  status append(std::span<const uint8_t> bytes) override;
  status overwrite(uint64_t offsetBytes, std::span<const uint8_t> bytes) override;
  status complete() override;
  void abandon() override;

 private:
  outputFile* file_;
  uint64_t appendedBytes_ = 0;
  uint64_t writtenBackBytes_ = 0;  // handed to the kernel's write-back so far
  uint64_t flushedBytes_ = 0;      // flushed to the disk so far
};

// The document's output on its way to a documentOutput: counts the bytes
// (offsets for the cross-reference table), gathers small pieces into
// writes of up to kWriteBufferBytes, and keeps the first failure, the
// output's own or one it is stopped with (stop). At that failure the
// output is abandoned at once, so that a file gives its space on the disk
// back, and nothing more reaches it while the count goes on. The first
// failure is the one failure state of the document it writes (pdf.h).
// Past its constructor it throws nothing while its output throws nothing:
// a call that gives the failure and cannot have the memory to copy its
// message gives a plain "write failed" instead.
class documentWriter final : public byteSink {
 public:
  // Small pieces are gathered up to this size; larger ones go to the
  // output as they come.
  static constexpr size_t kWriteBufferBytes = size_t{64} << 10;

  // out must outlive the writer. Throws std::bad_alloc when memory for the
  // buffer runs out.
  explicit documentWriter(documentOutput* out);

  documentWriter& operator<<(std::string_view text);
  documentWriter& operator<<(uint64_t n);  // in decimal

  // The first failure so far, or success: what is gathered may not have
  // reached the output yet.
  status write(std::span<const uint8_t> bytes) override;

  // Bytes of the document so far, gathered or written.
  uint64_t offset() const { return offset_; }

  // Whether anything failed so far; what is gathered is not written.
  bool failed() const { return !status_; }

  // The first failure so far, or success, without writing what is
  // gathered.
  status firstFailure() const;

  // Fails the writer with why unless it failed before, as a failure of the
  // output would: the output is abandoned and given nothing more.
  void stop(error why);

  // Writes bytes over the document's bytes at offsetBytes, which lie
  // before offset(), after handing on what is gathered.
  status overwrite(uint64_t offsetBytes, std::span<const uint8_t> bytes);

  // Hands what is gathered to the output; the first failure, or success.
  status flush();

 private:
  void append(std::span<const uint8_t> bytes);
  void handOn();              // what is gathered to the output, while nothing has failed
  void keep(status outcome);  // of a call to the output: a failure, when the first, is kept

  documentOutput* out_;
  std::vector<uint8_t> buffer_;
  uint64_t offset_ = 0;
  status status_ = success();
};

}  // namespace printprep
