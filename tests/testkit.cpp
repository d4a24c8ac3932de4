#include "testkit.h"

#include "common/cpu.h"
#include "common/fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>

namespace testkit {

namespace {

// A test binary run with PRINTPREP_TEST_KERNELS=plain or =sse2 uses no
// wider kernel set throughout (tests/CMakeLists.txt runs the kernels' users
// so). Any other value is a mistake in the test set-up.
[[maybe_unused]] const bool gKernelsLimited = [] {
  const char* v = std::getenv("PRINTPREP_TEST_KERNELS");
  if (v == nullptr || *v == '\0') return false;
  const std::string_view set(v);
  if (set == "plain") {
    printprep::limitKernels(printprep::kernelSet::plain);
  } else if (set == "sse2") {
    printprep::limitKernels(printprep::kernelSet::sse2);
  } else {
    std::fprintf(stderr, "PRINTPREP_TEST_KERNELS=%s: not plain or sse2\n", v);
    std::abort();
  }
  return true;
}();

}  // namespace
namespace fs = std::filesystem;

tempDir::tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/printprep-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

tempDir::~tempDir() {
  std::error_code ec;
  // Tests take permissions away; give them back so everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

void writeText(const std::string& path, std::string_view text) {
  writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  return {bytes.begin(), bytes.end()};
}

std::string captureStdout(const std::function<void()>& f) {
  tempDir dir;
  const std::string path = dir / "stdout";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved < 0 || fd < 0) throw std::runtime_error("cannot redirect standard output");
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  f();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return readText(path);
}

std::vector<uint8_t> noisyPage(uint32_t seed, uint32_t width, uint32_t height) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> gray(size_t{width} * height);
  for (auto& v : gray) v = static_cast<uint8_t>(rng() % 120);
  return grayPng(width, height, gray);
}

std::string programPath(const std::string& name, const std::vector<std::string>& further) {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  const std::string all = path != nullptr ? path : "";
  for (size_t at = 0; at <= all.size();) {
    const size_t end = std::min(all.find(':', at), all.size());
    dirs.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  dirs.insert(dirs.end(), further.begin(), further.end());
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

printprep::status readWholeFile(const std::string& path, std::vector<uint8_t>* out) {
  printprep::result<printprep::inputFile> f = printprep::inputFile::open(path);
  if (!f) return f.failure();
  return f->readAll(out);
}

runResult runPrintprep(const std::vector<std::string>& args, const std::string& cwd, int timeoutSeconds) {
  runOptions o;
  o.cwd = cwd;
  o.timeoutSeconds = timeoutSeconds;
  return runPrintprep(args, o);
}

bool isRoot() { return ::geteuid() == 0; }

namespace {

// The seccomp architecture of this build; 0 where the filters here are not
// written for it.
#if defined(__x86_64__)
constexpr uint32_t kFilterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kFilterArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kFilterArch = 0;
#endif

// The low word of a system call's argument i (little-endian on both
// architectures).
constexpr uint32_t argLow(int i) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + sizeof(uint64_t) * static_cast<size_t>(i));
}

// Installs a filter whose rules start with the system call's number loaded:
// calls of another architecture, whose numbers mean other calls, are
// allowed before the rules are reached. False where no filter can be had.
bool installFilter(std::initializer_list<sock_filter> rules) {
  if (kFilterArch == 0) return false;
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFilterArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  filter.insert(filter.end(), rules);
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

bool failFsyncOf(int fd, int errnoValue) {
  return installFilter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 0, 3),  // else allow
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(0)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 0, 1),  // else allow
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(errnoValue) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

bool refuseCopyFileRange() {
#if defined(SYS_copy_file_range)
  return installFilter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_copy_file_range, 0, 1),  // else allow
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
#else
  return false;
#endif
}

bool refuseUnnamedFiles() {
  // O_TMPFILE includes O_DIRECTORY; only its own bit tells it apart.
  constexpr uint32_t kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;
  // open/openat whose flags hold that bit fail with EOPNOTSUPP; every
  // other call is allowed. The flags are the low word of the argument.
  return installFilter({
#if defined(SYS_open)
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 2),  // else to the open test
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(2)),
      BPF_JUMP(BPF_JMP | BPF_JA, 2, 0, 0),                    // to the flag test
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 3),    // else allow
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(1)),
#else
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),  // else allow
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(2)),
#endif
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

