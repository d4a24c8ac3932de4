// Installing and packaging: what `cmake --install` puts where, and the Debian
// package of this build tree, unpacked into a temporary root and run there
// on the sample folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "testkit.h"

namespace {

using testkit::shellOutput;
using testkit::tempDir;

const std::string kBuildDir = PRINTPREP_BUILD_DIR;
const std::string kManPage = std::string(PRINTPREP_SOURCE_DIR) + "/doc/printprep.1";

bool haveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// The manual page as installed, uncompressed, or "" when it cannot be read.
std::string installedManPage(const std::string& gzPath) {
  std::string text;
  return shellOutput("gzip -dc '" + gzPath + "'", &text) == 0 ? text : "";
}

std::string textOf(const std::string& path) {
  const std::vector<uint8_t> bytes = testkit::readFile(path);
  return {bytes.begin(), bytes.end()};
}

// The Debian architecture of a little-endian 64-bit ELF program, from the
// machine field of its header, or "" for any other.
std::string debianArchitectureOf(const std::string& path) {
  const std::vector<uint8_t> h = testkit::readFile(path);
  if (h.size() < 20 || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[4] != 2 || h[5] != 1) return "";
  switch (h[18] | (h[19] << 8)) {
    case 62: return "amd64";   // EM_X86_64
    case 183: return "arm64";  // EM_AARCH64
    default: return "";
  }
}

TEST(Install, BinaryAndManualPageBelowPrefixAndDestdir) {
  tempDir d;
  std::string log;
  ASSERT_EQ(shellOutput("DESTDIR='" + d / "stage" + "' '" CMAKE_COMMAND "' --install '" + kBuildDir +
                            "' --prefix /opt/pp 2>&1",
                        &log),
            0)
      << log;
  EXPECT_TRUE(isExecutableFile(d / "stage/opt/pp/bin/printprep"));
  EXPECT_EQ(installedManPage(d / "stage/opt/pp/share/man/man1/printprep.1.gz"), textOf(kManPage));
}

TEST(Package, DebianPackageDeclaresItselfAndRunsUnpacked) {
  if (!haveTool("dpkg-deb") || !haveTool("dpkg-shlibdeps")) GTEST_SKIP() << "dpkg-dev is not installed";
  tempDir d;
  std::string log;
  ASSERT_EQ(shellOutput("cd '" + kBuildDir + "' && '" CPACK_COMMAND "' -G DEB -B '" + d / "out" + "' 2>&1", &log),
            0)
      << log;
  std::vector<std::string> debs;
  for (const auto& e : std::filesystem::directory_iterator(d / "out")) {
    if (e.path().extension() == ".deb") debs.push_back(e.path().string());
  }
  ASSERT_EQ(debs.size(), 1u) << log;
  const std::string deb = debs[0];

  auto is = [](std::string want) { return [want](const std::string& v) { return v == want; }; };
  auto has = [](std::string part) { return [part](const std::string& v) { return v.find(part) != std::string::npos; }; };
  struct field {
    const char* name;
    std::function<bool(const std::string&)> ok;
  };
  const field fields[] = {
      {"Package", is("printprep")},
      {"Version", is(PRINTPREP_VERSION)},
      {"Maintainer",
       [](const std::string& v) {
         return v.find(" <") != std::string::npos && v.find('@') != std::string::npos && v.ends_with(">");
       }},
      {"Section", is("graphics")},
      // A summary line, then a paragraph, in lines that fit 80 columns.
      {"Description",
       [](const std::string& v) {
         const std::vector<std::string> lines = testkit::lines(v);
         for (const std::string& line : lines) {
           if (line.empty() || line.size() > 80) return false;
         }
         return lines.size() >= 2;
       }},
      // Computed from the binary: the runtime packages of both libraries.
      {"Depends", has("libjpeg")},
      {"Depends", has("turbo")},
      {"Depends", has("libdeflate")},
  };
  for (const field& f : fields) {
    std::string value;
    ASSERT_EQ(shellOutput("dpkg-deb -f '" + deb + "' " + f.name, &value), 0);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    EXPECT_TRUE(f.ok(value)) << f.name << ": " << value;
  }

  ASSERT_EQ(shellOutput("dpkg-deb -x '" + deb + "' '" + d / "root" + "' 2>&1", &log), 0) << log;
  const std::string binary = d / "root/usr/bin/printprep";
  ASSERT_TRUE(isExecutableFile(binary));
  // Declared for the machine its binary is built for (a cross build's too).
  std::string architecture;
  ASSERT_EQ(shellOutput("dpkg-deb -f '" + deb + "' Architecture", &architecture), 0);
  EXPECT_EQ(architecture, debianArchitectureOf(binary) + "\n");
  EXPECT_EQ(installedManPage(d / "root/usr/share/man/man1/printprep.1.gz"), textOf(kManPage));

  // The unpacked binary on the sample folder, beside the built one on a
  // copy of it: the same lines and the same files.
  const std::vector<std::string> names = testkit::sampleNames();
  for (const char* folder : {"packaged", "built"}) {
    ASSERT_EQ(::mkdir((d / folder).c_str(), 0755), 0);
    testkit::copySamples(d / folder);
  }
  testkit::runOptions packaged;
  packaged.binary = binary;
  packaged.cwd = d.path();
  const testkit::runResult got = testkit::runPrintprep({"packaged"}, packaged);
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.err, "");
  std::vector<std::string> want;
  for (const std::string& name : names) want.push_back("生成灰度图3：packaged/gray3/" + name + ".png");
  want.push_back("生成pdf:packaged/pdf/print.pdf");
  EXPECT_EQ(testkit::lines(got.out), want);
  EXPECT_EQ(testkit::checkOutputs(d / "packaged", names), "");

  ASSERT_EQ(testkit::runPrintprep({"built"}, d.path()).exitStatus, 0);
  for (const std::string& name : names) {
    EXPECT_EQ(testkit::readFile(d / "packaged/gray3/" + name + ".png"), testkit::readFile(d / "built/gray3/" + name + ".png"))
        << name;
  }
  EXPECT_EQ(testkit::readFile(d / "packaged/pdf/print.pdf"), testkit::readFile(d / "built/pdf/print.pdf"));
}

}  // namespace
