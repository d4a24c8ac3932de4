// Installing and packaging: what `cmake --install` puts where, and the Debian
// package of this build tree, unpacked into a temporary root and run there
// on the sample folder, with the licence and changelog Debian expects beside
// every package.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "testkit.h"

namespace {

using testkit::shellOutput;
using testkit::tempDir;

const std::string kBuildDir = PRINTPREP_BUILD_DIR;
const std::string kManPage = std::string(PRINTPREP_SOURCE_DIR) + "/doc/printprep.1";
const std::string kChangelog = std::string(PRINTPREP_SOURCE_DIR) + "/doc/changelog";

// share/doc/printprep/copyright, written out here rather than derived from
// LICENSE as the build does, so that a changed licence or holder, or a file
// that no longer follows Debian's machine-readable format 1.0 (Expat is
// Debian's name for this MIT text), is seen.
const char kCopyright[] = R"(Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: printprep

Files: *
Copyright: 2026 The printprep authors
License: Expat
 Permission is hereby granted, free of charge, to any person obtaining a copy
 of this software and associated documentation files (the "Software"), to deal
 in the Software without restriction, including without limitation the rights
 to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
 copies of the Software, and to permit persons to whom the Software is
 furnished to do so, subject to the following conditions:
 .
 The above copyright notice and this permission notice shall be included in all
 copies or substantial portions of the Software.
 .
 THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
 IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
 FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
 AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
 LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
 OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
 SOFTWARE.
)";

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// The manual page as installed, uncompressed, or "" when it cannot be read.
std::string installedManPage(const std::string& gzPath) {
  std::string text;
  return shellOutput("gzip -dc '" + gzPath + "'", &text) == 0 ? text : "";
}

// What is wrong with an installed changelog.gz, or "": it must be
// doc/changelog compressed with neither the file's name nor a time in the
// gzip header (gzip -n, so that two builds give the same bytes), open with
// the entry of this version, and read as a Debian changelog without a
// warning.
std::string changelogProblem(const std::string& gzPath) {
  if (!testkit::exists(gzPath)) return gzPath + " is missing";
  const std::vector<uint8_t> gz = testkit::readFile(gzPath);
  if (gz.size() < 18 || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8) return "not a gzip file";
  if ((gz[3] & 0x08) != 0) return "the gzip header names the file";
  if (gz[4] != 0 || gz[5] != 0 || gz[6] != 0 || gz[7] != 0) return "the gzip header holds a time";
  std::string text;
  if (shellOutput("gzip -dc '" + gzPath + "'", &text) != 0) return "does not decompress";
  if (text != testkit::readText(kChangelog)) return "is not doc/changelog";
  const std::vector<std::string> lines = testkit::lines(text);
  const std::string head = "printprep (" PRINTPREP_VERSION ") unstable; urgency=medium";
  if (lines.empty() || lines[0] != head) return "first line is not \"" + head + "\"";
  if (!testkit::programPath("dpkg-parsechangelog").empty()) {
    std::string parsed;
    if (shellOutput("gzip -dc '" + gzPath + "' | dpkg-parsechangelog -l - 2>&1", &parsed) != 0 ||
        !parsed.starts_with("Source: printprep\nVersion: " PRINTPREP_VERSION "\n") ||
        parsed.find("warning") != std::string::npos) {
      return "dpkg-parsechangelog reads:\n" + parsed;
    }
  }
  return "";
}

// What is wrong with the form of a Maintainer line, or "": it must be
// "Name <local@host>". That is all a packager's own line is held to (the
// README's example, 'Name <mail@host>', passes).
std::string maintainerFormProblem(const std::string& line) {
  const size_t open = line.find(" <");
  const size_t at = line.rfind('@');
  if (open == std::string::npos || open == 0 || !line.ends_with(">") || at == std::string::npos || at <= open + 2 ||
      at + 2 >= line.size()) {
    return "not \"Name <address>\"";
  }
  return "";
}

