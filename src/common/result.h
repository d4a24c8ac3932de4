// A value or the reason it could not be made. Errors travel as values across
// module boundaries; nothing below main exits. The one exception that may
// cross a module's edge is std::bad_alloc, and only where the function's
// contract says so: the decoders (image.h), the cleaning passes (flood.h,
// its queue in flood_queue.h, clean.h), the encoder's buffers
// (png_encode.h), the file layer's paths, listings, whole-file reads and
// failures' messages (fs.h), the constructor of a thread group (threads.h:
// threadGroup's bookkeeping) and the document's parts (pdf_objects.h:
// documentHead, pdf_png.h, pdf_alpha.h, pdf_paths.h, pdf_sink.h:
// documentWriter, capacity.h). Whoever runs the cleaning turns it into a
// failure of that image (clean.h: prepareCleaned); the document (pdf.h)
// turns its parts' into a failure with resourceError::outOfMemory, and the
// run's document (layout.h: printDocument) into a document not made.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace printprep {

namespace detail {
// One address per reason enum, so a reason read back as the wrong enum
// reads as none instead of as an unrelated value.
template <typename Reason>
const void* reasonDomain() {
  static constexpr char tag = 0;
  return &tag;
}
}  // namespace detail

// Why an operation failed: a message for people and, where the module names
// its refusals (a decoder's reason enum), the reason for callers and tests.
struct error {
  std::string message;
  const void* reasonDomain = nullptr;  // which enum reasonCode belongs to; none when null
  int reasonCode = 0;
};

inline error fail(std::string message) { return error{std::move(message)}; }

template <typename Reason>
requires std::is_enum_v<Reason> error fail(Reason reason, std::string message) {
  return error{std::move(message), detail::reasonDomain<Reason>(), static_cast<int>(reason)};
}

// A failure that says nothing about the input: memory ran out. It may pass
// when less else is held in memory, so callers that run several things at
// once can tell it apart and try again alone.
enum class resourceError { outOfMemory };

// The same failure, its reason kept, with context put before its message.
inline error withContext(const std::string& context, error e) {
  e.message = context + e.message;
  return e;
}

template <typename T>
class result {
 public:
  result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  result(error e) : error_(std::move(e)) {}      // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The value; asking a failure for it is a fault of the caller, which ends
  // the process with the failure's message rather than read what is not
  // there.
  T& value() & {
    checked();
    return *value_;
  }
  const T& value() const& {
    checked();
    return *value_;
  }
  T&& value() && {
    checked();
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Empty when ok().
  const std::string& errorMessage() const { return error_.message; }

  // The failure as it came, to hand on unchanged: `return r.failure();`.
  // From a result about to go (`std::move(r).failure()`) it is moved, which
  // needs no memory.
  const error& failure() const& { return error_; }
  error failure() && { return std::move(error_); }

  // The reason of a failure, when it was given as a Reason; none when ok(),
  // when no reason was given, or when it belongs to another enum.
  template <typename Reason>
  std::optional<Reason> reason() const {
    if (error_.reasonDomain != detail::reasonDomain<Reason>()) return std::nullopt;
    return static_cast<Reason>(error_.reasonCode);
  }

 private:
  void checked() const {
    if (value_.has_value()) return;
    std::fprintf(stderr, "printprep: value() of a failed result: %s\n", error_.message.c_str());
    std::abort();
  }

  std::optional<T> value_;
  error error_;
};

// For operations that give nothing back but success or a reason.
struct done {};
using status = result<done>;
inline status success() { return done{}; }

}  // namespace printprep
