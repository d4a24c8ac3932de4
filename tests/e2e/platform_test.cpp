// Which system calls a run makes: the POSIX-only build none of the
// Linux-only ones (common/platform.h), the Linux build the ones it is meant
// to, seen with strace on a run over the sample folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

// The Linux-only calls and files, as strace writes them.
const std::vector<std::string> kLinuxOnly = {
    "O_TMPFILE",
    "sync_file_range(",
    "MADV_HUGEPAGE",
    "sched_getaffinity(",
    "\"/proc/self/fd",
    "\"/proc/meminfo\"",
    "\"/proc/self/statm\"",
    "\"/proc/self/cgroup\"",
    "\"/proc/self/mountinfo\"",
    "\"/sys/fs/cgroup",
};

TEST(Platform, TheRunMakesTheLinuxOnlyCallsOfItsBuildAndNoOthers) {
  if (!testkit::canTraceChildren()) GTEST_SKIP() << "this system does not let a test trace its child";
  const std::string strace = testkit::programPath("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh --test installs it)";
  testkit::tempDir d;
  ASSERT_EQ(::mkdir((d / "pages").c_str(), 0755), 0);
  testkit::copySamples(d / "pages");
  // A page whose planes fill a huge page (the sample pages' do not).
  testkit::writeFile(d / "pages/zz-large.png", testkit::noisyPage(5, 1240, 1754));
  std::vector<std::string> names = testkit::sampleNames();
  names.push_back("zz-large.png");
  testkit::runOptions o;
  o.binary = strace;
  // LeakSanitizer refuses to run under a tracer; the leak checks run
  // everywhere else. The run's other sanitizer options stay as they are
  // (the later of two settings wins).
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.environment = {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}};
  const testkit::runResult r =
      testkit::runPrintprep({"-f", "-qq", "-e", "trace=openat,open,sync_file_range,madvise,sched_getaffinity,linkat",
                             "-o", d / "trace", PRINTPREP_BINARY, d / "pages"},
                            o);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(testkit::checkOutputs(d / "pages", names), "");
  const std::string trace = testkit::readText(d / "trace");
  ASSERT_NE(trace.find("openat("), std::string::npos) << "strace saw nothing";
  for (const std::string& call : kLinuxOnly) {
    if (testkit::kLinuxCalls) continue;
    EXPECT_EQ(trace.find(call), std::string::npos) << call << " in the POSIX-only build";
  }
  if (testkit::kLinuxCalls) {
    for (const char* call : {"sched_getaffinity(", "MADV_HUGEPAGE", "\"/proc/meminfo\""}) {
      EXPECT_NE(trace.find(call), std::string::npos) << call << " not made by the Linux build";
    }
  }
}

}  // namespace
