#include "cleaning/page.h"

#include <new>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/console.h"
#include "common/paths.h"

namespace printprep {
namespace {

// A failure for memory that ran out, made without memory of its own: the
// message fits in the string's own storage.
error outOfMemory() { return fail(resourceError::outOfMemory, "out of memory"); }

bool isOutOfMemory(const status& s) { return !s && s.reason<resourceError>() == resourceError::outOfMemory; }

// loadInput's work; throws std::bad_alloc when memory for the paths or the
// file runs out.
result<loadedInput> loadInputOrThrow(const std::string& inputPath, cleaningWorkspace& ws) {
  result<inputFile> input = inputFile::open(inputPath);
  if (!input) return input.failure();

  // The output directory comes before decoding, so a file that turns out not
  // to be an image still leaves it behind. A failure here shows up when the
  // cleaned file is written.
  const std::string outputDir = pathJoin({pathDir(inputPath, dotDot::kept), "gray3"}, dotDot::kept);
  (void)makeDirectories(outputDir, 0755);

  if (status read = input->readAll(&ws.fileBytes); !read) return read.failure();
  loadedInput loaded;
  // readAll has refused anything that is not a regular file.
  if (result<fileIdentity> id = identityOf(input->descriptor())) loaded.identity = id.value();
  loaded.outputPath = pathJoin({outputDir, pathBase(inputPath) + ".png"}, dotDot::kept);
  loaded.memoryEstimateBytes = workspacePeakBytes(ws.fileBytes);
  return loaded;
}

// Whole or absent, but not flushed one by one: a power loss can lose
// cleaned files, and a rerun makes them again. The document is flushed. A
// write that memory runs out for fails like any other write.
status writeCleaned(const std::string& outputPath, std::span<const uint8_t> png) {
  try {
    return replaceFile(outputPath, png, 0666, outputFile::durability::none);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

// What a page's own workspace gives back at its commit, then what its
// runner gives. The PNG bytes are out of the workspace by then.
class workspaceGiver final : public memoryGiver {
 public:
  workspaceGiver(workspaceSlot& ws, memoryGiver* beyond) : ws_(ws), beyond_(beyond) {}
  bool giveBack() override {
    const bool held = ws_ != nullptr;
    ws_.reset();
    const bool more = beyond_ != nullptr && beyond_->giveBack();
    return held || more;
  }

 private:
  workspaceSlot& ws_;
  memoryGiver* beyond_;
};

// One try of a page up to its commit: read and prepared in ws.
struct preparedPage {
  result<loadedInput> loaded = error{};
  std::variant<cleanedImage, cleaningFailure> prepared;
  bool memoryShort = false;
};

preparedPage loadAndPrepare(const std::string& inputPath, cleaningWorkspace& ws) {
  preparedPage p;
  p.loaded = loadInput(inputPath, ws);
  if (!p.loaded) {
    p.memoryShort = p.loaded.reason<resourceError>() == resourceError::outOfMemory;
    return p;
  }
  p.prepared = prepareCleaned(ws);
  p.memoryShort = ranOutOfMemory(p.prepared);
  return p;
}

}  // namespace

result<loadedInput> loadInput(const std::string& inputPath, cleaningWorkspace& ws) {
  try {
    return loadInputOrThrow(inputPath, ws);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

bool inputUnchanged(const std::string& inputPath, const loadedInput& loaded) {
  try {
    const result<fileIdentity> now = identityAt(inputPath);
    return now && now.value() == loaded.identity;
  } catch (const std::bad_alloc&) {
    return false;  // not known to be unchanged: read again
  }
}

result<img> commitCleaned(const std::string& outputPath, const cleanedImage& cleaned, std::span<const uint8_t> png,
                          pageSink* pages, memoryGiver* giver) {
  // The record first: without memory for it the page is left out before
  // anything is printed or written. The lines need no memory.
  std::optional<img> record;
  while (!record) {
    try {
      record = img{outputPath, static_cast<int32_t>(cleaned.width), static_cast<int32_t>(cleaned.height)};
    } catch (const std::bad_alloc&) {
      if (giver == nullptr || !giver->giveBack()) return outOfMemory();
    }
  }
  consoleLine({"生成灰度图3：", outputPath});
  status written = cleaned.encoded;
  if (written) {
    written = writeCleaned(outputPath, png);
    while (isOutOfMemory(written) && giver != nullptr && giver->giveBack()) written = writeCleaned(outputPath, png);
  }
  if (!written) {
    consoleLine({"[ERROR] 写入文件[", outputPath, "]错误"});
    return std::move(written).failure();
  }
  // From the bytes just written, not from the file: it is not read back.
  if (pages != nullptr) pages->addPage(*record, png, giver);
  return std::move(*record);
}

result<img> hdImageNormal3(const std::string& inputPath, workspaceSlot& ws, pageSink* pages, memoryGiver* giver) {
  for (;;) {
    // A workspace made for this try holds nothing of earlier pages.
    const bool fresh = ws == nullptr;
    if (fresh) {
      try {
        ws = std::make_unique<cleaningWorkspace>();
      } catch (const std::bad_alloc&) {
        if (giver != nullptr && giver->giveBack()) continue;
        return outOfMemory();
      }
    }
    preparedPage p = loadAndPrepare(inputPath, *ws);
    if (p.memoryShort) {
      // Asked first, so that the runner gives what it holds even when the
      // workspace alone might have been enough.
      const bool more = giver != nullptr && giver->giveBack();
      if (more || !fresh) {
        ws.reset();
        continue;
      }
    }
    if (!p.loaded) return std::move(p.loaded).failure();
    if (auto* failed = std::get_if<cleaningFailure>(&p.prepared)) return std::move(failed->reason);
    // The bytes leave the workspace, which can then be given back whole if
    // memory runs out for the write; they return to it for the next page.
    std::vector<uint8_t> png;
    png.swap(ws->png);
    workspaceGiver commitGiver(ws, giver);
    result<img> committed =
        commitCleaned(p.loaded->outputPath, std::get<cleanedImage>(p.prepared), png, pages, &commitGiver);
    if (ws) ws->png.swap(png);
    return committed;
  }
}

}  // namespace printprep
