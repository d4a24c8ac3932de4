// The batch driver with several workers: whatever their number, the console
// lines, every output file and the document are byte for byte those of a
// run on one thread; the memory budget holds pages back; a page that runs
// out of memory beside others is tried again alone.
#include "batch/batch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "batch/batchkit.h"
#include "cleaning/clean.h"
#include "cleaning/workspace.h"
#include "common/threads.h"
#include "synthpage.h"
#include "testkit.h"

namespace printprep {
namespace {

namespace fs = std::filesystem;
using testkit::tempDir;

using batchkit::kSanitizer;
using batchkit::outcome;
using batchkit::outputsOf;
using batchkit::replaceAll;
using batchkit::runInProcess;

// An RGBA PNG whose alpha varies, so that premultiplying matters.
std::vector<uint8_t> alphaPng() {
  constexpr uint32_t w = 40, h = 30;
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < h; ++y) {
    rows.push_back(0);
    for (uint32_t x = 0; x < w; ++x) {
      rows.insert(rows.end(),
                  {static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 8), 200, static_cast<uint8_t>((x + y) * 4)});
    }
  }
  return testkit::makePng(w, h, 8, 6, rows);
}

void link(const std::string& target, const std::string& path) { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }

struct folder {
  const char* what;
  std::function<void(const std::string&)> make;
};

const folder kFolders[] = {
    {"every kind of entry",
     [](const std::string& d) {
       testkit::copySamples(d);  // JPEG, PNG, GIF
       for (uint32_t i = 0; i < 5; ++i)
         testkit::writeFile(d + "/noise-" + std::to_string(i) + ".png", testkit::noisyPage(i));
       testkit::writeFile(d + "/alpha.png", alphaPng());
       testkit::writeText(d + "/notes.txt", "not an image\n");
       testkit::writeText(d + "/empty.jpg", "");
       std::vector<uint8_t> cut = testkit::noisyPage(9);
       cut.resize(cut.size() / 2);
       testkit::writeFile(d + "/cut.png", cut);
       testkit::writeText(d + "/screen.gif", "GIF89a\xff\xff\xff\xff");
       testkit::writeFile(d + "/.hidden.png", testkit::noisyPage(10));
       ASSERT_EQ(::mkdir((d + "/sub.png").c_str(), 0755), 0);
       // The longest name whose cleaned name (NAME.png) the file system takes.
       testkit::writeFile(d + "/" + std::string(247, 'n') + ".png", testkit::noisyPage(11));
       link("page-1.jpg", d + "/link.jpg");
       link("missing.png", d + "/dangling.png");
       // A link into the run's own output, which exists only once the page
       // before it in the listing has been written.
       link("gray3/page-2.png.png", d + "/zz-own.png");
     }},
    {"a file named gray3",
     [](const std::string& d) {
       testkit::copySamples(d);
       testkit::writeText(d + "/gray3", "x");
     }},
    {"one cleaned file cannot be written",
     [](const std::string& d) {
       testkit::copySamples(d);
       ASSERT_EQ(::mkdir((d + "/gray3").c_str(), 0755), 0);
       ASSERT_EQ(::mkdir((d + "/gray3/page-2.png.png").c_str(), 0755), 0);
       testkit::writeText(d + "/gray3/page-2.png.png/keep", "x");
     }},
    {"no images", [](const std::string& d) { testkit::writeText(d + "/readme.txt", "x"); }},
};

// The machine's limits come without a handler around them (see machine.h).
static_assert(noexcept(printprep::machineLimits(1)));

TEST(Batch, AnyNumberOfWorkersGivesTheSameLinesFilesAndDocument) {
  for (const folder& f : kFolders) {
    SCOPED_TRACE(f.what);
    outcome first;
    for (const unsigned workers : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      tempDir d;
      f.make(d.path());
      const outcome got = runInProcess(d.path(), runLimits{workers, UINT64_MAX});
      if (workers == 1) {
        first = got;
        EXPECT_FALSE(got.out.empty());
        continue;
      }
      EXPECT_EQ(got.out, first.out);
      EXPECT_EQ(got.files.size(), first.files.size());
      for (const auto& [path, bytes] : first.files) {
        const auto it = got.files.find(path);
        ASSERT_NE(it, got.files.end()) << path << " missing";
        EXPECT_TRUE(it->second == bytes) << path << " differs";
      }
    }
  }
}

