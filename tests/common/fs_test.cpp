#include "common/fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit.h"

namespace printprep {
namespace {

using testkit::tempDir;

std::vector<std::string> names(const std::vector<dirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.isDirectory ? "/" : ""));
  return out;
}

TEST(ListDirectory, SortsByUnsignedBytesAndFlagsOnlyRealDirectories) {
  tempDir d;
  for (const char* n : {"page2.png", "a.png", "B.png", "page10.png", "\xc3\xa9t\xc3\xa9.jpg", "~x", ".hidden"}) {
    testkit::writeText(d / n, "x");
  }
  ASSERT_EQ(::mkdir((d / "photos.jpg").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(d.path().c_str(), (d / "link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/target", (d / "dangling").c_str()), 0);

  result<std::vector<dirEntry>> got = listDirectory(d.path());
  ASSERT_TRUE(got.ok()) << got.errorMessage();
  // Bytes as unsigned: '.' < 'B' < 'a' < 'l' < 'p' < '~' < 0xC3.
  const std::vector<std::string> want = {".hidden",    "B.png",     "a.png",       "dangling", "link-to-dir",
                                         "page10.png", "page2.png", "photos.jpg/", "~x",       "\xc3\xa9t\xc3\xa9.jpg"};
  EXPECT_EQ(names(got.value()), want);
}

TEST(ListDirectory, FailsForWhatIsNotAListableDirectory) {
  tempDir d;
  testkit::writeText(d / "file", "x");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  for (const std::string& p : {d / "missing", d / "file", d / "fifo", std::string()}) {
    EXPECT_FALSE(listDirectory(p).ok()) << "path: " << p;
  }
  // A link to a directory lists that directory.
  ASSERT_EQ(::symlink(d.path().c_str(), (d / "self").c_str()), 0);
  EXPECT_TRUE(listDirectory(d / "self").ok());
}

// The driver's test of whether "link/.." names the folder that its
// lexical cleaning names.
TEST(SameFile, FollowsLinksAndFallsBackToTheTextForWhatIsMissing) {
  tempDir d;
  std::filesystem::create_directories(d / "real/photos");
  ASSERT_EQ(::symlink("real/photos", (d / "link").c_str()), 0);
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {d / "real/photos", d / "link", true},  {d / "link/..", d / "real", true},
      {d / "link/..", d.path(), false},  // what lexical cleaning would give
      {d / "real", d / "real/photos", false}, {d / "missing", d / "missing", true},
      {d / "missing", d / "real", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameFile(c.a, c.b), c.want) << c.a << " and " << c.b;
}

TEST(InputFile, ReadsRegularFilesAndRefusesEverythingElseWithoutBlocking) {
  tempDir d;
  testkit::writeText(d / "a.txt", "hello");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(testkit::readWholeFile(d / "a.txt", &bytes).ok());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");

  testkit::writeText(d / "empty", "");
  ASSERT_TRUE(testkit::readWholeFile(d / "empty", &bytes).ok());
  EXPECT_TRUE(bytes.empty());

  // Opens without waiting for a writer, then refuses to read it.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  result<inputFile> fifo = inputFile::open(d / "fifo");
  ASSERT_TRUE(fifo.ok());
  EXPECT_FALSE(fifo->readAll(&bytes).ok());

  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0755), 0);
  EXPECT_FALSE(testkit::readWholeFile(d / "dir", &bytes).ok());

  ASSERT_EQ(::symlink("nowhere", (d / "dangling").c_str()), 0);
  EXPECT_FALSE(inputFile::open(d / "dangling").ok());
}

// Whether text's characters lie inside the string object itself, in no
// memory of its own.
bool heldInPlace(const std::string& text) {
  const auto object = reinterpret_cast<uintptr_t>(&text);
  const auto chars = reinterpret_cast<uintptr_t>(text.data());
  return chars >= object && chars + text.size() < object + sizeof(std::string);
}

