#include "document/pdf_sink.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "common/fs.h"

namespace printprep {
namespace {

// The kernel is asked to write the file out each time this much more has
// been appended.
constexpr uint64_t kWriteBackStepBytes = uint64_t{8} << 20;
// And the file is flushed each time this much more has been appended.
constexpr uint64_t kFlushStepBytes = uint64_t{32} << 20;

// A write of the file, whose failure names the call and errno, which takes
// memory: without it the write has failed all the same, and says so in a
// message that needs none.
template <typename Write>
status fileWrite(Write write) {
  try {
    return write();
  } catch (const std::bad_alloc&) {
    return fail("write failed");
  }
}

}  // namespace

status vectorSink::write(std::span<const uint8_t> bytes) {
  try {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return fail(resourceError::outOfMemory, "out of memory");
  }
  return success();
}

status memoryOutput::append(std::span<const uint8_t> bytes) {
  vectorSink sink(out_);
  return sink.write(bytes);
}

status memoryOutput::overwrite(uint64_t offsetBytes, std::span<const uint8_t> bytes) {
  if (offsetBytes > out_->size() || bytes.size() > out_->size() - offsetBytes) {
    return fail("overwrite beyond the bytes written");
  }
  std::copy(bytes.begin(), bytes.end(), out_->begin() + static_cast<std::ptrdiff_t>(offsetBytes));
  return success();
}

void fileOutput::abandon() {
  // Dropped now rather than at the end: a disk that ran full gets the
  // space back for the cleaned files still to come.
  *file_ = outputFile{};
}

status fileOutput::append(std::span<const uint8_t> bytes) {
  if (status r = fileWrite([&] { return file_->write(bytes); }); !r) return r;
  appendedBytes_ += bytes.size();
  if (appendedBytes_ - writtenBackBytes_ >= kWriteBackStepBytes) {
    // Each stretch starts out to the disk as it is complete, and every few
    // the file is flushed while the pages go on being cleaned: so the final
    // flush, which the document's line waits for, has little left to do,
    // however far the disk lags behind the pages.
    file_->writeBack(writtenBackBytes_, appendedBytes_ - writtenBackBytes_);
    writtenBackBytes_ = appendedBytes_;
    if (writtenBackBytes_ - flushedBytes_ >= kFlushStepBytes) {
      file_->flushSoFar();
      flushedBytes_ = writtenBackBytes_;
    }
  }
  return success();
}

status fileOutput::overwrite(uint64_t offsetBytes, std::span<const uint8_t> bytes) {
  return fileWrite([&] { return file_->writeAt(offsetBytes, bytes); });
}

status fileOutput::complete() {
  // Flushed before it is reported: a power loss after the report cannot
  // take the document, nor one before the rename the earlier document.
  return file_->commit(outputFile::durability::flushed);
}

documentWriter::documentWriter(documentOutput* out) : out_(out) { buffer_.reserve(kWriteBufferBytes); }

documentWriter& documentWriter::operator<<(std::string_view text) {
  append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return *this;
}

documentWriter& documentWriter::operator<<(uint64_t n) {
  // Without memory of its own: a number is a few digits.
  char digits[24];
  char* p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return *this << std::string_view(p, static_cast<size_t>(digits + sizeof digits - p));
}

status documentWriter::write(std::span<const uint8_t> bytes) {
  append(bytes);
  return firstFailure();
}

status documentWriter::overwrite(uint64_t offsetBytes, std::span<const uint8_t> bytes) {
  handOn();
  if (status_) keep(out_->overwrite(offsetBytes, bytes));
  return firstFailure();
}

status documentWriter::flush() {
  handOn();
  return firstFailure();
}

void documentWriter::stop(error why) { keep(std::move(why)); }

void documentWriter::handOn() {
  if (!buffer_.empty() && status_) keep(out_->append(buffer_));
  buffer_.clear();
}

void documentWriter::keep(status outcome) {
  if (outcome || !status_) return;
  status_ = std::move(outcome);
  // At once: what the output holds is of no use any more, and a file's
  // space on the disk goes back to the run.
  out_->abandon();
}

status documentWriter::firstFailure() const {
  if (status_) return success();
  // A copy of the failure's message may need memory: without it the
  // writer has failed all the same.
  try {
    return status_;
  } catch (const std::bad_alloc&) {
    return fail("write failed");
  }
}

void documentWriter::append(std::span<const uint8_t> bytes) {
  offset_ += bytes.size();
  if (buffer_.size() + bytes.size() > kWriteBufferBytes) handOn();
  if (bytes.size() >= kWriteBufferBytes) {
    if (status_) keep(out_->append(bytes));
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

}  // namespace printprep
