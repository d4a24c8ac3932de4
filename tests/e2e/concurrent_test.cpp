// Several runs at once, as a batch over many folders starts them: one run per
// folder, and two runs on the same folder. Every output must be whole and no
// temporary file may be left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "testkit.h"

namespace {

using testkit::tempDir;

using testkit::kCleaned;
using testkit::kPdf;

// A printprep started on dir, its standard output and error going to files.
struct startedRun {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;
};

// Starts a run without waiting for it. With namedTemporaries the run writes
// as on a file system without unnamed files, so its temporary files have
// names in gray3/ and pdf/ that could be left behind.
startedRun start(const std::string& dir, const std::string& logStem, bool namedTemporaries) {
  startedRun r;
  r.outPath = logStem + ".out";
  r.errPath = logStem + ".err";
  std::vector<std::string> words = testkit::commandFor(PRINTPREP_BINARY, {dir});
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  r.pid = ::fork();
  if (r.pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(r.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(r.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    if (namedTemporaries && !testkit::refuseUnnamedFiles()) ::_exit(124);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return r;
}

// Exit status of a finished run, -1 when it was killed or never started.
int finish(const startedRun& r) {
  if (r.pid < 0) return -1;
  int status = 0;
  if (::waitpid(r.pid, &status, 0) != r.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A large noisy page, so that runs last long enough to overlap: its flood
// and its compression take a good share of a second.
std::vector<uint8_t> largePage() {
  const uint32_t w = 1240, h = 1754;
  std::mt19937 rng(7);
  std::vector<uint8_t> g(size_t{w} * h);
  for (auto& v : g) v = static_cast<uint8_t>(150 + rng() % 40);
  return testkit::grayPng(w, h, g);
}

void runAtOnce(bool namedTemporaries) {
  tempDir d;
  std::vector<std::string> names = testkit::sampleNames();
  names.push_back("scan.png");
  const std::vector<uint8_t> large = largePage();
  const std::vector<std::string> folders = {"a", "b", "c", "shared"};
  for (const std::string& f : folders) {
    ASSERT_EQ(::mkdir((d / f).c_str(), 0755), 0);
    testkit::copySamples(d / f);
    testkit::writeFile(d / f + "/scan.png", large);
  }
  // One run for each folder, and a second one for the shared folder, all
  // started before any is waited for.
  std::vector<std::string> runFolders = folders;
  runFolders.push_back("shared");
  std::vector<startedRun> runs;
  for (size_t i = 0; i < runFolders.size(); ++i) {
    runs.push_back(start(d / runFolders[i], d / ("run" + std::to_string(i)), namedTemporaries));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string folder = d / runFolders[i];
    EXPECT_EQ(finish(runs[i]), 0) << folder;
    std::vector<std::string> want;
    for (const std::string& name : names) want.push_back(kCleaned + folder + "/gray3/" + name + ".png");
    want.push_back(kPdf + folder + "/pdf/print.pdf");
    // Each run prints its own complete set of lines, even when another run
    // writes the same files at the same time.
    EXPECT_EQ(testkit::lines(testkit::readText(runs[i].outPath)), want) << folder;
    EXPECT_EQ(testkit::readText(runs[i].errPath), "") << folder;
  }
  for (const std::string& f : folders) {
    EXPECT_EQ(testkit::checkOutputs(d / f, names), "") << f;
    // The same input gives the same cleaned file, whichever run wrote it.
    for (const std::string& name : names) {
      EXPECT_EQ(testkit::readFile(d / f + "/gray3/" + name + ".png"), testkit::readFile(d / "a/gray3/" + name + ".png"))
          << f << "/" << name;
    }
  }
}

TEST(Concurrent, RunsAtOnceLeaveWholeOutputsAndNoTemporaryFiles) {
  for (const bool namedTemporaries : {false, true}) {
    if (namedTemporaries && !testkit::canRefuseUnnamedFiles()) continue;
    SCOPED_TRACE(namedTemporaries ? "named temporary files" : "unnamed temporary files");
    runAtOnce(namedTemporaries);
  }
  if (!testkit::canRefuseUnnamedFiles()) GTEST_SKIP() << testkit::kNamedTemporariesLeftOut;
}

}  // namespace