// A path that cannot be opened fails with no memory of its own, so a run
// short of memory gets a failure rather than a throw, and errno still says
// why.
TEST(InputFile, OpenFailsWithoutAllocatingAndLeavesErrnoAsOpenSetIt) {
  static_assert(noexcept(inputFile::open(std::string())));
  tempDir d;
  testkit::writeText(d / "file", "x");
  ASSERT_EQ(::symlink("nowhere", (d / "dangling").c_str()), 0);
  const struct {
    std::string path;
    int wantErrno;
  } rows[] = {
      {d / "missing", ENOENT},
      {d / "dangling", ENOENT},
      {d / "file/below", ENOTDIR},                // a regular file taken for a folder
      {d / std::string(300, 'n'), ENAMETOOLONG},  // beyond a name's limit
  };
  for (const auto& r : rows) {
    errno = 0;
    const result<inputFile> f = inputFile::open(r.path);
    const int openErrno = errno;
    ASSERT_FALSE(f.ok()) << r.path;
    EXPECT_FALSE(f.errorMessage().empty()) << r.path;
    EXPECT_TRUE(heldInPlace(f.errorMessage())) << r.path << ": " << f.errorMessage();
    EXPECT_EQ(openErrno, r.wantErrno) << r.path;
  }
}

TEST(ReadAt, ReadsTheRangeAskedForWithoutMovingTheFilePosition) {
  tempDir d;
  testkit::writeText(d / "ten", "0123456789");
  result<inputFile> f = inputFile::open(d / "ten");
  ASSERT_TRUE(f.ok());
  const int fd = f->descriptor();
  ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);

  std::vector<uint8_t> out(4, '.');
  ASSERT_TRUE(readExactly(fd, 3, out).ok());
  EXPECT_EQ(std::string(out.begin(), out.end()), "3456");
  // Up to the end of the file and no further.
  result<size_t> n = readUpTo(fd, 8, out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 2u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 2), "89");
  n = readUpTo(fd, 10, out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0u);
  EXPECT_FALSE(readExactly(fd, 8, out).ok());  // 2 of the 4 bytes exist
  EXPECT_TRUE(readExactly(fd, 10, std::span<uint8_t>()).ok());
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);

  // A range that off_t cannot address, and a descriptor that is not open.
  EXPECT_FALSE(readUpTo(fd, UINT64_MAX - 1, out).ok());
  EXPECT_FALSE(readExactly(-1, 0, out).ok());

  // readAll reads the whole file whatever the position, and again.
  std::vector<uint8_t> all;
  ASSERT_TRUE(f->readAll(&all).ok());
  ASSERT_TRUE(f->readAll(&all).ok());
  EXPECT_EQ(std::string(all.begin(), all.end()), "0123456789");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode;
}

