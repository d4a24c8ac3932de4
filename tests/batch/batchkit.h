// What the tests of the batch driver share: whether this is a sanitizer
// build, what a run left in its folder, and a run of the driver in this
// process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "batch/batch.h"
#include "testkit.h"

namespace batchkit {

// Whether this test binary is built with a sanitizer, whose runtime takes
// address space of its own and keeps its own allocator: tests that limit
// memory, or stand in for the allocator, skip there.
inline constexpr bool kSanitizer = testkit::kAddressSanitizer || testkit::kThreadSanitizer;

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Every file below dir's gray3/ and pdf/ (relative path -> bytes; "?" for
// anything but a regular file).
inline std::map<std::string, std::vector<uint8_t>> outputFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::vector<uint8_t>> files;
  for (const char* sub : {"gray3", "pdf"}) {
    std::error_code ec;
    if (!fs::is_directory(dir + "/" + sub, ec)) continue;
    for (const auto& e : fs::directory_iterator(dir + "/" + sub)) {
      const std::string rel = std::string(sub) + "/" + e.path().filename().string();
      files[rel] = e.is_regular_file() ? testkit::readFile(e.path().string()) : std::vector<uint8_t>{'?'};
    }
  }
  return files;
}

// What a run left: its console output with the folder's path replaced by
// DIR, and every file below gray3/ and pdf/ (relative path -> bytes).
struct outcome {
  std::string out;
  std::map<std::string, std::vector<uint8_t>> files;
};

inline outcome outputsOf(const std::string& dir, const std::string& out) {
  return outcome{replaceAll(out, dir, "DIR"), outputFiles(dir)};
}

// The driver over dir in this process with the limits given. Every run
// through here also holds the board to its rules: a board that found a
// thread about to wait for good ends its workers and cleans the rest alone,
// which gives one thread's output and would pass unseen.
inline outcome runInProcess(const std::string& dir, const printprep::runLimits& limits,
                            printprep::batchStats* stats = nullptr) {
  printprep::batchStats own;
  printprep::batchStats* seen = stats != nullptr ? stats : &own;
  const std::string out = testkit::captureStdout([&] {
    EXPECT_EQ(printprep::runBatch({"printprep", dir}, &limits, seen), 0);
  });
  EXPECT_FALSE(seen->boardStuck) << "the board ended stuck";
  return outputsOf(dir, out);
}

}  // namespace batchkit
