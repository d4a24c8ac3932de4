// Memory running out anywhere in a run, from outside the process: every run
// ends by itself with exit status 0 and nothing on standard error, prints
// only the tool's console lines, leaves only whole files, and gives a
// document holding exactly the pages it reported (or none, and says so).
// Each run is a child process (the batch runner, batch_runner.cpp), so that
// a hang is caught by a time limit and a crash by its status.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "batch/batchkit.h"
#include "common/machine.h"
#include "document/pdf_reader.h"
#include "synthpage.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::tempDir;

using batchkit::kSanitizer;
using batchkit::outputFiles;
using batchkit::replaceAll;

constexpr char kCleaned[] = "生成灰度图3：";
constexpr char kPdf[] = "生成pdf:";

void removeOutputs(const std::string& dir) {
  fs::remove_all(dir + "/gray3");
  fs::remove_all(dir + "/pdf");
}

struct faultRun {
  testkit::runResult r;
  bool stuck = false;        // the batch runner's board ended stuck
  unsigned long calls = 0;   // allocations counted in the run
  unsigned long failed = 0;  // of them made to fail
  unsigned long large = 0;   // of them for at least the "large=" bytes
};

// The program of o (with its arguments args), the allocations chosen by
// faults (malloc_faults.cpp) failing, counted as the library counts them.
faultRun runWithFaults(testkit::runOptions o, const std::vector<std::string>& args, const std::string& faults,
                       const std::string& report) {
  o.timeoutSeconds = 60;
  o.environment.insert(
      o.environment.end(),
      {{"LD_PRELOAD", MALLOC_FAULTS_LIBRARY}, {"MALLOC_FAULTS", faults}, {"MALLOC_FAULTS_REPORT", report}});
  faultRun run;
  ::unlink(report.c_str());
  run.r = testkit::runPrintprep(args, o);
  std::istringstream counts(testkit::exists(report) ? testkit::readText(report) : "");
  counts >> run.calls >> run.failed >> run.large;
  return run;
}

// Whether the batch runner's report (BATCH_RUNNER_STATS) says that its
// board ended stuck, which gives one thread's output and so would pass a
// comparison with one thread.
bool boardEndedStuck(const std::string& statsFile) {
  return testkit::exists(statsFile) && testkit::readText(statsFile).find("stuck=1") != std::string::npos;
}

// The batch runner over dir with that many workers; a board that ended
// stuck fails the test that made the run.
faultRun runWithFaults(const std::string& dir, unsigned workers, const std::string& faults, const std::string& report) {
  testkit::runOptions o;
  o.binary = BATCH_RUNNER;
  const std::string statsFile = report + "-stats";
  o.environment = {{"BATCH_RUNNER_STATS", statsFile}};
  ::unlink(statsFile.c_str());
  faultRun run = runWithFaults(o, {std::to_string(workers), dir}, faults, report);
  run.stuck = boardEndedStuck(statsFile);
  ::unlink(statsFile.c_str());
  EXPECT_FALSE(run.stuck) << "the board ended stuck (faults " << faults << ")";
  return run;
}

