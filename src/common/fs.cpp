// The file layer: directory listings, file identity, whole and positioned
// reads of input files, and making directories. Output files are in
// output_file.cpp, the interrupt handler's record of their temporary names
// in temporary_slot.cpp.
#include "common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/checked.h"
#include "common/errno_text.h"
#include "common/paths.h"
#include "common/platform.h"

namespace printprep {
namespace {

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
  std::sort(entries.begin(), entries.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

result<fileIdentity> identityFromStat(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return fail(fileError::notRegular, "not a regular file");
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

bool opensAsRegularFile(const std::string& path) noexcept {
  const result<inputFile> file = inputFile::open(path);
  struct stat st {};
  return file && ::fstat(file->descriptor(), &st) == 0 && S_ISREG(st.st_mode);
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

result<inputFile> inputFile::open(const std::string& path) noexcept {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // The failure's message fits in the string's own storage, so a file that
  // cannot be opened never needs memory to say so; errno, left as open(2)
  // set it, tells why (callers tell a full descriptor table apart by it).
  if (fd < 0) return fail("cannot open");
  inputFile f;
  f.fd_ = fd;
  return f;
}

status inputFile::readAll(std::vector<uint8_t>* out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errnoText("fstat"));
  if (!S_ISREG(st.st_mode)) return fail(fileError::notRegular, "not a regular file");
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

result<size_t> inputFile::readStart(std::span<uint8_t> out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errnoText("fstat"));
  if (!S_ISREG(st.st_mode)) return fail(fileError::notRegular, "not a regular file");
  return readUpTo(fd_, 0, out);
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

}  // namespace printprep
