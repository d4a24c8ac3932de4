#include "cleaning/clean.h"

#include <new>

#include "cleaning/flood.h"
#include "cleaning/png_decode.h"
#include "cleaning/png_encode.h"
#include "cleaning/scratch.h"
#include "cleaning/threshold.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/zlib.h"

namespace printprep {

result<canvas> cleanImage(const grayImage& source, std::vector<uint8_t>* spare) {
  // The gray pass would write every pixel's gray level and sum them; the
  // threshold pass then rewrites every pixel from the source alone, so only
  // the sum is needed here.
  uint64_t graySum = 0;
  for (const uint8_t g : source.gray) graySum += g;
  canvas c;
  c.width = source.width;
  c.height = source.height;
  if (spare != nullptr) c.gray.swap(*spare);
  if (status s = thresholdPass(source, c, graySum); !s) return s.failure();
  if (status s = whitenBackground(source, c); !s) return s.failure();
  return c;
}

namespace {

// The per-image buffers of the routine, kept from one image to the next at
// the largest size seen: a folder of equal pages allocates (and faults in)
// each of them once, and a buffer of the size it already has is neither
// cleared nor grown.
struct workspace {
  std::vector<uint8_t> fileBytes;
  std::vector<uint8_t> gray;    // the gray table of the last image
  std::vector<uint8_t> canvas;  // the canvas of the last image
  std::vector<uint8_t> png;     // the last cleaned file
};

workspace& buffers() {
  thread_local workspace w;
  return w;
}

// Reads, decodes and cleans the open input. An image whose buffers do not
// fit in memory fails like any other undecodable entry instead of ending
// the run.
result<canvas> loadAndClean(const inputFile& input) {
  workspace& ws = buffers();
  try {
    status read = input.readAll(&ws.fileBytes);
    if (!read) return fail(read.errorMessage());
    result<grayImage> source = decodeImage(ws.fileBytes, &ws.gray);
    if (!source) return fail(source.errorMessage());
    if (source->width == 0 || source->height == 0) return fail("image has no pixels");
    result<canvas> c = cleanImage(source.value(), &ws.canvas);
    ws.gray.swap(source->gray);
    return c;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

}  // namespace

void releaseCleaningBuffers() {
  buffers() = workspace{};
  releaseFloodBuffers();
  releasePngDecoderBuffers();
  releaseRowScratch();
  releaseEncoderBuffers();
  releaseCompressionBuffers();
}

status encode(const std::string& outputPath, const canvas& c) {
  std::vector<uint8_t>& png = buffers().png;
  try {
    if (status encoded = encodePng(c, &png); !encoded) return fail("encoding: " + encoded.errorMessage());
  } catch (const std::bad_alloc&) {
    return fail("out of memory while encoding");
  }
  // Whole or absent, but not flushed one by one: a power loss can lose
  // cleaned files, and a rerun makes them again. The document is flushed.
  return replaceFile(outputPath, png, 0666, outputFile::durability::none);
}

result<img> hdImageNormal3(const std::string& inputPath) {
  result<inputFile> input = inputFile::open(inputPath);
  if (!input) return fail(input.errorMessage());

  // The output directory comes before decoding, so a file that turns out not
  // to be an image still leaves it behind. A failure here shows up when the
  // cleaned file is written.
  const std::string outputDir = pathJoin({pathDir(inputPath), "gray3"});
  (void)makeDirectories(outputDir, 0755);

  result<canvas> loaded = loadAndClean(input.value());
  if (!loaded) return fail(loaded.errorMessage());
  canvas& cleaned = loaded.value();

  const std::string outputPath = pathJoin({outputDir, pathBase(inputPath) + ".png"});
  consoleLine("生成灰度图3：" + outputPath);
  const status written = encode(outputPath, cleaned);
  buffers().canvas.swap(cleaned.gray);
  if (!written) {
    consoleLine("[ERROR] 写入文件[" + outputPath + "]错误");
    return fail(written.errorMessage());
  }
  return img{outputPath, static_cast<int32_t>(cleaned.width), static_cast<int32_t>(cleaned.height)};
}

}  // namespace printprep
