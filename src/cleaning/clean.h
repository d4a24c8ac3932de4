// The cleaning of one image in memory: prepareCleaned decodes the file that
// loadInput read (page.h), runs the three passes and encodes the PNG bytes,
// printing and writing nothing, so that it can run on several threads while
// the files are written in order by one (commitCleaned, page.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "cleaning/image.h"
#include "cleaning/workspace.h"
#include "common/records.h"
#include "common/result.h"

namespace printprep {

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

// Whether memory ran short for a preparation: for its cleaning, or for the
// encoding after it. The same file may pass with more memory free.
bool ranOutOfMemory(const std::variant<cleanedImage, cleaningFailure>& prepared);

// The three passes on a decoded image: gray levels, the mean threshold, the
// background whitening. Fails when the image is not what the passes take:
// holdsPixels(source) (image.h), so width and height at least 1. The canvas
// takes the memory of ws.canvasMemory (hand it back with ws.canvasMemory.swap(c.gray))
// and the flood works in ws.flood. Buffers that cannot grow throw
// std::bad_alloc. After a failure ws.canvasMemory has its memory back and the
// flood's buffers hold anything.
result<canvas> cleanImage(const grayImage& source, cleaningWorkspace& ws);

}  // namespace printprep
