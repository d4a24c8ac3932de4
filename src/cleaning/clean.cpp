#include "cleaning/clean.h"

#include <new>

#include "cleaning/flood.h"
#include "cleaning/png_encode.h"
#include "cleaning/threshold.h"

namespace printprep {

result<canvas> cleanImage(const grayImage& source, cleaningWorkspace& ws) {
  // The gray pass would write every pixel's gray level and sum them; the
  // threshold pass then rewrites every pixel from the source alone, so only
  // the sum is needed here.
  uint64_t graySum = 0;
  for (const uint8_t g : source.gray) graySum += g;
  canvas c;
  c.width = source.width;
  c.height = source.height;
  c.gray.swap(ws.canvasMemory);
  if (status s = thresholdPass(source, c, graySum); !s) {
    ws.canvasMemory.swap(c.gray);
    return s.failure();
  }
  if (status s = whitenBackground(source, c, ws.flood); !s) {
    ws.canvasMemory.swap(c.gray);
    return s.failure();
  }
  return c;
}

namespace {

// A failure for memory that ran out, made without memory of its own: the
// message fits in the string's own storage.
error outOfMemory() { return fail(resourceError::outOfMemory, "out of memory"); }

// The PNG form of c into ws.png; a lack of memory is a failure like any
// other of the encoder's.
status encodeInto(const canvas& c, cleaningWorkspace& ws) {
  try {
    if (status encoded = encodePng(c, ws, &ws.png); !encoded) return withContext("encoding: ", encoded.failure());
    return success();
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

// A failure that more free memory might turn into a success. Every decoder
// says resourceError::outOfMemory when an allocation failed; a file refused
// as too large for its size stays refused whatever memory is free.
bool lackedMemory(const error& e) { return result<done>(e).reason<resourceError>() == resourceError::outOfMemory; }

}  // namespace

std::variant<cleanedImage, cleaningFailure> prepareCleaned(cleaningWorkspace& ws) {
  // An image whose buffers do not fit in memory fails like any other
  // undecodable entry instead of ending the run.
  try {
    result<grayImage> source = decodeImage(ws.fileBytes, ws);
    if (!source) return cleaningFailure{source.failure(), lackedMemory(source.failure())};
    if (source->width == 0 || source->height == 0) {
      ws.gray.swap(source->gray);
      return cleaningFailure{fail("image has no pixels")};
    }
    result<canvas> c = cleanImage(source.value(), ws);
    ws.gray.swap(source->gray);
    if (!c) return cleaningFailure{c.failure(), lackedMemory(c.failure())};

    cleanedImage cleaned;
    cleaned.width = c->width;
    cleaned.height = c->height;
    cleaned.encoded = encodeInto(c.value(), ws);
    ws.canvasMemory.swap(c->gray);
    return cleaned;
  } catch (const std::bad_alloc&) {
    return cleaningFailure{outOfMemory(), true};
  }
}

bool ranOutOfMemory(const std::variant<cleanedImage, cleaningFailure>& prepared) {
  if (const auto* failed = std::get_if<cleaningFailure>(&prepared)) return failed->memoryShort;
  const status& encoded = std::get<cleanedImage>(prepared).encoded;
  return !encoded && encoded.reason<resourceError>() == resourceError::outOfMemory;
}

}  // namespace printprep
