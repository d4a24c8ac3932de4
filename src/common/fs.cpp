#include "common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/checked.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/progress.h"

namespace printprep {
namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class dirCloser {
 public:
  explicit dirCloser(DIR* d) : d_(d) {}
  ~dirCloser() {
    if (d_ != nullptr) ::closedir(d_);
  }
  dirCloser(const dirCloser&) = delete;
  dirCloser& operator=(const dirCloser&) = delete;

 private:
  DIR* d_;
};

}  // namespace

result<std::vector<dirEntry>> listDirectory(const std::string& path) {
  // O_DIRECTORY refuses a named pipe before it is opened, so the listing
  // never waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errnoText("open"));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const error e = fail(errnoText("fdopendir"));
    ::close(fd);
    return e;
  }
  dirCloser closer(dir);

  struct raw {
    std::string name;
    unsigned char type;
  };
  std::vector<raw> names;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) return fail(errnoText("readdir"));
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    names.push_back({d->d_name, d->d_type});
  }

  std::vector<dirEntry> entries;
  entries.reserve(names.size());
  for (raw& r : names) {
    bool isDir = r.type == DT_DIR;
    if (r.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // vanished since it was read
        return fail(errnoText("fstatat"));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(r.name), isDir});
  }
  // std::string compares with char_traits<char>, which orders bytes as
  // unsigned values, and a prefix sorts first.
  std::sort(entries.begin(), entries.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

result<fileIdentity> identityFromStat(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return fileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

result<fileIdentity> identityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoText("fstat"));
  return identityFromStat(st);
}

result<fileIdentity> identityAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errnoText("stat"));
  return identityFromStat(st);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

inputFile::inputFile(inputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

inputFile& inputFile::operator=(inputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

inputFile::~inputFile() {
  if (fd_ >= 0) ::close(fd_);
}

result<inputFile> inputFile::open(const std::string& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int openErrno = errno;
    error e = fail(errnoText("open"));
    errno = openErrno;  // callers may tell a full descriptor table apart
    return e;
  }
  inputFile f;
  f.fd_ = fd;
  return f;
}

status inputFile::readAll(std::vector<uint8_t>* out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errnoText("fstat"));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    return fail("file too large");
  }
  // Read until end of file rather than trusting the size: the file may be
  // growing or shrinking while it is read. out's old bytes are overwritten,
  // not cleared first: a buffer reused for a file of the same size is then
  // neither cleared nor grown.
  size_t capacity = static_cast<size_t>(st.st_size) + 1;
  out->resize(capacity);
  size_t used = 0;
  for (;;) {
    if (used == out->size()) {
      if (out->size() >= kMaxFileBytes) return fail("file too large");
      out->resize(std::min<size_t>(out->size() * 2, kMaxFileBytes + 1));
    }
    const result<size_t> n = readUpTo(fd_, used, std::span<uint8_t>(out->data() + used, out->size() - used));
    if (!n) return n.failure();
    used += n.value();
    if (used < out->size()) break;  // the end of the file
  }
  if (used > kMaxFileBytes) return fail("file too large");
  out->resize(used);
  return success();
}

result<size_t> readUpTo(int fd, uint64_t offsetBytes, std::span<uint8_t> out) {
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offsetBytes > kMaxOffset || out.size() > kMaxOffset - offsetBytes) return fail("read range too large");
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offsetBytes + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("read"));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

status readExactly(int fd, uint64_t offsetBytes, std::span<uint8_t> out) {
  const result<size_t> n = readUpTo(fd, offsetBytes, out);
  if (!n) return n.failure();
  if (n.value() != out.size()) return fail("file ends before the bytes to read");
  return success();
}

status makeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return success();
    return fail(path + ": exists and is not a directory");
  }
  const std::string parent = pathDir(path);
  if (parent != path && parent != "." && parent != "/") {
    status s = makeDirectories(parent, mode);
    if (!s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Someone else made it in the meantime: fine if it is a directory.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return success();
    return fail(errnoText("mkdir"));
  }
  return success();
}

