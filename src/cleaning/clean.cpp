#include "cleaning/clean.h"

#include <algorithm>
#include <new>
#include <optional>

#include "cleaning/flood.h"
#include "cleaning/png_encode.h"
#include "cleaning/threshold.h"
#include "common/checked.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/paths.h"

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

bool inputUnchanged(const std::string& inputPath, const loadedInput& loaded) {
  const result<fileIdentity> now = identityAt(inputPath);
  return now && now.value() == loaded.identity;
}

namespace {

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

// A failure for memory that ran out, made without memory of its own: the
// message fits in the string's own room.
error outOfMemory() { return fail(resourceError::outOfMemory, "out of memory"); }

}  // namespace

result<loadedInput> loadInput(const std::string& inputPath, cleaningWorkspace& ws) {
  try {
    return loadInputOrThrow(inputPath, ws);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

namespace {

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

// A failure that more free memory might turn into a success. Every decoder
// says resourceError::outOfMemory when an allocation failed; a file refused
// as too large for its size stays refused whatever memory is free.
bool lackedMemory(const error& e) {
  return result<done>(e).reason<resourceError>() == resourceError::outOfMemory;
}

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

result<img> commitCleaned(const std::string& outputPath, const cleanedImage& cleaned,
                          std::span<const uint8_t> png) {
  // The record first: without memory for it the page is left out before
  // anything is printed or written. The lines need no memory.
  std::optional<img> record;
  try {
    record = img{outputPath, static_cast<int32_t>(cleaned.width), static_cast<int32_t>(cleaned.height)};
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  consoleLine({"生成灰度图3：", outputPath});
  status written = cleaned.encoded;
  if (written) written = writeCleaned(outputPath, png);
  if (!written) {
    consoleLine({"[ERROR] 写入文件[", outputPath, "]错误"});
    return std::move(written).failure();
  }
  return std::move(*record);
}

result<img> hdImageNormal3(const std::string& inputPath, cleaningWorkspace& ws) {
  result<loadedInput> loaded = loadInput(inputPath, ws);
  if (!loaded) return std::move(loaded).failure();
  auto prepared = prepareCleaned(ws);
  if (auto* failed = std::get_if<cleaningFailure>(&prepared)) return std::move(failed->reason);
  return commitCleaned(loaded->outputPath, std::get<cleanedImage>(prepared), ws.png);
}

}  // namespace printprep
