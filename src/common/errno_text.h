// The text of a failed system call for an error message: "what: " and the
// description of errno.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace printprep {

inline std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace printprep
