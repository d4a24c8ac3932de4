#include "cleaning/clean.h"

#include <new>

#include "cleaning/flood.h"
#include "cleaning/png_encode.h"
#include "cleaning/threshold.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/paths.h"

namespace printprep {

canvas cleanImage(const grayImage& source) {
  // The gray pass would write every pixel's gray level and sum them; the
  // threshold pass then rewrites every pixel from the source alone, so only
  // the sum is needed here.
  uint64_t graySum = 0;
  for (const uint8_t g : source.gray) graySum += g;
  canvas c;
  c.width = source.width;
  c.height = source.height;
  thresholdPass(source, c, graySum);
  whitenBackground(source, c);
  return c;
}

status encode(const std::string& outputPath, const canvas& c) {
  std::vector<uint8_t> png;
  try {
    encodePng(c, &png);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while encoding");
  }
  // Whole or absent, but not flushed one by one: a power loss can lose
  // cleaned files, and a rerun makes them again. The document is flushed.
  return replaceFile(outputPath, png, 0666, outputFile::durability::none);
}

namespace {

// Reads, decodes and cleans the open input. An image whose buffers do not
// fit in memory fails like any other undecodable entry instead of ending
// the run.
result<canvas> loadAndClean(const inputFile& input) {
  try {
    std::vector<uint8_t> bytes;
    status read = input.readAll(&bytes);
    if (!read) return fail(read.errorMessage());
    result<grayImage> source = decodeImage(bytes);
    if (!source) return fail(source.errorMessage());
    bytes = {};
    if (source->width == 0 || source->height == 0) return fail("image has no pixels");
    return cleanImage(source.value());
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

}  // namespace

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
  const canvas& cleaned = loaded.value();

  const std::string outputPath = pathJoin({outputDir, pathBase(inputPath) + ".png"});
  consoleLine("生成灰度图3：" + outputPath);
  if (status written = encode(outputPath, cleaned); !written) {
    consoleLine("[ERROR] 写入文件[" + outputPath + "]错误");
    return fail(written.errorMessage());
  }
  return img{outputPath, static_cast<int32_t>(cleaned.width), static_cast<int32_t>(cleaned.height)};
}

}  // namespace printprep