// What is wrong with the project's own Maintainer line, or "": well formed,
// with an address in a domain that can receive mail: not one kept for
// examples and tests (RFC 2606, RFC 6761), which is what a placeholder uses.
std::string projectMaintainerProblem(const std::string& line) {
  if (std::string why = maintainerFormProblem(line); !why.empty()) return why;
  const size_t at = line.rfind('@');
  std::string domain = line.substr(at + 1, line.size() - at - 2);
  for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (domain.find('.') == std::string::npos) return "the address has no domain";
  for (const std::string reserved : {"example.org", "example.com", "example.net", "localhost"}) {
    if (domain == reserved || domain.ends_with("." + reserved)) return "a placeholder address";
  }
  for (const std::string top : {".example", ".invalid", ".test", ".localhost", ".local"}) {
    if (domain.ends_with(top)) return "a placeholder address";
  }
  return "";
}

// The Debian architecture of a 64-bit ELF program, from the machine field of
// its header, which is in the program's own byte order (EI_DATA: 1 little,
// 2 big), or "" for any other.
std::string debianArchitectureOf(const std::string& path) {
  const std::vector<uint8_t> h = testkit::readFile(path);
  if (h.size() < 20 || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[4] != 2) return "";
  if (h[5] != 1 && h[5] != 2) return "";
  const int machine = h[5] == 1 ? h[18] | (h[19] << 8) : (h[18] << 8) | h[19];
  switch (machine) {
    case 62: return "amd64";   // EM_X86_64
    case 183: return "arm64";  // EM_AARCH64
    case 22: return "s390x";   // EM_S390, 64-bit
    default: return "";
  }
}

TEST(Install, BinaryManualPageAndLicenceBelowPrefixAndDestdir) {
  tempDir d;
  std::string log;
  ASSERT_EQ(shellOutput(
                "DESTDIR='" + d / "stage" + "' '" CMAKE_COMMAND "' --install '" + kBuildDir + "' --prefix /opt/pp 2>&1",
                &log),
            0)
      << log;
  EXPECT_TRUE(isExecutableFile(d / "stage/opt/pp/bin/printprep"));
  EXPECT_EQ(installedManPage(d / "stage/opt/pp/share/man/man1/printprep.1.gz"), testkit::readText(kManPage));
  ASSERT_TRUE(testkit::exists(d / "stage/opt/pp/share/doc/printprep/copyright"));
  EXPECT_EQ(testkit::readText(d / "stage/opt/pp/share/doc/printprep/copyright"), kCopyright);
  EXPECT_EQ(changelogProblem(d / "stage/opt/pp/share/doc/printprep/changelog.gz"), "");
}

