#include "cleaning/clean.h"

namespace printprep {
void encodePng(const canvas&, std::vector<uint8_t>*) {}
}  // namespace printprep
