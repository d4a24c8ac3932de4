// Faults of the file system and of standard output, end to end: the run
// finishes, its console lines tell the truth, inputs stay unchanged and no
// partial output is left behind.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string_view>

#include "document/pdf_reader.h"
#include "testkit.h"

namespace {

using testkit::runOptions;
using testkit::runPrintprep;
using testkit::tempDir;

using testkit::kCleaned;
using testkit::kPdf;

// Every file below dir (links not followed), path -> content.
std::map<std::string, std::vector<uint8_t>> snapshot(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) out[e.path().string()] = testkit::readFile(e.path().string());
  }
  return out;
}

// The paths whose content differs between two snapshots, or that only one
// of them holds.
std::vector<std::string> changedPaths(const std::map<std::string, std::vector<uint8_t>>& before,
                                      const std::map<std::string, std::vector<uint8_t>>& after) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : before) {
    const auto it = after.find(path);
    if (it == after.end() || it->second != bytes) out.push_back(path);
  }
  for (const auto& [path, bytes] : after) {
    if (before.count(path) == 0) out.push_back(path);
  }
  return out;
}

TEST(Faults, OddEntriesAreSkippedAndTheRunFinishes) {
  tempDir d;
  testkit::writeFile(d / "a.png", testkit::noisyPage(1));
  testkit::writeFile(d / "z.png", testkit::noisyPage(2));
  testkit::writeFile(d / "locked.png", testkit::noisyPage(3));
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
  EXPECT_EQ(testkit::lines(got.out),
            (std::vector<std::string>{kCleaned + d / "gray3/a.png.png", kCleaned + d / "gray3/z.png.png",
                                      kPdf + d / "pdf/print.pdf"}));
  EXPECT_EQ(testkit::namesIn(d / "gray3"), (std::vector<std::string>{"a.png.png", "z.png.png"}));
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
      {"gray3 is read-only", [](const tempDir& d) { ASSERT_EQ(::mkdir((d / "gray3").c_str(), 0555), 0); }, false, true},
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
    testkit::writeFile(d / "a.png", testkit::noisyPage(4));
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
  testkit::writeFile(d / "a.png", testkit::noisyPage(5));
  testkit::writeFile(d / "b.png", testkit::noisyPage(6));
  ASSERT_EQ(runPrintprep({d.path()}).exitStatus, 0);
  const auto cleanedSize =
      std::max(std::filesystem::file_size(d / "gray3/a.png.png"), std::filesystem::file_size(d / "gray3/b.png.png"));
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
    EXPECT_EQ(testkit::readFile(pdf),
              (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'd', 'o', 'c', 'u', 'm', 'e', 'n', 't'}));
    EXPECT_EQ(snapshot(d.path()), before);  // the rewritten cleaned files are identical
    EXPECT_EQ(testkit::namesIn(d / "pdf"), std::vector<std::string>{"print.pdf"});
  }
  {
    SCOPED_TRACE("cleaned files do not fit");
    std::filesystem::remove_all(d / "gray3");
    runOptions o;
    o.fileSizeLimit = 200;
    const testkit::runResult got = runPrintprep({d.path()}, o);
    EXPECT_EQ(testkit::lines(got.out),
              (std::vector<std::string>{
                  kCleaned + d / "gray3/a.png.png", "[ERROR] 写入文件[" + d / "gray3/a.png.png" + "]错误",
                  kCleaned + d / "gray3/b.png.png", "[ERROR] 写入文件[" + d / "gray3/b.png.png" + "]错误",
                  "[ERROR] 写入pdf[" + pdf + "]错误"}));
    EXPECT_TRUE(testkit::namesIn(d / "gray3").empty());
  }
}

// How the tool may write its temporary files: unnamed (O_TMPFILE), or, as
// on a file system without that, under a hidden name.
struct tempKind {
  const char* name;
  bool noUnnamedFiles;
};
const tempKind kTempKinds[] = {{"unnamed temporaries", false}, {"named temporaries", true}};

size_t pageCount(const std::string& pdfPath) {
  const pdftest::parsedPdf pdf = pdftest::parsePdf(testkit::readFile(pdfPath));
  EXPECT_EQ(pdf.error, "");
  size_t pages = 0;
  for (const auto& o : pdf.objects)
    if (pdftest::hasLine(o.dict, "/Type /Page")) ++pages;
  return pages;
}