namespace {

// A copy of the binary that any user can run: the build tree may sit in a
// private directory (a home directory, a mktemp -d folder) that the
// unprivileged user of a test cannot enter.
class sharedBinary {
 public:
  sharedBinary() {
    std::string tmpl = "/tmp/printprep-bin-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/printprep";
    fs::copy_file(PRINTPREP_BINARY, path_);
    ::chmod(dir_.c_str(), 0755);
    ::chmod(path_.c_str(), 0755);
  }
  ~sharedBinary() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  sharedBinary(const sharedBinary&) = delete;
  sharedBinary& operator=(const sharedBinary&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

const std::string& binaryFor(bool unprivileged) {
  static const std::string own = PRINTPREP_BINARY;
  if (!unprivileged || !isRoot()) return own;
  static const sharedBinary shared;
  return shared.path();
}

// The output descriptor of a write-like system call at its entry, or -1.
int writtenDescriptor(const __ptrace_syscall_info& info) {
  const auto nr = static_cast<long>(info.entry.nr);
  if (nr == SYS_write || nr == SYS_pwrite64 || nr == SYS_writev || nr == SYS_pwritev ||
      nr == SYS_pwritev2 || nr == SYS_fallocate || nr == SYS_ftruncate) {
    return static_cast<int>(info.entry.args[0]);
  }
  if (nr == SYS_copy_file_range) return static_cast<int>(info.entry.args[2]);
  if (nr == SYS_sendfile) return static_cast<int>(info.entry.args[0]);
  return -1;
}

// Lets the traced child run until it enters a write to a file in dir, then
// sends it signal and stops tracing. Returns whether that write was met
// (false: the child ended first, and has been reaped into *status).
bool interruptAtWrite(pid_t pid, const std::string& dir, int signal, int* status) {
  const std::string prefix = fs::weakly_canonical(dir).string() + "/";
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {  // the stop after exec
    *status = st;
    return false;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int pass = 0;  // a signal to hand on to the child
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, 0, pass) != 0) throw std::runtime_error("ptrace");
    pass = 0;
    if (::waitpid(pid, &st, 0) != pid) throw std::runtime_error("waitpid");
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      *status = st;
      return false;
    }
    if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
      pass = WSTOPSIG(st);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) throw std::runtime_error("syscall info");
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    const int fd = writtenDescriptor(info);
    if (fd < 0) continue;
    std::error_code ec;
    const std::string target =
        fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
    if (ec || target.rfind(prefix, 0) != 0) continue;
    ::kill(pid, signal);
    ::ptrace(PTRACE_DETACH, pid, 0, 0);
    return true;
  }
}

}  // namespace

const std::vector<std::string>& emulator() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    const std::string all = PRINTPREP_EMULATOR;  // blank-separated words
    size_t at = 0;
    while ((at = all.find_first_not_of(' ', at)) != std::string::npos) {
      const size_t end = std::min(all.find(' ', at), all.size());
      out.push_back(all.substr(at, end - at));
      at = end;
    }
    return out;
  }();
  return words;
}

std::vector<std::string> commandFor(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = emulator();
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool canRefuseUnnamedFiles() { return !emulated(); }

bool canTraceChildren() {
  // Under user-mode emulation the test itself runs emulated and the
  // emulator does not provide ptrace; the traced child would be the
  // emulator in any case, whose system calls are not the program's.
  if (emulated()) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFSTOPPED(st)) {
    ::ptrace(PTRACE_DETACH, pid, 0, 0);
    ::waitpid(pid, &st, 0);
    return true;
  }
  return false;
}

