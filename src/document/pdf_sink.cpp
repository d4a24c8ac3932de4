/*
 * Gathers document bytes on their way to a sink and counts them for the cross-reference offsets.
 * Whatever bypasses the buffer flushes it first, so the bytes reach the sink in order. finish()
 * must come last, or the gathered tail is never written.
 */
#include "document/pdf_sink.h"

#include <string>

#include "common/fs.h"

namespace printprep {

status fileSink::write(std::span<const uint8_t> bytes) { return file_->write(bytes); }

status fileSink::copyFrom(int fd, uint64_t offsetBytes, uint64_t lengthBytes) {
  return file_->copyFrom(fd, offsetBytes, lengthBytes);
}

documentWriter::documentWriter(byteSink* sink) : sink_(sink) { buffer_.reserve(kWriteBufferBytes); }

documentWriter& documentWriter::operator<<(std::string_view text) {
  append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return *this;
}

documentWriter& documentWriter::operator<<(uint64_t n) { return *this << std::string_view(std::to_string(n)); }

status documentWriter::write(std::span<const uint8_t> bytes) {
  append(bytes);
  return status_;
}

status documentWriter::copyFrom(int fd, uint64_t offsetBytes, uint64_t lengthBytes) {
  flush();
  if (status_) status_ = sink_->copyFrom(fd, offsetBytes, lengthBytes);
  offset_ += lengthBytes;
  return status_;
}

status documentWriter::finish() {
  flush();
  return status_;
}

void documentWriter::append(std::span<const uint8_t> bytes) {
  offset_ += bytes.size();
  // A piece of exactly 65536 bytes with an empty buffer needs no flush and still takes the direct
  // path below.
  if (buffer_.size() + bytes.size() > kWriteBufferBytes) flush();
  if (bytes.size() >= kWriteBufferBytes) {
    if (status_) status_ = sink_->write(bytes);
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void documentWriter::flush() {
  if (!buffer_.empty() && status_) status_ = sink_->write(buffer_);
  // Cleared after a failure too, so the buffer stays bounded while the caller writes on.
  buffer_.clear();
}

}  // namespace printprep