// A small folder: a tiny page of each format, one with transparency, a
// file that is refused, and links.
void makeTinyFolder(const std::string& dir) {
  for (const char* name : {"a.jpg", "b.png", "c.gif"}) {
    ASSERT_TRUE(pagegen::writePage(dir + "/" + name, 40, 30, pagegen::drawPage(40, 30, static_cast<uint8_t>(name[0]))));
  }
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < 12; ++y) {
    rows.push_back(0);
    for (uint32_t x = 0; x < 16; ++x) {
      rows.insert(rows.end(),
                  {static_cast<uint8_t>(x * 15), static_cast<uint8_t>(y * 20), 200, static_cast<uint8_t>((x + y) * 9)});
    }
  }
  testkit::writeFile(dir + "/d-alpha.png", testkit::makePng(16, 12, 8, 6, rows));
  testkit::writeText(dir + "/e-notes.txt", "not an image\n");
  testkit::writeFile(dir + "/f-gray.png", testkit::grayPng(3, 2, {0, 50, 100, 150, 200, 250}));
  // A link to a page, and one to nothing (skipped without a line).
  ASSERT_EQ(::symlink("a.jpg", (dir + "/g-link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("missing.png", (dir + "/h-dangling.png").c_str()), 0);
  // Seven more pages of each format and a cut one: sixteen entries, so that
  // sixteen workers all have one.
  for (const char* name : {"i.jpg", "j.png", "k.gif", "l.jpg", "m.png", "n.gif", "o.jpg"}) {
    ASSERT_TRUE(pagegen::writePage(dir + "/" + name, 24, 18, pagegen::drawPage(24, 18, static_cast<uint8_t>(name[0]))));
  }
  std::vector<uint8_t> cut = testkit::readFile(dir + "/b.png");
  cut.resize(cut.size() / 2);
  testkit::writeFile(dir + "/p-cut.png", cut);
}

// What a run without faults gave: its lines and files.
struct reference {
  std::vector<std::string> cleanedNames;  // NAME of each gray3/NAME written, in order
  std::map<std::string, std::vector<uint8_t>> files;
};

// "" when the run over dir (a fresh copy of the reference's folder) ended
// as the contract says; else what is wrong.
std::string judge(const std::string& dir, const testkit::runResult& r, const reference& want) {
  if (r.exitStatus != 0) {
    return "exit status " + std::to_string(r.exitStatus) + ", signal " + std::to_string(r.termSignal);
  }
  if (!r.err.empty()) return "standard error: " + r.err;
  const std::vector<std::string> lines = testkit::lines(replaceAll(r.out, dir, "DIR"));
  const std::map<std::string, std::vector<uint8_t>> files = outputFiles(dir);
  if (lines == std::vector<std::string>{"[ERROR] 读取目录[DIR]错误"}) {
    return files.empty() ? "" : "files written after the listing failed";
  }
  // Cleaned lines, each perhaps followed by its error line, in listing
  // order; then the document's line.
  std::vector<std::string> written;
  size_t next = 0;  // into want.cleanedNames
  size_t i = 0;
  for (; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind(std::string(kCleaned) + "DIR/gray3/", 0) != 0) return "unexpected line: " + line;
    const std::string name = line.substr(std::string(kCleaned).size() + std::string("DIR/gray3/").size());
    while (next < want.cleanedNames.size() && want.cleanedNames[next] != name) ++next;
    if (next == want.cleanedNames.size()) return "a page out of order or unknown: " + line;
    ++next;
    if (i + 2 < lines.size() && lines[i + 1] == "[ERROR] 写入文件[DIR/gray3/" + name + "]错误") {
      ++i;
      continue;
    }
    written.push_back(name);
  }
  if (i + 1 != lines.size()) return "no document line";
  const bool documentWritten = lines.back() == std::string(kPdf) + "DIR/pdf/print.pdf";
  if (!documentWritten && lines.back() != "[ERROR] 写入pdf[DIR/pdf/print.pdf]错误") {
    return "unexpected last line: " + lines.back();
  }
  // Only whole files: those reported, each as without faults.
  size_t cleanedFiles = 0;
  for (const auto& [path, bytes] : files) {
    if (path.rfind("gray3/", 0) == 0) {
      ++cleanedFiles;
      if (std::find(written.begin(), written.end(), path.substr(6)) == written.end()) return "not reported: " + path;
    } else if (path != "pdf/print.pdf" || !documentWritten) {
      return "left behind: " + path;
    }
    const auto it = want.files.find(path);
    if (path != "pdf/print.pdf" && (it == want.files.end() || it->second != bytes)) return "not whole: " + path;
  }
  if (cleanedFiles != written.size()) return "a reported file is missing";
  if (!documentWritten) return "";
  const pdftest::parsedPdf pdf = pdftest::parsePdf(files.at("pdf/print.pdf"));
  if (!pdf.error.empty()) return "document: " + pdf.error;
  size_t pages = 0;
  size_t images = 0;
  for (const pdftest::objectText& o : pdf.objects) {
    if (pdftest::hasLine(o.dict, "/Type /Page")) ++pages;
    if (pdftest::hasLine(o.dict, "/Subtype /Image")) ++images;
  }
  if (pages != written.size() || images != written.size()) {
    return "document of " + std::to_string(pages) + " pages, " + std::to_string(images) + " images for " +
           std::to_string(written.size()) + " reported";
  }
  if (written.size() == want.cleanedNames.size() && files.at("pdf/print.pdf") != want.files.at("pdf/print.pdf")) {
    return "document differs from the run without faults";
  }
  return "";
}

#if defined(__GLIBC__)
constexpr bool kGlibc = true;
#else
constexpr bool kGlibc = false;
#endif

bool faultsCanRun(std::string* why) {
  if (kSanitizer) {
    *why = "a sanitizer runtime must come first and keeps its own allocator";
  } else if (testkit::emulated()) {
    *why = "the preloaded library would go to the emulator, not the program it runs";
  } else if (!kGlibc) {
    *why = "the fault library stands in for glibc's allocator, which this C library is not";
  } else {
    return true;
  }
  return false;
}

// The folder and its reference run; workers' count does not change it.
reference referenceRun(const std::string& dir) {
  reference want;
  const faultRun run = runWithFaults(dir, 1, "", dir + "-reference");
  ::unlink((dir + "-reference").c_str());
  EXPECT_EQ(run.r.exitStatus, 0);
  for (const std::string& line : testkit::lines(replaceAll(run.r.out, dir, "DIR"))) {
    if (line.rfind(kCleaned, 0) == 0) want.cleanedNames.push_back(line.substr(std::string(kCleaned).size() + 10));
  }
  want.files = outputFiles(dir);
  removeOutputs(dir);
  return want;
}

// The tiny folder, what a run without faults gives for it, and where the
// fault library's counts go.
struct faultsFixture : ::testing::Test {
  void SetUp() override {
    std::string why;
    if (!faultsCanRun(&why)) GTEST_SKIP() << why;
    makeTinyFolder(d.path());
    want = referenceRun(d.path());
    ASSERT_EQ(want.cleanedNames.size(), 13u);
  }
  void TearDown() override { ::unlink(report.c_str()); }

  tempDir d;
  reference want;
  const std::string report = d.path() + "-report";
};

// A ctest entry per number of workers.
struct workerFaults : faultsFixture, ::testing::WithParamInterface<unsigned> {};

TEST_P(workerFaults, EveryAllocationFailsOnceAndTheRunEndsTruthfully) {
  size_t runs = 0;
  const unsigned workers = GetParam();
  SCOPED_TRACE(std::to_string(workers) + " workers");
  // The run's allocations without faults; with threads their number
  // varies a little from run to run, so the sweep goes on until a run
  // fails none.
  unsigned long calls = runWithFaults(d.path(), workers, "", report).calls;
  removeOutputs(d.path());
  ASSERT_GT(calls, 0u) << "the fault library was not loaded";
  for (unsigned long n = 1;; ++n) {
    const faultRun run = runWithFaults(d.path(), workers, "nth=" + std::to_string(n), report);
    ++runs;
    const std::string wrong = judge(d.path(), run.r, want);
    EXPECT_EQ(wrong, "") << "allocation " << n << " of " << run.calls << " failed; output:\n" << run.r.out;
    removeOutputs(d.path());
    if (run.failed == 0 && n > calls) break;
    if (!wrong.empty()) break;  // one account per kind of fault is enough
  }
  std::printf("%u workers: %lu allocations in a run without faults\n", workers, calls);
  std::printf("%zu runs\n", runs);
}

TEST_P(workerFaults, ALargeAllocationFailsThenTheNextFew) {
  // Each allocation of at least a kibibyte in turn (a page's buffers, the
  // listing's, the document's), with the next one to four of any size.
  const std::string large = "large=1024";
  size_t runs = 0;
  const unsigned workers = GetParam();
  const unsigned long count = runWithFaults(d.path(), workers, large + " skip=1000000", report).large;
  removeOutputs(d.path());
  ASSERT_GT(count, 0u);
  for (unsigned long skip = 0; skip <= count; ++skip) {
    for (unsigned long k = 1; k <= 4; ++k) {
      SCOPED_TRACE(std::to_string(workers) + " workers, large allocation " + std::to_string(skip + 1) + " then " +
                   std::to_string(k));
      const faultRun run = runWithFaults(
          d.path(), workers, large + " skip=" + std::to_string(skip) + " then=" + std::to_string(k), report);
      ++runs;
      // As many fail as the run went on for; with threads the last of
      // them may not come.
      EXPECT_LE(run.failed, k + 1);
      EXPECT_EQ(judge(d.path(), run.r, want), "") << run.r.out;
      removeOutputs(d.path());
    }
  }
  std::printf("%u workers: %lu allocations of at least 1 KiB in a run without faults\n", workers, count);
  std::printf("%zu runs\n", runs);
}

INSTANTIATE_TEST_SUITE_P(BatchFaults, workerFaults, ::testing::Values(1u, 2u, 8u, 16u),
                         [](const ::testing::TestParamInfo<unsigned>& p) {
                           return std::to_string(p.param) + "Workers";
                         });

// The program as it ships: the Release build that make build makes and make
// install installs, run through its main with the machine's own limits,
// armed from the entry of main to its end. The optimiser's choices differ
// with the flags, and a fault that only the shipped flags show (a value the
// optimiser dropped on a path that only a failed allocation takes) is
// caught only by running what ships.
struct shippedFaults : faultsFixture, ::testing::WithParamInterface<bool> {
  void SetUp() override {
    if (std::string(PRINTPREP_SHIPPED_PROGRAM).empty()) {
      GTEST_SKIP() << "no shipped build was named (make test builds the Release program and passes it as "
                      "-DPRINTPREP_SHIPPED_PROGRAM)";
    }
    if (GetParam() && printprep::usableCpus() < 2) GTEST_SKIP() << "a single CPU is usable: no second worker";
    faultsFixture::SetUp();
  }

  // One CPU (one worker, the calling thread alone), or every CPU allowed.
  faultRun run(const std::string& faults) {
    testkit::runOptions o;
    o.binary = PRINTPREP_SHIPPED_PROGRAM;
    o.oneCpu = !GetParam();
    o.environment = {{"MALLOC_FAULTS_AROUND_MAIN", "1"}};
    return runWithFaults(o, {d.path()}, faults, report);
  }
};

TEST_P(shippedFaults, EveryAllocationFailsOnceAndTheRunEndsTruthfully) {
  const unsigned long calls = run("").calls;
  removeOutputs(d.path());
  ASSERT_GT(calls, 0u) << "the fault library was not loaded or not armed";
  std::vector<unsigned long> wrongAt;
  size_t runs = 0;
  // With threads the count varies a little from run to run: on until a
  // run fails none.
  for (unsigned long n = 1;; ++n) {
    const faultRun r = run("nth=" + std::to_string(n));
    ++runs;
    const std::string wrong = judge(d.path(), r.r, want);
    removeOutputs(d.path());
    if (!wrong.empty()) {
      // The first account of each kind in full, then the numbers alone.
      if (wrongAt.empty()) ADD_FAILURE() << "allocation " << n << " failed: " << wrong << "; output:\n" << r.r.out;
      wrongAt.push_back(n);
    }
    if (r.failed == 0 && n > calls) break;
  }
  std::string numbers;
  for (const unsigned long n : wrongAt) numbers += " " + std::to_string(n);
  EXPECT_TRUE(wrongAt.empty()) << wrongAt.size() << " of " << runs << " runs went wrong, at allocations" << numbers;
  std::printf("%lu allocations in a run without faults, %zu runs\n", calls, runs);
}

TEST_P(shippedFaults, ALargeAllocationFailsThenTheNextFew) {
  const std::string large = "large=1024";
  const unsigned long count = run(large + " skip=1000000").large;
  removeOutputs(d.path());
  ASSERT_GT(count, 0u);
  size_t runs = 0;
  size_t wrongRuns = 0;
  for (unsigned long skip = 0; skip <= count; ++skip) {
    for (unsigned long k = 1; k <= 4; ++k) {
      const faultRun r = run(large + " skip=" + std::to_string(skip) + " then=" + std::to_string(k));
      ++runs;
      const std::string wrong = judge(d.path(), r.r, want);
      removeOutputs(d.path());
      if (wrong.empty()) continue;
      if (wrongRuns++ == 0) {
        ADD_FAILURE() << "large allocation " << skip + 1 << " then " << k << ": " << wrong << "; output:\n" << r.r.out;
      }
    }
  }
  EXPECT_EQ(wrongRuns, 0u) << "of " << runs << " runs";
  std::printf("%lu allocations of at least 1 KiB in a run without faults, %zu runs\n", count, runs);
}

INSTANTIATE_TEST_SUITE_P(ShippedProgram, shippedFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "AllCpus" : "OneCpu"; });

}  // namespace

