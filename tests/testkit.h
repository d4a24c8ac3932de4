// Helpers shared by the tests: temporary folders, running the built tool,
// and small PNG writers and readers made independently of the code under test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/result.h"

namespace testkit {

// The fixed beginnings of the tool's lines for a cleaned file and for the
// document.
inline const std::string kCleaned = "生成灰度图3：";
inline const std::string kPdf = "生成pdf:";

// Whether this build uses the Linux-only calls (common/platform.h): all
// Linux builds but the POSIX-only one. Tests of what those calls do skip,
// or expect the POSIX path, where it does not.
#if defined(PRINTPREP_LINUX)
inline constexpr bool kLinuxCalls = true;
#else
inline constexpr bool kLinuxCalls = false;
#endif

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// runtimes need more address space than the memory-limit tests leave.
#if defined(__has_feature)
#define PRINTPREP_TEST_HAS_FEATURE(feature) __has_feature(feature)
#else
#define PRINTPREP_TEST_HAS_FEATURE(feature) 0
#endif
inline constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__) || PRINTPREP_TEST_HAS_FEATURE(address_sanitizer)
    true;
#else
    false;
#endif
inline constexpr bool kThreadSanitizer =
#if defined(__SANITIZE_THREAD__) || PRINTPREP_TEST_HAS_FEATURE(thread_sanitizer)
    true;
#else
    false;
#endif

// A fresh directory below $TMPDIR (or /tmp), removed with its content when
// the object goes away.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
void writeText(const std::string& path, std::string_view text);
std::vector<uint8_t> readFile(const std::string& path);
std::string readText(const std::string& path);  // readFile's bytes as a string
bool exists(const std::string& path);           // lstat: a dangling link exists

// The names of the entries in dir ("." and ".." left out, hidden ones
// kept), sorted by their bytes; what could be read when dir cannot be
// listed, with the reason in *problem when given.
std::vector<std::string> namesIn(const std::string& dir, std::string* problem = nullptr);

// What f writes to standard output (through the descriptor or stdio), caught
// in a file while it runs.
std::string captureStdout(const std::function<void()>& f);

// The program as found on PATH, then in the further directories (sshd, say,
// in /usr/sbin, which a user's PATH may lack): the first regular file of
// that name this process may execute; "" when it is nowhere. Tests of what
// an installed program does skip when it gives "".
std::string programPath(const std::string& name, const std::vector<std::string>& further = {});

// The whole of a regular file through the tool's own reader
// (inputFile::readAll), with its failures: *out holds nothing of use after
// one.
printprep::status readWholeFile(const std::string& path, std::vector<uint8_t>* out);

struct runResult {
  int exitStatus = -1;       // -1 when killed by a signal
  int termSignal = 0;        // the signal that ended the run, 0 if none
  bool interrupted = false;  // the interruption of runOptions was sent
  std::string out;           // standard output
  std::string err;           // standard error
};

// Runs the built printprep with args in working directory cwd ("" = the
// current one). A run longer than timeoutSeconds is killed (exitStatus -1).
runResult runPrintprep(const std::vector<std::string>& args, const std::string& cwd = "", int timeoutSeconds = 120);

struct runOptions {
  std::string binary;  // the program to run; "" for the built printprep
  std::string cwd;
  int timeoutSeconds = 120;
  // Run as the unprivileged user nobody when the tests run as root, so that
  // permission bits apply.
  bool unprivileged = false;
  // RLIMIT_FSIZE for the run, in bytes (-1: unchanged): writes past it fail
  // as on a full disk.
  long fileSizeLimit = -1;
  // RLIMIT_AS for the run, in bytes (-1: unchanged): allocations past it
  // fail as when memory runs out.
  long addressSpaceLimit = -1;
  // RLIMIT_NOFILE for the run (-1: unchanged): how many files it may have
  // open at once.
  long openFilesLimit = -1;
  enum class stdoutKind { captured, brokenPipe, closed };
  stdoutKind out = stdoutKind::captured;
  // Run as on a file system without unnamed temporary files (see
  // refuseUnnamedFiles).
  bool noUnnamedFiles = false;
  // When set, the run is traced (ptrace) and gets interruptSignal at the
  // entry of its first system call that writes to a file in the directory
  // interruptWritesIn (named or unnamed): the write has not happened yet,
  // and the signal arrives before the next system call.
  std::string interruptWritesIn;
  int interruptSignal = 0;
  // Held to one CPU (its affinity mask), as under taskset -c: the Linux
  // build then cleans its pages one after another on one thread. The
  // POSIX-only build does not read the mask and still runs a worker per
  // online CPU (kLinuxCalls tells which build this is).
  bool oneCpu = false;
  // Variables set (or replaced) in the run's environment: name, value.
  std::vector<std::pair<std::string, std::string>> environment;
};
runResult runPrintprep(const std::vector<std::string>& args, const runOptions& options);

// Runs body in a forked child whose address space may grow by no more than
// headroomBytes beyond what it holds at the fork (RLIMIT_AS), so that an
// allocation larger than that fails there as when memory runs out. Gives
// body's return value as the child's exit status (0 to 125), or -1 when the
// child did not end normally or the limit could not be set. Not under
// user-mode emulation or a sanitizer (kMemoryLimitsUnderEmulation,
// kAddressSanitizer).
int exitStatusUnderMemoryLimit(uint64_t headroomBytes, const std::function<int()>& body);

// The program that runs what this build makes when it is made for another
// machine (CMake's cross-compiling emulator: qemu-aarch64 for the arm64
// build, qemu-s390x -L SYSROOT for the s390x one), as the words that go
// before the program; empty in a native build.
const std::vector<std::string>& emulator();
inline bool emulated() { return !emulator().empty(); }