// Output files.
//
// The one named temporary that may exist at a time is recorded in a fixed
// slot that the interrupt handler reads. The name is written before the slot
// is armed and the slot is disarmed only after the name is gone (renamed or
// unlinked), so the handler never sees half a name and at worst unlinks a
// name that no longer exists. The program is single-threaded: a compiler
// fence orders these stores against a handler running on the same thread.
namespace {

struct interruptSlot {
  volatile sig_atomic_t armed = 0;
  volatile int dirFd = -1;
  char name[64] = {};
};
interruptSlot gSlot;
uint64_t gSlotOwner = 0;  // slotId_ of the file the slot belongs to
uint64_t gTempCounter = 0;

void armSlot(uint64_t owner, int dirFd, const std::string& name) {
  gSlot.armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(gSlot.name, name.c_str(), name.size() + 1);
  gSlot.dirFd = dirFd;
  gSlotOwner = owner;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gSlot.armed = 1;
}

void disarmSlot(uint64_t owner) {
  if (gSlotOwner != owner) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gSlot.armed = 0;
  gSlotOwner = 0;
}

extern "C" void removeTemporaryAndDie(int signalNumber) {
  eraseStatusLineForSignal();  // so the shell's prompt starts on a clean row
  if (gSlot.armed != 0) ::unlinkat(gSlot.dirFd, gSlot.name, 0);
  // End by the same signal so that the parent (a shell) sees it: default
  // action restored, the signal unblocked (it is blocked while its handler
  // runs) and raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signalNumber, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signalNumber);
  ::_exit(128 + signalNumber);  // not reached: the default action ends the process
}

// A hidden name that is short whatever the final name: ".pp-PID-N.tmp".
// Hidden, so a later run over the folder skips it.
std::string nextTemporaryName() {
  char name[64];
  std::snprintf(name, sizeof name, ".pp-%d-%llu.tmp", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(gTempCounter++));
  return name;
}

#if defined(PRINTPREP_LINUX) && defined(O_TMPFILE)
// O_TMPFILE files are named at the end through /proc/self/fd, which works
// for any user (AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH). Without
// /proc the named fallback is used from the start, so that a fully written
// file is never found unnameable.
bool canNameUnnamedFiles() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}
#endif

}  // namespace

outputFile::outputFile(outputFile&& other) noexcept
    : fd_(other.fd_),
      dirFd_(other.dirFd_),
      finalName_(std::move(other.finalName_)),
      tempName_(std::move(other.tempName_)),
      slotId_(other.slotId_) {
  other.fd_ = -1;
  other.dirFd_ = -1;
  other.tempName_.clear();
  other.slotId_ = 0;
}

outputFile& outputFile::operator=(outputFile&& other) noexcept {
  if (this != &other) {
    abandon();
    fd_ = other.fd_;
    dirFd_ = other.dirFd_;
    finalName_ = std::move(other.finalName_);
    tempName_ = std::move(other.tempName_);
    slotId_ = other.slotId_;
    other.fd_ = -1;
    other.dirFd_ = -1;
    other.tempName_.clear();
    other.slotId_ = 0;
  }
  return *this;
}

outputFile::~outputFile() { abandon(); }

void outputFile::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempName_.empty()) ::unlinkat(dirFd_, tempName_.c_str(), 0);
  tempName_.clear();
  disarmSlot(slotId_);
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

result<outputFile> outputFile::create(const std::string& finalPath, mode_t mode) {
  outputFile f;
  const size_t slash = finalPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : finalPath.substr(0, slash);
  f.finalName_ = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  if (f.finalName_.empty() || f.finalName_ == "." || f.finalName_ == "..") {
    return fail(finalPath + ": not a file name");
  }
  f.dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f.dirFd_ < 0) return fail(errnoText("open directory"));
  f.slotId_ = ++gTempCounter;

#if defined(PRINTPREP_LINUX) && defined(O_TMPFILE)
  if (canNameUnnamedFiles()) {
    f.fd_ = ::openat(f.dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (f.fd_ >= 0) return f;
    // Not supported by this file system or kernel, or refused: the named
    // way below fails too if the directory is not writable.
  }
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = nextTemporaryName();
    armSlot(f.slotId_, f.dirFd_, name);
    f.fd_ = ::openat(f.dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f.fd_ >= 0) {
      f.tempName_ = std::move(name);  // a move: no memory needed once the file exists
      return f;
    }
    if (errno != EEXIST) break;
  }
  const error e = fail(errnoText("create"));
  disarmSlot(f.slotId_);
  return e;
}

status outputFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return fail("output file is closed");
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("write"));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return success();
}

status outputFile::copyFrom(int sourceFd, uint64_t offsetBytes, uint64_t lengthBytes) {
  if (fd_ < 0) return fail("output file is closed");
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offsetBytes > kMaxOffset || lengthBytes > kMaxOffset - offsetBytes) return fail("copy range too large");
  off_t from = static_cast<off_t>(offsetBytes);
  uint64_t left = lengthBytes;
#if defined(PRINTPREP_LINUX)
  // copy_file_range lets the kernel move the bytes (or share extents);
  // where it cannot (another file system, an old kernel, a pipe) the bytes
  // go through a buffer.
  while (left > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, uint64_t{1} << 30));
    const ssize_t n = ::copy_file_range(sourceFd, &from, fd_, nullptr, chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
      return fail(errnoText("copy_file_range"));
    }
    if (n == 0) return fail("copy source ended early");
    left -= static_cast<uint64_t>(n);
  }
#endif
  std::vector<uint8_t> buffer;
  if (left > 0) buffer.resize(static_cast<size_t>(std::min<uint64_t>(left, 1 << 16)));
  while (left > 0) {
    const std::span<uint8_t> piece(buffer.data(), static_cast<size_t>(std::min<uint64_t>(left, buffer.size())));
    if (status r = readExactly(sourceFd, static_cast<uint64_t>(from), piece); !r) {
      return fail("copy source: " + r.errorMessage());
    }
    if (status w = write(piece); !w) return w;
    from += static_cast<off_t>(piece.size());
    left -= piece.size();
  }
  return success();
}

status outputFile::commit(durability d) {
  if (fd_ < 0) return fail("output file is closed");
  auto failAndAbandon = [this](const char* what) {
    const error e = fail(errnoText(what));
    abandon();
    return e;
  };
  if (d == durability::flushed && ::fsync(fd_) != 0) return failAndAbandon("fsync");

#if defined(PRINTPREP_LINUX) && defined(O_TMPFILE)
  if (tempName_.empty()) {
    // An unnamed file gets a temporary name first: linkat cannot replace an
    // existing file, rename can.
    char procPath[40];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd_);
    for (int attempt = 0;; ++attempt) {
      std::string name = nextTemporaryName();
      armSlot(slotId_, dirFd_, name);
      // Through /proc for any user; straight from the descriptor where
      // /proc hides it and the process may (CAP_DAC_READ_SEARCH).
      if (::linkat(AT_FDCWD, procPath, dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          (errno == ENOENT && ::linkat(fd_, "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0)) {
        tempName_ = std::move(name);  // a move: no memory needed once the name exists
        break;
      }
      if (errno != EEXIST || attempt == 100) return failAndAbandon("linkat");
    }
  }
#endif
  // Some file systems (NFS) report a failed write only when it is closed.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return failAndAbandon("close");
  if (::renameat(dirFd_, tempName_.c_str(), dirFd_, finalName_.c_str()) != 0) return failAndAbandon("rename");
  tempName_.clear();
  disarmSlot(slotId_);
  // The rename itself is durable only once the directory is flushed.
  if (d == durability::flushed && ::fsync(dirFd_) != 0) return failAndAbandon("fsync directory");
  abandon();  // only the directory is left to close
  return success();
}

status replaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                   outputFile::durability d) {
  result<outputFile> f = outputFile::create(path, mode);
  if (!f) return fail(f.errorMessage());
  status written = f->write(bytes);
  if (!written) return written;
  return f->commit(d);
}

void installInterruptCleanup() {
  struct sigaction action {};
  action.sa_handler = removeTemporaryAndDie;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal ignored by whoever started the run (nohup, a background
    // job) stays ignored.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

}  // namespace printprep
