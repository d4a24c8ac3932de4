// The test kit: temporary folders, files, program lookup, captured
// standard output, and the kernel set a test binary runs with. Running the
// tool is in testkit_run.cpp, the PNG helpers in testkit_png.cpp, the
// sample folders in testkit_samples.cpp, the terminal in testkit_terminal.cpp.
#include "testkit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "common/cpu.h"
#include "common/fs.h"

namespace testkit {

namespace fs = std::filesystem;

namespace {

// A test binary run with PRINTPREP_TEST_KERNELS=plain or =sse2 uses no
// wider kernel set throughout (tests/CMakeLists.txt runs the kernels' users
// so). Any other value is a mistake in the test set-up.
[[maybe_unused]] const bool gKernelsLimited = [] {
  // This runs while the file's globals are initialised, so the limit does not wait for a test to
  // ask for it. A variable that is unset or empty leaves the kernel set alone and gives false.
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
tempDir::tempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp needs the six X at the end and writes the chosen characters over them in place, so the
  // template has to be a string it may change. The path is taken from it only after the call.
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/printprep-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

tempDir::~tempDir() {
  // Errors land in ec and are dropped, because an exception leaving a destructor would end the
  // test binary.
  std::error_code ec;
  // Tests take permissions away; give them back so everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions are given back before the iterator moves on, and moving on is what opens a
    // folder, so one left with mode 0 can still be entered. Links are passed over because
    // fs::permissions follows them and would change a target outside this folder.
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
  // The stream buffer iterators take the bytes as they are; formatted reading would skip white
  // space.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  return {bytes.begin(), bytes.end()};
}

std::string captureStdout(const std::function<void()>& f) {
  tempDir dir;
  const std::string path = dir / "stdout";
  // Text that stdio still holds from before must go to the old output, not into the file.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  // dup2 does not copy the close-on-exec flag, so programs that f starts still inherit the
  // redirected output, but not this spare descriptor.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved < 0 || fd < 0) throw std::runtime_error("cannot redirect standard output");
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  f();
  // This flush has to come before the old descriptor is put back, or text from f still in stdio's
  // buffer would miss the file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return readText(path);
}

std::string programPath(const std::string& name, const std::vector<std::string>& further) {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  const std::string all = path != nullptr ? path : "";
  // With "/bin:/usr/bin" the first pass takes 0 to 4 and goes on at 5; the second finds no colon,
  // so min gives the length 13, and at becomes 14, which ends the loop.
  for (size_t at = 0; at <= all.size();) {
    const size_t end = std::min(all.find(':', at), all.size());
    dirs.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  dirs.insert(dirs.end(), further.begin(), further.end());
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    // stat follows links, so a link to a program counts. The regular-file test is needed because a
    // folder can pass the X_OK check too.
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

bool isRoot() { return ::geteuid() == 0; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // "a\nb\n" gives two lines, since the end of the text after a last newline starts no further
  // one, while "a\n\nb" keeps its empty middle line. Empty text gives no lines.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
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

std::vector<std::string> namesIn(const std::string& dir, std::string* problem) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Both a failed opening and a failed step end the loop with ec set, so names gathered until then
  // are still sorted and returned. Without an error *problem is left untouched.
  if (ec && problem != nullptr) *problem = dir + ": " + ec.message();
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testkit
