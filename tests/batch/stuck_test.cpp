// A board forced to end stuck (stuck_rules.cpp in place of the board's
// rules): the run still gives one thread's output, since the committer
// cleans every page left alone, so only what the pipeline reports can tell
// it from a slow run. Every caller that runs the pipeline fails on it: the
// in-process runs of the driver's tests, and the batch runner's report
// that the sweeps read.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "batch/batch.h"
#include "batch/batchkit.h"
#include "testkit.h"

namespace {

using batchkit::outcome;
using batchkit::runInProcess;
using printprep::batchStats;
using printprep::runLimits;
using testkit::tempDir;

void makeFolder(const std::string& d) {
  testkit::copySamples(d);
  for (uint32_t i = 0; i < 4; ++i)
    testkit::writeFile(d + "/noise-" + std::to_string(i) + ".png", testkit::noisyPage(i, 64, 48));
}

TEST(StuckBoard, EveryCallerThatRunsThePipelineFailsOnItAndTheOutputIsOneThreads) {
  outcome want;
  {
    tempDir d;
    makeFolder(d.path());
    want = runInProcess(d.path(), runLimits{1, UINT64_MAX});  // one thread: no board
  }
  for (const unsigned workers : {2u, 4u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    tempDir d;
    makeFolder(d.path());
    batchStats stats;
    outcome got;
    EXPECT_NONFATAL_FAILURE(got = runInProcess(d.path(), runLimits{workers, UINT64_MAX}, &stats),
                            "the board ended stuck");
    EXPECT_TRUE(stats.boardStuck);
    EXPECT_EQ(got.out, want.out);
    EXPECT_TRUE(got.files == want.files);
  }
}

TEST(StuckBoard, TheBatchRunnerReportsIt) {
  if (testkit::emulated()) GTEST_SKIP() << "the runner's report file is written by the emulated program";
  tempDir d;
  makeFolder(d.path());
  const std::string report = d.path() + "-stats";
  testkit::runOptions o;
  o.binary = STUCK_BATCH_RUNNER;
  o.environment = {{"BATCH_RUNNER_STATS", report}};
  const testkit::runResult r = testkit::runPrintprep({"4", d.path()}, o);
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_TRUE(testkit::exists(report));
  EXPECT_NE(testkit::readText(report).find("stuck=1"), std::string::npos) << testkit::readText(report);
  ::unlink(report.c_str());
}

}  // namespace
