// The built tool run on temporary folders: console lines, exit status,
// what is written where, and entries that must not stop or stall a run.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "document/pdf_reader.h"
#include "testkit.h"

namespace {

using testkit::runPrintprep;
using testkit::tempDir;

using testkit::kCleaned;
using testkit::kPdf;

// Six equal samples fill the 3 x 2 image. CleansEntriesInByteOrderAndSkipsWhatIsNotAnImage
// compares a file on disk with a fresh call, so the same level must give the same bytes.
std::vector<uint8_t> smallGray(uint8_t level) { return testkit::grayPng(3, 2, std::vector<uint8_t>(6, level)); }

// Each failing argument list must print exactly one line on standard output, leave standard error
// empty and still exit with 0, so a caller can't tell these failures by the status. An empty
// string counts as an argument: it gives the directory error with empty brackets, not the line for
// a missing argument.
TEST(Run, ErrorLinesAndExitStatus) {
  tempDir d;
  struct row {
    std::vector<std::string> args;
    std::string want;
  };
  // The third row needs this file to exist, so that it fails for not being a directory and not for
  // being absent.
  testkit::writeText(d / "file.txt", "x");
  const row rows[] = {
      {{}, "[ERROR] 请输入要处理的目录!!\n"},
      {{d / "missing/"}, "[ERROR] 读取目录[" + d / "missing/" + "]错误\n"},
      {{d / "file.txt"}, "[ERROR] 读取目录[" + d / "file.txt" + "]错误\n"},
      {{""}, "[ERROR] 读取目录[]错误\n"},
      // Only the first argument counts, even when it fails.
      {{d / "missing", d.path()}, "[ERROR] 读取目录[" + d / "missing" + "]错误\n"},
  };
  // The runs start in d, so output written relative to the working directory would show up in the
  // two checks after the loop.
  for (const row& r : rows) {
    const testkit::runResult got = runPrintprep(r.args, d.path());
    EXPECT_EQ(got.out, r.want);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exitStatus, 0);
  }
  // Nothing was created anywhere.
  EXPECT_FALSE(testkit::exists(d / "gray3"));
  EXPECT_FALSE(testkit::exists(d / "pdf"));
}

