// JPEG decoder in two steps.
//
// First our own walk over the marker structure of the whole file
// (jpeg_markers.h) decides acceptance and gives a clean stream of the
// segments libjpeg needs.
//
// Then libjpeg-turbo decodes that stream with raw_data_out: no colour
// conversion and no upsampling of its own (its "fancy" upsampling would
// interpolate chroma, which must be replicated). We take the component planes
// at their own resolution an iMCU row at a time and turn each pixel into its
// gray level straight into the gray table (jpeg_colour.h). Any corrupt-data
// warning of libjpeg makes the file a load failure.

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
// After jpeglib.h, which it needs: the codes of libjpeg's messages.
#include <jerror.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

#include "cleaning/jpeg_colour.h"
#include "cleaning/jpeg_decode.h"
#include "cleaning/jpeg_markers.h"
#include "cleaning/workspace.h"
#include "common/checked.h"

namespace printprep {
namespace {

// libjpeg keeps the whole coefficient array of a progressive or
// multi-scan file in memory, 128 bytes per 8x8 block. Every block costs at
// least one bit of its component's DC scan, so a file of n bytes can
// legitimately need up to 8 * 128 * n bytes; on top of that a fixed
// allowance for row buffers and small files. A tiny file that declares a
// huge progressive frame is refused instead of allocating gigabytes.
constexpr uint64_t kLibjpegBaseBytes = uint64_t{256} << 20;
constexpr uint64_t kLibjpegBytesPerFileByte = uint64_t{8} * 128;

// libjpeg reports errors through error_exit, which must not return, and
// warnings through emit_message. Both jump back to the frame that set the
// trap (runStart or runRead): a warning of level -1 is corrupt or missing
// data, which fails the file. Nothing is ever printed.
struct errorTrap {
  jpeg_error_mgr pub;  // first, so a j_common_ptr's err leads here
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void trapError(j_common_ptr info) {
  auto* trap = reinterpret_cast<errorTrap*>(info->err);
  (*info->err->format_message)(info, trap->message);
  std::longjmp(trap->jump, 1);
}

void trapMessage(j_common_ptr info, int level) {
  if (level < 0) trapError(info);
}

void silence(j_common_ptr) {}

// Owns the decompressor; lives outside every frame libjpeg can jump over.
struct jpegDecompressor {
  jpeg_decompress_struct info{};
  errorTrap trap{};
  jpegDecompressor() {
    info.err = jpeg_std_error(&trap.pub);
    trap.pub.error_exit = trapError;
    trap.pub.emit_message = trapMessage;
    trap.pub.output_message = silence;
    std::strcpy(trap.message, "decoding failed");
  }
  ~jpegDecompressor() { jpeg_destroy_decompress(&info); }  // safe on a zeroed struct
  jpegDecompressor(const jpegDecompressor&) = delete;
  jpegDecompressor& operator=(const jpegDecompressor&) = delete;
};

// What the planes of one iMCU row need to become gray rows.
struct planeSet {
  int components = 0;
  uint32_t linesPerRow = 0;  // output rows per iMCU row
  JSAMPARRAY planes[4] = {};
  JSAMPROW wide[4] = {};  // full-width row for a subsampled component
  uint32_t hShift[4] = {};
  uint32_t vShift[4] = {};
};

// The steps that run under libjpeg's error trap. Their locals, like those of
// libjpeg's own frames, have no destructors: a longjmp may leave them at any
// call into libjpeg. They return false for a header that is not the one we
// walked (cannot happen with our own stream, but is cheap to check).

// Reads the header and starts decompression; libjpeg sizes and allocates its
// own buffers here, before we allocate the gray table.
bool startTrapped(j_decompress_ptr info, const jpegLayout& layout, long memoryLimit, planeSet& p) {
  jpeg_create_decompress(info);
  info->mem->max_memory_to_use = memoryLimit;
  jpeg_mem_src(info, layout.stream.data(), static_cast<unsigned long>(layout.stream.size()));
  if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) return false;

  const frameHeader& f = layout.frame;
  if (info->image_width != f.width || info->image_height != f.height || info->num_components != f.components) {
    return false;
  }
  for (int c = 0; c < f.components; ++c) {
    if (info->comp_info[c].h_samp_factor != f.h[c] || info->comp_info[c].v_samp_factor != f.v[c]) return false;
  }
  // Raw component planes: no colour conversion, no upsampling.
  info->raw_data_out = TRUE;
  info->jpeg_color_space = JCS_UNKNOWN;
  info->out_color_space = JCS_UNKNOWN;
  info->dct_method = JDCT_ISLOW;
  // Coefficients a progressive file never sends are zero, as the standard
  // decodes them; libjpeg would otherwise guess them from the neighbours.
  info->do_block_smoothing = FALSE;
  jpeg_start_decompress(info);

