// The text of a failed system call for an error message: "what: " and the
// description of errno.
#pragma once

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace printprep {

namespace detail {
// Pages are cleaned on several threads, and strerror may share one buffer
// among them; strerror_r does not. It comes in two shapes: the XSI one fills
// the buffer and returns 0, the GNU one returns the text (in the buffer or
// not). Overloads take either. (The XSI one may fill the buffer and still
// return an error, for a number it does not know.)
inline const char* strerrorText(int status, const char* buffer) {
  return status == 0 || buffer[0] != '\0' ? buffer : "unknown error";
}
inline const char* strerrorText(const char* text, const char*) { return text; }
}  // namespace detail

inline std::string errnoText(const char* what) {
  const int number = errno;
  std::array<char, 256> buffer{};
  const char* text = detail::strerrorText(::strerror_r(number, buffer.data(), buffer.size()), buffer.data());
  return std::string(what) + ": " + text;
}

}  // namespace printprep
