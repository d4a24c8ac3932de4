#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
  const std::vector<std::string> want = {".hidden", "B.png",      "a.png",      "dangling",  "link-to-dir",
                                         "page10.png", "page2.png", "photos.jpg/", "~x", "\xc3\xa9t\xc3\xa9.jpg"};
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

TEST(InputFile, ReadsRegularFilesAndRefusesEverythingElseWithoutBlocking) {
  tempDir d;
  testkit::writeText(d / "a.txt", "hello");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(readWholeFile(d / "a.txt", &bytes).ok());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");

  testkit::writeText(d / "empty", "");
  ASSERT_TRUE(readWholeFile(d / "empty", &bytes).ok());
  EXPECT_TRUE(bytes.empty());

  // Opens without waiting for a writer, then refuses to read it.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  result<inputFile> fifo = inputFile::open(d / "fifo");
  ASSERT_TRUE(fifo.ok());
  EXPECT_FALSE(fifo->readAll(&bytes).ok());

  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0755), 0);
  EXPECT_FALSE(readWholeFile(d / "dir", &bytes).ok());

  ASSERT_EQ(::symlink("nowhere", (d / "dangling").c_str()), 0);
  EXPECT_FALSE(inputFile::open(d / "dangling").ok());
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
