// The floor of the job on a folder: for each image, what cannot be avoided —
// decoding it (JPEG with libjpeg-turbo straight to gray, the other formats
// with the project's own decoders) and deflating a 3-bytes-per-pixel buffer
// of its gray levels at level 6 — and nothing else.
//
//   floor_bench DIR
#include <dirent.h>

#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <libdeflate.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cleaning/image.h"
#include "common/fs.h"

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
  std::vector<uint8_t> bytes, gray, rows, out;
  size_t pages = 0, outBytes = 0;
  for (const auto& e : listing.value()) {
    if (e.isDirectory || e.name[0] == '.') continue;
    if (!printprep::readWholeFile(dir + "/" + e.name, &bytes)) continue;
    size_t w = 0, h = 0;
    if (printprep::sniffFormat(bytes) == printprep::imageFormat::jpeg) {
      if (!decodeJpegGray(bytes, &gray, &w, &h)) continue;
    } else {
      auto img = printprep::decodeImage(bytes);
      if (!img) continue;
      w = img->width;
      h = img->height;
      gray = std::move(img->gray);
    }
    rows.resize((3 * w + 1) * h);
    for (size_t y = 0; y < h; ++y) {
      uint8_t* r = &rows[y * (3 * w + 1)];
      *r++ = 0;
      for (size_t x = 0; x < w; ++x, r += 3) r[0] = r[1] = r[2] = gray[y * w + x];
    }
    out.resize(libdeflate_zlib_compress_bound(c, rows.size()));
    outBytes += libdeflate_zlib_compress(c, rows.data(), rows.size(), out.data(), out.size());
    ++pages;
  }
  libdeflate_free_compressor(c);
  std::printf("floor: %zu pages, %zu compressed bytes\n", pages, outBytes);
  return 0;
}