  const auto hMax = static_cast<uint32_t>(info->max_h_samp_factor);
  const auto vMax = static_cast<uint32_t>(info->max_v_samp_factor);
  p.components = f.components;
  p.linesPerRow = vMax * DCTSIZE;
  // Per component: its rows of one iMCU row and the replication shifts (the
  // factor ratios are 1, 2 or 4).
  for (int c = 0; c < f.components; ++c) {
    const jpeg_component_info& comp = info->comp_info[c];
    const uint32_t hRatio = hMax / static_cast<uint32_t>(comp.h_samp_factor);
    const uint32_t vRatio = vMax / static_cast<uint32_t>(comp.v_samp_factor);
    p.hShift[c] = hRatio == 4 ? 2 : hRatio == 2 ? 1 : 0;
    p.vShift[c] = vRatio == 4 ? 2 : vRatio == 2 ? 1 : 0;
    const auto rowSamples = static_cast<JDIMENSION>(comp.width_in_blocks * DCTSIZE);
    // Replicated columns must lie inside the rows libjpeg fills.
    if (((uint64_t{f.width} - 1) >> p.hShift[c]) >= rowSamples) return false;
    p.planes[c] = (*info->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE, rowSamples,
                                             static_cast<JDIMENSION>(comp.v_samp_factor * DCTSIZE));
    if (p.hShift[c] != 0) {
      p.wide[c] = (*info->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE, f.width, 1)[0];
    }
  }
  return true;
}

// Reads the planes an iMCU row at a time and writes the gray rows.
bool readTrapped(j_decompress_ptr info, planeSet& p, colourKind kind, uint8_t* gray) {
  const uint32_t width = info->output_width;
  const uint32_t height = info->output_height;
  const uint8_t* rows[4] = {};
  while (info->output_scanline < height) {
    const uint32_t top = info->output_scanline;
    // Each call overwrites the same buffers, so wide rows start afresh.
    const uint8_t* expandedFrom[4] = {};
    if (jpeg_read_raw_data(info, p.planes, p.linesPerRow) != p.linesPerRow) return false;
    const uint32_t lines = std::min(p.linesPerRow, height - top);
    for (uint32_t r = 0; r < lines; ++r) {
      for (int c = 0; c < p.components; ++c) {
        const uint8_t* src = p.planes[c][r >> p.vShift[c]];
        const uint32_t s = p.hShift[c];
        if (s == 0) {
          rows[c] = src;
          continue;
        }
        if (expandedFrom[c] != src) {
          replicate(src, p.wide[c], width, s);
          expandedFrom[c] = src;
        }
        rows[c] = p.wide[c];
      }
      grayRow(kind, rows, width, gray + size_t{top + r} * width);
    }
  }
  jpeg_finish_decompress(info);  // reads on to EOI; warnings there count too
  return true;
}

// What libjpeg stopped on: an allocation that failed (memory ran out), its
// memory allowance for the file (it has no backing store to spill to), or
// anything else it found wrong with the coded data.
error libjpegFailure(const jpegDecompressor& d) {
  const int code = d.trap.pub.msg_code;
  const std::string message = std::string("jpeg: ") + d.trap.message;
  if (code == JERR_OUT_OF_MEMORY) return fail(resourceError::outOfMemory, message);
  return fail(code == JERR_NO_BACKING_STORE ? jpegError::tooLarge : jpegError::badData, message);
}

// The only frames with a setjmp; they hold nothing that needs destroying.
bool runStart(jpegDecompressor& d, const jpegLayout& layout, long memoryLimit, planeSet& p) {
  if (setjmp(d.trap.jump) != 0) return false;
  return startTrapped(&d.info, layout, memoryLimit, p);
}

bool runRead(jpegDecompressor& d, planeSet& p, colourKind kind, uint8_t* gray) {
  if (setjmp(d.trap.jump) != 0) return false;
  return readTrapped(&d.info, p, kind, gray);
}

}  // namespace

result<grayImage> decodeJpeg(std::span<const uint8_t> bytes, cleaningWorkspace& ws) {
  // The copy for libjpeg goes in the row buffer, unused while a JPEG file
  // decodes and larger than the file from the first page's flood on, so a
  // JPEG page takes no memory of its own for it.
  uint8_t* streamMemory = ws.rows.scratchFor(std::max<size_t>(bytes.size(), 1));
  if (streamMemory == nullptr) throw std::bad_alloc();
  auto walked = walkMarkers(bytes, walkExtent::wholeFile, streamMemory);
  if (!walked) return walked.failure();
  const jpegLayout& layout = walked.value();
  auto kind = colourKindOf(layout);
  if (!kind) return kind.failure();

  grayImage image;
  image.width = layout.frame.width;
  image.height = layout.frame.height;
  // libjpeg refuses a frame without rows or columns (it would expect a DNL
  // marker); such a file is whole by our rules and has no pixels.
  if (image.width == 0 || image.height == 0) return image;

  size_t pixels = 0;
  if (!checkedMul(image.width, image.height, &pixels)) return fail(jpegError::tooLarge, "jpeg: image too large");
  uint64_t memoryLimit = kLibjpegBaseBytes + kLibjpegBytesPerFileByte * uint64_t{bytes.size()};
  memoryLimit = std::min<uint64_t>(memoryLimit, LONG_MAX);

  jpegDecompressor d;
  planeSet planes;
  if (!runStart(d, layout, static_cast<long>(memoryLimit), planes)) return libjpegFailure(d);
  image.gray = grayBuffer(&ws.gray, pixels);
  if (!runRead(d, planes, kind.value(), image.gray.data())) return libjpegFailure(d);
  return image;
}

result<grayImage> decodeJpeg(std::span<const uint8_t> bytes) {
  cleaningWorkspace ws;
  return decodeJpeg(bytes, ws);
}

}  // namespace printprep
