// Faults of the file system and of standard output, end to end: the run
// finishes, its console lines tell the truth, inputs stay unchanged and no
// partial output is left behind.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "testkit.h"

namespace {

using testkit::runOptions;
using testkit::runPrintprep;
using testkit::tempDir;

const std::string kCleaned = "生成灰度图3：";
const std::string kPdf = "生成pdf:";

// A page of gray noise whose cleaned PNG is some kilobytes.
std::vector<uint8_t> noisyPage(uint32_t seed, uint32_t w = 160, uint32_t h = 120) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> g(size_t{w} * h);
  for (auto& v : g) v = static_cast<uint8_t>(rng() % 120);
  return testkit::grayPng(w, h, g);
}

// Every file below dir (links not followed), path -> content.
std::map<std::string, std::vector<uint8_t>> snapshot(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) out[e.path().string()] = testkit::readFile(e.path().string());
  }
  return out;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Faults, OddEntriesAreSkippedAndTheRunFinishes) {
  tempDir d;
  testkit::writeFile(d / "a.png", noisyPage(1));
  testkit::writeFile(d / "z.png", noisyPage(2));
  testkit::writeFile(d / "locked.png", noisyPage(3));
  ASSERT_EQ(::chmod((d / "locked.png").c_str(), 0), 0);
  ASSERT_EQ(::symlink("missing.png", (d / "dangling.png").c_str()), 0);
  ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((d / "sub").c_str(), (d / "dirlink.png").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "fifo.png").c_str(), 0666), 0);
  // A listening socket in the folder.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = d / "sock.png";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod((d / "sub").c_str(), 0777), 0);

  ASSERT_EQ(::chmod((d / "locked.png").c_str(), 0), 0);
  const auto before = snapshot(d.path());
  runOptions o;
  o.unprivileged = true;  // so that the mode-000 file is unreadable even for root
  o.timeoutSeconds = 60;
  const testkit::runResult got = runPrintprep({d.path()}, o);
  ::close(sock);
  ASSERT_EQ(got.exitStatus, 0) << "the run did not finish: " << got.out;
  EXPECT_EQ(testkit::lines(got.out), (std::vector<std::string>{kCleaned + d / "gray3/a.png.png",
                                                               kCleaned + d / "gray3/z.png.png",
                                                               kPdf + d / "pdf/print.pdf"}));
  EXPECT_EQ(namesIn(d / "gray3"), (std::vector<std::string>{"a.png.png", "z.png.png"}));
  auto after = snapshot(d.path());
  for (const auto& [path, bytes] : before) EXPECT_EQ(after[path], bytes) << path << " changed";
}

TEST(Faults, UnwritableOutputIsReportedAndLeavesNothingPartial) {
  struct scenario {
    const char* name;
    std::function<void(const tempDir&)> setUp;
    bool cleanedWritten;  // the cleaned files can be written
    bool pdfWritten;
  };
  const scenario scenarios[] = {
      {"gray3 is a plain file", [](const tempDir& d) { testkit::writeText(d / "gray3", "x"); }, false, true},
      {"gray3 is read-only",
       [](const tempDir& d) {
         ASSERT_EQ(::mkdir((d / "gray3").c_str(), 0555), 0);
       },
       false, true},
      {"pdf is a plain file", [](const tempDir& d) { testkit::writeText(d / "pdf", "x"); }, true, false},
      {"pdf is read-only with an earlier print.pdf",
       [](const tempDir& d) {
         ASSERT_EQ(::mkdir((d / "pdf").c_str(), 0755), 0);
         testkit::writeText(d / "pdf/print.pdf", "earlier document");
         ASSERT_EQ(::chmod((d / "pdf").c_str(), 0555), 0);
       },
       true, false},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    tempDir d;
    testkit::writeFile(d / "a.png", noisyPage(4));
    s.setUp(d);
    ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0);
    const auto before = snapshot(d.path());
    runOptions o;
    o.unprivileged = true;
    const testkit::runResult got = runPrintprep({d.path()}, o);
    const std::string cleaned = d / "gray3/a.png.png";
    const std::string pdf = d / "pdf/print.pdf";
    std::vector<std::string> want = {kCleaned + cleaned};
    if (!s.cleanedWritten) want.push_back("[ERROR] 写入文件[" + cleaned + "]错误");
    want.push_back(s.pdfWritten ? kPdf + pdf : "[ERROR] 写入pdf[" + pdf + "]错误");
    EXPECT_EQ(testkit::lines(got.out), want);
    EXPECT_EQ(got.exitStatus, 0);
    // Whatever existed before is unchanged; what is new is complete.
    auto after = snapshot(d.path());
    for (const auto& [path, bytes] : before) EXPECT_EQ(after[path], bytes) << path << " changed";
    for (const auto& [path, bytes] : after) {
      EXPECT_EQ(std::filesystem::path(path).filename().string()[0] == '.', false) << "left behind: " << path;
    }
    if (s.cleanedWritten) {
      uint32_t w = 0, h = 0;
      std::vector<uint8_t> gray;
      EXPECT_EQ(testkit::readCleanedGray(cleaned, &w, &h, &gray), "");
    }
    ::chmod((d / "pdf").c_str(), 0755);
  }
}

