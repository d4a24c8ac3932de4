#include "batch/batch.h"

#include <algorithm>
#include <new>

#include "batch/pipeline.h"
#include "cleaning/image.h"
#include "cleaning/page.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/machine.h"
#include "common/paths.h"
#include "common/progress.h"
#include "common/threads.h"
#include "document/layout.h"

namespace printprep {
namespace {

// What the rest of the process holds besides the pages: the program and its
// libraries, the listing and the page records, the document's bookkeeping.
constexpr uint64_t kProcessMarginBytes = uint64_t{64} << 20;

// One page after another on the calling thread, in one workspace.
void cleanOneByOne(const std::vector<std::string>& paths, pageSink* pages, statusLine& progress) {
  workspaceSlot ws;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The routine turns every lack of memory into a failure of the page.
    (void)hdImageNormal3(paths[i], ws, pages);
    progress.update(i + 1);
  }
}

// The pages, each handed to pages as it is committed.
void cleanInto(const std::vector<std::string>& entryPaths, const runLimits& limits, pageSink* pages,
               statusLine& progress, batchStats* stats) {
  const unsigned workers = static_cast<unsigned>(std::min<size_t>(limits.workers, entryPaths.size()));
  if (workers > 1 &&
      runPipeline(entryPaths, workers, limits.memoryBudgetBytes, limits.threads, pages, progress, stats)) {
    return;
  }
  // One worker, or not even the pipeline's bookkeeping or a thread could
  // be had: one thread cleans them.
  if (stats != nullptr) *stats = batchStats{};
  cleanOneByOne(entryPaths, pages, progress);
}

}  // namespace

runLimits machineLimits(size_t entryCount) noexcept {
  runLimits limits;
  limits.workers = static_cast<unsigned>(std::clamp<size_t>(usableCpus(), 1, std::max<size_t>(entryCount, 1)));
  const uint64_t available = memoryAvailableBytes();
  const uint64_t margin = kProcessMarginBytes + uint64_t{limits.workers} * kWorkerStackBytes;
  limits.memoryBudgetBytes = available > margin ? available - margin : 0;
  return limits;
}

int runBatch(const std::vector<std::string>& args, const runLimits* limits, batchStats* stats) {
  if (args.size() < 2) {
    consoleLine("[ERROR] 请输入要处理的目录!!");
    return 0;
  }
  const std::string& directory = args[1];
  std::vector<std::string> entryPaths;
  std::string documentPath;
  try {
    result<std::vector<dirEntry>> listing = listDirectory(directory);
    if (!listing) {
      consoleLine({"[ERROR] 读取目录[", directory, "]错误"});
      return 0;
    }
    // Paths are cleaned lexically, but the kernel resolves "link/.." after
    // following the link: where the cleaned argument names another
    // directory than the one listed, every path keeps the argument's ".."
    // elements. The entry paths are made here in their final form; what is
    // built from them (the cleaned files' paths) keeps them as they are.
    const dotDot rule = sameFile(directory, pathClean(directory)) ? dotDot::lexical : dotDot::kept;
    for (const dirEntry& entry : listing.value()) {
      if (entry.isDirectory) continue;
      if (entry.name.front() == '.') continue;
      entryPaths.push_back(pathJoin({directory, entry.name}, rule));
    }
    documentPath = pathJoin({directory, "pdf/print.pdf"}, rule);
  } catch (const std::bad_alloc&) {
    // The listing or the paths do not fit in memory; the line needs none.
    consoleLine({"[ERROR] 读取目录[", directory, "]错误"});
    return 0;
  }
  // Reading the machine's limits cannot fail (machine.h): with too little
  // memory to read them they come back as one CPU and no memory to spare.
  const runLimits chosen = limits != nullptr ? *limits : machineLimits(entryPaths.size());
  // The line counts the entries that are images by their first bytes.
  statusLine progress;
  progress.start(entryPaths.size(), [&entryPaths](size_t i) { return fileLooksLikeImage(entryPaths[i]); });
  // The document grows as the pages are committed, so that it is ready
  // soon after the last one.
  printDocument document;
  document.begin(documentPath, entryPaths.size());
  cleanInto(entryPaths, chosen, &document, progress, stats);
  // The line stays while the document is saved, which can take a moment
  // on a slow disk, and goes with the run's last console line.
  document.finish();
  progress.finish();
  return 0;
}

}  // namespace printprep
