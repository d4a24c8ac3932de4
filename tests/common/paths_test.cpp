/*
 * Checks path cleaning, joining and splitting as work on text alone, comparing results with fixed
 * strings and creating no files or links. Cleaning comes first because the join and directory
 * results are cleaned paths too. The default mode cancels a name against the ".." after it, while
 * dotDot::kept leaves both in place.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace printprep {
namespace {

struct cleanCase {
  const char* in;
  const char* want;
};

TEST(PathClean, LexicalRules) {
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so ".."
  // remains; at the root such a surplus is dropped, so "/../a" gives "/a".
  const cleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a/..", "../.."},
      {"a/b/../../..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/a/b/../c/", "/a/c"},
      {"scans/", "scans"},
      {"../x/../y", "../y"},
      {"a/./../b", "b"},
      {"...", "..."},
      {".hidden/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(pathClean(c.in), c.want) << "input: \"" << c.in << '"';
}

TEST(PathJoin, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(pathJoin({"scans/", "a.jpg"}), "scans/a.jpg");
  EXPECT_EQ(pathJoin({".", "a.jpg"}), "a.jpg");
  EXPECT_EQ(pathJoin({".", "pdf/print.pdf"}), "pdf/print.pdf");
  EXPECT_EQ(pathJoin({"/", "x"}), "/x");
  // An empty first element must not add a slash, which would make the relative "x" absolute.
  EXPECT_EQ(pathJoin({"", "x"}), "x");
  EXPECT_EQ(pathJoin({"a", "", "b"}), "a/b");
  // Unlike pathClean(""), which gives ".", joining only empty elements stays empty.
  EXPECT_EQ(pathJoin({"", ""}), "");
  EXPECT_EQ(pathJoin({"a/b", "../c"}), "a/c");
  EXPECT_EQ(pathJoin({"../up", "gray3"}), "../up/gray3");
}

// Kept: everything else as lexical cleaning does it, ".." where it stands,
// so that "link/.." still names what the kernel resolves it to.
TEST(PathClean, KeptDotDotStaysWhereItStands) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"link/..", "link/.."},   {"link/../", "link/.."}, {"./link//../.", "link/.."},
      {"a/b/../c", "a/b/../c"}, {"/..", "/.."},          {"", "."},
      {"scans/", "scans"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathClean(c.in, dotDot::kept), c.want) << "input: \"" << c.in << '"';
  EXPECT_EQ(pathJoin({"link/..", "a.jpg"}, dotDot::kept), "link/../a.jpg");
  EXPECT_EQ(pathJoin({"link/../", "pdf/print.pdf"}, dotDot::kept), "link/../pdf/print.pdf");
  EXPECT_EQ(pathDir("link/../a.jpg", dotDot::kept), "link/..");
  // By default the directory part "link/.." is itself cleaned, which leaves ".".
  EXPECT_EQ(pathDir("link/../a.jpg"), ".");
}

TEST(PathDirAndBase, Table) {
  struct row {
    const char* in;
    const char* dir;
    const char* base;
  };
  // A trailing slash ends the directory part but not the base: "a/b/" gives "a/b" and "b", so
  // joining the two would not restore the input.
  const row rows[] = {
      {"", ".", "."},           {"a.jpg", ".", "a.jpg"}, {"scans/a.jpg", "scans", "a.jpg"},
      {"/a.jpg", "/", "a.jpg"}, {"/", "/", "/"},         {"///", "/", "/"},
      {"a/b/", "a/b", "b"},     {"a//b", "a", "b"},      {"./x", ".", "x"},
      {"../x", "..", "x"},      {"dir/..", "dir", ".."},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(pathDir(r.in), r.dir) << "dir of \"" << r.in << '"';
    EXPECT_EQ(pathBase(r.in), r.base) << "base of \"" << r.in << '"';
  }
}

}  // namespace
}  // namespace printprep
