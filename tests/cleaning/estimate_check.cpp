/*
 * Runs a helper program on a page written to disk, reads the peak it prints and holds the page's
 * estimate against that number; callers ask first whether measuring works here.
 */
#include "estimate_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "cleaning/workspace.h"

namespace printprep::estimatecheck {

std::optional<std::string> whyUnmeasurable() {
  if (std::ifstream("/proc/self/status").fail()) return "no /proc/self/status to measure with";
  if (testkit::emulated()) return "under user-mode emulation the address space is the emulator's";
  if (testkit::kAddressSanitizer || testkit::kThreadSanitizer) {
    return "a sanitizer's allocator keeps freed memory and pads every block";
  }
  return std::nullopt;
}

uint64_t measuredPeakBytes(const std::string& path) {
  testkit::runOptions o;
  o.binary = WORKSPACE_PEAK;
  const testkit::runResult r = testkit::runPrintprep({path}, o);
  // Output that does not start with a number also gives 0, just as a failed run does.
  return r.exitStatus == 0 ? std::strtoull(r.out.c_str(), nullptr, 10) : 0;
}

uint64_t expectEstimateBoundsPeak(const testkit::tempDir& dir, std::span<const uint8_t> file) {
  // The name is fixed, so calls sharing dir must not overlap.
  const std::string path = dir / "page";
  testkit::writeFile(path, std::vector<uint8_t>(file.begin(), file.end()));
  const uint64_t measured = measuredPeakBytes(path);
  // A failed run measures 0, which would satisfy the bound below whatever the estimate.
  EXPECT_GT(measured, 0u) << "the page was not cleaned";
  EXPECT_GE(workspacePeakBytes(file), measured);
  return measured;
}

}  // namespace printprep::estimatecheck