// Entries that open but are not regular files are refused where the
// workers read them: the committer never stops the workers to clean them
// alone, only to find them refused again.
TEST(Batch, EntriesThatAreNoRegularFilesNeverStopTheWorkers) {
  auto make = [](const std::string& d) {
    for (uint32_t i = 0; i < 6; ++i)
      testkit::writeFile(d + "/p" + std::to_string(i) + ".png", testkit::noisyPage(20 + i, 64, 48));
    ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
    link("sub", d + "/p1-folder.png");
    ASSERT_EQ(::mkfifo((d + "/p3-pipe.png").c_str(), 0644), 0);
    link("p3-pipe.png", d + "/p4-pipe-link.png");
  };
  outcome want;
  {
    tempDir d;
    make(d.path());
    want = runInProcess(d.path(), runLimits{1, UINT64_MAX});
  }
  for (const unsigned workers : {2u, 4u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    tempDir d;
    make(d.path());
    batchStats stats;
    const outcome got = runInProcess(d.path(), runLimits{workers, UINT64_MAX}, &stats);
    EXPECT_EQ(got.out, want.out);
    EXPECT_TRUE(got.files == want.files);
    EXPECT_EQ(stats.pagesCleanedAlone, 0u);
  }
}

TEST(Batch, OneCpuAndAllCpusGiveTheSameRun) {
  outcome outcomes[2];
  for (const bool oneCpu : {true, false}) {
    tempDir d;
    kFolders[0].make(d.path());
    testkit::runOptions o;
    o.oneCpu = oneCpu;
    const testkit::runResult r = testkit::runPrintprep({d.path()}, o);
    ASSERT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "") << "nothing on standard error without a terminal";
    outcomes[oneCpu ? 0 : 1] = outputsOf(d.path(), r.out);
  }
  EXPECT_EQ(outcomes[0].out, outcomes[1].out);
  EXPECT_TRUE(outcomes[0].files == outcomes[1].files);
  EXPECT_EQ(outcomes[0].files.count("gray3/zz-own.png.png"), 1u) << "the link into gray3 was cleaned";
}

TEST(Batch, StatusLineOnATerminalIsGoneWhenTheRunEnds) {
  // Wide enough for the console lines, which count bytes here.
  const testkit::pty p = testkit::openPty(300);
  if (p.slave < 0) GTEST_SKIP() << "no pseudo-terminal on this system";
  tempDir d;
  testkit::copySamples(d.path());
  // Entries that are not images are no pages: the line counts the three
  // sample pages, not the five entries (the notes would also slow the
  // estimate of the time left if counted).
  testkit::writeText(d / "notes.txt", "to print twice\n");
  testkit::writeText(d / "zz-empty", "");
  // Standard output and standard error both on the terminal, as when run
  // by hand.
  std::vector<std::string> words = testkit::commandFor(PRINTPREP_BINARY, {d.path()});
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p.slave, STDOUT_FILENO);
    ::dup2(p.slave, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string terminal = testkit::readTerminal(p);
  ::close(p.master);
  ::close(p.slave);
  EXPECT_NE(terminal.find("printprep: 0/3 pages"), std::string::npos) << "drawn: " << terminal;
  EXPECT_EQ(terminal.find("/5 pages"), std::string::npos) << "drawn: " << terminal;
  std::string problem;
  const std::vector<std::string> screen = testkit::screenAfter(terminal, 300, &problem);
  EXPECT_EQ(problem, "");
  std::vector<std::string> want;
  for (const std::string& name : testkit::sampleNames())
    want.push_back("生成灰度图3：" + d / ("gray3/" + name + ".png"));
  want.push_back("生成pdf:" + d / "pdf/print.pdf");
  EXPECT_EQ(screen, want) << "the terminal shows the console lines alone";
}

// One write of the run to the terminal, as strace saw it: when (seconds),
// to which descriptor, and its bytes.
struct terminalWrite {
  double at = 0;
  int fd = -1;
  std::string bytes;
};