runResult runPrintprep(const std::vector<std::string>& args, const runOptions& options) {
  const std::string& cwd = options.cwd;
  const int timeoutSeconds = options.timeoutSeconds;
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe");
  const std::string binaryPath = options.binary.empty() ? binaryFor(options.unprivileged) : options.binary;
  std::vector<std::string> words = commandFor(binaryPath, args);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (options.out == runOptions::stdoutKind::captured) {
      ::dup2(outPipe[1], 1);
    } else if (options.out == runOptions::stdoutKind::brokenPipe) {
      int broken[2];
      if (::pipe(broken) != 0) ::_exit(125);
      ::close(broken[0]);  // nobody will ever read
      ::dup2(broken[1], 1);
      ::close(broken[1]);
    } else {
      ::close(1);
    }
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (options.fileSizeLimit >= 0) {
      const rlimit lim{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(125);
    }
    if (options.addressSpaceLimit >= 0) {
      const rlimit lim{static_cast<rlim_t>(options.addressSpaceLimit), static_cast<rlim_t>(options.addressSpaceLimit)};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(125);
    }
    if (options.noUnnamedFiles && !refuseUnnamedFiles()) ::_exit(124);
    if (options.oneCpu) {
      // As taskset -c does: the first CPU the run may use, alone.
      cpu_set_t allowed;
      CPU_ZERO(&allowed);
      if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(125);
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
      CPU_ZERO(&allowed);
      CPU_SET(first, &allowed);
      if (::sched_setaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(125);
    }
    if (options.openFilesLimit >= 0) {
      const rlimit lim{static_cast<rlim_t>(options.openFilesLimit), static_cast<rlim_t>(options.openFilesLimit)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(125);
    }
    // Under the emulator, variables of the dynamic loader (LD_PRELOAD of an
    // arm64 library) are for the emulated program only: set in the
    // emulator's own environment, the host's loader would try them on the
    // emulator. qemu's -E sets a variable for the program it runs.
    std::vector<std::string> emulatorSettings;
    for (const auto& [name, value] : options.environment) {
      if (emulated() && name.starts_with("LD_")) {
        emulatorSettings.push_back("-E");
        emulatorSettings.push_back(name + "=" + value);
      } else if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
        ::_exit(125);
      }
    }
    if (options.unprivileged && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    }
    if (options.interruptSignal != 0 && ::ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) ::_exit(123);
    if (!emulatorSettings.empty()) {
      words.insert(words.begin() + static_cast<long>(emulator().size()), emulatorSettings.begin(),
                   emulatorSettings.end());
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  runResult r;
  int early = 0;  // wait status of a traced run that ended before its interruption
  bool ended = false;
  if (options.interruptSignal != 0) {
    r.interrupted = interruptAtWrite(pid, options.interruptWritesIn, options.interruptSignal, &early);
    ended = !r.interrupted;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int st = early;
  if (!ended) ::waitpid(pid, &st, 0);
  r.exitStatus = (!killed && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  r.termSignal = (!killed && WIFSIGNALED(st)) ? WTERMSIG(st) : 0;
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

static void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

static uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void appendChunk(std::vector<uint8_t>& out, std::string_view type, const std::vector<uint8_t>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const size_t typeAt = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<uint32_t>(libdeflate_crc32(0, out.data() + typeAt, out.size() - typeAt)));
}

std::vector<uint8_t> pngSignature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

std::vector<uint8_t> ihdrData(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                              uint8_t interlace) {
  std::vector<uint8_t> d;
  put32(d, width);
  put32(d, height);
  d.push_back(bitDepth);
  d.push_back(colourType);
  d.push_back(0);
  d.push_back(0);
  d.push_back(interlace);
  return d;
}

std::vector<uint8_t> zlibOf(const std::vector<uint8_t>& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, raw.size()));
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::vector<uint8_t> makePng(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                             const std::vector<uint8_t>& filteredRows) {
  std::vector<uint8_t> png = pngSignature();
  appendChunk(png, "IHDR", ihdrData(width, height, bitDepth, colourType));
  appendChunk(png, "IDAT", zlibOf(filteredRows));
  appendChunk(png, "IEND", {});
  return png;
}

static std::vector<uint8_t> withNoneFilter(uint32_t height, size_t rowBytes, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), data.begin() + static_cast<long>(y * rowBytes),
                data.begin() + static_cast<long>((y + 1) * rowBytes));
  }
  return rows;
}

std::vector<uint8_t> grayPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& samples) {
  return makePng(width, height, 8, 0, withNoneFilter(height, width, samples));
}

