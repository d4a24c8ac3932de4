// The test kit's process control: running the built tool (or another
// program) with chosen limits, users and outputs, tracing it to interrupt
// it at its first write, and the seccomp filters that make chosen calls
// fail in a child.
#include "testkit.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>

#include "common/fs.h"

namespace testkit {

namespace fs = std::filesystem;

runResult runPrintprep(const std::vector<std::string>& args, const std::string& cwd, int timeoutSeconds) {
  runOptions o;
  o.cwd = cwd;
  o.timeoutSeconds = timeoutSeconds;
  return runPrintprep(args, o);
}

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
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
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

bool refuseUnnamedFiles() {
  // O_TMPFILE includes O_DIRECTORY; only its own bit tells it apart.
  constexpr uint32_t kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;
  // open/openat whose flags hold that bit fail with EOPNOTSUPP; every
  // other call is allowed. The flags are the low word of the argument.
  return installFilter({
#if defined(SYS_open)
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 2),                                   // else to the open test
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(2)), BPF_JUMP(BPF_JMP | BPF_JA, 2, 0, 0),  // to the flag test
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 3),                                 // else allow
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(1)),
#else
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),  // else allow
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(2)),
#endif
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

namespace {

// A copy of the binary that any user can run: the build tree may sit in a
// private directory (a home directory, a mktemp -d folder) that the
// unprivileged user of a test cannot enter. Under an emulator whose
// libraries come from a folder of the build's own (qemu's -L), that folder
// is given the same way, hard links where the file system allows them.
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
    emulator_ = testkit::emulator();
    for (size_t i = 0; i + 1 < emulator_.size(); ++i) {
      if (emulator_[i] != "-L") continue;
      const std::string root = dir_ + "/root";
      std::error_code linked;
      fs::copy(emulator_[i + 1], root,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links,
               linked);
      if (linked) {  // another file system: copies instead
        fs::remove_all(root);
        fs::copy(emulator_[i + 1], root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      }
      emulator_[i + 1] = root;
    }
  }
  ~sharedBinary() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  sharedBinary(const sharedBinary&) = delete;
  sharedBinary& operator=(const sharedBinary&) = delete;
  const std::string& path() const { return path_; }
  const std::vector<std::string>& emulator() const { return emulator_; }

 private:
  std::string dir_;
  std::string path_;
  std::vector<std::string> emulator_;
};

const sharedBinary& shared() {
  static const sharedBinary binary;
  return binary;
}

// The command that runs the tool with args, as the test's user or, for a
// run as the unprivileged user, from the copies that user can reach.
std::vector<std::string> toolCommand(bool unprivileged, const std::vector<std::string>& args) {
  if (!unprivileged || !isRoot()) return commandFor(PRINTPREP_BINARY, args);
  std::vector<std::string> argv = shared().emulator();
  argv.push_back(shared().path());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The output descriptor of a write-like system call at its entry, or -1.
int writtenDescriptor(const __ptrace_syscall_info& info) {
  const auto nr = static_cast<long>(info.entry.nr);
  if (nr == SYS_write || nr == SYS_pwrite64 || nr == SYS_writev || nr == SYS_pwritev || nr == SYS_pwritev2 ||
      nr == SYS_fallocate || nr == SYS_ftruncate) {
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

namespace {

// In the forked child: standard output as options ask, standard error into
// errPipe, the limits, user, tracing and environment of options, then the
// program. Never returns; exit statuses 123 to 127 tell a set-up failure.
[[noreturn]] void execChild(std::vector<std::string> words, const runOptions& options, const int outPipe[2],
                            const int errPipe[2]) {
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
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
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
  // arm64 or s390x library) are for the emulated program only: set in the
  // emulator's own environment, the host's loader would try them on the
  // emulator. qemu's -E sets a variable for the program it runs.
  std::vector<std::string> emulatorSettings;
  for (const auto& [name, value] : options.environment) {
    if (emulated() && name.starts_with("LD_")) {
      emulatorSettings.push_back("-E");
      emulatorSettings.push_back(name + "=" + value);
    } else if (::setenv(name.c_str(), value.c_str(), 1) != 0) {  // NOLINT(concurrency-mt-unsafe): a forked child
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

// Reads the child's standard output and error (the read ends of its pipes,
// closed here) into r until both end, or kills it when timeoutSeconds pass
// first; gives whether it was killed.
bool collectOutputs(pid_t pid, int outFd, int errFd, int timeoutSeconds, runResult* r) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
        (i == 0 ? r->out : r->err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return killed;
}

}  // namespace

runResult runPrintprep(const std::vector<std::string>& args, const runOptions& options) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> words =
      options.binary.empty() ? toolCommand(options.unprivileged, args) : commandFor(options.binary, args);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) execChild(std::move(words), options, outPipe, errPipe);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  runResult r;
  int early = 0;  // wait status of a traced run that ended before its interruption
  bool ended = false;
  if (options.interruptSignal != 0) {
    r.interrupted = interruptAtWrite(pid, options.interruptWritesIn, options.interruptSignal, &early);
    ended = !r.interrupted;
  }
  const bool killed = collectOutputs(pid, outPipe[0], errPipe[0], options.timeoutSeconds, &r);
  int st = early;
  if (!ended) ::waitpid(pid, &st, 0);
  r.exitStatus = (!killed && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  r.termSignal = (!killed && WIFSIGNALED(st)) ? WTERMSIG(st) : 0;
  return r;
}

int exitStatusUnderMemoryLimit(uint64_t headroomBytes, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // statm's first field: the whole address space, in pages.
    uint64_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%" SCNu64, &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const uint64_t limit = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + headroomBytes;
    const rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 126) return -1;
  return WEXITSTATUS(status);
}

}  // namespace testkit