// The bytes of a quoted string as strace -xx writes it: every byte \xHH.
std::string unhex(const std::string& quoted) {
  std::string bytes;
  for (size_t i = 0; i + 4 <= quoted.size(); i += 4) {
    bytes.push_back(static_cast<char>(std::stoi(quoted.substr(i + 2, 2), nullptr, 16)));
  }
  return bytes;
}

// The writes to the terminal in strace -ttt -xx output of one thread
// (strace -ff: no call is split in two): to descriptor 2, and to 1 when
// standard output is the terminal too. Each quoted string of a write or
// writev is one piece of it, in order.
// The quoted strings of a write's arguments as strace -xx gives them, each
// a run of \xHH, in order; a string strace cut short (followed by "...")
// sets *cut.
std::string quotedBytes(const std::string& args, bool* cut) {
  std::string bytes;
  size_t at = 0;
  while ((at = args.find('"', at)) != std::string::npos) {
    const size_t close = args.find('"', at + 1);
    if (close == std::string::npos) {
      *cut = true;
      break;
    }
    bytes += unhex(args.substr(at + 1, close - at - 1));
    if (args.compare(close + 1, 3, "...") == 0) *cut = true;
    at = close + 1;
  }
  return bytes;
}

// Whether text is a whole decimal number, perhaps negative.
bool isNumber(const std::string& text) {
  const size_t digits = text.starts_with('-') ? 1 : 0;
  return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// The writes to the terminal in strace -ttt -xx output of one thread
// (strace -ff: no call is split in two), lines like
//   1735.123456 writev(1, [{iov_base="\x..", iov_len=5}, ...], 2) = 9
// to descriptor 2, and to 1 when standard output is the terminal too. Each
// quoted string of a write or writev is one piece of it, in order.
std::vector<terminalWrite> writesToTheTerminal(const std::string& trace, bool outputToo, std::string* problem) {
  std::vector<terminalWrite> writes;
  for (const std::string& line : testkit::lines(trace)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) continue;
    const std::string stamp = line.substr(0, space);
    if (stamp.find_first_not_of("0123456789.") != std::string::npos) continue;
    std::string call = line.substr(space + 1);
    size_t open = 0;
    if (call.starts_with("write(")) {
      open = 6;
    } else if (call.starts_with("writev(")) {
      open = 7;
    } else {
      continue;
    }
    if (call.size() < open + 3 || (call[open] != '1' && call[open] != '2') || call.compare(open + 1, 2, ", ") != 0) {
      continue;
    }
    const size_t result = call.rfind(") = ");
    if (result == std::string::npos || result < open + 3 || !isNumber(call.substr(result + 4))) continue;
    terminalWrite w{std::stod(stamp), call[open] - '0', ""};
    if (w.fd == 1 && !outputToo) continue;
    bool cut = false;
    w.bytes = quotedBytes(call.substr(open + 3, result - open - 3), &cut);
    if (cut) *problem = "a write strace cut short: " + line.substr(0, 200);
    if (std::to_string(w.bytes.size()) != call.substr(result + 4)) {
      *problem = "a partial or failed write: " + line.substr(0, 200);
    }
    writes.push_back(std::move(w));
  }
  return writes;
}