TEST(ReplaceFile, WritesWholeFileWithModeUnderUmaskAndReplacesLinks) {
  tempDir d;
  const mode_t old = ::umask(022);
  ASSERT_TRUE(replaceFile(d / "out.png", std::vector<uint8_t>{1, 2, 3}, 0666).ok());
  EXPECT_EQ(modeOf(d / "out.png") & 0777, 0644u);
  EXPECT_EQ(testkit::readFile(d / "out.png"), (std::vector<uint8_t>{1, 2, 3}));

  // A link at the target is replaced by the file, its target left alone.
  testkit::writeText(d / "victim", "keep");
  ASSERT_EQ(::symlink((d / "victim").c_str(), (d / "link.png").c_str()), 0);
  ASSERT_TRUE(replaceFile(d / "link.png", std::vector<uint8_t>{9}, 0666).ok());
  EXPECT_TRUE(S_ISREG(modeOf(d / "link.png")));
  EXPECT_EQ(testkit::readFile(d / "victim"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  ::umask(old);

  // Nothing but the two files and the victim: no temporary left behind.
  result<std::vector<dirEntry>> got = listDirectory(d.path());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(names(got.value()), (std::vector<std::string>{"link.png", "out.png", "victim"}));
}

TEST(ReplaceFile, FailureLeavesTheOldFileAndNoTemporary) {
  tempDir d;
  // The target is a non-empty directory: the rename must fail.
  ASSERT_EQ(::mkdir((d / "out.png").c_str(), 0755), 0);
  testkit::writeText(d / "out.png/inside", "x");
  EXPECT_FALSE(replaceFile(d / "out.png", std::vector<uint8_t>{1}, 0666).ok());
  EXPECT_FALSE(replaceFile(d / "no-such-dir/out.png", std::vector<uint8_t>{1}, 0666).ok());
  result<std::vector<dirEntry>> got = listDirectory(d.path());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(names(got.value()), (std::vector<std::string>{"out.png/"}));
}

// The names in dir other than those in keep.
std::vector<std::string> othersIn(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  result<std::vector<dirEntry>> got = listDirectory(dir);
  EXPECT_TRUE(got.ok());
  for (const std::string& n : names(got.value())) {
    if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
  }
  return out;
}

// Runs body in a child process (optionally as on a file system without
// unnamed temporary files) and returns its wait status.
template <typename Body>
int inChild(bool noUnnamedFiles, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (noUnnamedFiles && !testkit::refuseUnnamedFiles()) ::_exit(124);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

struct tempKind {
  const char* name;
  bool noUnnamedFiles;
};
const tempKind kTempKinds[] = {{"unnamed temporary", false}, {"named temporary", true}};

TEST(OutputFile, WritesOverwritesAndCommitsUnderAnyNameLength) {
  for (const tempKind& k : kTempKinds) {
    if (k.noUnnamedFiles && !testkit::canRefuseUnnamedFiles()) continue;
    SCOPED_TRACE(k.name);
    tempDir d;
    testkit::writeText(d / "source", "0123456789");
    // The longest legal names: 255 bytes of ASCII, and 83 three-byte
    // characters (249 bytes) plus ".png".
    std::string chinese;
    for (int i = 0; i < 83; ++i) chinese += "\xe6\xb1\x89";
    for (const std::string& name : {std::string(255, 'n'), chinese + ".png"}) {
      const int st = inChild(k.noUnnamedFiles, [&] {
        result<outputFile> f = outputFile::create(d / name, 0644);
        if (!f) return 1;
        // While it is written, the temporary is unnamed or has a short
        // hidden name.
        const std::vector<std::string> temps = othersIn(d.path(), {"source"});
        if (temps.size() > (k.noUnnamedFiles || !testkit::kLinuxCalls ? 1u : 0u)) return 2;
        if (!temps.empty() && (temps[0].rfind(".pp-", 0) != 0 || temps[0].size() > 40)) return 3;
        const std::string text = "<0123456789";
        if (!f->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())).ok()) {
          return 4;
        }
        // Written over in place; the next write still appends.
        if (!f->writeAt(1, std::vector<uint8_t>{'a', 'b'}).ok()) return 5;
        f->writeBack(0, 11);
        f->flushSoFar();
        if (!f->write(std::vector<uint8_t>{'>'}).ok()) return 7;
        if (!f->commit(outputFile::durability::flushed).ok()) return 8;
        return 0;
      });
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
      EXPECT_EQ(testkit::readText(d / name), "<ab23456789>");
      EXPECT_EQ(othersIn(d.path(), {"source"}), std::vector<std::string>{name});
      ::unlink((d / name).c_str());
    }
  }
  if (!testkit::canRefuseUnnamedFiles()) GTEST_SKIP() << testkit::kNamedTemporariesLeftOut;
}

TEST(OutputFile, UncommittedOrFailedLeavesTheEarlierFileAndNoTemporary) {
  for (const tempKind& k : kTempKinds) {
    if (k.noUnnamedFiles && !testkit::canRefuseUnnamedFiles()) continue;
    SCOPED_TRACE(k.name);
    tempDir d;
    testkit::writeText(d / "out.pdf", "earlier");
    const int st = inChild(k.noUnnamedFiles, [&] {
      {
        result<outputFile> f = outputFile::create(d / "out.pdf", 0644);
        if (!f || !f->write(std::vector<uint8_t>(100000, 7)).ok()) return 1;
      }  // dropped uncommitted
      // A commit that cannot rename (a directory stands in the way).
      if (::mkdir((d / "dir.pdf").c_str(), 0755) != 0) return 2;
      testkit::writeText(d / "dir.pdf/inside", "x");
      result<outputFile> f = outputFile::create(d / "dir.pdf", 0644);
      if (!f || !f->write(std::vector<uint8_t>(10, 7)).ok()) return 3;
      if (f->commit(outputFile::durability::flushed).ok()) return 4;
      if (f->write(std::vector<uint8_t>(1, 7)).ok()) return 5;  // spent
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    EXPECT_EQ(testkit::readFile(d / "out.pdf"), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    EXPECT_EQ(othersIn(d.path(), {}), (std::vector<std::string>{"dir.pdf/", "out.pdf"}));
  }
  if (!testkit::canRefuseUnnamedFiles()) GTEST_SKIP() << testkit::kNamedTemporariesLeftOut;
}

// The descriptors this process holds on path itself, or (below) on
// anything inside the directory path, as /proc/self/fd names them.
std::vector<int> descriptorsOn(const std::string& path, bool below) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec) continue;
    const bool on = below ? target.rfind(path + "/", 0) == 0 : target == path;
    if (on) out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

TEST(OutputFile, FailedFlushLeavesTheEarlierFileBeforeTheRenameAndTheNewOneAfterIt) {
  // commit(flushed) flushes the file, renames it, then flushes the
  // directory. A disk that fails the first flush leaves the earlier file;
  // one that fails the last finds the new file already in place, and the
  // commit fails all the same.
  if (!testkit::canRefuseUnnamedFiles()) {
    GTEST_SKIP() << "user-mode emulation keeps seccomp filters from the program it runs";
  }
  for (const tempKind& k : kTempKinds) {
    for (const bool directory : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (directory ? ", directory flush fails" : ", file flush fails"));
      tempDir d;
      testkit::writeText(d / "out.pdf", "earlier");
      const std::string dir = std::filesystem::canonical(d.path()).string();
      const int st = inChild(k.noUnnamedFiles, [&] {
        result<outputFile> f = outputFile::create(d / "out.pdf", 0644);
        if (!f || !f->write(std::vector<uint8_t>{'n', 'e', 'w'}).ok()) return 1;
        const std::vector<int> fds = descriptorsOn(dir, !directory);
        if (fds.size() != 1) return 2;
        if (!testkit::failFsyncOf(fds[0], EIO)) return 3;
        if (f->commit(outputFile::durability::flushed).ok()) return 4;
        if (f->write(std::vector<uint8_t>(1, 7)).ok()) return 5;  // spent
        // Nothing is left open in the directory.
        if (!descriptorsOn(dir, true).empty() || !descriptorsOn(dir, false).empty()) return 6;
        return 0;
      });
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
      EXPECT_EQ(testkit::readText(d / "out.pdf"), directory ? "new" : "earlier");
      EXPECT_EQ(othersIn(d.path(), {}), std::vector<std::string>{"out.pdf"});
    }
  }
}

// The interrupt handler's slot for the temporary name is one thread's: a
// file created by another thread could leave a temporary the handler does
// not know of.
TEST(OutputFile, OnlyTheWritingThreadCreatesOutputFiles) {
  tempDir d;
  ASSERT_TRUE(replaceFile(d / "first", std::span<const uint8_t>(), 0644).ok());
  bool otherCreated = true;
  std::thread other([&] { otherCreated = outputFile::create(d / "other", 0644).ok(); });
  other.join();
  EXPECT_FALSE(otherCreated);
  EXPECT_TRUE(replaceFile(d / "again", std::span<const uint8_t>(), 0644).ok());
  EXPECT_FALSE(testkit::exists(d / "other"));
}

TEST(OutputFile, InterruptRemovesTheTemporaryAndEndsByTheSignal) {
  for (const tempKind& k : kTempKinds) {
    if (k.noUnnamedFiles && !testkit::canRefuseUnnamedFiles()) continue;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(k.name) + ", signal " + std::to_string(sig));
      tempDir d;
      testkit::writeText(d / "out.png", "earlier");
      const int st = inChild(k.noUnnamedFiles, [&] {
        installInterruptCleanup();
        result<outputFile> f = outputFile::create(d / "out.png", 0666);
        if (!f || !f->write(std::vector<uint8_t>(100000, 7)).ok()) return 1;
        ::raise(sig);
        return 2;  // survived the signal
      });
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << "child status " << st;
      EXPECT_EQ(othersIn(d.path(), {}), std::vector<std::string>{"out.png"});
      EXPECT_EQ(testkit::readFile(d / "out.png"), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    }
  }
  if (!testkit::canRefuseUnnamedFiles()) GTEST_SKIP() << testkit::kNamedTemporariesLeftOut;
  // A signal ignored when the program started stays ignored.
  tempDir d;
  const int st = inChild(true, [&] {
    ::signal(SIGHUP, SIG_IGN);
    installInterruptCleanup();
    result<outputFile> f = outputFile::create(d / "out.png", 0666);
    if (!f) return 1;
    ::raise(SIGHUP);
    return f->commit(outputFile::durability::none).ok() ? 0 : 2;
  });
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  EXPECT_EQ(othersIn(d.path(), {}), std::vector<std::string>{"out.png"});
}

TEST(MakeDirectories, CreatesParentsAndAcceptsExisting) {
  tempDir d;
  const mode_t old = ::umask(0);
  ASSERT_TRUE(makeDirectories(d / "a/b/c", 0755).ok());
  EXPECT_EQ(modeOf(d / "a/b") & 0777, 0755u);
  EXPECT_TRUE(makeDirectories(d / "a/b/c", 0755).ok());
  ::umask(old);
  testkit::writeText(d / "plain", "x");
  EXPECT_FALSE(makeDirectories(d / "plain", 0755).ok());
  EXPECT_FALSE(makeDirectories(d / "plain/sub", 0755).ok());
}

}  // namespace
}  // namespace printprep
