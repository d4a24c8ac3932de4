#include "common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/checked.h"
#include "common/paths.h"

namespace printprep {
namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Creates a new file next to path under a hidden unique name, with mode
// (the kernel applies the umask). Returns the descriptor or -1.
int createTemporary(const std::string& path, mode_t mode, std::string* tempPath) {
  static uint64_t counter = 0;
  std::string hidden = ".";
  hidden += pathBase(path);
  hidden += '.';
  const std::string stem = pathJoin({pathDir(path), hidden});
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, "%d.%llu.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(counter++));
    *tempPath = stem + suffix;
    const int fd = ::open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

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
  if (fd < 0) return fail(errnoText("open"));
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
  out->clear();
  // Read until end of file rather than trusting the size: the file may be
  // growing or shrinking while it is read.
  size_t capacity = static_cast<size_t>(st.st_size) + 1;
  out->resize(capacity);
  size_t used = 0;
  for (;;) {
    if (used == out->size()) {
      if (out->size() >= kMaxFileBytes) return fail("file too large");
      out->resize(std::min<size_t>(out->size() * 2, kMaxFileBytes + 1));
    }
    const ssize_t n = ::read(fd_, out->data() + used, out->size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("read"));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kMaxFileBytes) return fail("file too large");
  out->resize(used);
  return success();
}

status readWholeFile(const std::string& path, std::vector<uint8_t>* out) {
  result<inputFile> f = inputFile::open(path);
  if (!f) return fail(f.errorMessage());
  return f->readAll(out);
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

status replaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
  // The temporary file is hidden so that a later run over the same folder
  // would skip it even if it were ever left behind.
  std::string temp;
  const int fd = createTemporary(path, mode, &temp);
  if (fd < 0) return fail(errnoText("create"));
  auto abandon = [&](const std::string& why) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(why);
  };
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errnoText("write"));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail(errnoText("close"));
  }
  // rename replaces whatever stands at path, a symbolic link included,
  // without following it.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const error e = fail(errnoText("rename"));
    ::unlink(temp.c_str());
    return e;
  }
  return success();
}

}  // namespace printprep
