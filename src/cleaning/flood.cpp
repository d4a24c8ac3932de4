#include "cleaning/flood.h"

namespace printprep {
void whitenBackground(const grayImage&, canvas&) {}
}  // namespace printprep