TEST(Faults, NamesUpToTheFileSystemLimitAreCleanedAndPlaced) {
  // The cleaned file's name is the entry's and ".png": 251 bytes give the
  // longest legal name (255 bytes), and so do 83 three-byte characters
  // (249 bytes, 253 with ".png"). Temporary names must not add to them.
  std::string chinese;
  for (int i = 0; i < 83; ++i) chinese += "\xe9\xa1\xb5";  // U+9875
  const std::string ascii = std::string(247, 'n') + ".png";
  for (const tempKind& k : kTempKinds) {
    if (k.noUnnamedFiles && !testkit::canRefuseUnnamedFiles()) continue;
    SCOPED_TRACE(k.name);
    tempDir d;
    testkit::writeFile(d / ascii, testkit::noisyPage(31));
    testkit::writeFile(d / chinese, testkit::noisyPage(32));
    runOptions o;
    o.noUnnamedFiles = k.noUnnamedFiles;
    const testkit::runResult got = runPrintprep({d.path()}, o);
    EXPECT_EQ(testkit::lines(got.out),
              (std::vector<std::string>{kCleaned + d / "gray3/" + ascii + ".png",
                                        kCleaned + d / "gray3/" + chinese + ".png", kPdf + d / "pdf/print.pdf"}));
    EXPECT_EQ(testkit::namesIn(d / "gray3"), (std::vector<std::string>{ascii + ".png", chinese + ".png"}));
    for (const std::string& n : {ascii, chinese}) {
      uint32_t w = 0, h = 0;
      std::vector<uint8_t> gray;
      EXPECT_EQ(testkit::readCleanedGray(d / "gray3/" + n + ".png", &w, &h, &gray), "");
    }
    EXPECT_EQ(pageCount(d / "pdf/print.pdf"), 2u);
  }
  if (!testkit::canRefuseUnnamedFiles()) GTEST_SKIP() << testkit::kNamedTemporariesLeftOut;
}

TEST(Faults, InterruptedWriteLeavesNoTemporaryAndKeepsEarlierOutputs) {
  if (!testkit::canTraceChildren()) GTEST_SKIP() << "this system does not let a test trace its child";
  struct scenario {
    const char* during;  // the directory whose write is interrupted
    int signal;
  };
  const scenario scenarios[] = {
      {"gray3", SIGINT}, {"gray3", SIGTERM}, {"gray3", SIGHUP}, {"gray3", SIGKILL},
      {"pdf", SIGINT},   {"pdf", SIGTERM},   {"pdf", SIGHUP},   {"pdf", SIGKILL},
  };
  for (const tempKind& k : kTempKinds) {
    for (const scenario& s : scenarios) {
      SCOPED_TRACE(std::string(k.name) + ", during the write in " + s.during + ", signal " + std::to_string(s.signal));
      tempDir d;
      testkit::writeFile(d / "a.png", testkit::noisyPage(41));
      testkit::writeFile(d / "b.png", testkit::noisyPage(42));
      ASSERT_EQ(runPrintprep({d.path()}).exitStatus, 0);
      // New inputs, so that every output of the interrupted run would differ
      // from the earlier one.
      testkit::writeFile(d / "a.png", testkit::noisyPage(43));
      testkit::writeFile(d / "b.png", testkit::noisyPage(44));
      const auto before = snapshot(d.path());

      runOptions o;
      o.noUnnamedFiles = k.noUnnamedFiles;
      o.interruptWritesIn = d / s.during;
      o.interruptSignal = s.signal;
      const testkit::runResult got = runPrintprep({d.path()}, o);
      ASSERT_TRUE(got.interrupted) << "the run never wrote in " << s.during << ": " << got.out;
      EXPECT_EQ(got.termSignal, s.signal) << "exit status " << got.exitStatus;

      // Only SIGKILL of a run with named temporaries (the only kind of the
      // POSIX-only build) can leave them: hidden, named .pp-PID-N.tmp, the
      // document's in pdf (begun before the first page) and, when the
      // write in gray3 was stopped, that file's.
      std::vector<std::string> leftovers;
      for (const char* sub : {"gray3", "pdf"}) {
        for (const std::string& n : testkit::namesIn(d / sub)) {
          if (n != "print.pdf" && n != "a.png.png" && n != "b.png.png") leftovers.push_back(std::string(sub) + "/" + n);
        }
      }
      if (s.signal == SIGKILL && (k.noUnnamedFiles || !testkit::kLinuxCalls)) {
        ASSERT_EQ(leftovers.size(), std::string(s.during) == "gray3" ? 2u : 1u) << testkit::lines(got.out).size();
        for (const std::string& left : leftovers) {
          const std::string name = std::filesystem::path(left).filename();
          EXPECT_EQ(name.rfind(".pp-", 0), 0u) << left;
          EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << left;
          std::filesystem::remove(d / left);
        }
      } else {
        EXPECT_EQ(leftovers, std::vector<std::string>{});
      }
      // Interrupted in gray3: nothing is committed at all. In pdf, while
      // the document grows as the pages are written: cleaned files written
      // before may be new, the document is not.
      std::vector<std::string> changed = changedPaths(before, snapshot(d.path()));
      if (std::string(s.during) == "pdf") {
        std::erase_if(changed,
                      [&](const std::string& p) { return p == d / "gray3/a.png.png" || p == d / "gray3/b.png.png"; });
      }
      EXPECT_EQ(changed, std::vector<std::string>{});
    }
  }
}