// The status line never leaves the terminal: from its first draw to its
// last erase, every write to the terminal leaves the line on its last row
// (a console line and the line drawn again go out in one write). Where the
// console lines go to a file, the terminal gets the line's draws alone, at
// most four a second, and one erase at the end. The writes are those strace
// sees, so a moment between two writes shows.
TEST(Batch, StatusLineNeverBlinks) {
  if (!testkit::canTraceChildren()) GTEST_SKIP() << "this system does not let a test trace its child";
  const std::string strace = testkit::programPath("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh --test installs it)";
  tempDir d;
  // Pages large enough that the run lasts some redraws, most in
  // parallel, so that the line is drawn between console lines too. Under
  // ThreadSanitizer each page takes several times as long, and a third of
  // them make a run as long.
  constexpr int kPages = testkit::kThreadSanitizer ? 8 : 24;
  for (int i = 0; i < kPages; ++i) {
    testkit::writeFile(d / ("p" + std::to_string(100 + i) + ".png"),
                       testkit::noisyPage(static_cast<uint32_t>(i), 1200, 1600));
  }
  testkit::writeText(d / "notes.txt", "not a page\n");
  for (const bool linesOnTheTerminal : {true, false}) {
    SCOPED_TRACE(linesOnTheTerminal ? "console lines on the terminal" : "console lines to a file");
    fs::remove_all(d / "gray3");
    fs::remove_all(d / "pdf");
    for (const auto& entry : fs::directory_iterator(d.path())) {
      if (entry.path().filename().string().rfind("trace", 0) == 0) fs::remove(entry.path());
    }
    const testkit::pty p = testkit::openPty(300);
    if (p.slave < 0) GTEST_SKIP() << "no pseudo-terminal on this system";
    const std::string outFile = d / "out.txt";
    std::vector<std::string> words = {
        strace, "-f",          "-ff", "-qq",       "-ttt",           "-xx",   "-s", "4096", "-e", "trace=write,writev",
        "-e",   "signal=none", "-o",  d / "trace", PRINTPREP_BINARY, d.path()};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // LeakSanitizer refuses to run under a tracer; the run's other
    // sanitizer options stay (the later of two settings wins).
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0) envp.push_back(*e);
    }
    envp.push_back(asanOptions.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = linesOnTheTerminal ? p.slave : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(p.slave, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string terminal = testkit::readTerminal(p);
    ::close(p.master);
    ::close(p.slave);

    // Only the thread that writes the console lines writes to the
    // terminal, so its trace alone holds them, in order.
    std::vector<terminalWrite> writes;
    std::string problem;
    for (const auto& entry : fs::directory_iterator(d.path())) {
      if (entry.path().filename().string().rfind("trace.", 0) != 0) continue;
      std::vector<terminalWrite> ofThread =
          writesToTheTerminal(testkit::readText(entry.path()), linesOnTheTerminal, &problem);
      if (ofThread.empty()) continue;
      EXPECT_TRUE(writes.empty()) << "two threads wrote to the terminal";
      writes = std::move(ofThread);
    }
    ASSERT_EQ(problem, "");
    ASSERT_GE(writes.size(), 2u);

    std::string all;
    for (const terminalWrite& w : writes) all += w.bytes;
    // The terminal turns each line feed into a carriage return and a line
    // feed (onlcr).
    EXPECT_EQ(replaceAll(all, "\n", "\r\n"), terminal) << "strace saw every byte the terminal got";
    EXPECT_EQ(writes.back().bytes, "\r\033[K") << "the run ends with the line erased";
    const std::string drawn = "\rprintprep: ";
    size_t consoleLines = 0;
    double lastDraw = -1;
    for (size_t i = 0; i + 1 < writes.size(); ++i) {
      const terminalWrite& w = writes[i];
      // Every write leaves the line last: its last row is the line.
      const size_t lastRow = w.bytes.rfind('\r');
      ASSERT_NE(lastRow, std::string::npos) << "write " << i << ": " << w.bytes;
      EXPECT_EQ(w.bytes.compare(lastRow, drawn.size(), drawn), 0) << "write " << i << ": " << w.bytes;
      EXPECT_EQ(w.bytes.find('\n', lastRow), std::string::npos) << "write " << i << ": " << w.bytes;
      if (w.bytes.rfind(drawn, 0) == 0) {
        // A draw of its own comes at most four times a second. strace
        // stamps a call when it gets to see it, which on a busy machine can
        // be some milliseconds after the tool read its clock, so a little
        // early is allowed; a draw per page would be far closer.
        if (lastDraw >= 0) {
          EXPECT_GE(w.at - lastDraw, 0.2) << "write " << i;
        }
        lastDraw = w.at;
        EXPECT_EQ(w.fd, 2);
      } else {
        ++consoleLines;
        EXPECT_EQ(w.fd, 1);
        EXPECT_TRUE(linesOnTheTerminal) << "the line is never erased for a line that goes elsewhere";
      }
    }
    std::string screenProblem;
    const std::vector<std::string> screen = testkit::screenAfter(terminal, 300, &screenProblem);
    EXPECT_EQ(screenProblem, "");
    if (linesOnTheTerminal) {
      EXPECT_EQ(consoleLines, kPages + 1u);
      ASSERT_EQ(screen.size(), kPages + 1u) << terminal;
      EXPECT_EQ(screen.back(), "生成pdf:" + d / "pdf/print.pdf");
    } else {
      EXPECT_EQ(screen, std::vector<std::string>{});
      EXPECT_EQ(testkit::lines(testkit::readText(outFile)).size(), kPages + 1u);
    }
  }
}

// Entries of noisy pages, and their outputs when cleaned on one thread.
struct pages {
  tempDir d;
  std::vector<std::string> paths;
  explicit pages(int count) {
    for (int i = 0; i < count; ++i) {
      paths.push_back(d / ("p" + std::to_string(i) + ".png"));
      testkit::writeFile(paths.back(), testkit::noisyPage(static_cast<uint32_t>(100 + i)));
    }
  }
};

TEST(Batch, PagesWaitForMemoryAndTheRunStaysTheSame) {
  pages serial(6);
  const outcome want = runInProcess(serial.d.path(), runLimits{1, UINT64_MAX});
  const uint64_t onePage = workspacePeakBytes(testkit::readFile(serial.paths[0]));

  struct row {
    const char* what;
    uint64_t budgetBytes;
    size_t mostInFlight;  // at most
  };
  const row rows[] = {
      {"no memory to spare: one page at a time", 0, 1},
      {"less than one page: one page at a time", onePage / 2, 1},
      {"room for two pages", 2 * onePage + (uint64_t{1} << 20), 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    pages p(6);
    batchStats stats;
    const outcome got = runInProcess(p.d.path(), runLimits{4, r.budgetBytes}, &stats);
    EXPECT_EQ(got.files.size(), 6u + 1) << "every page and the document";
    EXPECT_EQ(stats.workersStarted, 4u);  // as many as asked for: there are more pages
    if (r.mostInFlight == 1) {
      EXPECT_EQ(stats.mostPagesInFlight, 1u);
    } else {
      // How many overlap depends on timing, but never more than fit, and
      // each page's estimate is charged while it runs.
      EXPECT_LE(stats.mostPagesInFlight, r.mostInFlight);
      EXPECT_LE(stats.mostMemoryCharged, r.budgetBytes);
      EXPECT_GE(stats.mostMemoryCharged, onePage);
    }
    EXPECT_EQ(got.out, want.out);
    EXPECT_TRUE(got.files == want.files);
  }
}

// The console output of a run with that many workers under an address-space
// limit, by a process of the tool's own size; "" when it did not end well.
std::string runUnderMemoryLimit(const std::string& dir, unsigned workers, long limitBytes) {
  testkit::runOptions o;
  o.binary = BATCH_RUNNER;
  o.addressSpaceLimit = limitBytes;
  const testkit::runResult r = testkit::runPrintprep({std::to_string(workers), dir}, o);
  return r.exitStatus == 0 ? replaceAll(r.out, dir, "DIR") : "";
}

// Holds the calling thread, and the threads it starts, to two CPUs while
// it lives (where the system has affinity masks), so that many workers
// share them and their interleavings vary.
class twoCpus {
 public:
  twoCpus() {
#if defined(__linux__)
    held_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
    if (!held_) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (size_t cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    }
    held_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
#endif
  }
  ~twoCpus() {
#if defined(__linux__)
    if (held_) ::sched_setaffinity(0, sizeof before_, &before_);
#endif
  }

 private:
#if defined(__linux__)
  cpu_set_t before_;
#endif
  bool held_ = false;
};

TEST(Batch, SixteenWorkersOnTwoCpusGiveOneThreadsRun) {
  // A few dozen small pages of each format, some that fail, and links into
  // the run's own output (cleaned alone, with every worker stopped and
  // started again), under budgets that let all pages run at once, a few,
  // or one at a time.
  auto make = [](const std::string& dir) {
    for (int i = 0; i < 12; ++i) {
      const std::string n = std::to_string(10 + i);
      ASSERT_TRUE(pagegen::writePage(dir + "/j" + n + ".jpg", 90 + i, 70,
                                     pagegen::drawPage(90 + i, 70, static_cast<uint64_t>(i))));
      ASSERT_TRUE(pagegen::writePage(dir + "/g" + n + ".gif", 80, 60 + i,
                                     pagegen::drawPage(80, 60 + i, static_cast<uint64_t>(50 + i))));
      testkit::writeFile(dir + "/p" + n + ".png", testkit::noisyPage(static_cast<uint32_t>(200 + i), 64, 48));
    }
    testkit::writeFile(dir + "/alpha.png", alphaPng());
    std::vector<uint8_t> cut = testkit::noisyPage(9);
    cut.resize(cut.size() / 2);
    testkit::writeFile(dir + "/p-cut.png", cut);
    testkit::writeText(dir + "/notes.txt", "not an image\n");
    testkit::writeText(dir + "/g-bad.gif", "GIF89a\xff\xff\xff\xff");
    link("missing.png", dir + "/dangling.png");
    link("gray3/j10.jpg.png", dir + "/zz-own-1.png");
    link("gray3/p15.png.png", dir + "/zz-own-2.png");
  };
  pages probe(1);
  const uint64_t onePage = workspacePeakBytes(testkit::readFile(probe.paths[0]));
  outcome want;
  {
    tempDir d;
    make(d.path());
    want = runInProcess(d.path(), runLimits{1, UINT64_MAX});
    ASSERT_EQ(want.files.size(), 12u * 3 + 1 + 2 + 1) << "every page, the links and the document";
  }
  const twoCpus held;
  for (const uint64_t budget : {UINT64_MAX, 3 * onePage, uint64_t{0}}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    tempDir d;
    make(d.path());
    const outcome got = runInProcess(d.path(), runLimits{16, budget});
    EXPECT_EQ(got.out, want.out);
    EXPECT_TRUE(got.files == want.files);
  }
}

// Starts threads as a threadGroup does, but for the starts its script
// makes fail, as they can for real (no memory for a stack, no thread to be
// had): the k-th alone, or every one from the k-th on; none when k is 0.
class scriptedThreads final : public threadStarter {
 public:
  scriptedThreads(size_t capacity, unsigned failAt, bool thenEvery)
      : group_(capacity, kWorkerStackBytes), failAt_(failAt), thenEvery_(thenEvery) {}
  bool start(void (*body)(void*), void* arg) override {
    ++starts_;
    const bool fails = failAt_ != 0 && (thenEvery_ ? starts_ >= failAt_ : starts_ == failAt_);
    return !fails && group_.start(body, arg);
  }
  void joinAll() override { group_.joinAll(); }
  size_t size() const override { return group_.size(); }
  unsigned starts() const { return starts_; }

 private:
  threadGroup group_;
  unsigned failAt_;
  bool thenEvery_;
  unsigned starts_ = 0;
};

// A ctest entry per number of workers and way of failing, so that ctest
// spreads them over the CPUs it has.
struct threadStartsThatFail : ::testing::TestWithParam<std::pair<unsigned, bool>> {};

TEST_P(threadStartsThatFail, GiveOneThreadsRun) {
  const unsigned workers = GetParam().first;
  const bool thenEvery = GetParam().second;
  // Links into the run's own gray3, early and midway, each followed by a
  // page that fits in the budget only alone: read ahead, a link gives the
  // stale file it names, which its target's page then replaces, so it is
  // cleaned alone at its turn, the workers stopped (the large page that
  // waits for room going back to waiting) and started again. Small pages
  // of which two fit at once, and a last page that fits only alone.
  auto make = [](const std::string& dir) {
    for (const uint32_t i : {0u, 3u, 5u, 6u})
      testkit::writeFile(dir + "/a" + std::to_string(i) + ".png", testkit::noisyPage(300 + i, 64, 48));
    ASSERT_EQ(::mkdir((dir + "/gray3").c_str(), 0755), 0);
    testkit::writeFile(dir + "/gray3/a0.png.png", testkit::noisyPage(310, 64, 48));
    testkit::writeFile(dir + "/gray3/a3.png.png", testkit::noisyPage(313, 64, 48));
    link("gray3/a0.png.png", dir + "/a1-own.png");
    link("gray3/a3.png.png", dir + "/a4-own.png");
    // Plain gray: large to the estimate, quick to clean.
    const std::vector<uint8_t> plain(size_t{1000} * 700, 120);
    testkit::writeFile(dir + "/a2-large.png", testkit::grayPng(1000, 700, plain));
    testkit::writeFile(dir + "/z-large.png", testkit::grayPng(1000, 700, plain));
  };
  outcome want;
  uint64_t budget = 0;
  {
    tempDir d;
    make(d.path());
    want = runInProcess(d.path(), runLimits{1, UINT64_MAX});
    ASSERT_EQ(want.files.size(), 8u + 1) << "every page, the links and the document";
    budget = 5 * workspacePeakBytes(testkit::readFile(d / "a0.png")) / 2;
    ASSERT_GT(workspacePeakBytes(testkit::readFile(d / "z-large.png")), budget);
  }
  auto runWith = [&](unsigned failAt, bool failEvery) {
    tempDir d;
    make(d.path());
    scriptedThreads threads(workers, failAt, failEvery);
    batchStats stats;
    const outcome got = runInProcess(d.path(), runLimits{workers, budget, &threads}, &stats);
    EXPECT_EQ(got.out, want.out);
    EXPECT_TRUE(got.files == want.files);
    EXPECT_FALSE(stats.boardStuck);
    return threads.starts();
  };
  // How many starts a run makes varies a little with the timing of the
  // reads ahead; the sweep covers those of a run without failures.
  const unsigned starts = runWith(0, false);
  std::printf("%u workers: %u thread starts in a run without failures\n", workers, starts);
  for (unsigned k = 1; k <= starts + 1; ++k) {
    SCOPED_TRACE(std::to_string(workers) + " workers, start " + std::to_string(k) +
                 (thenEvery ? " and every one after it" : " alone") + " failing");
    (void)runWith(k, thenEvery);
  }
}

INSTANTIATE_TEST_SUITE_P(Batch, threadStartsThatFail,
                         ::testing::Values(std::pair{2u, false}, std::pair{2u, true}, std::pair{4u, false},
                                           std::pair{4u, true}),
                         [](const ::testing::TestParamInfo<std::pair<unsigned, bool>>& p) {
                           return std::to_string(p.param.first) + "Workers" +
                                  (p.param.second ? "EveryStartFromOneOn" : "OneStart");
                         });

TEST(Batch, UnderAMemoryLimitAPageEndsAsItWouldAlone) {
  if (testkit::kAddressSanitizer || testkit::kThreadSanitizer)
    GTEST_SKIP() << "a sanitizer runtime needs more address space than the limit leaves";
  if (testkit::emulated()) GTEST_SKIP() << testkit::kMemoryLimitsUnderEmulation;
  // A page of 4134 x 5846 pixels (A4 at 500 dpi) decodes and cleans
  // within 160,000 KiB but its encoding does not fit (one thread gives these
  // lines from 116 to 196 MiB), beside pages that do: small ones, and an A4
  // scan at 300 dpi after it, which fits only once what the large page made
  // the workspace hold (about 105 MB) is given back.
  tempDir d;
  ASSERT_TRUE(pagegen::writePage(d / "m-large.jpg", 4134, 5846, pagegen::drawPage(4134, 5846, 7)));
  testkit::writeFile(d / "a-small.png", testkit::noisyPage(1));
  ASSERT_TRUE(pagegen::writePage(d / "s-scan.jpg", 2480, 3508, pagegen::drawPage(2480, 3508, 3)));
  testkit::writeFile(d / "z-small.png", testkit::noisyPage(2));
  const std::string want =
      "生成灰度图3：DIR/gray3/a-small.png.png\n"
      "生成灰度图3：DIR/gray3/m-large.jpg.png\n"
      "[ERROR] 写入文件[DIR/gray3/m-large.jpg.png]错误\n"
      "生成灰度图3：DIR/gray3/s-scan.jpg.png\n"
      "生成灰度图3：DIR/gray3/z-small.png.png\n"
      "生成pdf:DIR/pdf/print.pdf\n";
  for (const unsigned workers : {1u, 2u, 16u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    fs::remove_all(d / "gray3");
    fs::remove_all(d / "pdf");
    EXPECT_EQ(runUnderMemoryLimit(d.path(), workers, 160000L * 1024), want);
  }
}

}  // namespace
}  // namespace printprep
