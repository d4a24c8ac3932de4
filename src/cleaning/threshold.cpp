#include "cleaning/threshold.h"

namespace printprep {
uint8_t thresholdForMean(uint64_t) { return 0; }
void thresholdPass(const grayImage&, canvas&, uint64_t) {}
}  // namespace printprep
