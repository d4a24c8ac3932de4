// Output files that appear whole under their final name or not at all.
#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "common/errno_text.h"
#include "common/platform.h"
#include "common/temporary_slot.h"

namespace printprep {
namespace {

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
  closeDirectory();
}

void outputFile::closeDirectory() {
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
  if (!onWritingThread()) return fail("output files are written by one thread only");
  f.dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f.dirFd_ < 0) return fail(errnoText("open directory"));
  f.slotId_ = newSlotOwner();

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
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!writeFully(fd_, text)) return fail(errnoText("write"));
  return success();
}

bool writeFully(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

status outputFile::writeAt(uint64_t offsetBytes, std::span<const uint8_t> bytes) {
  if (fd_ < 0) return fail("output file is closed");
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offsetBytes > kMaxOffset || bytes.size() > kMaxOffset - offsetBytes) return fail("write position too large");
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  off_t at = static_cast<off_t>(offsetBytes);
  while (left > 0) {
    const ssize_t n = ::pwrite(fd_, p, left, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("pwrite"));
    }
    p += n;
    at += n;
    left -= static_cast<size_t>(n);
  }
  return success();
}

void outputFile::writeBack(uint64_t offsetBytes, uint64_t lengthBytes) {
  if (fd_ < 0 || lengthBytes == 0) return;
#if defined(PRINTPREP_LINUX)
  // Only a start: it returns at once. A failure here changes nothing but
  // the time the flushes take.
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offsetBytes > kMaxOffset || lengthBytes > kMaxOffset - offsetBytes) return;
  (void)::sync_file_range(fd_, static_cast<off_t>(offsetBytes), static_cast<off_t>(lengthBytes), SYNC_FILE_RANGE_WRITE);
#else
  // Elsewhere the flushes write it.
  (void)offsetBytes;
#endif
}

void outputFile::flushSoFar() {
  if (fd_ < 0) return;
    // A failure shows up again at commit's fsync, which alone counts.
#if defined(PRINTPREP_LINUX)
  (void)::fdatasync(fd_);
#else
  (void)::fsync(fd_);
#endif
}

status outputFile::commit(durability d) {
  if (fd_ < 0) return fail("output file is closed");
  auto failAndAbandon = [this](const char* what) {
    error e = fail(errnoText(what));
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
  closeDirectory();  // committed: only the directory is left
  return success();
}

status replaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode, outputFile::durability d) {
  result<outputFile> f = outputFile::create(path, mode);
  if (!f) return fail(f.errorMessage());
  status written = f->write(bytes);
  if (!written) return written;
  return f->commit(d);
}

}  // namespace printprep