std::vector<uint8_t> rgbPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb) {
  return makePng(width, height, 8, 2, withNoneFilter(height, size_t{width} * 3, rgb));
}

static int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

std::string readRgbPng(const std::vector<uint8_t>& png, rgbImage* out) {
  if (png.size() < 8 || !std::equal(png.begin(), png.begin() + 8, pngSignature().begin())) return "signature";
  size_t at = 8;
  std::vector<uint8_t> idat;
  std::vector<std::string> order;
  bool ended = false;
  while (at + 12 <= png.size()) {
    const uint32_t len = get32(&png[at]);
    if (at + 12 + len > png.size()) return "chunk runs past the end";
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    const uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, &png[at + 4], 4 + len));
    if (crc != get32(&png[at + 8 + len])) return "bad CRC on " + type;
    const uint8_t* data = &png[at + 8];
    if (type == "IHDR") {
      if (len != 13) return "IHDR length";
      out->width = get32(data);
      out->height = get32(data + 4);
      if (data[8] != 8 || data[9] != 2 || data[10] != 0 || data[11] != 0 || data[12] != 0) return "IHDR fields";
    } else if (type == "IDAT") {
      idat.insert(idat.end(), data, data + len);
    } else if (type != "IEND") {
      return "unexpected chunk " + type;
    }
    if (order.empty() || order.back() != type) order.push_back(type);
    at += 12 + len;
    if (type == "IEND") {
      ended = true;
      break;
    }
  }
  if (!ended || at != png.size()) return "no IEND at the end";
  if (order != std::vector<std::string>{"IHDR", "IDAT", "IEND"}) return "chunk order";
  const size_t rowBytes = size_t{out->width} * 3;
  std::vector<uint8_t> raw((rowBytes + 1) * out->height);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const auto r = libdeflate_zlib_decompress(d, idat.data(), idat.size(), raw.data(), raw.size(), nullptr);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return "image data does not inflate to the exact size";
  out->rgb.assign(rowBytes * out->height, 0);
  out->filters.clear();
  for (uint32_t y = 0; y < out->height; ++y) {
    const uint8_t* row = &raw[y * (rowBytes + 1)];
    const uint8_t f = row[0];
    out->filters.push_back(f);
    uint8_t* cur = &out->rgb[y * rowBytes];
    const uint8_t* prev = y > 0 ? &out->rgb[(y - 1) * rowBytes] : nullptr;
    for (size_t i = 0; i < rowBytes; ++i) {
      const int a = i >= 3 ? cur[i - 3] : 0;
      const int b = prev != nullptr ? prev[i] : 0;
      const int c = (prev != nullptr && i >= 3) ? prev[i - 3] : 0;
      int pred = 0;
      switch (f) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: pred = paeth(a, b, c); break;
        default: return "bad filter type";
      }
      cur[i] = static_cast<uint8_t>(row[1 + i] + pred);
    }
  }
  return "";
}

std::string readCleanedGray(const std::string& path, uint32_t* width, uint32_t* height,
                            std::vector<uint8_t>* gray) {
  rgbImage im;
  const std::string why = readRgbPng(readFile(path), &im);
  if (!why.empty()) return why;
  *width = im.width;
  *height = im.height;
  gray->resize(size_t{im.width} * im.height);
  for (size_t i = 0; i < gray->size(); ++i) {
    const uint8_t r = im.rgb[3 * i], g = im.rgb[3 * i + 1], b = im.rgb[3 * i + 2];
    if (r != g || g != b) return "pixel with unequal channels";
    (*gray)[i] = r;
  }
  return "";
}

std::string corpusDir() {
  const std::string dir = PRINTPREP_CORPUS;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return fs::canonical(dir, ec).string();
  return "";
}

