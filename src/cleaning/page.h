// One page's path: load the file, prepare the cleaned image in memory,
// commit it (the line, then the file). Every runner of pages takes it: the
// routine hdImageNormal3 on one thread, and the pipeline, whose workers load
// and prepare while the committer commits, and which cleans a page alone
// through hdImageNormal3 when memory ran short for it.
//
// Memory that runs short for a page is not yet its failure: the page is
// tried again once what earlier pages left held is given back (its own
// workspace's buffers, and whatever the runner holds besides: memoryGiver).
// So a page's outcome depends on the page and the memory limit, not on the
// pages before it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "cleaning/clean.h"
#include "cleaning/workspace.h"
#include "common/fs.h"
#include "common/memory_giver.h"
#include "common/records.h"
#include "common/result.h"

namespace printprep {

// An input file read whole into ws.fileBytes.
struct loadedInput {
  std::string outputPath;  // pathJoin({pathDir(input), "gray3", pathBase(input) + ".png"}, dotDot::kept)
  // Memory that cleaning it takes at most, from the file's header
  // (workspacePeakBytes, workspace.h).
  uint64_t memoryEstimateBytes = 0;
  // The file as it was read.
  fileIdentity identity;
};

// Opens inputPath, creates the "gray3" directory beside it (mode 0755; a
// failure shows up when the cleaned file is written) and reads the file
// into ws.fileBytes. Fails, creating nothing, when the input cannot be
// opened; fails when it is not a regular file or cannot be read; fails with
// resourceError::outOfMemory when memory for the paths or the file runs
// out. The output paths keep every ".." of inputPath where it stands
// (paths.h): the caller gives the path in the form it is to be printed in.
result<loadedInput> loadInput(const std::string& inputPath, cleaningWorkspace& ws);

// True when inputPath still names the file that was loaded, unchanged (see
// loadedInput::identity). An input read before its page is committed may have been
// replaced since, even by this run (a link into its own gray3 directory).
bool inputUnchanged(const std::string& inputPath, const loadedInput& loaded);

// Prints "生成灰度图3：" + outputPath, then writes png there in one piece
// (mode 0666 before the umask) when the image was encoded; when it was not,
// or the write fails, prints "[ERROR] 写入文件[" + outputPath + "]错误" and
// fails. Otherwise hands the page to pages (when given) with png and gives
// the page record. Where memory runs out for the record (before the line)
// or for the write, giver (when given) is asked for more and the step is
// tried again; the line is printed once.
result<img> commitCleaned(const std::string& outputPath, const cleanedImage& cleaned, std::span<const uint8_t> png,
                          pageSink* pages, memoryGiver* giver = nullptr);

// A cleaning workspace that is made when a page needs it and dropped, all
// its memory with it, when memory runs short.
using workspaceSlot = std::unique_ptr<cleaningWorkspace>;

// Cleans the image file at inputPath into loadInput's output path in one
// flow: prints the line, writes the file, hands the page to pages (when
// given), and gives the page record.
// Fails (silently) when the input cannot be opened, holds no decodable
// image or has no pixels; fails after printing the error line when the
// cleaned file cannot be written. Works in ws, made when empty.
//
// When memory runs short, the workspace is dropped and giver (when given)
// asked for more, and the page is tried again from its file; a try in a
// workspace made for it, when giver has nothing more to give, is the last.
// So the page is cleaned with what it needs alone if the limit allows it.
result<img> hdImageNormal3(const std::string& inputPath, workspaceSlot& ws, pageSink* pages,
                           memoryGiver* giver = nullptr);

}  // namespace printprep