// Byte order puts "B" (0x42) before "a" (0x61), and "page10" before "page2" because '1' sorts
// below '2'. "scan" has no extension and is cleaned all the same.
TEST(Run, CleansEntriesInByteOrderAndSkipsWhatIsNotAnImage) {
  tempDir d;
  for (const char* name : {"page2.png", "a.png", "B.png", "page10.png", "scan"}) {
    testkit::writeFile(d / name, smallGray(100));
  }
  // A valid image, so only its leading dot can be the reason that it is left out.
  testkit::writeFile(d / ".hidden.png", smallGray(100));
  testkit::writeText(d / "notes.png", "this is text, not a picture");
  testkit::writeText(d / "empty.gif", "");
  // The folder's name looks like an image and it holds a real one: neither may be cleaned, which
  // shows that the run does not descend into subfolders.
  ASSERT_EQ(::mkdir((d / "photos.jpg").c_str(), 0755), 0);
  testkit::writeFile(d / "photos.jpg/inner.png", smallGray(100));
  ASSERT_EQ(::symlink("nowhere.png", (d / "dangling.png").c_str()), 0);
  ASSERT_EQ(::symlink((d / "a.png").c_str(), (d / "link.jpg").c_str()), 0);
  // This link leads back to the input folder itself, so following it as a folder would list the
  // same entries again.
  ASSERT_EQ(::symlink(d.path().c_str(), (d / "loop.png").c_str()), 0);
  // A plain open of a pipe for reading waits until there is a writer, and here there is none: a
  // run that tried it would hang.
  ASSERT_EQ(::mkfifo((d / "pipe.png").c_str(), 0644), 0);

  // The child inherits the umask, so it is fixed here to make the mode checks below exact. It is
  // put back before the first assertion, because a failing ASSERT leaves the test at once and
  // would carry the changed mask into later tests.
  const mode_t old = ::umask(022);
  // The argument ends in a slash, yet the expected paths have a single slash before gray3.
  const testkit::runResult got = runPrintprep({d.path() + "/"}, "", 60);
  ::umask(old);
  ASSERT_EQ(got.exitStatus, 0) << "the run did not finish";
  const std::string g = d.path() + "/gray3/";
  const std::vector<std::string> want = {kCleaned + g + "B.png.png",        kCleaned + g + "a.png.png",
                                         kCleaned + g + "link.jpg.png",     kCleaned + g + "page10.png.png",
                                         kCleaned + g + "page2.png.png",    kCleaned + g + "scan.png",
                                         kPdf + d.path() + "/pdf/print.pdf"};
  EXPECT_EQ(testkit::lines(got.out), want);
  EXPECT_EQ(got.err, "");

  struct stat st {};
  ASSERT_EQ(::stat((d / "gray3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // lstat does not follow links, so a symbolic link at the output path would fail the regular file
  // check.
  ASSERT_EQ(::lstat((g + "scan.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 under umask 022
  for (const char* absent : {"notes.png.png", ".hidden.png.png", "dangling.png.png", "pipe.png.png", "loop.png.png",
                             "empty.gif.png", "photos.jpg.png", "inner.png.png"}) {
    EXPECT_FALSE(testkit::exists(g + absent)) << absent;
  }
  // The link was cleaned under its own name; its target is untouched.
  EXPECT_EQ(testkit::readFile(d / "a.png"), smallGray(100));
}

// Samples run row by row, five to a row. The 20 in row 1, column 2 is below the threshold and
// stays. In row 2, 98 and 105 stay at the two ends, while 97 in row 3 turns white although it is
// darker than both.
TEST(Run, CleanedFileReadsBackPixelForPixel) {
  tempDir d;
  // The 5 x 4 example as an 8-bit gray PNG: threshold 117, and the two
  // background pixels taken last keep 98 and 105.
  testkit::writeFile(d / "example.png", testkit::grayPng(5, 4, {100, 102, 104, 101, 99,  103, 230, 20, 230, 100,
                                                                98,  230, 230, 230, 105, 101, 103, 97, 100, 102}));
  const testkit::runResult got = runPrintprep({"."}, d.path());
  EXPECT_EQ(testkit::lines(got.out),
            (std::vector<std::string>{kCleaned + "gray3/example.png.png", kPdf + "pdf/print.pdf"}));
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> gray;
  ASSERT_EQ(testkit::readCleanedGray(d / "gray3/example.png.png", &w, &h, &gray), "");
  ASSERT_EQ(w, 5u);
  ASSERT_EQ(h, 4u);
  EXPECT_EQ(gray, (std::vector<uint8_t>{255, 255, 255, 255, 255, 255, 255, 20,  255, 255,
                                        98,  255, 255, 255, 105, 255, 255, 255, 255, 255}));
}

TEST(Run, FormatComesFromContentNotName) {
  if (testkit::programPath("cjpeg").empty()) GTEST_SKIP() << "cjpeg is not installed";
  tempDir d;
  // A JPEG named .png and a PNG named .jpg are both cleaned.
  std::string ppm = "P6\n16 8\n255\n";
  // Appends one pixel as three raw bytes, red, green and blue. The last one, i = 127, is 127, 254,
  // 40, so every value fits in a byte.
  for (int i = 0; i < 16 * 8; ++i) ppm += {static_cast<char>(i), static_cast<char>(2 * i), static_cast<char>(40)};
  testkit::writeText(d / "in.ppm", ppm);
  ASSERT_EQ(std::system(("cjpeg -quality 90 '" + d / "in.ppm" + "' > '" + d / "scan.png" + "'").c_str()), 0);
  // The source picture must go before the run, or it would be one more entry in the folder being
  // listed.
  std::remove((d / "in.ppm").c_str());
  testkit::writeFile(d / "photo.jpg", smallGray(60));
  const testkit::runResult got = runPrintprep({"."}, d.path());
  EXPECT_EQ(testkit::lines(got.out),
            (std::vector<std::string>{kCleaned + "gray3/photo.jpg.png", kCleaned + "gray3/scan.png.png",
                                      kPdf + "pdf/print.pdf"}));
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> gray;
  // JPEG is lossy, so only the size is compared and not the pixel values.
  EXPECT_EQ(testkit::readCleanedGray(d / "gray3/scan.png.png", &w, &h, &gray), "");
  EXPECT_EQ(w, 16u);
  EXPECT_EQ(h, 8u);
}

// The second run finds gray3 and pdf among its own input entries. Both are directories and must
// add no console line and no nested gray3.
TEST(Run, RerunRewritesInPlaceAndSkipsItsOwnOutput) {
  tempDir d;
  testkit::writeFile(d / "a.png", smallGray(10));
  ASSERT_EQ(runPrintprep({d.path()}).exitStatus, 0);
  const std::vector<uint8_t> first = testkit::readFile(d / "gray3/a.png.png");
  // Damage the earlier output: the rerun must replace it whole.
  testkit::writeText(d / "gray3/a.png.png", "stale");
  const testkit::runResult again = runPrintprep({d.path()});
  EXPECT_EQ(testkit::lines(again.out),
            (std::vector<std::string>{kCleaned + d.path() + "/gray3/a.png.png", kPdf + d.path() + "/pdf/print.pdf"}));
  EXPECT_EQ(testkit::readFile(d / "gray3/a.png.png"), first);
  EXPECT_FALSE(testkit::exists(d / "gray3/gray3"));
}

// The line for the cleaned file is printed even though its write then fails. The error line
// follows it, the run goes on to the document, and the exit status stays 0.
TEST(Run, PlainFileNamedGray3IsReportedAndGetsNoPage) {
  tempDir d;
  testkit::writeFile(d / "a.png", smallGray(10));
  testkit::writeText(d / "gray3", "in the way");
  const testkit::runResult got = runPrintprep({d.path()});
  const std::string out = d.path() + "/gray3/a.png.png";
  // gray3 is itself an entry: a text file, skipped silently.
  EXPECT_EQ(testkit::lines(got.out), (std::vector<std::string>{kCleaned + out, "[ERROR] 写入文件[" + out + "]错误",
                                                               kPdf + d.path() + "/pdf/print.pdf"}));
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(testkit::readFile(d / "gray3"), (std::vector<uint8_t>{'i', 'n', ' ', 't', 'h', 'e', ' ', 'w', 'a', 'y'}));
}

// Writing through the link would put the PNG into "precious". Its 12 bytes are the length of "do
// not touch", and a PNG is longer than that with its signature and header chunk alone.
TEST(Run, LinkPlantedAtOutputPathIsReplacedNotFollowed) {
  tempDir d;
  testkit::writeFile(d / "a.png", smallGray(10));
  testkit::writeText(d / "precious", "do not touch");
  ASSERT_EQ(::mkdir((d / "gray3").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((d / "precious").c_str(), (d / "gray3/a.png.png").c_str()), 0);
  ASSERT_EQ(runPrintprep({d.path()}).exitStatus, 0);
  struct stat st {};
  ASSERT_EQ(::lstat((d / "gray3/a.png.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testkit::readFile(d / "precious").size(), 12u);
}

// The /Width of the image drawn on each page, in page order (0 for a blank page).
std::vector<int> pageImageWidths(const std::string& pdfPath) {
  const pdftest::parsedPdf pdf = pdftest::parsePdf(testkit::readFile(pdfPath));
  EXPECT_EQ(pdf.error, "");
  std::vector<int> widths;
  // ASSERT macros work only in functions returning void, so the helper reports with EXPECT and
  // returns early by hand.
  if (!pdf.error.empty()) return widths;
  const std::string& tree = pdf.object(2).dict;
  const size_t kids = tree.find("/Kids [");
  // Skips the 7 characters of "/Kids [" to stand at the first reference.
  std::istringstream in(tree.substr(kids + 7));
  uint32_t page = 0;
  std::string zero, r;
  // A reference such as "4 0 R" is read as three tokens. Reading stops at the first token that is
  // no number, so an empty list gives no widths.
  while (in >> page >> zero >> r) {
    const std::string& dict = pdf.object(page).dict;
    if (dict.find("/Contents") == std::string::npos) {
      widths.push_back(0);
      continue;
    }
    // One image per page: the image object follows its page object.
    const std::string& image = pdf.object(page + 1).dict;
    // "/Width " is 7 characters long, and stoi stops at the first character after the digits.
    const size_t at = image.find("/Width ");
    widths.push_back(std::stoi(image.substr(at + 7)));
  }
  return widths;
}

// The three widths differ, so they tell which image is on which page: B.png (20), a.png (10),
// c.png (30). The text file b.png leaves no gap between a and c.
TEST(Run, DocumentHasOnePageForEachCleanedImageInListingOrder) {
  tempDir d;
  testkit::writeFile(d / "c.png", testkit::grayPng(30, 2, std::vector<uint8_t>(60, 9)));
  testkit::writeFile(d / "a.png", testkit::grayPng(10, 2, std::vector<uint8_t>(20, 9)));
  testkit::writeText(d / "b.png", "not an image");
  testkit::writeFile(d / "B.png", testkit::grayPng(20, 2, std::vector<uint8_t>(40, 9)));
  ASSERT_EQ(runPrintprep({d.path()}).exitStatus, 0);
  EXPECT_EQ(pageImageWidths(d / "pdf/print.pdf"), (std::vector<int>{20, 10, 30}));

  // A rerun replaces the document with one of the same content.
  const std::vector<uint8_t> first = testkit::readFile(d / "pdf/print.pdf");
  testkit::writeText(d / "pdf/print.pdf", "stale");
  ASSERT_EQ(runPrintprep({d.path()}).exitStatus, 0);
  // The comparison is byte for byte, so nothing that changes from run to run, such as a time of
  // writing, may enter the document.
  EXPECT_EQ(testkit::readFile(d / "pdf/print.pdf"), first);
}

// A subfolder and a hidden file count as nothing to clean. The document is still written, while
// gray3 is not even created.
TEST(Run, EmptyFolderGivesADocumentWithoutPages) {
  tempDir d;
  ASSERT_EQ(::mkdir((d / "only-a-dir").c_str(), 0755), 0);
  testkit::writeText(d / ".DS_Store", "x");
  const testkit::runResult got = runPrintprep({"."}, d.path());
  EXPECT_EQ(got.out, kPdf + "pdf/print.pdf\n");
  EXPECT_TRUE(pageImageWidths(d / "pdf/print.pdf").empty());
  EXPECT_FALSE(testkit::exists(d / "gray3"));
}

// How the directory argument is written decides the paths of the console
// lines; what it names decides where the files go. "link/..", where link
// leads to real/photos, names real (the kernel follows the link first):
// its paths keep the "..". Every other way of writing a directory prints
// its paths cleaned, as always.
TEST(Run, DirectoryArgumentsPrintTheirPathsAndWriteWhereTheyPoint) {
  tempDir d;
  // Parents come before their children in the list, because mkdir makes only one level at a time.
  for (const char* dir : {"cwd", "cwd/sub", "real", "real/photos"}) ASSERT_EQ(::mkdir((d / dir).c_str(), 0755), 0);
  testkit::writeFile(d / "cwd/a.png", smallGray(1));
  testkit::writeFile(d / "cwd/sub/a.png", smallGray(2));
  testkit::writeFile(d / "real/a.png", smallGray(3));
  testkit::writeFile(d / "real/photos/p.png", smallGray(4));
  ASSERT_EQ(::symlink((d / "real/photos").c_str(), (d / "cwd/link").c_str()), 0);
  // A relative link target is resolved from the folder holding the link, so this one leads to
  // cwd/sub.
  ASSERT_EQ(::symlink("sub", (d / "cwd/tosub").c_str()), 0);
  const struct {
    const char* argument;  // run in cwd
    const char* prefix;    // of every path printed
    const char* where;     // the folder that gets gray3/ and pdf/, below d
  } cases[] = {
      {".", "", "cwd"},
      {"./sub/./", "sub/", "cwd/sub"},
      {"sub/", "sub/", "cwd/sub"},
      {"../cwd/sub", "../cwd/sub/", "cwd/sub"},
      {"sub/../sub", "sub/", "cwd/sub"},
      {"tosub", "tosub/", "cwd/sub"},
      {"link", "link/", "real/photos"},
      {"link/..", "link/../", "real"},
      {"link/../", "link/../", "real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    // Output of the case before is removed first, or the checks for stray folders at the end of
    // the loop would find it.
    for (const char* dir : {"cwd", "cwd/sub", "real", "real/photos"}) {
      std::filesystem::remove_all(d / (std::string(dir) + "/gray3"));
      std::filesystem::remove_all(d / (std::string(dir) + "/pdf"));
    }
    const testkit::runResult got = runPrintprep({c.argument}, d / "cwd");
    ASSERT_EQ(got.exitStatus, 0);
    // Only real/photos holds p.png, so the printed name also shows which folder was read.
    const std::string name = std::string(c.where) == "real/photos" ? "p.png" : "a.png";
    // The whole output is compared, so in cwd the links to folders and the subfolder must add no
    // line beside that of a.png.
    EXPECT_EQ(got.out, kCleaned + c.prefix + "gray3/" + name + ".png\n" + kPdf + c.prefix + "pdf/print.pdf\n");
    EXPECT_TRUE(testkit::exists(d / (std::string(c.where) + "/gray3/" + name + ".png")));
    EXPECT_EQ(pageImageWidths(d / (std::string(c.where) + "/pdf/print.pdf")).size(), 1u);
    // Shortening "link/.." to "." as text alone would put the output into cwd instead of real;
    // this loop catches such a misplaced folder.
    for (const char* other : {"cwd", "cwd/sub", "real", "real/photos"}) {
      if (std::string(other) == c.where) continue;
      EXPECT_FALSE(testkit::exists(d / (std::string(other) + "/gray3"))) << other;
      EXPECT_FALSE(testkit::exists(d / (std::string(other) + "/pdf"))) << other;
    }
  }
}

}  // namespace
