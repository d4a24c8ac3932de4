// The cleaning routine: one input file in, one cleaned PNG file out.
//
// It comes in two halves so that the work in memory can run on several
// threads while the files are written in order by one: prepareCleaned
// reads, decodes, cleans and encodes an image without printing or writing
// anything but the output directory; commitCleaned prints the line and
// writes the file. hdImageNormal3 is the two in a row.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "cleaning/image.h"
#include "cleaning/workspace.h"
#include "common/fs.h"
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
// opened; fails when it is not a regular file or cannot be read. The
// output paths keep every ".." of inputPath where it stands (paths.h): the
// caller gives the path in the form it is to be printed in.
result<loadedInput> loadInput(const std::string& inputPath, cleaningWorkspace& ws);

// True when inputPath still names the file that was loaded, unchanged (see
// loadedInput::identity). An input read ahead of its turn may have been
// replaced since, even by this run (a link into its own gray3 directory).
bool inputUnchanged(const std::string& inputPath, const loadedInput& loaded);

// The cleaning of a loaded input in memory.
struct cleanedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  // The cleaned file's bytes are in ws.png when this holds; when it does
  // not, the image was cleaned but could not be encoded, which is reported
  // like a failed write.
  status encoded = success();
};

// A failure of prepareCleaned: the entry is skipped without a message.
// memoryShort tells that memory ran out (rather than the file being
// refused), so that the same file might pass with more memory free; the
// decoders give resourceError::outOfMemory for it, whatever the format.
struct cleaningFailure {
  error reason;
  bool memoryShort = false;
};

// Decodes ws.fileBytes, runs the three passes (cleanImage) and encodes the
// PNG bytes into ws.png. Prints nothing; running out of memory is a
// failure with memoryShort set. Nothing of ws is needed
// afterwards but ws.png. After a failure ws.fileBytes is as it was, ws.png
// holds nothing of use, and every other buffer may be empty (its memory
// lost with the failed image) or hold anything: the workspace serves the
// next image either way.
std::variant<cleanedImage, cleaningFailure> prepareCleaned(cleaningWorkspace& ws);

// Prints "生成灰度图3：" + outputPath, then writes png there in one piece
// (mode 0666 before the umask) when the image was encoded; when it was not,
// or the write fails, prints "[ERROR] 写入文件[" + outputPath + "]错误" and
// fails. Gives the page record otherwise.
result<img> commitCleaned(const std::string& outputPath, const cleanedImage& cleaned,
                          std::span<const uint8_t> png);

// Cleans the image file at inputPath into loadInput's output path in one
// flow: prints the line and writes the file, and gives the page record.
// Fails (silently) when the input cannot be opened, holds no decodable
// image or has no pixels; fails after printing the error line when the
// cleaned file cannot be written.
result<img> hdImageNormal3(const std::string& inputPath, cleaningWorkspace& ws);

// The three passes on a decoded image: gray levels, the mean threshold, the
// background whitening. Fails when the image is not what the passes take:
// holdsPixels(source) (image.h), so width and height at least 1. The canvas
// takes the memory of ws.canvasMemory (hand it back with ws.canvasMemory.swap(c.gray))
// and the flood works in ws.flood. Buffers that cannot grow throw
// std::bad_alloc. After a failure ws.canvasMemory has its memory back and the
// flood's buffers hold anything.
result<canvas> cleanImage(const grayImage& source, cleaningWorkspace& ws);

}  // namespace printprep