// The argument vector that starts program with args: the emulator's words
// first, when there is one. Every test that executes a built program (the
// tool, the batch runner) starts it this way.
std::vector<std::string> commandFor(const std::string& program, const std::vector<std::string>& args);

// False where this system does not let a process trace its child (under
// user-mode emulation too).
bool canTraceChildren();

// Whether refuseUnnamedFiles can work here. Not under user-mode emulation:
// the emulator keeps seccomp filters from the program it runs, and a filter
// would see the host's system calls (the emulator's), not the program's.
bool canRefuseUnnamedFiles();

// Why a test of the memory limits (RLIMIT_AS, RLIMIT_DATA) skips under
// user-mode emulation.
inline constexpr char kMemoryLimitsUnderEmulation[] =
    "user-mode emulation does not apply address-space and data limits to the program it runs "
    "(they would hold the emulator's own memory too; qemu accepts and ignores them)";

// Why a test that goes over both kinds of temporary file leaves out the
// named one where canRefuseUnnamedFiles() is false.
inline constexpr char kNamedTemporariesLeftOut[] =
    "the case of named temporary files was left out: a run cannot be denied unnamed ones here "
    "(user-mode emulation keeps seccomp filters from the program it runs)";

// From now on this process (and what it executes) gets EOPNOTSUPP for
// open with O_TMPFILE, as on a file system that does not support it, so
// that the named-temporary way of writing files can be tested. Returns
// false where the filter cannot be installed. Call it in a child process.
bool refuseUnnamedFiles();

// From now on this process (and what it executes) gets errnoValue from
// fsync of descriptor fd, as from a disk that fails to flush; every other
// call is allowed. Works where canRefuseUnnamedFiles() does; returns false
// where the filter cannot be installed. Call it in a child process.
bool failFsyncOf(int fd, int errnoValue);

// True when running as root (permission bits do not stop root).
bool isRoot();

// The lines of text without their "\n".
std::vector<std::string> lines(const std::string& text);

// PNG building blocks: a chunk (length, type, data, CRC) appended to out.
void appendChunk(std::vector<uint8_t>& out, std::string_view type, const std::vector<uint8_t>& data);
std::vector<uint8_t> pngSignature();
std::vector<uint8_t> ihdrData(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                              uint8_t interlace = 0);

// A zlib stream (level 6) of raw, made with libdeflate directly.
std::vector<uint8_t> zlibOf(const std::vector<uint8_t>& raw);

// A whole PNG of the given IHDR whose image data is the zlib stream of
// filteredRows (each row its filter byte then its bytes).
std::vector<uint8_t> makePng(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                             const std::vector<uint8_t>& filteredRows);

// An 8-bit gray PNG (colour type 0) of row-major samples, filter None.
std::vector<uint8_t> grayPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& samples);

// An 8-bit gray PNG of width x height levels 0 to 119 drawn from seed:
// noise whose cleaned PNG is some kilobytes.
std::vector<uint8_t> noisyPage(uint32_t seed, uint32_t width = 160, uint32_t height = 120);

// An 8-bit RGB PNG (colour type 2) of row-major r, g, b triples, filter None.
std::vector<uint8_t> rgbPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb);

// Reads an 8-bit, non-interlaced truecolour PNG (colour type 2) such as the
// tool writes: checks the signature, chunk order (IHDR, IDAT..., IEND and
// nothing else), every CRC, and unfilters the rows. Fills the decoded
// r, g, b bytes and the filter type of each row. Returns "" or what is wrong.
struct rgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
  std::vector<uint8_t> filters;
};
std::string readRgbPng(const std::vector<uint8_t>& png, rgbImage* out);

// The gray plane of a cleaned PNG (checks r == g == b for every pixel).
std::string readCleanedGray(const std::string& path, uint32_t* width, uint32_t* height, std::vector<uint8_t>* gray);

// The folder of public conformance files beside the project, or "" when it
// is absent.
std::string corpusDir();

// Runs command with sh; fills out with its standard output and gives its
// exit status (-1 when it could not run or was killed).
int shellOutput(const std::string& command, std::string* out);

// The sample folder examples/ of the source tree, and the names of its pages
// in listing order.
std::string samplesDir();
std::vector<std::string> sampleNames();

// Copies the sample pages into dir (which must exist).
void copySamples(const std::string& dir);

// What is wrong with the outputs of a finished run over dir whose images are
// named names, or "". gray3/ must hold exactly NAME.png for each name, every
// one a cleaned PNG that decodes; pdf/ must hold exactly print.pdf, with one
// page per name, which qpdf --check accepts when qpdf is installed. Any other
// entry there (a temporary file left behind) is wrong.
std::string checkOutputs(const std::string& dir, const std::vector<std::string>& names);

// A pseudo-terminal whose slave side stands in for the user's terminal;
// -1 descriptors when the system has none.
struct pty {
  int master = -1;
  int slave = -1;
};
pty openPty(unsigned short columns);

// Everything written to the terminal p so far by processes that have ended,
// read from the master side up to an end mark written through the slave.
std::string readTerminal(const pty& p);

// What a terminal shows after the given output: rows of text, with carriage
// return, line feed and ECMA-48 "erase to end of row" (ESC [ K) applied. Any
// other escape sequence, or a write at or past `columns`, is reported in
// *problem, since the status line must use nothing else and never wrap.
std::vector<std::string> screenAfter(const std::string& output, size_t columns, std::string* problem);

}  // namespace testkit
