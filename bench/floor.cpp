// The floor of the job on a folder: for each image, only what no cleaning
// tool can avoid, and nothing else:
//   - read the file;
//   - decode it to gray levels (JPEG with libjpeg-turbo straight to its
//     luma, the other formats with the project's own decoders);
//   - apply the mean threshold;
//   - deflate the thresholded page as the tool stores it (one filter-type
//     byte per row, then 3 bytes per pixel) with libdeflate at level 6,
//     writing nothing.
// Every buffer is kept from one image to the next, as the tool keeps its own.
//
//   floor_bench DIR
#include <dirent.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <libdeflate.h>

#include <memory>
#include <string>
#include <vector>

#include "cleaning/image.h"
#include "cleaning/threshold.h"
#include "cleaning/workspace.h"
#include "common/fs.h"
#include "synthpage.h"

namespace {

bool decodeJpegGray(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* gray, size_t* w, size_t* h) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), bytes.size());
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) return false;
  d.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&d);
  *w = d.output_width;
  *h = d.output_height;
  gray->resize(*w * *h);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = gray->data() + size_t{d.output_scanline} * *w;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_bench DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto listing = printprep::listDirectory(dir);
  if (!listing) return 1;
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<uint8_t> bytes, gray, rows;
  printprep::cleaningWorkspace ws;  // the PNG and GIF decoders' memory
  std::unique_ptr<uint8_t[]> out;
  size_t outCapacity = 0;
  size_t pages = 0, outBytes = 0;
  for (const auto& e : listing.value()) {
    if (e.isDirectory || e.name[0] == '.') continue;
    // Read as the tool reads its inputs.
    if (!pagegen::readWholeFile(dir + "/" + e.name, &bytes).ok()) continue;
    size_t w = 0, h = 0;
    if (printprep::sniffFormat(bytes) == printprep::imageFormat::jpeg) {
      if (!decodeJpegGray(bytes, &gray, &w, &h)) continue;
    } else {
      gray.swap(ws.gray);
      auto img = printprep::decodeImage(bytes, ws);
      if (!img) continue;
      w = img->width;
      h = img->height;
      gray.swap(img->gray);
    }
    if (w == 0 || h == 0) continue;
    uint64_t sum = 0;
    for (size_t i = 0; i < w * h; ++i) sum += gray[i];
    const uint8_t threshold = printprep::thresholdForMean(sum / (uint64_t{w} * h));
    const size_t rowBytes = 3 * w + 1;
    rows.resize(rowBytes * h);
    for (size_t y = 0; y < h; ++y) {
      uint8_t* r = &rows[y * rowBytes];
      *r++ = 0;  // filter type None
      const uint8_t* g = &gray[y * w];
      for (size_t x = 0; x < w; ++x, r += 3) r[0] = r[1] = r[2] = g[x] <= threshold ? g[x] : uint8_t{255};
    }
    const size_t bound = libdeflate_zlib_compress_bound(c, rows.size());
    if (outCapacity < bound) {
      out.reset(new uint8_t[bound]);
      outCapacity = bound;
    }
    outBytes += libdeflate_zlib_compress(c, rows.data(), rows.size(), out.get(), outCapacity);
    ++pages;
  }
  libdeflate_free_compressor(c);
  std::printf("floor: %zu pages, %zu compressed bytes\n", pages, outBytes);
  return 0;
}
