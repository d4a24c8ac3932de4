// The test kit's sample folders: the sample pages, the public conformance
// files, and the check of a finished run's outputs.
#include "testkit.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

namespace fs = std::filesystem;

// Gives "" when the folder is absent, so a caller can tell that there is no corpus; the error_code
// overloads keep a missing path from throwing.
std::string corpusDir() {
  const std::string dir = PRINTPREP_CORPUS;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return fs::canonical(dir, ec).string();
  return "";
}

std::string samplesDir() { return std::string(PRINTPREP_SOURCE_DIR) + "/examples"; }

// Directory order is unspecified, so the sort gives each run the same sequence.
std::vector<std::string> sampleNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(samplesDir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The target folder must exist already, and copy_file throws if a file of that name is there.
void copySamples(const std::string& dir) {
  for (const std::string& name : sampleNames()) fs::copy_file(samplesDir() + "/" + name, dir + "/" + name);
}

// Returns "" for a good run, otherwise the first problem found. An input a.jpg must yield
// gray3/a.jpg.png and one page of print.pdf.
std::string checkOutputs(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> want;
  for (const std::string& name : names) want.push_back(name + ".png");
  std::sort(want.begin(), want.end());
  std::string why;
  std::vector<std::string> got = namesIn(dir + "/gray3", &why);
  if (!why.empty()) return why;
  if (got != want) {
    std::string list;
    for (const std::string& n : got) list += " " + n;
    return dir + "/gray3 holds" + list;
  }
  for (const std::string& name : want) {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> gray;
    why = readCleanedGray(dir + "/gray3/" + name, &w, &h, &gray);
    if (!why.empty()) return name + ": " + why;
  }
  got = namesIn(dir + "/pdf", &why);
  if (!why.empty()) return why;
  if (got != std::vector<std::string>{"print.pdf"}) return dir + "/pdf holds more than print.pdf";
  const std::string pdfPath = dir + "/pdf/print.pdf";
  const std::string pdf = readText(pdfPath);
  if (!pdf.starts_with("%PDF-1.7") || !pdf.ends_with("%%EOF\n")) return pdfPath + ": not a whole PDF file";
  // Without qpdf on the machine the deeper PDF checks are skipped and the run passes here.
  if (programPath("qpdf").empty()) return "";
  std::string report;
  if (shellOutput("qpdf --check '" + pdfPath + "' 2>&1", &report) != 0) return "qpdf --check: " + report;
  // qpdf prints the count and a newline, so three names must give exactly "3\n".
  if (shellOutput("qpdf --show-npages '" + pdfPath + "'", &report) != 0 ||
      report != std::to_string(names.size()) + "\n") {
    return pdfPath + ": page count " + report;
  }
  return "";
}

}  // namespace testkit
