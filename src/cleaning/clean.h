// The cleaning routine: one input file in, one cleaned PNG file out.
#pragma once

#include <string>

#include "cleaning/image.h"
#include "common/records.h"
#include "common/result.h"

namespace printprep {

// Cleans the image file at inputPath into
// pathJoin(pathDir(inputPath), "gray3", pathBase(inputPath) + ".png"),
// prints "生成灰度图3：" + that path, and gives the page record. Fails (silently)
// when the input cannot be opened, holds no decodable image or has no
// pixels; fails after printing "[ERROR] 写入文件[path]错误" when the cleaned
// file cannot be written.
result<img> hdImageNormal3(const std::string& inputPath);

// The three passes on a decoded image: gray levels, the mean threshold, the
// background whitening. Fails when the image is not what the passes take:
// holdsPixels(source) (image.h), so width and height at least 1. spare, when
// given, is the canvas memory of an earlier image, which the new canvas
// takes over instead of allocating.
result<canvas> cleanImage(const grayImage& source, std::vector<uint8_t>* spare = nullptr);

// Writes encodePng(c) (png_encode.h) to outputPath in one piece (mode 0666
// before the umask).
status encode(const std::string& outputPath, const canvas& c);

// Frees the memory the routine keeps from one image to the next (file
// bytes, gray table, the PNG decoder's image data, canvas, the flood's
// planes, the rows inflated or filtered (scratch.h), compressed data, PNG
// bytes). The driver calls it after the last image.
void releaseCleaningBuffers();

}  // namespace printprep
