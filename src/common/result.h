// A value or the reason it could not be made. Errors travel as values across
// module boundaries; nothing below main throws or exits.
#pragma once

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
  result(T value) : value_(std::move(value)) {}   // NOLINT: implicit by design
  result(error e) : error_(std::move(e)) {}       // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // Empty when ok().
  const std::string& errorMessage() const { return error_.message; }

  // The failure as it came, to hand on unchanged: `return r.failure();`.
  const error& failure() const { return error_; }

  // The reason of a failure, when it was given as a Reason; none when ok(),
  // when no reason was given, or when it belongs to another enum.
  template <typename Reason>
  std::optional<Reason> reason() const {
    if (error_.reasonDomain != detail::reasonDomain<Reason>()) return std::nullopt;
    return static_cast<Reason>(error_.reasonCode);
  }

 private:
  std::optional<T> value_;
  error error_;
};

// For operations that give nothing back but success or a reason.
struct done {};
using status = result<done>;
inline status success() { return done{}; }

}  // namespace printprep
