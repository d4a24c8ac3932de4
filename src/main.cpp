// printprep DIR: cleans every image in DIR into DIR/gray3/NAME.png and lays
// them out, one per A4 page, in DIR/pdf/print.pdf.
#include <csignal>
#include <new>
#include <string>
#include <vector>

#include "batch.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/machine.h"

int main(int argc, char** argv) {
  // A closed reader of standard output must not end the run before the
  // files are written, and a file-size limit must turn into a failed write
  // (reported, the run goes on) rather than a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // An interrupted run (Ctrl-C, kill, a closed terminal) removes the
  // temporary file it was writing before it ends.
  printprep::installInterruptCleanup();
  // Before any thread starts: the pages' memory, not per-thread malloc
  // arenas, should take what an address-space limit allows.
  printprep::limitMallocArenas();
  std::vector<std::string> args;
  try {
    args.assign(argv, argv + (argc > 0 ? argc : 0));
  } catch (const std::bad_alloc&) {
    // Not even the arguments fit in memory: the run ends as one whose
    // directory cannot be listed, with a line that needs no memory.
    if (argc < 2) {
      printprep::consoleLine("[ERROR] 请输入要处理的目录!!");
    } else {
      printprep::consoleLine({"[ERROR] 读取目录[", argv[1], "]错误"});
    }
    return 0;
  }
  return printprep::runBatch(args);
}
