// printprep DIR: cleans every image in DIR into DIR/gray3/NAME.png and lays
// them out, one per A4 page, in DIR/pdf/print.pdf.
#include <csignal>
#include <string>
#include <vector>

#include "cleaning/clean.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/records.h"
#include "document/layout.h"

namespace printprep {
namespace {

// One entry: its page record, or nothing when it could not be cleaned.
result<img> dealImg(const std::string& entryPath) { return hdImageNormal3(entryPath); }

int run(int argc, char** argv) {
  if (argc < 2) {
    consoleLine("[ERROR] 请输入要处理的目录!!");
    return 0;
  }
  const std::string directory = argv[1];
  result<std::vector<dirEntry>> listing = listDirectory(directory);
  if (!listing) {
    consoleLine("[ERROR] 读取目录[" + directory + "]错误");
    return 0;
  }

  std::vector<img> imgs;
  for (const dirEntry& entry : listing.value()) {
    if (entry.isDirectory) continue;
    if (entry.name.front() == '.') continue;
    result<img> page = dealImg(pathJoin({directory, entry.name}));
    if (page) imgs.push_back(std::move(page).value());
  }
  // The cleaning's buffers, sized for the largest image, are not needed
  // while the document is assembled.
  releaseCleaningBuffers();
  createPdf(imgs, pathJoin({directory, "pdf/print.pdf"}));
  return 0;
}

}  // namespace
}  // namespace printprep

int main(int argc, char** argv) {
  // A closed reader of standard output must not end the run before the
  // files are written, and a file-size limit must turn into a failed write
  // (reported, the run goes on) rather than a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // An interrupted run (Ctrl-C, kill, a closed terminal) removes the
  // temporary file it was writing before it ends.
  printprep::installInterruptCleanup();
  return printprep::run(argc, argv);
}
