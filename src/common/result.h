// A value or the reason it could not be made. Errors travel as values across
// module boundaries; nothing below main throws or exits.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace printprep {

struct error {
  std::string message;
};

inline error fail(std::string message) { return error{std::move(message)}; }

template <typename T>
class result {
 public:
  result(T value) : value_(std::move(value)) {}   // NOLINT: implicit by design
  result(error e) : error_(std::move(e.message)) {}  // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // Empty when ok().
  const std::string& errorMessage() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// For operations that give nothing back but success or a reason.
struct done {};
using status = result<done>;
inline status success() { return done{}; }

}  // namespace printprep
