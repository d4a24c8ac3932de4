#include "cleaning/clean.h"

namespace printprep {
result<img> hdImageNormal3(const std::string&) { return fail("not built yet"); }
canvas cleanImage(const grayImage&) { return {}; }
status encode(const std::string&, const canvas&) { return fail("not built yet"); }
}  // namespace printprep
