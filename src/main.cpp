// printprep DIR: cleans every image in DIR into DIR/gray3/NAME.png and lays
// them out, one per A4 page, in DIR/pdf/print.pdf.
#include <string>
#include <vector>

#include "batch.h"
#include "common/process.h"

int main(int argc, char** argv) {
  printprep::setUpProcess();
  const std::vector<std::string> args(argv, argv + (argc > 0 ? argc : 0));
  return printprep::runBatch(args);
}
