// The memory estimate of a page (workspacePeakBytes) held against what
// cleaning the page takes: the peak address space of a fresh process that
// cleans it in a workspace that starts empty (workspace_peak.cpp). Shared by
// the workspace's tests and the decoders' tests, which hold the estimate
// against every input of their own tables that they accept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "testkit.h"

namespace printprep::estimatecheck {

// Why the peak cannot be measured here (no /proc, an emulator's address
// space, a sanitizer's allocator), or nullopt when it can.
std::optional<std::string> whyUnmeasurable();

// The bytes of address space that cleaning the file at path took; 0 when
// the page was not cleaned.
uint64_t measuredPeakBytes(const std::string& path);

// Writes file into dir, cleans it in a fresh process and expects the page to
// be cleaned within the estimate. Gives the measured bytes (0 when the page
// was not cleaned, a failure too).
uint64_t expectEstimateBoundsPeak(const testkit::tempDir& dir, std::span<const uint8_t> file);

}  // namespace printprep::estimatecheck