// Every path below root, files and folders, relative to it.
std::vector<std::string> treeBelow(const std::string& root) {
  std::vector<std::string> paths;
  if (!std::filesystem::exists(root)) return paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    paths.push_back(entry.path().string().substr(root.size()));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// make install then make uninstall, with the same DESTDIR and PREFIX,
// through the script both run: what was there before is all that is left.
TEST(Install, UninstallLeavesWhatWasThereBefore) {
  const std::string script = std::string(PRINTPREP_SOURCE_DIR) + "/scripts/install.sh";
  const struct {
    const char* what;
    std::vector<std::string> before;  // files there before the install
    bool recordKept;                  // the build folder still has the install's record
    std::vector<std::string> after;   // what is left below the stage folder
  } cases[] = {
      {"into a new folder: nothing is left, the folder itself included", {}, true, {}},
      {"beside other files: their folders stay, and so do they",
       {"/opt/pp/bin/other", "/opt/pp/share/man/man1/other.1"},
       true,
       {"/opt", "/opt/pp", "/opt/pp/bin", "/opt/pp/bin/other", "/opt/pp/share", "/opt/pp/share/man",
        "/opt/pp/share/man/man1", "/opt/pp/share/man/man1/other.1"}},
      {"with the record gone: the files go, of the folders only the tool's own",
       {},
       false,
       {"/opt", "/opt/pp", "/opt/pp/bin", "/opt/pp/share", "/opt/pp/share/doc", "/opt/pp/share/man",
        "/opt/pp/share/man/man1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tempDir d;
    const std::string stage = d / "stage";
    for (const std::string& file : c.before) {
      std::filesystem::create_directories(std::filesystem::path(stage + file).parent_path());
      testkit::writeText(stage + file, "not ours\n");
    }
    const std::string run = "DESTDIR='" + stage + "' bash '" + script + "' ";
    const std::string where = " '" + kBuildDir + "' /opt/pp 2>&1";
    std::string log;
    ASSERT_EQ(shellOutput(run + "install" + where, &log), 0) << log;
    ASSERT_TRUE(isExecutableFile(stage + "/opt/pp/bin/printprep")) << log;
    // Installing twice changes nothing of what the first install made.
    ASSERT_EQ(shellOutput(run + "install" + where, &log), 0) << log;
    if (!c.recordKept) {
      std::string key;
      ASSERT_EQ(shellOutput("printf '%s\\n%s\\n' '" + stage + "' /opt/pp | cksum | cut -d' ' -f1", &key), 0);
      std::filesystem::remove(kBuildDir + "/install-records/" + key.substr(0, key.size() - 1));
    }
    ASSERT_EQ(shellOutput(run + "uninstall" + where, &log), 0) << log;
    EXPECT_EQ(treeBelow(stage), c.after) << log;
    for (const std::string& file : c.before) EXPECT_EQ(testkit::readText(stage + file), "not ours\n");
  }
}

TEST(Install, LicenceAtTheRootIsMitHeldByTheProject) {
  const std::string licence = testkit::readText(std::string(PRINTPREP_SOURCE_DIR) + "/LICENSE");
  const std::vector<std::string> lines = testkit::lines(licence);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "MIT License");
  EXPECT_EQ(lines[2], "Copyright (c) 2026 The printprep authors");
  // Its terms, word for word, are those the package's copyright file carries.
  const std::string copyright = kCopyright;
  std::string terms;
  for (const std::string& line : testkit::lines(copyright.substr(copyright.find("\n Permission") + 1))) {
    terms += (line == " ." ? "" : line.substr(1)) + "\n";
  }
  EXPECT_NE(licence.find("\n\n" + terms), std::string::npos) << terms;
  EXPECT_TRUE(licence.ends_with(terms));
}

// The project's own Maintainer line, which a build tree has unless a
// packager sets theirs, is a real address, and the README names it; a
// packager's line is held to its form only, and the README's example of one
// passes that.
TEST(Package, MaintainerLinesOfTheProjectAndOfAPackager) {
  EXPECT_EQ(projectMaintainerProblem(PRINTPREP_PROJECT_MAINTAINER), "");
  const std::string readme = testkit::readText(std::string(PRINTPREP_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find("`" PRINTPREP_PROJECT_MAINTAINER "`"), std::string::npos);
  const std::string option = "-DPRINTPREP_MAINTAINER='";
  const size_t at = readme.find(option);
  ASSERT_NE(at, std::string::npos) << "the README gives no example of " << option;
  const size_t from = at + option.size();
  const std::string example = readme.substr(from, readme.find('\'', from) - from);
  EXPECT_EQ(maintainerFormProblem(example), "") << example;

  const struct {
    const char* line;
    bool wellFormed;  // a packager's line may be this
    bool real;        // the project's may be this
  } lines[] = {
      {"Jane Doe <jane@doe.name>", true, true},
      {"Name <mail@host>", true, false},
      {"printprep developers <printprep@example.org>", true, false},
      {"Jane Doe <jane@mail.invalid>", true, false},
      {"jane@doe.name", false, false},
      {" <jane@doe.name>", false, false},
      {"Jane Doe <@doe.name>", false, false},
      {"Jane Doe <jane@>", false, false},
  };
  for (const auto& l : lines) {
    EXPECT_EQ(maintainerFormProblem(l.line).empty(), l.wellFormed) << l.line;
    EXPECT_EQ(projectMaintainerProblem(l.line).empty(), l.real) << l.line;
  }
}

TEST(Package, DebianPackageDeclaresItselfAndRunsUnpacked) {
  if (testkit::programPath("dpkg-deb").empty() || testkit::programPath("dpkg-shlibdeps").empty()) {
    GTEST_SKIP() << "dpkg-dev is not installed";
  }
  tempDir d;
  std::string log;
  ASSERT_EQ(shellOutput("cd '" + kBuildDir + "' && '" CPACK_COMMAND "' -G DEB -B '" + d / "out" + "' 2>&1", &log), 0)
      << log;
  std::vector<std::string> debs;
  for (const auto& e : std::filesystem::directory_iterator(d / "out")) {
    if (e.path().extension() == ".deb") debs.push_back(e.path().string());
  }
  ASSERT_EQ(debs.size(), 1u) << log;
  const std::string deb = debs[0];

  auto is = [](const std::string& want) { return [want](const std::string& v) { return v == want; }; };
  auto has = [](const std::string& part) {
    return [part](const std::string& v) { return v.find(part) != std::string::npos; };
  };
  struct field {
    const char* name;
    std::function<bool(const std::string&)> ok;
  };
  const field fields[] = {
      {"Package", is("printprep")},
      {"Version", is(PRINTPREP_VERSION)},
      // The line this tree was configured with (the project's own unless a
      // packager set theirs), well formed.
      {"Maintainer",
       [](const std::string& v) { return v == PRINTPREP_MAINTAINER && maintainerFormProblem(v).empty(); }},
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
  EXPECT_EQ(installedManPage(d / "root/usr/share/man/man1/printprep.1.gz"), testkit::readText(kManPage));
  // The licence and the changelog where Debian keeps them for every package:
  // the copyright file uncompressed, the changelog compressed, both plain
  // files readable by all and owned by root.
  ASSERT_TRUE(testkit::exists(d / "root/usr/share/doc/printprep/copyright"));
  EXPECT_EQ(testkit::readText(d / "root/usr/share/doc/printprep/copyright"), kCopyright);
  EXPECT_EQ(changelogProblem(d / "root/usr/share/doc/printprep/changelog.gz"), "");
  std::string listing;
  ASSERT_EQ(shellOutput("dpkg-deb -c '" + deb + "'", &listing), 0);
  for (const char* file : {"copyright", "changelog.gz"}) {
    bool listed = false;
    for (const std::string& line : testkit::lines(listing)) {
      if (!line.ends_with(std::string(" ./usr/share/doc/printprep/") + file)) continue;
      listed = true;
      EXPECT_TRUE(line.starts_with("-rw-r--r-- root/root ")) << line;
    }
    EXPECT_TRUE(listed) << file << " not in\n" << listing;
  }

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
    EXPECT_EQ(testkit::readFile(d / "packaged/gray3/" + name + ".png"),
              testkit::readFile(d / "built/gray3/" + name + ".png"))
        << name;
  }
  EXPECT_EQ(testkit::readFile(d / "packaged/pdf/print.pdf"), testkit::readFile(d / "built/pdf/print.pdf"));
}

// The same sources make the same package, byte for byte, whenever it is
// made: every date inside is the date of the sources, not the clock's, and
// the entries come in the order of their names. The two packages are made
// in different seconds, and with SOURCE_DATE_EPOCH unset, so that only the
// build's own choice of date can make them equal.
TEST(Package, TwoPackagesOfTheSameSourcesAreTheSameBytes) {
  if (testkit::programPath("dpkg-deb").empty() || testkit::programPath("dpkg-shlibdeps").empty()) {
    GTEST_SKIP() << "dpkg-dev is not installed";
  }
  tempDir d;
  std::vector<std::string> debs;
  for (const char* out : {"first", "second"}) {
    if (!debs.empty()) {
      const auto second = [] { return std::chrono::system_clock::now().time_since_epoch() / std::chrono::seconds(1); };
      const auto was = second();
      while (second() == was) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string log;
    ASSERT_EQ(shellOutput("cd '" + kBuildDir + "' && env -u SOURCE_DATE_EPOCH '" CPACK_COMMAND "' -G DEB -B '" +
                              d / out + "' 2>&1",
                          &log),
              0)
        << log;
    for (const auto& e : std::filesystem::directory_iterator(d / out)) {
      if (e.path().extension() == ".deb") debs.push_back(e.path().string());
    }
  }
  ASSERT_EQ(debs.size(), 2u);
  EXPECT_TRUE(testkit::readFile(debs[0]) == testkit::readFile(debs[1])) << debs[0] << " and " << debs[1] << " differ";

  std::string listing;
  ASSERT_EQ(shellOutput("dpkg-deb -c '" + debs[0] + "'", &listing), 0);
  std::vector<std::string> paths;
  for (const std::string& line : testkit::lines(listing)) paths.push_back(line.substr(line.find(" ./") + 1));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end())) << listing;
}

}  // namespace