TEST(Faults, FullDiskWhileWriting) {
  // Measure the sizes of a normal run first, then limit the size of any
  // file the tool may write: once between the cleaned files and the
  // document, once below the cleaned files.
  tempDir d;
  testkit::writeFile(d / "a.png", noisyPage(5));
  testkit::writeFile(d / "b.png", noisyPage(6));
  ASSERT_EQ(runPrintprep({d.path()}).exitStatus, 0);
  const auto cleanedSize = std::max(std::filesystem::file_size(d / "gray3/a.png.png"),
                                    std::filesystem::file_size(d / "gray3/b.png.png"));
  const auto pdfSize = std::filesystem::file_size(d / "pdf/print.pdf");
  ASSERT_LT(cleanedSize + 1000, pdfSize);
  const std::string pdf = d / "pdf/print.pdf";

  {
    SCOPED_TRACE("document does not fit");
    testkit::writeText(pdf, "earlier document");
    const auto before = snapshot(d.path());
    runOptions o;
    o.fileSizeLimit = static_cast<long>(cleanedSize + 500);
    const testkit::runResult got = runPrintprep({d.path()}, o);
    EXPECT_EQ(testkit::lines(got.out).back(), "[ERROR] 写入pdf[" + pdf + "]错误");
    EXPECT_EQ(testkit::readFile(pdf), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'd', 'o', 'c', 'u',
                                                            'm', 'e', 'n', 't'}));
    EXPECT_EQ(snapshot(d.path()), before);  // the rewritten cleaned files are identical
    EXPECT_EQ(namesIn(d / "pdf"), std::vector<std::string>{"print.pdf"});
  }
  {
    SCOPED_TRACE("cleaned files do not fit");
    std::filesystem::remove_all(d / "gray3");
    runOptions o;
    o.fileSizeLimit = 200;
    const testkit::runResult got = runPrintprep({d.path()}, o);
    EXPECT_EQ(testkit::lines(got.out),
              (std::vector<std::string>{kCleaned + d / "gray3/a.png.png", "[ERROR] 写入文件[" + d / "gray3/a.png.png" + "]错误",
                                        kCleaned + d / "gray3/b.png.png", "[ERROR] 写入文件[" + d / "gray3/b.png.png" + "]错误",
                                        "[ERROR] 写入pdf[" + pdf + "]错误"}));
    EXPECT_TRUE(namesIn(d / "gray3").empty());
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(Faults, ImageTooBigForMemoryIsSkippedNotACrash) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
  tempDir d;
  // 12000 x 12000 gray: a small file whose decoding needs well over 100 MB.
  testkit::writeFile(d / "a-huge.png", testkit::grayPng(12000, 12000, std::vector<uint8_t>(144000000, 90)));
  testkit::writeFile(d / "b-small.png", noisyPage(8));
  runOptions o;
  o.addressSpaceLimit = 100L << 20;
  const testkit::runResult got = runPrintprep({d.path()}, o);
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(testkit::lines(got.out), (std::vector<std::string>{kCleaned + d / "gray3/b-small.png.png",
                                                               kPdf + d / "pdf/print.pdf"}));
}

TEST(Faults, StandardOutputGoneDoesNotStopTheRun) {
  for (auto kind : {runOptions::stdoutKind::brokenPipe, runOptions::stdoutKind::closed}) {
    tempDir d;
    testkit::writeFile(d / "a.png", noisyPage(7));
    runOptions o;
    o.out = kind;
    const testkit::runResult got = runPrintprep({d.path()}, o);
    EXPECT_EQ(got.exitStatus, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(testkit::exists(d / "gray3/a.png.png"));
    EXPECT_TRUE(testkit::exists(d / "pdf/print.pdf"));
  }
}

}  // namespace
