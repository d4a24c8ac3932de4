// printprep DIR: cleans every image in DIR into DIR/gray3/NAME.png and lays
// them out, one per A4 page, in DIR/pdf/print.pdf.
#include <new>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "common/console.h"
#include "common/process.h"

int main(int argc, char** argv) {
  printprep::setUpProcess();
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