TEST(Faults, ImageTooBigForMemoryIsSkippedNotACrash) {
  if (testkit::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
  if (testkit::emulated()) GTEST_SKIP() << testkit::kMemoryLimitsUnderEmulation;
  tempDir d;
  // 12000 x 12000 gray: a small file whose decoding needs well over 100 MB.
  testkit::writeFile(d / "a-huge.png", testkit::grayPng(12000, 12000, std::vector<uint8_t>(144000000, 90)));
  testkit::writeFile(d / "b-small.png", testkit::noisyPage(8));
  runOptions o;
  o.addressSpaceLimit = 100L << 20;
  const testkit::runResult got = runPrintprep({d.path()}, o);
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(testkit::lines(got.out),
            (std::vector<std::string>{kCleaned + d / "gray3/b-small.png.png", kPdf + d / "pdf/print.pdf"}));
}

TEST(Faults, CompressionFailuresAreReportedAndTheRunGoesOn) {
  // Chosen libdeflate calls fail in the run, as when memory runs out (see
  // deflate_faults.cpp). On one thread the run begins the document, which
  // makes its compressor for the content streams and compresses once to
  // size its buffers; then it decodes a.png, encodes a, decodes b.png,
  // encodes b, and compresses the content stream of each page as the next
  // begins and at the end. One decompressor and one compressor are made
  // for the pages at the first need. A compressor the document could not
  // make at its beginning is made when the first page ends. With more
  // workers each makes its own, so the first calls go to whichever page
  // starts first: the POSIX-only build does not read the affinity mask and
  // runs a worker per online CPU however the run is held. There the failing
  // page is found from the output, and the rest must follow from it; a page
  // that lacked memory while the other was in flight is tried again alone,
  // and then succeeds, so there no page may fail at all.
  enum class page { a, b, none };
  struct scenario {
    const char* faults;
    page failing;          // the page whose call fails on one thread
    bool decodeFails;      // the failing page is skipped without a line (else: a line, then an error line)
    bool documentWritten;  // false: the earlier document stays
  };
  const scenario scenarios[] = {
      {"alloc_decompressor=1", page::a, true, true}, {"alloc_compressor=1", page::none, false, true},
      {"zlib_compress=1", page::none, false, true},  {"alloc_compressor=2", page::a, false, true},
      {"zlib_compress=3", page::b, false, true},     {"zlib_compress=4", page::none, false, false},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.faults);
    tempDir d;
    testkit::writeFile(d / "a.png", testkit::noisyPage(11));
    testkit::writeFile(d / "b.png", testkit::noisyPage(12));
    ASSERT_EQ(::mkdir((d / "pdf").c_str(), 0755), 0);
    const std::string pdf = d / "pdf/print.pdf";
    testkit::writeText(pdf, "earlier");
    runOptions o;
    o.oneCpu = true;
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitizer runtime wants to be loaded first; the preloaded library is.
    o.environment = {{"LD_PRELOAD", DEFLATE_FAULTS_LIBRARY},
                     {"DEFLATE_FAULTS", s.faults},
                     {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
    const testkit::runResult got = runPrintprep({d.path()}, o);
    EXPECT_EQ(got.exitStatus, 0);
    EXPECT_EQ(got.err, "");

    const auto cleanedPath = [&](const std::string& name) { return d / ("gray3/" + name + ".png"); };
    page failing = s.failing;
    if (!testkit::kLinuxCalls && failing != page::none) {
      // Whichever page lacks its cleaned line, or has an error line, failed.
      const auto failed = [&](const std::string& name) {
        const std::string out = cleanedPath(name);
        return s.decodeFails ? got.out.find(kCleaned + out + "\n") == std::string::npos
                             : got.out.find("[" + out + "]") != std::string::npos;
      };
      failing = failed("a.png") ? page::a : failed("b.png") ? page::b : page::none;
      if (failing == page::none) {
        // The allocation faults read as memory run out; the others do not.
        EXPECT_TRUE(std::string_view(s.faults).starts_with("alloc_")) << "no page failed:\n" << got.out;
      }
    }
    std::vector<std::string> want;
    std::vector<std::string> written;
    const auto entry = [&](page p, const std::string& name) {
      const std::string out = cleanedPath(name);
      if (p == failing && s.decodeFails) return;
      want.push_back(kCleaned + out);
      if (p == failing) {
        want.push_back("[ERROR] 写入文件[" + out + "]错误");
      } else {
        written.push_back(name + ".png");
      }
    };
    entry(page::a, "a.png");
    entry(page::b, "b.png");
    want.push_back(s.documentWritten ? kPdf + pdf : "[ERROR] 写入pdf[" + pdf + "]错误");
    EXPECT_EQ(testkit::lines(got.out), want);
    EXPECT_EQ(testkit::namesIn(d / "gray3"), written);
    EXPECT_EQ(testkit::namesIn(d / "pdf"), std::vector<std::string>{"print.pdf"});
    const std::string text = testkit::readText(pdf);
    if (s.documentWritten) {
      EXPECT_NE(text.find("/Count " + std::to_string(written.size()) + "\n"), std::string::npos);
    } else {
      EXPECT_EQ(text, "earlier");
    }
  }
}

TEST(Faults, StandardOutputGoneDoesNotStopTheRun) {
  for (auto kind : {runOptions::stdoutKind::brokenPipe, runOptions::stdoutKind::closed}) {
    tempDir d;
    testkit::writeFile(d / "a.png", testkit::noisyPage(7));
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