namespace {

// The console output (folder as DIR) and the files of a run with that many
// workers under an address-space limit, by a process of the tool's own
// size; the output says how a run that did not end well ended.
std::pair<std::string, std::map<std::string, std::vector<uint8_t>>> runUnderLimit(const std::string& dir,
                                                                                  unsigned workers, long limitBytes) {
  removeOutputs(dir);
  testkit::runOptions o;
  o.binary = BATCH_RUNNER;
  o.addressSpaceLimit = limitBytes;
  o.timeoutSeconds = 300;
  const std::string statsFile = dir + "-stats";
  o.environment = {{"BATCH_RUNNER_STATS", statsFile}};
  ::unlink(statsFile.c_str());
  const testkit::runResult r = testkit::runPrintprep({std::to_string(workers), dir}, o);
  std::string out = replaceAll(r.out, dir, "DIR");
  if (r.exitStatus != 0 || !r.err.empty()) {
    out += "ended with status " + std::to_string(r.exitStatus) + ", signal " + std::to_string(r.termSignal) +
           ", standard error: " + r.err;
  }
  if (boardEndedStuck(statsFile)) out += "the board ended stuck\n";
  ::unlink(statsFile.c_str());
  return {out, outputFiles(dir)};
}

// The large page of the limit tests: 4134 x 5846 pixels (A4 at 500 dpi),
// about 24 megapixels. Its estimate is larger than any budget these limits
// leave, so with workers it always waits until nothing else is held and
// starts alone; one thread cleans it within about 110 MiB of address space
// and writes it from about 205 MiB, a process without pages taking about
// 20 MiB. A4 pages at 150 dpi beside it are about a tenth of its size, so
// a budget can hold several of them at once, and never the large page.
constexpr int kLargeWidth = 4134, kLargeHeight = 5846;
constexpr int kA4Width = 1240, kA4Height = 1754;

// Each limit is a ctest entry of its own: a run with a page this large
// takes about a second, so ctest spreads the limits over the CPUs it has.
struct everyLimit : ::testing::TestWithParam<long> {
  void SetUp() override {
    if (kSanitizer) GTEST_SKIP() << "a sanitizer runtime needs more address space than the limits leave";
    if (testkit::emulated()) GTEST_SKIP() << testkit::kMemoryLimitsUnderEmulation;
  }
};

TEST_P(everyLimit, EveryWorkerCountGivesOneThreadsBytes) {
  // The large page among A4 pages of each format; names put A4 pages
  // before and after it, so that what the large page leaves held, or what
  // the pages beside it hold, would show in the outcome of the others.
  tempDir d;
  ASSERT_TRUE(pagegen::writePage(d / "m-large.jpg", kLargeWidth, kLargeHeight,
                                 pagegen::drawPage(kLargeWidth, kLargeHeight, 7)));
  const char* const scans[] = {"a-scan.jpg", "b-scan.png", "x-scan.jpg", "y-scan.gif", "z-scan.png"};
  for (uint64_t seed = 1; const char* name : scans) {
    ASSERT_TRUE(pagegen::writePage(d / name, kA4Width, kA4Height, pagegen::drawPage(kA4Width, kA4Height, seed++)));
  }
  const long limitBytes = GetParam() << 20;
  const auto one = runUnderLimit(d.path(), 1, limitBytes);
  for (const unsigned workers : {2u, 8u, 16u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const auto many = runUnderLimit(d.path(), workers, limitBytes);
    EXPECT_EQ(many.first, one.first);
    EXPECT_TRUE(many.second == one.second) << "the files differ";
  }
  std::printf("%ld MiB: one thread gave\n%s", GetParam(), one.first.c_str());
}

// In MiB, what one thread gives (measured): 30, the JPEG pages written and
// the others' writes failing, the large page skipped; 45 and 60, a budget
// of nothing, so that workers run one page at a time; 90, every A4 page, the
// large one not decoded; 120 and 160, the large page cleaned but not
// written, the budget holding one A4 page or two; 240 and 400, every page.
INSTANTIATE_TEST_SUITE_P(BatchLimits, everyLimit, ::testing::Values(30L, 45L, 60L, 90L, 120L, 160L, 240L, 400L),
                         [](const ::testing::TestParamInfo<long>& p) { return std::to_string(p.param) + "MiB"; });

// The smallest address-space limit, to within 128 KiB, under which one
// thread writes the large page of dir (its only page, zz-large.jpg): a
// bracket of 8 MiB around the 205 MiB it takes, widened until it holds the
// limit, then halved. 0 when the limit is not between 128 and 320 MiB.
long firstLimitThatWritesTheLargePage(const std::string& dir) {
  constexpr long kLowest = 128L << 20, kHighest = 320L << 20;
  auto writes = [&](long limitBytes) {
    return runUnderLimit(dir, 1, limitBytes).first.find("zz-large.jpg.png\n生成pdf") != std::string::npos;
  };
  long fails = 201L << 20, written = 209L << 20;
  for (long widen = 8L << 20; writes(fails);) {
    if (fails <= kLowest) return 0;
    written = fails;
    fails = std::max(kLowest, fails - (widen *= 2));
  }
  for (long widen = 8L << 20; !writes(written);) {
    if (written >= kHighest) return 0;
    fails = written;
    written = std::min(kHighest, written + (widen *= 2));
  }
  while (written - fails > (128L << 10)) {
    const long mid = fails + (written - fails) / 2;
    (writes(mid) ? written : fails) = mid;
  }
  return written;
}

// The size and change time of a file, as a key that changes with its
// contents when it is built again.
std::string fileKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// firstLimitThatWritesTheLargePage for the large page of the entries below,
// searched once for all of them: the first entry to get here searches (the
// others wait on the lock) and keeps the answer beside the runner, under a
// key of the runner's and this test binary's builds and the folder's path
// length, so that a new build of either searches again.
long sharedFirstLimit(const std::string& dir) {
  const std::string cache = std::string(BATCH_RUNNER) + ".large-page-limit";
  // The process's blocks depend on the length of the folder's path too.
  const std::string key = fileKey(BATCH_RUNNER) + " " + fileKey("/proc/self/exe") + " " + std::to_string(dir.size());
  const int fd = ::open(cache.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return firstLimitThatWritesTheLargePage(dir);
  ::flock(fd, LOCK_EX);
  std::string kept(256, '\0');
  const ssize_t n = ::pread(fd, kept.data(), kept.size(), 0);
  kept.resize(n > 0 ? static_cast<size_t>(n) : 0);
  long limit = 0;
  std::istringstream in(kept);
  std::string keptKey;
  if (std::getline(in, keptKey) && keptKey == key && (in >> limit) && limit > 0) {
    ::close(fd);  // and with it the lock
    return limit;
  }
  limit = firstLimitThatWritesTheLargePage(dir);
  const std::string record = key + "\n" + std::to_string(limit) + "\n";
  if (limit != 0 && ::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, record.data(), record.size(), 0);
  }
  ::close(fd);
  return limit;
}

// How far above the limit at which one thread first writes the large page
// (in KiB), and with how many workers: close above it, where anything the
// workers left held after they were joined loses the page, and well above
// it. Eight workers on two CPUs show it as often as sixteen on many.
struct largePageLast : ::testing::TestWithParam<std::pair<long, unsigned>> {
  void SetUp() override {
    if (kSanitizer) GTEST_SKIP() << "a sanitizer runtime needs more address space than the limits leave";
    if (testkit::emulated()) GTEST_SKIP() << testkit::kMemoryLimitsUnderEmulation;
  }
};

TEST_P(largePageLast, EndsAsOnOneThread) {
  // A folder as a user gives it: a small page and a link to its cleaned
  // file early (so that the committer cleans that page alone, with every
  // worker joined, while the others wait), many A4 pages that keep every
  // worker busy, and the large page last, which fits only alone. Whatever
  // the workers left held after they were joined (heap their buffers grew
  // and could not give back, say: 2 to 4 MiB here, 100 MiB with A4 pages
  // at 300 dpi and a page four times as large) shows as the large page
  // failing where one thread writes it; the pipeline's own bookkeeping is
  // about 100 KB of it. Where the process puts its blocks depends on the
  // lengths of the paths it keeps, so each repeat runs in a folder whose
  // path has another length.
  const auto [aboveKiB, workers] = GetParam();
  tempDir d;
  const std::string pages = d / "pages";
  fs::create_directory(pages);
  ASSERT_TRUE(pagegen::writePage(pages + "/a.jpg", kA4Width / 2, kA4Height / 2,
                                 pagegen::drawPage(kA4Width / 2, kA4Height / 2, 11)));
  ASSERT_TRUE(
      pagegen::writePage(pages + "/scan-01.jpg", kA4Width, kA4Height, pagegen::drawPage(kA4Width, kA4Height, 12)));
  ASSERT_TRUE(pagegen::writePage(pages + "/zz-large.jpg", kLargeWidth, kLargeHeight,
                                 pagegen::drawPage(kLargeWidth, kLargeHeight, 7)));
  constexpr int kScans = 31;
  for (int i = 2; i <= kScans; ++i) {
    const std::string name = (i < 10 ? "scan-0" : "scan-") + std::to_string(i) + ".jpg";
    fs::copy_file(pages + "/scan-01.jpg", pages + "/" + name);
  }
  // A page's outcome on one thread depends on the page and the limit
  // alone: the limit is searched for with the large page in a folder of
  // its own, where a run takes a fifth of the time.
  const std::string alone = d / "alone";
  fs::create_directory(alone);
  fs::create_hard_link(pages + "/zz-large.jpg", alone + "/zz-large.jpg");
  const long firstBytes = sharedFirstLimit(alone);
  ASSERT_NE(firstBytes, 0) << "the large page no longer takes about 205 MiB: the search's bounds need moving";
  const long limitBytes = firstBytes + (aboveKiB << 10);
  SCOPED_TRACE(std::to_string(limitBytes >> 10) + " KiB of address space");
  std::vector<std::string> folders;
  for (const size_t length : {1u + 10 * (workers / 16), 6u + 10 * (workers / 16)}) {
    const std::string folder = d / ("run" + std::string(length, 'x'));
    fs::create_directory(folder);
    for (const auto& e : fs::directory_iterator(pages)) {
      fs::create_hard_link(e.path(), folder + "/" + e.path().filename().string());
    }
    fs::create_symlink("gray3/a.jpg.png", folder + "/b-link");
    folders.push_back(folder);
  }
  const auto one = runUnderLimit(folders[0], 1, limitBytes);
  ASSERT_NE(one.first.find("zz-large.jpg.png\n生成pdf"), std::string::npos)
      << "one thread did not write the large page:\n"
      << one.first;
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder + ", " + std::to_string(workers) + " workers");
    const auto many = runUnderLimit(folder, workers, limitBytes);
    EXPECT_EQ(many.first, one.first);
    EXPECT_TRUE(many.second == one.second) << "the files differ";
  }
}

// 1 MiB above: ten times the bookkeeping's band and half the least that a
// heap which could not shrink held; 16 MiB above. The four entries' folders
// have four lengths of path.
INSTANTIATE_TEST_SUITE_P(BatchLimits, largePageLast,
                         ::testing::Values(std::pair{1024L, 8u}, std::pair{1024L, 16u}, std::pair{16384L, 8u},
                                           std::pair{16384L, 16u}),
                         [](const ::testing::TestParamInfo<std::pair<long, unsigned>>& p) {
                           return std::to_string(p.param.first >> 10) + "MiBAbove" + std::to_string(p.param.second) +
                                  "Workers";
                         });

}  // namespace
