// `workspace_peak FILE`: cleans FILE in memory (loadInput, prepareCleaned)
// in a workspace that starts empty, and prints the bytes of address space
// that took beyond what the fresh process had before (/proc/self/status:
// VmPeak less VmSize), or nothing when the file was not cleaned.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <variant>

#include "cleaning/clean.h"
#include "cleaning/page.h"
#include "cleaning/workspace.h"

namespace {

unsigned long long statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const unsigned long long before = statusKiB("VmSize:");
  printprep::cleaningWorkspace ws;
  const auto loaded = printprep::loadInput(argv[1], ws);
  if (!loaded || !std::holds_alternative<printprep::cleanedImage>(printprep::prepareCleaned(ws))) return 1;
  std::printf("%llu\n", (statusKiB("VmPeak:") - before) * 1024);
  return 0;
}