int shellOutput(const std::string& command, std::string* out) {
  out->clear();
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int s = ::pclose(p);
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

std::string samplesDir() { return std::string(PRINTPREP_SOURCE_DIR) + "/examples"; }

std::vector<std::string> sampleNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(samplesDir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void copySamples(const std::string& dir) {
  for (const std::string& name : sampleNames()) fs::copy_file(samplesDir() + "/" + name, dir + "/" + name);
}

std::vector<std::string> namesIn(const std::string& dir, std::string* problem) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec && problem != nullptr) *problem = dir + ": " + ec.message();
  std::sort(names.begin(), names.end());
  return names;
}

std::string checkOutputs(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> want;
  for (const std::string& name : names) want.push_back(name + ".png");
  std::sort(want.begin(), want.end());
  std::string why;
  std::vector<std::string> got = namesIn(dir + "/gray3", &why);
  if (!why.empty()) return why;
  if (got != want) {
    std::string list;
    for (const std::string& n : got) list += " " + n;
    return dir + "/gray3 holds" + list;
  }
  for (const std::string& name : want) {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> gray;
    why = readCleanedGray(dir + "/gray3/" + name, &w, &h, &gray);
    if (!why.empty()) return name + ": " + why;
  }
  got = namesIn(dir + "/pdf", &why);
  if (!why.empty()) return why;
  if (got != std::vector<std::string>{"print.pdf"}) return dir + "/pdf holds more than print.pdf";
  const std::string pdfPath = dir + "/pdf/print.pdf";
  const std::string pdf = readText(pdfPath);
  if (!pdf.starts_with("%PDF-1.7") || !pdf.ends_with("%%EOF\n")) return pdfPath + ": not a whole PDF file";
  if (programPath("qpdf").empty()) return "";
  std::string report;
  if (shellOutput("qpdf --check '" + pdfPath + "' 2>&1", &report) != 0) return "qpdf --check: " + report;
  if (shellOutput("qpdf --show-npages '" + pdfPath + "'", &report) != 0 ||
      report != std::to_string(names.size()) + "\n") {
    return pdfPath + ": page count " + report;
  }
  return "";
}

std::vector<std::string> screenAfter(const std::string& output, size_t columns, std::string* problem) {
  std::vector<std::string> rows(1);
  size_t row = 0;
  size_t col = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
    } else if (c == '\033') {
      if (output.compare(i, 3, "\033[K") != 0) {
        *problem = "unexpected escape sequence at byte " + std::to_string(i);
        return rows;
      }
      if (rows[row].size() > col) rows[row].resize(col);
      i += 2;
    } else {
      if (col >= columns) *problem = "a write past the last column at byte " + std::to_string(i);
      if (rows[row].size() <= col) rows[row].resize(col + 1, ' ');
      rows[row][col++] = c;
    }
  }
  while (!rows.empty() && rows.back().find_first_not_of(' ') == std::string::npos) rows.pop_back();
  return rows;
}


pty openPty(unsigned short columns) {
  pty p;
  p.master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (p.master < 0 || ::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) return p;
  const char* name = ::ptsname(p.master);
  if (name == nullptr) return p;
  p.slave = ::open(name, O_RDWR | O_NOCTTY);
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = columns;
  ::ioctl(p.master, TIOCSWINSZ, &size);
  return p;
}

// Marks the end of what the child wrote to the terminal. The test writes it
// through the slave side once the child has ended, so it arrives after all
// of the child's output, whatever the terminal driver buffers.
constexpr char kEndMark[] = "\x02end\x03";

// Everything written to the terminal until the end mark, read from the
// master side. The poll bound only keeps a broken test from hanging.
std::string readTerminal(const pty& p) {
  const std::string mark = kEndMark;
  EXPECT_EQ(::write(p.slave, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
  std::string out;
  for (;;) {
    const size_t at = out.find(mark);
    if (at != std::string::npos) return out.substr(0, at);
    pollfd pfd{p.master, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) <= 0) {
      ADD_FAILURE() << "no end mark from the terminal";
      return out;
    }
    char chunk[4096];
    const ssize_t n = ::read(p.master, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "terminal closed before the end mark";
      return out;
    }
    out.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace testkit
