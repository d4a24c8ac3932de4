// JPEG decoding: colour rules, chroma replication, acceptance rules and the
// public conformance files. Fixtures are written by libjpeg's own compressor
// from raw component planes, so the planes a decoder must see are known; the
// expected gray levels come either from flat blocks (which survive the DCT
// exactly at quality 100) or from a plain reference decode of the same file
// that applies the colour rules pixel by pixel.
#include <gtest/gtest.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cleaning/image.h"
#include "cleaning/jpeg_decode.h"
#include "cleaning/jpeg_markers.h"
#include "cleaning/pixel.h"
#include "cleaning/workspace.h"
#include "estimate_check.h"
#include "testkit.h"

namespace printprep {
namespace {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Fixture writer

struct component {
  // Written as component_id in the frame header. sampling() numbers from 1; colourModelFiles()
  // uses the letters R, G and B instead, because the ids take part in choosing the colour rule.
  int id;
  // Relative to the largest factor in the frame: h = 1 beside a maximum of 2 gives a plane half
  // the image width, rounded up.
  int h;  // sampling factors
  int v;
};

// A marker segment to be written by libjpeg, which adds the FF, the code and the two length bytes
// itself; the payload holds what follows the length.
struct marker {
  int code;  // JPEG_APP0 + n or JPEG_COM
  bytes payload;
};

// Describes one file for writeJpeg. The defaults give a 16 x 16 baseline image in interleaved
// scans, but components has to be filled in by the caller, since its size becomes the number of
// planes. The order of markers matters, as repeated APP0 or APP14 segments can override each
// other.
struct jpegRecipe {
  uint32_t width = 16;
  uint32_t height = 16;
  std::vector<component> components;
  std::vector<marker> markers;  // written right after SOI, in order
  bool progressive = false;
  // Counted in MCUs, not blocks or pixels: at 45 x 37 with 4:2:0 there are 3 x 3 MCUs, so an
  // interval of 3 puts two restart markers into an interleaved scan.
  unsigned restartInterval = 0;  // in MCUs; 0 = none
  bool separateScans = false;    // one scan per component (and band)
};

// Sample of component c at column x, row y of its own plane.
using sampleFn = std::function<uint8_t(int c, uint32_t x, uint32_t y)>;

// libjpeg requires that error_exit does not come back to its caller. Aborting the process meets
// that and needs no jump out of C frames; a broken fixture would make the test results meaningless
// anyway.
[[noreturn]] void fixtureError(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  std::fprintf(stderr, "libjpeg failed on a test fixture: %s\n", text);
  std::abort();
}

// Replaces libjpeg's output_message so that warnings are not printed to stderr. Fatal errors still
// show up, because fixtureError prints those itself.
void quiet(j_common_ptr) {}

// The 14 payload bytes of a plain JFIF segment: the zero-terminated name, version 1.1, no density
// unit, density 1 by 1 and a 0 x 0 thumbnail.
marker jfifApp0() { return {JPEG_APP0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}}; }

// The transform is the twelfth and last payload byte. The 11-byte variant in colourModelFiles()
// stops just before it and therefore carries no transform at all.
marker adobeApp14(uint8_t transform) {
  return {JPEG_APP0 + 14, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, transform}};
}

// Ids run 1, 2, 3 and so on in list order, so sampling({{2, 2}, {1, 1}, {1, 1}}) is a 4:2:0 frame
// with luma as id 1. Frames that need other ids list their components by hand.
std::vector<component> sampling(std::initializer_list<std::pair<int, int>> factors) {
  std::vector<component> out;
  int id = 1;
  for (auto [h, v] : factors) out.push_back({id++, h, v});
  return out;
}

// Feeds component planes straight into libjpeg's raw data interface, which bypasses its colour
// conversion and downsampling. What sample() returns is thus what enters the DCT, and sample() is
// asked in plane coordinates, not image coordinates: a 4:2:0 chroma plane of a 40-pixel-wide image
// has columns 0 to 19.
bytes writeJpeg(const jpegRecipe& recipe, const sampleFn& sample) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before jpeg_create_compress, which can already report an
  // error.
  c.err = jpeg_std_error(&err);
  err.error_exit = fixtureError;
  err.output_message = quiet;
  jpeg_create_compress(&c);
  // A null pointer and a size of 0 tell jpeg_mem_dest to allocate the buffer itself and to replace
  // it as the file grows. Both variables are final once jpeg_finish_compress has run, and the
  // buffer then belongs to this function.
  unsigned char* out = nullptr;
  unsigned long outBytes = 0;
  jpeg_mem_dest(&c, &out, &outBytes);

  const size_t n = recipe.components.size();
  c.image_width = recipe.width;
  c.image_height = recipe.height;
  c.input_components = static_cast<int>(n);
  // The input colour space must be set before jpeg_set_defaults, which derives its settings from
  // it. JCS_UNKNOWN keeps any number of components as they are, with no transform between them.
  c.in_color_space = JCS_UNKNOWN;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_UNKNOWN);
  // With libjpeg's own JFIF and Adobe segments off, the recipe's markers alone decide the colour
  // model; a recipe without markers really gives an unmarked file.
  c.write_JFIF_header = FALSE;
  c.write_Adobe_marker = FALSE;
  for (size_t i = 0; i < n; ++i) {
    // These fields are filled in after jpeg_set_colorspace, which resets comp_info with ids,
    // factors and table numbers of its own.
    jpeg_component_info& comp = c.comp_info[i];
    comp.component_id = recipe.components[i].id;
    comp.h_samp_factor = recipe.components[i].h;
    comp.v_samp_factor = recipe.components[i].v;
    // The first component uses table set 0 and the others share set 1. No table number above 1 is
    // used, which a baseline frame requires of its Huffman tables.
    comp.quant_tbl_no = i == 0 ? 0 : 1;
    comp.dc_tbl_no = i == 0 ? 0 : 1;
    comp.ac_tbl_no = i == 0 ? 0 : 1;
  }
  // At quality 100 every quantisation step is 1, so a flat block keeps its exact level: a sample
  // of 77 gives a DC coefficient of 8 * (77 - 128) = -408, which is stored without rounding and
  // decodes to 77 again.
  jpeg_set_quality(&c, 100, TRUE);
  // Layouts of more than 10 blocks per MCU cannot be interleaved.
  std::vector<jpeg_scan_info> script;
  // Builds one scan per component, and for progressive files all DC scans before all AC scans:
  // three components give 3 scans in baseline and 6 in progressive. Ah and Al stay 0 from the
  // initialisation, so each coefficient is sent at full precision in a single scan.
  if (recipe.separateScans) {
    for (int band = 0; band < (recipe.progressive ? 2 : 1); ++band) {
      for (size_t i = 0; i < n; ++i) {
        jpeg_scan_info scan{};
        scan.comps_in_scan = 1;
        scan.component_index[0] = static_cast<int>(i);
        // Progressive coding does not allow DC and AC coefficients in one scan, so band 0 is
        // coefficient 0 alone and band 1 is 1 to 63. A sequential scan has to cover 0 to 63 at
        // once.
        scan.Ss = recipe.progressive && band == 1 ? 1 : 0;
        scan.Se = recipe.progressive && band == 0 ? 0 : 63;
        script.push_back(scan);
      }
    }
    // libjpeg keeps this pointer and reads the script during compression, which is why script is
    // declared outside the branch and not changed afterwards.
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  } else if (recipe.progressive) {
    // libjpeg's standard progression, which starts with the DC coefficients of all components in
    // one scan and sends others in several bands and refinements. It covers scan types the script
    // above does not produce.
    jpeg_simple_progression(&c);
  }
  // Has to follow jpeg_set_defaults, which clears the restart interval.
  c.restart_interval = recipe.restartInterval;
  c.raw_data_in = TRUE;
  jpeg_start_compress(&c, TRUE);
  // Markers can be written only between jpeg_start_compress, which puts out SOI, and the first row
  // of data, which brings out the frame header. Written here they stand ahead of the tables and
  // the frame.
  for (const marker& m : recipe.markers) {
    jpeg_write_marker(&c, m.code, m.payload.data(), static_cast<unsigned>(m.payload.size()));
  }

  // libjpeg works out the largest factors while starting to compress, so they can be read here but
  // not earlier.
  const auto hMax = static_cast<uint32_t>(c.max_h_samp_factor);
  const auto vMax = static_cast<uint32_t>(c.max_v_samp_factor);
  // Whole MCUs are needed across: 45 pixels at hMax = 2 give (45 + 15) / 16 = 3 columns, hence
  // rows of 48 luma samples and 24 samples for chroma with h = 1.
  const uint32_t mcuColumns = (recipe.width + hMax * 8 - 1) / (hMax * 8);
  // Three levels as libjpeg wants them: the samples, a pointer to each row, and a pointer to each
  // component's row list. Each vector is at its final size before a pointer into it is taken, as a
  // later reallocation would leave that pointer dangling. The buffers hold one iMCU row and are
  // refilled for the next.
  std::vector<std::vector<JSAMPLE>> storage(n);
  std::vector<std::vector<JSAMPROW>> rows(n);
  std::vector<JSAMPARRAY> planes(n);
  for (size_t i = 0; i < n; ++i) {
    const auto h = static_cast<uint32_t>(recipe.components[i].h);
    const auto v = static_cast<uint32_t>(recipe.components[i].v);
    const uint32_t stride = mcuColumns * h * 8;
    storage[i].resize(size_t{stride} * v * 8);
    for (uint32_t r = 0; r < v * 8; ++r) rows[i].push_back(storage[i].data() + size_t{r} * stride);
    planes[i] = rows[i].data();
  }
  // Each call of jpeg_write_raw_data moves next_scanline on by vMax * 8, even past the image's
  // end. For height 37 and vMax = 2 it goes 0, 16, 32, 48, which makes three calls.
  while (c.next_scanline < c.image_height) {
    // At next_scanline 16 with vMax = 2 this is 8, so luma (v = 2) continues at its row 16 and
    // chroma (v = 1) at its row 8.
    const uint32_t row0 = c.next_scanline / vMax;  // iMCU row index times 8
    for (size_t i = 0; i < n; ++i) {
      const auto h = static_cast<uint32_t>(recipe.components[i].h);
      const auto v = static_cast<uint32_t>(recipe.components[i].v);
      // The plane's own size; beyond it the edge sample is repeated.
      const uint32_t planeW = (recipe.width * h + hMax - 1) / hMax;
      // Rounded up so that a partly covered sample exists: height 37 with v = 1 of 2 gives 19
      // rows, the last of which belongs to image row 36 alone.
      const uint32_t planeH = (recipe.height * v + vMax - 1) / vMax;
      const uint32_t stride = mcuColumns * h * 8;
      for (uint32_t r = 0; r < v * 8; ++r) {
        // Clamping keeps sample() within the plane while the buffer is filled to full MCUs.
        // Repeating the edge also avoids a step inside the last block that would have nothing to
        // do with the image.
        const uint32_t y = std::min(row0 * v + r, planeH - 1);
        for (uint32_t x = 0; x < stride; ++x) rows[i][r][x] = sample(static_cast<int>(i), std::min(x, planeW - 1), y);
      }
    }
    jpeg_write_raw_data(&c, planes.data(), vMax * 8);
  }
  jpeg_finish_compress(&c);
  // Copied out before the buffer is freed, and after jpeg_finish_compress, which flushes the end
  // of the stream and sets out and outBytes.
  bytes file(out, out + outBytes);
  // The buffer came from malloc inside jpeg_mem_dest, and jpeg_destroy_compress does not release
  // it.
  std::free(out);
  jpeg_destroy_compress(&c);
  return file;
}

// A hash of seed, component and position, so a sample's value does not depend on the order of
// calls and the fixtures are the same in each run. The products wrap modulo 2^32, which is well
// defined for unsigned values. The component takes part, so that swapped planes show up as
// differences.
uint8_t noise(uint32_t seed, int c, uint32_t x, uint32_t y) {
  uint32_t h = seed * 0x9E3779B1u ^ static_cast<uint32_t>(c) * 0x85EBCA77u ^ x * 0xC2B2AE3Du ^ y * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<uint8_t>(h >> 8);
}

sampleFn noiseOf(uint32_t seed) {
  // The seed is captured by value, since the returned function outlives this call.
  return [seed](int c, uint32_t x, uint32_t y) { return noise(seed, c, x, y); };
}

// A frame of smooth planes, stripes that differ by component: small files
// for their size.
bytes smoothFile(const jpegRecipe& recipe) {
  // Levels change only at multiples of 16, so each 8 x 8 block is flat and costs little more than
  // its DC value. Component 1 at x = 35, y = 20 gets 2 + 1 + 40 = 43.
  return writeJpeg(recipe, [](int c, uint32_t x, uint32_t y) {
    return static_cast<uint8_t>((x / 16 + y / 16 + static_cast<uint32_t>(c) * 40) % 256);
  });
}

// ---------------------------------------------------------------------------
// Reference decode: libjpeg's raw planes, then the colour rules pixel by
// pixel, with the replicated sample found by plain division.

enum class kind { gray, ycbcr, rgb, cmyk, ycck };

// The component planes as libjpeg delivers them, before any upsampling or colour conversion. h, v,
// stride and data run in parallel, one entry per component. A stride counts samples including the
// padding to whole blocks, so it can exceed the plane's width.
struct rawPlanes {
  uint32_t width = 0;
  uint32_t height = 0;
  int maxH = 1;
  int maxV = 1;
  std::vector<int> h, v;
  std::vector<uint32_t> stride;
  std::vector<bytes> data;
};

// Reads a file down to its planes. Fatal libjpeg errors end the process through fixtureError, so
// this is meant for files that are known to decode; expectDecodesAs() calls it after the decoder
// under test has accepted the file.
rawPlanes decodePlanes(const bytes& file) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  err.error_exit = fixtureError;
  err.output_message = quiet;
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  // Set between jpeg_read_header, which would overwrite the colour space with its own guess from
  // the markers, and jpeg_start_decompress, which acts on it. The reference thus takes no colour
  // decision from libjpeg; the caller names the rule.
  d.raw_data_out = TRUE;
  d.jpeg_color_space = JCS_UNKNOWN;
  d.out_color_space = JCS_UNKNOWN;
  jpeg_start_decompress(&d);
  rawPlanes p;
  p.width = d.image_width;
  p.height = d.image_height;
  p.maxH = d.max_h_samp_factor;
  p.maxV = d.max_v_samp_factor;
  const int n = d.num_components;
  const uint32_t linesPerRow = static_cast<uint32_t>(p.maxV) * 8;
  // Partial rows count as whole ones: height 37 at maxV = 2 gives (37 + 15) / 16 = 3.
  const uint32_t iMcuRows = (d.image_height + linesPerRow - 1) / linesPerRow;
  std::vector<std::vector<JSAMPROW>> rows(static_cast<size_t>(n));
  std::vector<JSAMPARRAY> planes(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    p.h.push_back(d.comp_info[i].h_samp_factor);
    p.v.push_back(d.comp_info[i].v_samp_factor);
    // Whole blocks of the component itself, not whole MCUs, since that is what libjpeg puts out
    // per row: at width 45, a component with h = 1 of 2 has 3 blocks, so 24 samples.
    p.stride.push_back(d.comp_info[i].width_in_blocks * 8);
    // Room for full iMCU rows, because jpeg_read_raw_data fills complete blocks even below the
    // image's last line.
    p.data.emplace_back(size_t{p.stride[static_cast<size_t>(i)]} * iMcuRows * static_cast<uint32_t>(p.v.back()) * 8);
    rows[static_cast<size_t>(i)].resize(static_cast<size_t>(p.v.back()) * 8);
    planes[static_cast<size_t>(i)] = rows[static_cast<size_t>(i)].data();
  }
  for (uint32_t m = 0; m < iMcuRows; ++m) {
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      const uint32_t rowsPerMcu = static_cast<uint32_t>(p.v[i]) * 8;
      for (uint32_t r = 0; r < rowsPerMcu; ++r) {
        // The row pointers are moved to the next part of the plane before each read, so libjpeg
        // writes the samples straight to their final place. The pointers are taken only after
        // p.data has all its entries.
        rows[i][r] = p.data[i].data() + (size_t{m} * rowsPerMcu + r) * p.stride[i];
      }
    }
    // One call delivers one iMCU row and refuses a buffer of fewer lines than that, hence
    // linesPerRow.
    jpeg_read_raw_data(&d, planes.data(), linesPerRow);
  }
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
  return p;
}

// Finds the sample that covers image pixel (x, y). With factors 4x2 for luma and 2x2 for chroma,
// hr is 2 and vr is 1, so pixel 37, 5 reads chroma column 18, row 5. It needs factors that divide
// the largest one. A lone component is its own maximum, which makes both ratios 1 whatever its
// factors.
uint32_t at(const rawPlanes& p, size_t c, uint32_t x, uint32_t y) {
  const auto hr = static_cast<uint32_t>(p.maxH / p.h[c]);
  const auto vr = static_cast<uint32_t>(p.maxV / p.v[c]);
  return p.data[c][size_t{y / vr} * p.stride[c] + x / hr];
}

// The expected gray levels, row by row without padding. The gray rules themselves are shared with
// the product code, so what this checks independently is the choice of rule and the sample each
// pixel takes; the fixed levels in JpegGrayLevel check the rules' results.
std::vector<uint8_t> referenceGray(const bytes& file, kind k) {
  const rawPlanes p = decodePlanes(file);
  std::vector<uint8_t> gray;
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint32_t s0 = at(p, 0, x, y);
      switch (k) {
        case kind::gray: gray.push_back(static_cast<uint8_t>(s0)); break;
        case kind::ycbcr:
          gray.push_back(grayOfYcbcr(static_cast<int32_t>(s0), static_cast<int32_t>(at(p, 1, x, y)),
                                     static_cast<int32_t>(at(p, 2, x, y))));
          break;
        // Multiplying by 257 spreads 8 bits evenly over 16: 0 stays 0 and 255 becomes 65535.
        case kind::rgb: gray.push_back(grayOf16(257 * s0, 257 * at(p, 1, x, y), 257 * at(p, 2, x, y))); break;
        case kind::cmyk:
          // The stored samples are complements of the ink amounts, so a sample of 55 is an ink of
          // 200.
          gray.push_back(grayOfCmyk(255 - s0, 255 - at(p, 1, x, y), 255 - at(p, 2, x, y), 255 - at(p, 3, x, y)));
          break;
        case kind::ycck: {
          const rgb16 c = ycbcrToRgb<16>(static_cast<int32_t>(s0), static_cast<int32_t>(at(p, 1, x, y)),
                                         static_cast<int32_t>(at(p, 2, x, y)));
          // Only K is complemented here. The r, g and b from the conversion go in as inks
          // unchanged, unlike the first three samples of plain CMYK.
          gray.push_back(grayOfCmyk(c.r, c.g, c.b, 255 - at(p, 3, x, y)));
          break;
        }
      }
    }
  }
  return gray;
}

// Compares a decode with referenceGray() for the same file. A failed ASSERT leaves just this
// function, so a caller that loops over many files goes on to the next one.
void expectDecodesAs(const bytes& file, kind k, const std::string& name) {
  auto decoded = decodeJpeg(file);
  ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.errorMessage();
  const std::vector<uint8_t> expected = referenceGray(file, k);
  ASSERT_EQ(decoded->gray.size(), expected.size()) << name;
  size_t mismatches = 0;
  size_t first = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Counts each mismatch but keeps the position of the first only, so a wrong image gives one
    // message instead of one per pixel.
    if (decoded->gray[i] != expected[i] && mismatches++ == 0) first = i;
  }
  // The message is built only on failure, and then at least one pixel differs, so indexing with
  // first is valid even though an image may have no pixels.
  EXPECT_EQ(mismatches, 0u) << name << ": first at pixel " << first << " (" << int{decoded->gray[first]}
                            << " instead of " << int{expected[first]} << ")";
}

// ---------------------------------------------------------------------------
// Byte surgery on libjpeg's output: SOI, then marker segments up to the
// first SOS, whose entropy-coded data runs to the final EOI.

struct segment {
  uint8_t code;
  size_t offset;  // of the FF
  size_t size;    // marker and length field included
};

// Lists the segments from just after SOI through the first SOS. The length field counts itself but
// not the marker, hence the 2 added: a comment of two bytes has length 4 and takes 6 bytes. It
// expects segments back to back, as libjpeg writes them, and stops at a byte that is not FF; call
// it on a fixture before stray bytes are inserted.
std::vector<segment> headerSegments(const bytes& f) {
  std::vector<segment> out;
  size_t pos = 2;
  while (pos + 4 <= f.size() && f[pos] == 0xFF) {
    const size_t size = 2 + (size_t{f[pos + 2]} << 8 | f[pos + 3]);
    out.push_back({f[pos + 1], pos, size});
    // What follows SOS is entropy-coded data, which has no length fields to step over.
    if (f[pos + 1] == 0xDA) break;
    pos += size;
  }
  return out;
}

// Returns the first match. A missing marker is recorded as a test failure and gives a zeroed
// segment, so the caller carries on with offset 0.
segment find(const bytes& f, uint8_t code) {
  for (const segment& s : headerSegments(f)) {
    if (s.code == code) return s;
  }
  ADD_FAILURE() << "no marker " << std::hex << int{code};
  return {};
}

// Takes the file by value and returns the altered copy, as the other editing helpers do, so one
// good file can serve many variants. An offset equal to the size appends.
bytes insertAt(bytes f, size_t offset, const bytes& what) {
  f.insert(f.begin() + static_cast<std::ptrdiff_t>(offset), what.begin(), what.end());
  return f;
}

bytes eraseRange(bytes f, size_t offset, size_t count) {
  f.erase(f.begin() + static_cast<std::ptrdiff_t>(offset), f.begin() + static_cast<std::ptrdiff_t>(offset + count));
  return f;
}

bytes patched(bytes f, size_t offset, uint8_t value) {
  f.at(offset) = value;
  return f;
}

// The frame header, whichever of C0, C1, C2 it is.
segment frame(const bytes& f) {
  for (const segment& s : headerSegments(f)) {
    // C4, the Huffman table marker, lies outside this range, so it is not taken for a frame.
    if (s.code >= 0xC0 && s.code <= 0xC2) return s;
  }
  ADD_FAILURE() << "no frame header";
  return {};
}

bytes withFrameSize(bytes f, uint16_t width, uint16_t height) {
  // After the marker (2 bytes), the length (2) and the precision (1) come height and then width,
  // each with its high byte first. The scan data is left as it was, so a new size no longer fits
  // the data.
  const size_t sof = frame(f).offset;
  f[sof + 5] = static_cast<uint8_t>(height >> 8);
  f[sof + 6] = static_cast<uint8_t>(height);
  f[sof + 7] = static_cast<uint8_t>(width >> 8);
  f[sof + 8] = static_cast<uint8_t>(width);
  return f;
}

size_t entropyStart(const bytes& f) {
  const segment sos = find(f, 0xDA);
  // The first byte of scan data, as the SOS segment's size covers its whole header.
  return sos.offset + sos.size;
}

// ---------------------------------------------------------------------------
// Gray levels of the colour rules, on flat planes that survive the DCT
// exactly.

TEST(JpegGrayLevel, FlatSamplesGiveTheRuleGrayLevels) {
  struct row {
    const char* name;
    std::vector<component> components;
    std::vector<marker> markers;
    std::vector<uint8_t> stored;  // one flat value per component
    uint8_t gray;
  };
  const auto ycc = sampling({{1, 1}, {1, 1}, {1, 1}});
  const auto four = sampling({{1, 1}, {1, 1}, {1, 1}, {1, 1}});
  // The levels fit an equal mean of r, g and b. Adobe RGB 255,2,0 sums to 257, a third of which
  // rounds to 86. Full cyan leaves 0, 255 and 255, whose mean is 170.
  const std::vector<row> rows = {
      {"gray sample 0", sampling({{1, 1}}), {jfifApp0()}, {0}, 0},
      {"gray sample 77", sampling({{1, 1}}), {jfifApp0()}, {77}, 77},
      {"gray sample 255", sampling({{1, 1}}), {jfifApp0()}, {255}, 255},
      {"YCbCr 128,128,128", ycc, {jfifApp0()}, {128, 128, 128}, 128},
      // 16-bit first: 212, 4546, 3084; an 8-bit conversion first gives 9.
      {"YCbCr 12,128,120", ycc, {jfifApp0()}, {12, 128, 120}, 10},
      // Adobe CMYK is stored inverted: ink 0 is sample 255.
      {"CMYK ink 0,0,0,0", four, {adobeApp14(0)}, {255, 255, 255, 255}, 255},
      {"CMYK ink 255,0,0,0", four, {adobeApp14(0)}, {0, 255, 255, 255}, 170},
      {"CMYK ink 200,30,90,50", four, {adobeApp14(0)}, {55, 225, 165, 205}, 119},
      {"Adobe RGB 255,2,0", ycc, {adobeApp14(0)}, {255, 2, 0}, 86},
      // YCCK: 8-bit r, g, b of (128, 128, 128) are 128 each and serve as
      // inks as they are; k = 255 - 255 = 0.
      {"YCCK 128,128,128 K 255", four, {adobeApp14(2)}, {128, 128, 128, 255}, 127},
      // r, g, b = 245, 191, 133 as inks, k = 155.
      {"YCCK 200,90,160 K 100", four, {adobeApp14(2)}, {200, 90, 160, 100}, 25},
  };
  for (const row& r : rows) {
    jpegRecipe recipe;
    recipe.components = r.components;
    recipe.markers = r.markers;
    // Each component is one flat value, so the file holds exact levels and no reference decode is
    // needed.
    const bytes file = writeJpeg(recipe, [&](int c, uint32_t, uint32_t) { return r.stored[static_cast<size_t>(c)]; });
    auto decoded = decodeJpeg(file);
    ASSERT_TRUE(decoded.ok()) << r.name << ": " << decoded.errorMessage();
    EXPECT_EQ(decoded->width, 16u) << r.name;
    EXPECT_EQ(decoded->height, 16u) << r.name;
    // The whole image is compared: the recipe's default size of 16 x 16 gives 256 pixels.
    EXPECT_EQ(decoded->gray, std::vector<uint8_t>(256, r.gray)) << r.name;
  }
}

// ---------------------------------------------------------------------------
// Sampling: every subsampled component is replicated, whatever the coding.

// A file and the colour rule it decodes by.
struct namedJpeg {
  std::string name;
  bytes file;
  kind k;
};

// Every sampling layout we accept, baseline and progressive, with and
// without restarts, with partial MCUs on both edges.
std::vector<namedJpeg> samplingFiles() {
  struct layout {
    const char* name;
    std::vector<component> components;
    kind k;
    // Defaults to false so that the layouts which can be interleaved need not mention it.
    bool separateScans = false;
  };
  const std::vector<layout> layouts = {
      {"gray", sampling({{1, 1}}), kind::gray},
      {"gray 2x2", sampling({{2, 2}}), kind::gray},  // one component: factors ignored
      {"4:4:4", sampling({{1, 1}, {1, 1}, {1, 1}}), kind::ycbcr},
      {"4:2:2", sampling({{2, 1}, {1, 1}, {1, 1}}), kind::ycbcr},
      {"4:2:0", sampling({{2, 2}, {1, 1}, {1, 1}}), kind::ycbcr},
      {"4:4:0", sampling({{1, 2}, {1, 1}, {1, 1}}), kind::ycbcr},
      {"4:1:1", sampling({{4, 1}, {1, 1}, {1, 1}}), kind::ycbcr},
      {"4:1:0", sampling({{4, 2}, {1, 1}, {1, 1}}), kind::ycbcr},
      {"4:2:0 one scan per component", sampling({{2, 2}, {1, 1}, {1, 1}}), kind::ycbcr, true},
      // 16 blocks per MCU: only possible without interleaving.
      {"4:2:2 as 4x2,2x2", sampling({{4, 2}, {2, 2}, {2, 2}}), kind::ycbcr, true},
  };
  std::vector<namedJpeg> files;
  // Raised for each file, so no two share the same noise. A result left over from the previous
  // file could not pass as the next one's.
  uint32_t seed = 1;
  for (const layout& l : layouts) {
    // Each layout is written four ways, baseline and progressive, each without and with restarts.
    for (bool progressive : {false, true}) {
      for (unsigned restart : {0u, 3u}) {
        jpegRecipe recipe;
        // For 4:2:0 this gives MCUs of 16 x 16 in a 3 x 3 grid, with the last column covering 13
        // pixels and the last row 5. Both numbers are odd, so the last chroma sample in each
        // direction covers a single column or row.
        recipe.width = 45;  // partial MCUs on both edges
        recipe.height = 37;
        recipe.components = l.components;
        recipe.markers = {jfifApp0()};
        recipe.progressive = progressive;
        recipe.restartInterval = restart;
        recipe.separateScans = l.separateScans;
        const std::string name =
            std::string(l.name) + (progressive ? " progressive" : " baseline") + (restart != 0 ? " with restarts" : "");
        files.push_back({name, writeJpeg(recipe, noiseOf(seed++)), l.k});
      }
    }
  }
  return files;
}

TEST(JpegSampling, MatchesReferenceOverSamplingsCodingsAndRestarts) {
  for (const namedJpeg& f : samplingFiles()) expectDecodesAs(f.file, f.k, f.name);
}

TEST(JpegSampling, PixelsOfOneChromaSampleShareIt) {
  // Luma flat at 128 (exact after the DCT), chroma noise: the gray level
  // then depends on chroma alone and must be constant over each hr x vr
  // group. Interpolated chroma would vary inside the groups.
  struct row {
    const char* name;
    std::vector<component> components;
    uint32_t hr, vr;
  };
  const std::vector<row> rows = {
      {"4:2:0", sampling({{2, 2}, {1, 1}, {1, 1}}), 2, 2},
      {"4:2:2", sampling({{2, 1}, {1, 1}, {1, 1}}), 2, 1},
      {"4:4:0", sampling({{1, 2}, {1, 1}, {1, 1}}), 1, 2},
      {"4:1:1", sampling({{4, 1}, {1, 1}, {1, 1}}), 4, 1},
  };
  for (const row& r : rows) {
    jpegRecipe recipe;
    // Both sizes are multiples of each hr and vr used here, so no group of pixels is cut at an
    // edge.
    recipe.width = 48;
    recipe.height = 32;
    recipe.components = r.components;
    recipe.markers = {jfifApp0()};
    const bytes file = writeJpeg(recipe, [](int c, uint32_t x, uint32_t y) {
      // Halving the noise keeps chroma within 64 to 191. With luma 128 the converted channels then
      // stay clear of 0 and 255: blue runs from about 15 to 240. Clamping could otherwise make
      // different chroma samples look alike.
      return c == 0 ? uint8_t{128} : static_cast<uint8_t>(64 + noise(7, c, x, y) / 2);
    });
    auto decoded = decodeJpeg(file);
    ASSERT_TRUE(decoded.ok()) << r.name;
    std::set<uint8_t> levels;
    for (uint32_t y = 0; y < recipe.height; ++y) {
      for (uint32_t x = 0; x < recipe.width; ++x) {
        const uint8_t g = decoded->gray[y * recipe.width + x];
        // The top left pixel of the group: at 2 x 2, pixel 37, 5 is compared with pixel 36, 4.
        const uint8_t corner = decoded->gray[(y - y % r.vr) * recipe.width + (x - x % r.hr)];
        ASSERT_EQ(g, corner) << r.name << " at " << x << "," << y;
        levels.insert(g);
      }
    }
    // Guards against an empty success, since an image of one single gray level would pass the
    // comparison above.
    EXPECT_GT(levels.size(), 10u) << r.name << ": chroma should vary between groups";
  }
}

// ---------------------------------------------------------------------------
// Colour model: JFIF marking, the Adobe transform and component ids.

// Every colour model by its markings and component ids, baseline and
// progressive.
std::vector<namedJpeg> colourModelFiles() {
  const std::vector<component> rgbIds = {{'R', 1, 1}, {'G', 1, 1}, {'B', 1, 1}};
  const std::vector<component> numbered = sampling({{1, 1}, {1, 1}, {1, 1}});
  const std::vector<component> four = sampling({{1, 1}, {1, 1}, {1, 1}, {1, 1}});
  const std::vector<component> fourPaired = sampling({{2, 2}, {1, 1}, {1, 1}, {2, 2}});
  // A valid APP0 of 7 bytes that is not JFIF. Placed after a JFIF segment it cancels the JFIF
  // marking; placed before one it has no effect, so the table can tell which of the two counts.
  const marker jfxx = {JPEG_APP0, {'J', 'F', 'X', 'X', 0, 0x10, 0}};
  const marker shortApp0 = {JPEG_APP0, {'A', 'V', 'I', '1'}};  // under 5 bytes: decides nothing
  // One byte short of the transform, so it counts as no Adobe segment and the frame falls back to
  // the rule for its ids.
  const marker shortAdobe = {JPEG_APP0 + 14, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0}};  // 11 bytes
  struct row {
    const char* name;
    std::vector<component> components;
    std::vector<marker> markers;
    kind k;
  };
  // For three components the table expects this order: a standing JFIF marking means YCbCr, then
  // ids R, G, B mean RGB, then Adobe transform 0 means RGB, and anything else is YCbCr. For four
  // components the transform alone decides, 0 for CMYK and 1 or 2 for YCCK, with or without JFIF.
  // Where a segment of full length is repeated, the last one counts.
  const std::vector<row> rows = {
      {"ids R,G,B, no marking", rgbIds, {}, kind::rgb},
      {"ids R,G,B, JFIF", rgbIds, {jfifApp0()}, kind::ycbcr},
      {"ids R,G,B, JFIF then another APP0", rgbIds, {jfifApp0(), jfxx}, kind::rgb},
      {"ids R,G,B, another APP0 then JFIF", rgbIds, {jfxx, jfifApp0()}, kind::ycbcr},
      {"ids R,G,B, JFIF then a 4-byte APP0", rgbIds, {jfifApp0(), shortApp0}, kind::ycbcr},
      {"ids R,G,B, Adobe transform 1", rgbIds, {adobeApp14(1)}, kind::rgb},
      {"ids 1,2,3, no marking", numbered, {}, kind::ycbcr},
      {"ids 1,2,3, Adobe transform 0", numbered, {adobeApp14(0)}, kind::rgb},
      {"ids 1,2,3, JFIF and Adobe transform 0", numbered, {jfifApp0(), adobeApp14(0)}, kind::ycbcr},
      {"ids 1,2,3, Adobe 0 then Adobe 1", numbered, {adobeApp14(0), adobeApp14(1)}, kind::ycbcr},
      {"ids 1,2,3, Adobe 1 then Adobe 0", numbered, {adobeApp14(1), adobeApp14(0)}, kind::rgb},
      {"ids 1,2,3, Adobe segment of 11 bytes", numbered, {shortAdobe}, kind::ycbcr},
      {"4 components, Adobe 0", four, {adobeApp14(0)}, kind::cmyk},
      {"4 components, Adobe 2", four, {adobeApp14(2)}, kind::ycck},
      {"4 components, Adobe 1", four, {adobeApp14(1)}, kind::ycck},
      {"4 components, Adobe 2 then Adobe 0", four, {adobeApp14(2), adobeApp14(0)}, kind::cmyk},
      {"4 components, Adobe 0, JFIF", four, {jfifApp0(), adobeApp14(0)}, kind::cmyk},
      {"4 components 2x2,1x1,1x1,2x2, Adobe 0", fourPaired, {adobeApp14(0)}, kind::cmyk},
      {"4 components 2x2,1x1,1x1,2x2, Adobe 2", fourPaired, {adobeApp14(2)}, kind::ycck},
  };
  std::vector<namedJpeg> files;
  // Starts above the seeds that samplingFiles() uses, so the two sets do not share noise.
  uint32_t seed = 100;
  for (const row& r : rows) {
    for (bool progressive : {false, true}) {
      jpegRecipe recipe;
      // Neither size is a multiple of 8, so there are partial blocks at both edges, also in the
      // layouts with 2x2 factors.
      recipe.width = 35;
      recipe.height = 21;
      recipe.components = r.components;
      recipe.markers = r.markers;
      recipe.progressive = progressive;
      files.push_back(
          {std::string(r.name) + (progressive ? " progressive" : ""), writeJpeg(recipe, noiseOf(seed++)), r.k});
    }
  }
  return files;
}

TEST(JpegColourModel, MarkingsAndIdsChooseTheRule) {
  for (const namedJpeg& f : colourModelFiles()) expectDecodesAs(f.file, f.k, f.name);
}

// libjpeg's own allocation failing is a lack of memory, not a fault of the
// file: the page is then tried again when more memory is free. Run in a
// child under an address-space limit that leaves room for the file and
// libjpeg's small structures but not for the coefficients of a large
// progressive frame (3000 x 3000, three full components: 54 MB), which
// are within libjpeg's allowance for the file.
TEST(JpegDecode, LibjpegWithoutMemoryIsALackOfMemory) {
  if (testkit::kAddressSanitizer || testkit::kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer runtime needs more address space than the limit leaves";
  }
  if (testkit::emulated()) GTEST_SKIP() << testkit::kMemoryLimitsUnderEmulation;
  jpegRecipe recipe;
  recipe.width = 3000;
  // Room for coefficients is needed because a progressive file spreads them over several scans:
  // 9,000,000 samples times three components times 2 bytes.
  recipe.height = 3000;
  recipe.components = sampling({{1, 1}, {1, 1}, {1, 1}});
  recipe.markers = {jfifApp0()};
  recipe.progressive = true;
  const bytes file = smoothFile(recipe);
  // Decoded once without a limit, so that a failure in the child can be put down to memory and not
  // to the file.
  ASSERT_TRUE(decodeJpeg(file).ok());
  // 24 MiB is less than half of what the coefficients take. The lambda's return value is the
  // child's exit status, which the message at the end of the test spells out.
  const int outcome = testkit::exitStatusUnderMemoryLimit(uint64_t{24} << 20, [&] {
    const result<grayImage> decoded = decodeJpeg(file);
    if (decoded.ok()) return 2;
    return decoded.reason<resourceError>() == resourceError::outOfMemory ? 0 : 1;
  });
  EXPECT_EQ(outcome, 0) << "1: another reason, 2: decoded within the limit, -1: no limit set or a crash";
}

// ---------------------------------------------------------------------------
// Acceptance rules

bytes smallColourFile(bool progressive = false) {
  // The common fixture of the acceptance tests. Several of them rely on its details: the size of
  // 40 x 24, three components, a JFIF segment in first place and at least three header segments.
  // With 16 x 16 MCUs it has 3 x 2 of them, partial at both edges.
  jpegRecipe recipe;
  recipe.width = 40;
  recipe.height = 24;
  recipe.components = sampling({{2, 2}, {1, 1}, {1, 1}});
  recipe.markers = {jfifApp0(), {JPEG_COM, {'h', 'i'}}};
  recipe.progressive = progressive;
  return writeJpeg(recipe, noiseOf(42));
}

TEST(JpegAcceptance, RejectsWhatTheRulesRefuse) {
  const bytes good = smallColourFile();
  const segment sof = find(good, 0xC0);
  const segment sos = find(good, 0xDA);
  const size_t data = entropyStart(good);
  ASSERT_TRUE(decodeJpeg(good).ok());

  // Writes small files whose components or markers break a rule while libjpeg still agrees to
  // encode them. Leaving out the markers gives a file with neither JFIF nor Adobe.
  auto encoded = [](std::vector<component> comps, std::vector<marker> markers = {}) {
    jpegRecipe recipe;
    recipe.width = 24;
    recipe.height = 16;
    recipe.components = std::move(comps);
    recipe.markers = std::move(markers);
    return writeJpeg(recipe, noiseOf(5));
  };
  // Inserts after the frame header and the tables, directly ahead of SOS, where a further segment
  // is still allowed. The refusal then comes from the segment's own kind or length.
  auto withSegmentBeforeScan = [&](const bytes& seg) { return insertAt(good, sos.offset, seg); };
  // Keeps 30 bytes of scan data, so the cut lies inside the first scan and after a complete
  // header.
  const bytes cutInScan(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(data + 30));
  bytes damaged = good;
  // Eight pairs make 64 one bits in a row. Even if some of them are taken as the value bits of a
  // coefficient, enough remain for the next code to be 16 ones.
  for (size_t i = 0; i < 16; i += 2) {
    damaged[data + 20 + i] = 0xFF;  // FF 00 is a data byte of all one bits:
    damaged[data + 21 + i] = 0x00;  // no Huffman code is 16 ones
  }

  struct row {
    std::string name;
    jpegError reason;
    bytes file;
  };
  // The reason is checked as well as the failure, so the order in which the rules apply matters
  // too. The last row shows this: a frame without columns is accepted when the file is whole, and
  // with EOI missing it must be reported as truncated.
  std::vector<row> rows = {
      {"empty", jpegError::truncated, {}},
      {"SOI only", jpegError::truncated, {0xFF, 0xD8}},
      {"cut before EOI", jpegError::truncated, bytes(good.begin(), good.end() - 2)},
      {"cut inside the scan", jpegError::truncated, cutInScan},
      {"scan data cut short, EOI kept", jpegError::badData, insertAt(cutInScan, cutInScan.size(), {0xFF, 0xD9})},
      {"damaged entropy-coded data", jpegError::badData, damaged},
      {"12-bit precision", jpegError::badPrecision, patched(good, sof.offset + 4, 12)},
      {"second frame header", jpegError::badMarkerOrder,
       insertAt(good, sof.offset + sof.size,
                bytes(good.begin() + static_cast<std::ptrdiff_t>(sof.offset),
                      good.begin() + static_cast<std::ptrdiff_t>(sof.offset + sof.size)))},
      {"no frame header", jpegError::badMarkerOrder, eraseRange(good, sof.offset, sof.size)},
      {"no scan", jpegError::badMarkerOrder,
       insertAt(bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(sos.offset)), sos.offset, {0xFF, 0xD9})},
      {"DNL segment", jpegError::badMarker, withSegmentBeforeScan({0xFF, 0xDC, 0x00, 0x04, 0x00, 0x18})},
      {"DAC segment", jpegError::badMarker, withSegmentBeforeScan({0xFF, 0xCC, 0x00, 0x04, 0x00, 0x00})},
      {"JPG extension marker F0", jpegError::badMarker, withSegmentBeforeScan({0xFF, 0xF0, 0x00, 0x02})},
      {"TEM marker", jpegError::badMarker, withSegmentBeforeScan({0xFF, 0x01})},
      {"second SOI", jpegError::badMarker, withSegmentBeforeScan({0xFF, 0xD8})},
      {"segment longer than the file", jpegError::truncated, withSegmentBeforeScan({0xFF, 0xE1, 0xFF, 0xF0, 'x'})},
      {"segment length 1", jpegError::badSegment, withSegmentBeforeScan({0xFF, 0xFE, 0x00, 0x01})},
      {"two components", jpegError::badComponents, encoded(sampling({{1, 1}, {1, 1}}))},
      {"sampling factor 3 (3x1,1x1,1x1)", jpegError::badSampling, encoded(sampling({{3, 1}, {1, 1}, {1, 1}}))},
      {"sampling factor 3 on one component", jpegError::badSampling, encoded(sampling({{3, 3}}))},
      {"luma factor 4 vertically", jpegError::badSampling, encoded(sampling({{1, 4}, {1, 1}, {1, 1}}))},
      {"chroma factors differ", jpegError::badSampling, encoded(sampling({{2, 2}, {2, 1}, {1, 2}}))},
      {"chroma factor not dividing luma", jpegError::badSampling, encoded(sampling({{2, 1}, {1, 2}, {1, 2}}))},
      {"chroma above luma", jpegError::badSampling, encoded(sampling({{1, 1}, {2, 2}, {2, 2}}))},
      {"four components without Adobe", jpegError::noAdobeSegment,
       encoded(sampling({{1, 1}, {1, 1}, {1, 1}, {1, 1}}), {jfifApp0()})},
      {"four components 2x2,1x1,1x1,1x1", jpegError::badSampling,
       encoded(sampling({{2, 2}, {1, 1}, {1, 1}, {1, 1}}), {adobeApp14(0)})},
      {"four components 1x1,2x2,2x2,1x1", jpegError::badSampling,
       encoded(sampling({{1, 1}, {2, 2}, {2, 2}, {1, 1}}), {adobeApp14(0)})},
      {"zero-width frame without EOI", jpegError::truncated,
       eraseRange(withFrameSize(good, 0, 24), good.size() - 2, 2)},
  };
  // Frame types other than baseline, extended and progressive Huffman:
  // lossless, hierarchical, arithmetic coding.
  for (int type : {0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}) {
    char name[32];
    std::snprintf(name, sizeof name, "frame type %02X", type);
    // One byte changes, so the segment stays well formed and the type alone causes the refusal.
    // C4, C8 and CC are not in the list because they do not start a frame: they are the Huffman
    // tables, the reserved JPG marker and the arithmetic conditioning, the last of which has its
    // own row.
    rows.push_back({name, jpegError::badMarker, patched(good, sof.offset + 1, static_cast<uint8_t>(type))});
  }
  for (const row& r : rows) {
    auto decoded = decodeJpeg(r.file);
    // EXPECT instead of ASSERT, so one wrong verdict does not hide the rows after it.
    EXPECT_FALSE(decoded.ok()) << r.name;
    EXPECT_EQ(decoded.reason<jpegError>(), r.reason) << r.name << ": " << decoded.errorMessage();
  }
}

TEST(JpegAcceptance, ExtendedSequentialFrameDecodes) {
  const bytes good = smallColourFile();
  // An extended sequential frame with 8-bit samples codes its data just as baseline does, so
  // changing the marker from C0 to C1 gives a valid file with the same pixels.
  const bytes extended = patched(good, find(good, 0xC0).offset + 1, 0xC1);
  auto a = decodeJpeg(good);
  auto b = decodeJpeg(extended);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok()) << b.errorMessage();
  EXPECT_EQ(a->gray, b->gray);
}

struct namedFile {
  // Only a pointer is kept, so it must refer to a string that lives on, such as the literals used
  // here; the tables holding them are gone by the time the list is used.
  const char* name;
  bytes file;
};

// good with bytes that decoding skips: between segments (after the first
// one and right before the scan) and after the end.
std::vector<namedFile> withSkippedBytes(const bytes& good) {
  const std::vector<segment> header = headerSegments(good);
  // ASSERT cannot be used in a function that returns a value. The early return keeps header[1] and
  // header.back() from being read when they do not exist.
  EXPECT_GE(header.size(), 3u);
  if (header.size() < 3) return {};
  const size_t between = header[1].offset;  // after the first segment
  // Several rows would fail a reader that misplaces the end of a segment or of the file. The bytes
  // after EOI look like a new file with a lossless frame, which would be refused if the walk went
  // on. The APPn row has payloads of 4, 0, 1 and 2 bytes, lengths 6, 2, 3 and 4, and the third
  // payload is a lone 00.
  return {
      {"bytes after EOI", insertAt(good, good.size(), {0x00, 0xFF, 0xD8, 0xFF, 0xC3, 'j', 'u', 'n', 'k'})},
      {"stray bytes between segments", insertAt(good, between, {0x00, 0x12, 0x34, 0x7F})},
      {"FF 00 between segments", insertAt(good, between, {0xFF, 0x00, 0xFF, 0x00, 0x55})},
      {"restart marker between segments", insertAt(good, between, {0xFF, 0xD3})},
      {"fill bytes before a marker", insertAt(good, between, {0xFF, 0xFF, 0xFF})},
      {"stray bytes right before the scan", insertAt(good, header.back().offset, {0x01, 0xFF, 0x00})},
      {"APPn and COM segments",
       insertAt(good, between, {0xFF, 0xE1, 0x00, 0x06, 'E',  'x',  'i',  'f',  0xFF, 0xE2, 0x00, 0x02,
                                0xFF, 0xEF, 0x00, 0x03, 0x00, 0xFF, 0xFE, 0x00, 0x04, 'o',  'k'})},
  };
}

TEST(JpegAcceptance, SkipsWhatLiesBetweenSegmentsAndAfterEnd) {
  for (bool progressive : {false, true}) {
    const bytes good = smallColourFile(progressive);
    // The untouched file is the measure here, so the test shows that the extra bytes change
    // nothing, whatever the right pixels are.
    auto reference = decodeJpeg(good);
    ASSERT_TRUE(reference.ok()) << reference.errorMessage();
    for (const namedFile& r : withSkippedBytes(good)) {
      auto decoded = decodeJpeg(r.file);
      ASSERT_TRUE(decoded.ok()) << r.name << ": " << decoded.errorMessage();
      EXPECT_EQ(decoded->gray, reference->gray) << r.name;
    }
  }
}

// Frames large enough for libjpeg's coefficients of the whole image to
// weigh in the memory decoding takes: those of a progressive file and of one
// whose first scan lacks components, and a file that keeps none.
std::vector<namedFile> largeFrames() {
  struct row {
    const char* what;
    std::vector<component> components;
    std::vector<marker> markers;
    bool progressive;
    bool separateScans;
  };
  // Two progressive files and a baseline one split by component, then a baseline file in one scan,
  // which can be decoded MCU row by MCU row without keeping coefficients.
  const row rows[] = {
      {"progressive 4:4:4", sampling({{1, 1}, {1, 1}, {1, 1}}), {jfifApp0()}, true, false},
      {"progressive CMYK", sampling({{1, 1}, {1, 1}, {1, 1}, {1, 1}}), {adobeApp14(0)}, true, false},
      {"baseline, one scan per component", sampling({{1, 1}, {1, 1}, {1, 1}}), {jfifApp0()}, false, true},
      {"baseline, one scan", sampling({{2, 2}, {1, 1}, {1, 1}}), {jfifApp0()}, false, false},
  };
  std::vector<namedFile> frames;
  for (const row& r : rows) {
    jpegRecipe recipe;
    // At 2 bytes per coefficient, 1200 x 1600 with three full components takes 11.5 MB and with
    // four 15.4 MB, against files that smoothFile() keeps small.
    recipe.width = 1200;
    recipe.height = 1600;
    recipe.components = r.components;
    recipe.markers = r.markers;
    recipe.progressive = r.progressive;
    recipe.separateScans = r.separateScans;
    frames.push_back({r.what, smoothFile(recipe)});
  }
  return frames;
}

// Bytes that decoding skips never lower the memory estimate, which reads
// the header as decoding does.
TEST(JpegAcceptance, SkippedBytesNeverLowerTheEstimate) {
  for (const namedFile& frame : largeFrames()) {
    const uint64_t estimate = workspacePeakBytes(frame.file);
    for (const namedFile& v : withSkippedBytes(frame.file)) {
      // Not lower, but not necessarily equal either: the variants are longer files, and a higher
      // estimate for them does no harm to the bound.
      EXPECT_GE(workspacePeakBytes(v.file), estimate) << frame.name << ", " << v.name;
    }
  }
}

// The memory estimate bounds what cleaning takes for every file the tables
// accept: every sampling layout and colour model, baseline and progressive,
// and files with bytes that decoding skips, small and large.
TEST(JpegAcceptance, EstimateBoundsThePeakOfEveryAcceptedFile) {
  // Peak memory cannot be measured in each environment; the returned text then says why the test
  // is skipped.
  if (const auto why = estimatecheck::whyUnmeasurable()) GTEST_SKIP() << *why;
  testkit::tempDir d;
  for (const auto& files : {samplingFiles(), colourModelFiles()}) {
    for (const namedJpeg& f : files) {
      SCOPED_TRACE(f.name);
      estimatecheck::expectEstimateBoundsPeak(d, f.file);
    }
  }
  std::vector<namedFile> frames = largeFrames();
  // The large frames are joined by two small ones, so the bound is also tried where the
  // coefficients weigh little. Six frames with seven variants each make 42 files.
  frames.push_back({"small baseline", smallColourFile(false)});
  frames.push_back({"small progressive", smallColourFile(true)});
  for (const namedFile& frame : frames) {
    for (const namedFile& v : withSkippedBytes(frame.file)) {
      SCOPED_TRACE(testing::Message() << frame.name << ", " << v.name);
      estimatecheck::expectEstimateBoundsPeak(d, v.file);
    }
  }
}

TEST(JpegAcceptance, FrameWithoutColumnsOrRowsHasNoPixels) {
  const bytes good = smallColourFile();
  // Width, height and both at zero. The first pair spells out its type because the others take
  // theirs from it.
  for (auto [w, h] : {std::pair<uint16_t, uint16_t>{0, 24}, {40, 0}, {0, 0}}) {
    // Only the size in the header is changed, so the scan and EOI are still there and the file
    // passes as complete.
    auto decoded = decodeJpeg(withFrameSize(good, w, h));
    ASSERT_TRUE(decoded.ok()) << w << "x" << h << ": " << decoded.errorMessage();
    EXPECT_EQ(decoded->width, w);
    EXPECT_EQ(decoded->height, h);
    EXPECT_TRUE(decoded->gray.empty());
  }
}

TEST(JpegAcceptance, EveryTruncatedPrefixFails) {
  for (bool progressive : {false, true}) {
    const bytes good = smallColourFile(progressive);
    ASSERT_TRUE(decodeJpeg(good).ok());
    for (size_t n = 0; n < good.size(); ++n) {
      // A missing end outranks other complaints: a prefix that stops before the frame header or
      // the scan has to be reported as truncated, not as lacking them. The prefix is passed as a
      // view of good, so no copy is made for each length.
      EXPECT_EQ(decodeJpeg(std::span<const uint8_t>(good.data(), n)).reason<jpegError>(), jpegError::truncated)
          << (progressive ? "progressive" : "baseline") << " cut to " << n << " of " << good.size() << " bytes";
    }
  }
}

// The walks that stop at the frame header (for the size before decoding)
// and at the first scan header (for the memory decoding takes) apply the
// same rules as the whole walk to the bytes before where they stop and look
// at nothing after it.
TEST(JpegMarkerWalk, ShortWalksReadUpToTheFrameOrTheFirstScanHeader) {
  // Its size, component count and JFIF marking are what expectFrame below looks for.
  const bytes good = smallColourFile();
  const segment sof = find(good, 0xC0);
  const bytes cutAfterFrame(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(sof.offset + sof.size));
  // A DNL segment, which the decoder refuses. Right behind the frame header it must be noticed by
  // the walk to the first scan but not by the one that stops at the frame.
  const bytes badAfterFrame = insertAt(good, sof.offset + sof.size, {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x18});
  const bytes cutInScan(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(entropyStart(good) + 30));
  struct row {
    const char* what;
    bytes file;
    std::optional<jpegError> headerWalk;  // nullopt: gives 40 x 24
    std::optional<jpegError> scanWalk;    // nullopt: gives 40 x 24 and the first scan
    // nullopt: the whole file is accepted.
    std::optional<jpegError> wholeWalk;
  };
  // The further a walk goes, the more it can object to, so in each row an error of a shorter walk
  // is also that of the longer ones. The rows place the fault before the frame, between frame and
  // scan, inside the scan data and after it.
  const std::vector<row> rows = {
      {"a whole file", good, std::nullopt, std::nullopt, std::nullopt},
      {"stray bytes and fill before the frame header", insertAt(good, sof.offset, {0x00, 0x12, 0xFF, 0x00, 0xFF, 0xFF}),
       std::nullopt, std::nullopt, std::nullopt},
      {"cut right after the frame header", cutAfterFrame, std::nullopt, jpegError::truncated, jpegError::truncated},
      {"a refused marker after the frame header", badAfterFrame, std::nullopt, jpegError::badMarker,
       jpegError::badMarker},
      {"cut inside the first scan's data", cutInScan, std::nullopt, std::nullopt, jpegError::truncated},
      {"a refused marker after the first scan", insertAt(good, good.size() - 2, {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x18}),
       std::nullopt, std::nullopt, jpegError::badMarker},
      {"cut inside the frame header", bytes(cutAfterFrame.begin(), cutAfterFrame.end() - 1), jpegError::truncated,
       jpegError::truncated, jpegError::truncated},
      {"a refused marker before the frame header", insertAt(good, sof.offset, {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x18}),
       jpegError::badMarker, jpegError::badMarker, jpegError::badMarker},
      {"the end before any frame header", insertAt(good, sof.offset, {0xFF, 0xD9}), jpegError::badMarkerOrder,
       jpegError::badMarkerOrder, jpegError::badMarkerOrder},
      {"a lossless frame", patched(good, sof.offset + 1, 0xC3), jpegError::badMarker, jpegError::badMarker,
       jpegError::badMarker},
      {"12-bit precision", patched(good, sof.offset + 4, 12), jpegError::badPrecision, jpegError::badPrecision,
       jpegError::badPrecision},
      {"over the pixel limit", withFrameSize(good, 65535, 65535), jpegError::tooLarge, jpegError::tooLarge,
       jpegError::tooLarge},
      {"not a JPEG", patched(good, 1, 0xD9), jpegError::badSignature, jpegError::badSignature, jpegError::badSignature},
  };
  auto expectFrame = [](const jpegLayout& walked, const char* what) {
    EXPECT_EQ(walked.frame.width, 40u) << what;
    EXPECT_EQ(walked.frame.height, 24u) << what;
    EXPECT_EQ(walked.frame.components, 3) << what;
    EXPECT_FALSE(walked.frame.progressive) << what;
    EXPECT_TRUE(walked.jfif) << what;  // the APP0 before the frame was read
    // Neither of the short walks fills in stream.
    EXPECT_TRUE(walked.stream.empty()) << what;
  };
  for (const row& r : rows) {
    const result<jpegLayout> header = walkMarkers(r.file, walkExtent::toFrameHeader);
    // reason() is nullopt for a walk that succeeded, so this one comparison checks both success
    // and the kind of failure.
    EXPECT_EQ(header.reason<jpegError>(), r.headerWalk) << r.what;
    if (header) {
      expectFrame(header.value(), r.what);
      // The walk stops before any SOS, so no scan may have been counted.
      EXPECT_EQ(header->scans, 0u) << r.what;
      const imageSize peeked = peekImageSize(r.file);
      EXPECT_EQ(peeked.width, 40u) << r.what;
      EXPECT_EQ(peeked.height, 24u) << r.what;
    } else {
      // A refused header shows up as a width of 0 here, with no error to read.
      EXPECT_EQ(peekImageSize(r.file).width, 0u) << r.what;
    }
    const result<jpegLayout> scan = walkMarkers(r.file, walkExtent::toFirstScan);
    EXPECT_EQ(scan.reason<jpegError>(), r.scanWalk) << r.what;
    if (scan) {
      expectFrame(scan.value(), r.what);
      // It stops at the first SOS, so exactly one scan is counted even when more follow.
      EXPECT_EQ(scan->scans, 1u) << r.what;
      EXPECT_EQ(scan->firstScanComponents, 3) << r.what;
    }
    EXPECT_EQ(walkMarkers(r.file).reason<jpegError>(), r.wholeWalk) << r.what;
  }
}

// What the first scan header tells: whether the frame is progressive and
// how many components the first scan holds, which decide whether libjpeg
// keeps the coefficients of the whole image.
TEST(JpegMarkerWalk, FirstScanWalkTellsTheFrameTypeAndTheFirstScanComponents) {
  struct row {
    const char* what;
    bool progressive;
    bool separateScans;
    int firstScanComponents;
  };
  const row rows[] = {
      {"baseline, one scan", false, false, 3},
      {"baseline, one scan per component", false, true, 1},
      {"progressive, DC of all components first", true, false, 3},
      {"progressive, one scan per component", true, true, 1},
  };
  for (const row& r : rows) {
    jpegRecipe recipe;
    // 2x2, 1x1 and 1x1 make 6 blocks per MCU, within the limit of 10, so a single scan can hold
    // all three components.
    recipe.components = sampling({{2, 2}, {1, 1}, {1, 1}});
    recipe.progressive = r.progressive;
    recipe.separateScans = r.separateScans;
    const bytes file = writeJpeg(recipe, noiseOf(3));
    const result<jpegLayout> walked = walkMarkers(file, walkExtent::toFirstScan);
    ASSERT_TRUE(walked.ok()) << r.what << ": " << walked.errorMessage();
    EXPECT_EQ(walked->frame.progressive, r.progressive) << r.what;
    EXPECT_EQ(walked->firstScanComponents, r.firstScanComponents) << r.what;
    // The frame type has to come out the same when the walk goes on through the whole file.
    EXPECT_EQ(walkMarkers(file)->frame.progressive, r.progressive) << r.what;
  }
}

TEST(JpegAcceptance, OversizedFramesFailWithoutDecoding) {
  const bytes good = smallColourFile(true);
  // 65535 x 65535 is over the pixel limit; 16384 x 16384 is within it but
  // the file is far too short for it (and for libjpeg's coefficient memory).
  EXPECT_EQ(decodeJpeg(withFrameSize(good, 65535, 65535)).reason<jpegError>(), jpegError::tooLarge);
  EXPECT_EQ(decodeJpeg(withFrameSize(good, 16384, 16384)).reason<jpegError>(), jpegError::tooLarge);
  // One row of 65535 pixels passes the size checks, so decoding does start. It needs 4096 MCUs
  // where the file was written with 6, and the data runs out.
  EXPECT_EQ(decodeJpeg(withFrameSize(good, 65535, 1)).reason<jpegError>(), jpegError::badData);  // scan data short
}

TEST(JpegAcceptance, CoefficientsNeverSentAreZero) {
  // A progressive file that stops after its DC scan: every block is flat at
  // its DC value. (libjpeg's block smoothing would invent AC coefficients
  // from the neighbours.)
  jpegRecipe recipe;
  // 4 x 4 whole blocks, so no edge padding is involved.
  recipe.width = 32;
  recipe.height = 32;
  recipe.components = sampling({{1, 1}});
  recipe.progressive = true;
  recipe.separateScans = true;  // a DC scan, then one AC scan of bands 1-63
  // One level per block, between 20 and 219: block 1, 0 gets 57 and block 3, 3 gets 20 + 288 % 200
  // = 108. Neighbours differ clearly, so smoothing across block borders would change pixels.
  auto level = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(20 + (x / 8 * 37 + y / 8 * 59) % 200); };
  const bytes file = writeJpeg(recipe, [&](int, uint32_t x, uint32_t y) { return level(x, y); });
  size_t lastScan = 0;
  for (size_t i = 0; i + 1 < file.size(); ++i) {
    // Within scan data an FF is followed by 00 or a restart marker, so FF DA there can only be a
    // real SOS. The last match is the AC scan.
    if (file[i] == 0xFF && file[i + 1] == 0xDA) lastScan = i;
  }
  // Makes sure a second scan was found; otherwise the cut below would remove the DC scan.
  ASSERT_GT(lastScan, entropyStart(file));
  // Everything up to the AC scan's SOS, closed with a new EOI, so the file is complete as to its
  // markers and merely sends no AC coefficients.
  bytes dcOnly(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(lastScan));
  dcOnly.push_back(0xFF);
  dcOnly.push_back(0xD9);
  auto decoded = decodeJpeg(dcOnly);
  ASSERT_TRUE(decoded.ok()) << decoded.errorMessage();
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(decoded->gray[y * 32 + x], level(x, y)) << x << "," << y;
  }
}

TEST(JpegAcceptance, EndlesslyRepeatedScansFail) {
  // A first AC scan with Al = 0 may follow itself without breaking the
  // progression; each repeat costs a pass over every block. A few copies
  // decode; thousands over a 2048 x 2048 frame (4096 passes' worth of
  // blocks) are refused before decoding.
  jpegRecipe recipe;
  recipe.width = 2048;
  recipe.height = 2048;
  recipe.components = sampling({{1, 1}});
  recipe.progressive = true;
  recipe.separateScans = true;  // a DC scan, then one AC scan of bands 1-63
  // Flat blocks have no AC coefficients, so the AC scan is just a few end-of-band runs. Each copy
  // adds few bytes but covers 256 x 256 = 65,536 blocks, which is why the file size alone would
  // not reveal the work.
  const bytes file = writeJpeg(recipe, [](int, uint32_t, uint32_t) { return uint8_t{255}; });
  size_t lastScan = 0;
  for (size_t i = 0; i + 1 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xDA) lastScan = i;
  }
  ASSERT_GT(lastScan, 0u);
  // From the last SOS up to the final EOI, without it. The Huffman tables stand before this SOS
  // and remain in force, so copies can follow without tables of their own.
  const bytes scan(file.begin() + static_cast<std::ptrdiff_t>(lastScan), file.end() - 2);
  auto repeated = [&](size_t copies) {
    // The original without its EOI, which is put back after the copies.
    bytes out(file.begin(), file.end() - 2);
    for (size_t i = 0; i < copies; ++i) out.insert(out.end(), scan.begin(), scan.end());
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
  };
  // Shows that repetition as such is accepted and does not alter the pixels, so the refusal below
  // is due to the number of scans.
  auto few = decodeJpeg(repeated(20));
  ASSERT_TRUE(few.ok()) << few.errorMessage();
  EXPECT_EQ(few->gray, std::vector<uint8_t>(size_t{2048} * 2048, 255));
  EXPECT_EQ(decodeJpeg(repeated(5000)).reason<jpegError>(), jpegError::tooManyScans);
}

// ---------------------------------------------------------------------------
// Public conformance files

// Our verdict for one file of corpus/jpeg, by our rules: none = accept,
// else the reason it must be rejected for.
struct rejection {
  jpegError reason;
  // Used only in the test's failure messages.
  std::string why;
};
std::optional<rejection> expectedRejection(const std::string& path) {
  auto has = [&](const char* part) { return path.find(part) != std::string::npos; };
  // Files of jpegsuite are judged by the patterns in their path and never reach the table of
  // names. The first matching test wins, so the coding named by the directory counts before the
  // precision or sampling named in the file.
  if (has("jpegsuite/")) {
    if (has("/extended_arithmetic/") || has("/progressive_arithmetic/")) {
      return {{jpegError::badMarker, "arithmetic coding"}};
    }
    if (has("/lossless_huffman/") || has("/lossless_arithmetic/")) return {{jpegError::badMarker, "lossless frame"}};
    if (has("/ls/")) return {{jpegError::badMarker, "JPEG-LS marker F7"}};
    if (has("x12_")) return {{jpegError::badPrecision, "12-bit precision"}};
    if (has("_dnl")) return {{jpegError::badMarker, "DNL marker"}};
    if (has("_2x2_2x1_1x2")) return {{jpegError::badSampling, "Cb and Cr sampled differently"}};
    return std::nullopt;
  }
  // Static, so the table is built on the first call only. The keys are the ends of paths, with the
  // directory included to tell apart files of the same name.
  static const std::map<std::string, rejection> byName = {
      {"libjpeg-turbo/testimgari.jpg", {jpegError::badMarker, "arithmetic coding"}},
      {"libjpeg-turbo/testorig12.jpg", {jpegError::badPrecision, "12-bit precision"}},
      {"libjpeg-turbo/monkey12.jpg", {jpegError::badPrecision, "12-bit precision"}},
      {"zune-image/weird_sampling_2.jpeg", {jpegError::badSampling, "chroma components sampled differently"}},
      {"jpeg-decoder/reftest/images/mozilla/jpg-cmyk-2.jpg",
       {jpegError::badSampling, "four-component sampling 2x2,1x1,1x1,1x1"}},
      {"jpeg-decoder/reftest/images/mozilla/jpg-size-6x6.jpg", {jpegError::badSignature, "a PNG file"}},
      // libjpeg warns of corrupt data in these three; such a warning fails.
      {"jpeg-decoder/reftest/images/extraneous-data.jpg", {jpegError::badData, "bytes after the last MCU of the scan"}},
      {"jpeg-decoder/reftest/images/mjpeg.jpg", {jpegError::badData, "bytes after the data of a restart interval"}},
      {"jpeg-decoder/reftest/images/partial_progressive.jpg",
       {jpegError::badData, "AC refinement without a first AC scan"}},
      {"jpeg-decoder/reftest/images/progressive-missing-dc.jpg", {jpegError::badData, "AC scan before any DC scan"}},
      {"jpeg-decoder/crashtest/images/empty.jpg", {jpegError::truncated, "empty"}},
      {"jpeg-decoder/crashtest/images/missing-frame-image-1410.jpg", {jpegError::badMarkerOrder, "no frame header"}},
      {"jpeg-decoder/crashtest/images/missing-sof.jpg", {jpegError::truncated, "segment runs past the end"}},
      {"jpeg-decoder/crashtest/images/missing-sos.jpg", {jpegError::badMarkerOrder, "no scan"}},
      {"jpeg-decoder/crashtest/images/invalid-dimensions.jpg", {jpegError::truncated, "no EOI"}},
      {"jpeg-decoder/crashtest/images/max_size.jpg", {jpegError::tooLarge, "over the pixel limit"}},
      {"jpeg-decoder/crashtest/images/dc-predictor-overflow.jpg", {jpegError::badData, "scan data ends early"}},
      {"jpeg-decoder/crashtest/images/derive-huffman-codes-overflow.jpg",
       {jpegError::badMarker, "forbidden marker, no EOI"}},
      {"jpeg-decoder/crashtest/images/invalid-prediction-shift.jpg", {jpegError::badMarker, "lossless frame"}},
  };
  for (const auto& [name, reason] : byName) {
    // The length is checked first because the subtraction is unsigned and would wrap for a path
    // shorter than the name.
    if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0) return reason;
  }
  // Everything else is accepted, among them null_height.jpg (width 0, a
  // scan and EOI: no pixels), 4:1:0 fox410.jpg, the 1x2 and 2x2/1x2
  // layouts of zune-image, YCCK and Adobe RGB files, 16-bit quantisation
  // tables, and a progressive file whose AC scans are missing.
  return std::nullopt;
}

TEST(JpegCorpus, VerdictsFollowOurRules) {
  const std::string corpus = testkit::corpusDir();
  if (corpus.empty())
    GTEST_SKIP() << "needs ../shared/corpus, the conformance files (doc/testing.md), not found beside the project";
  const std::filesystem::path root = std::filesystem::path(corpus) / "jpeg";
  if (!std::filesystem::is_directory(root))
    GTEST_SKIP() << "needs ../shared/corpus/jpeg, the conformance files (doc/testing.md), not found";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string ext = e.path().extension().string();
    // The extension is compared as it is written, in lower case.
    if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) files.push_back(e.path().string());
  }
  // Directory iteration has no fixed order; sorting makes the failure messages come out in the
  // same order on each run.
  std::sort(files.begin(), files.end());
  // Keeps an incomplete corpus from passing as a success. The count of accepted files at the end
  // does the same for the files that should decode.
  ASSERT_GT(files.size(), 400u);
  size_t accepted = 0;
  for (const std::string& path : files) {
    const std::optional<rejection> rejected = expectedRejection(path);
    auto decoded = decodeJpeg(testkit::readFile(path));
    if (!rejected) {
      EXPECT_TRUE(decoded.ok()) << path << ": " << decoded.errorMessage();
      if (decoded.ok()) {
        ++accepted;
        // Also holds for images without pixels, where both sides are 0.
        EXPECT_EQ(decoded->gray.size(), size_t{decoded->width} * decoded->height) << path;
      }
    } else {
      EXPECT_FALSE(decoded.ok()) << path << " should fail: " << rejected->why;
      EXPECT_EQ(decoded.reason<jpegError>(), rejected->reason) << path << ": " << decoded.errorMessage();
    }
  }
  EXPECT_GT(accepted, 100u);
}

TEST(JpegCorpus, KnownSingleBlockImages) {
  const std::string corpus = testkit::corpusDir();
  if (corpus.empty())
    GTEST_SKIP() << "needs ../shared/corpus, the conformance files (doc/testing.md), not found beside the project";
  const std::string dir = corpus + "/jpeg/jpegsuite/";
  if (!std::filesystem::is_directory(dir))
    GTEST_SKIP() << "needs ../shared/corpus/jpeg/jpegsuite, the conformance files (doc/testing.md), not found";
  for (const char* coding : {"baseline", "extended_huffman", "progressive_huffman"}) {
    const std::string base = dir + coding + "/8x8x8_grayscale_";
    // With all coefficients at zero only the level shift of 128 remains, which is the gray level
    // expected for the third file.
    for (auto [name, level] : {std::pair<const char*, int>{"black", 0}, {"white", 255}, {"zero_coefficients", 128}}) {
      auto decoded = decodeJpeg(testkit::readFile(base + name + ".jpg"));
      ASSERT_TRUE(decoded.ok()) << coding << " " << name;
      EXPECT_EQ(decoded->gray, std::vector<uint8_t>(64, static_cast<uint8_t>(level))) << coding << " " << name;
    }
    auto check = decodeJpeg(testkit::readFile(base + "check.jpg"));
    ASSERT_TRUE(check.ok()) << coding;
    for (uint32_t i = 0; i < 64; ++i) {
      // A checkerboard of single pixels, starting with black at the top left: i = 1 is white, and
      // i = 9, at column 1 of row 1, is black again. A transposed image would pass, a shifted or
      // mirrored one would not.
      EXPECT_EQ(check->gray[i], ((i % 8 + i / 8) % 2 == 0) ? uint8_t{0} : uint8_t{255}) << coding << " check at " << i;
    }
  }
}

TEST(JpegCorpus, ClassicTestImageAgreesWithItsReferenceDecode) {
  // testorig.ppm is an RGB decode with interpolated chroma and a possibly
  // different inverse DCT, so only closeness can be asked; a swapped plane
  // or a wrong colour rule would be far off.
  const std::string corpus = testkit::corpusDir();
  if (corpus.empty())
    GTEST_SKIP() << "needs ../shared/corpus, the conformance files (doc/testing.md), not found beside the project";
  const std::string dir = corpus + "/jpeg/libjpeg-turbo/";
  if (!std::filesystem::is_regular_file(dir + "testorig.ppm")) GTEST_SKIP() << "testorig.ppm not found";
  auto decoded = decodeJpeg(testkit::readFile(dir + "testorig.jpg"));
  ASSERT_TRUE(decoded.ok());
  const bytes ppm = testkit::readFile(dir + "testorig.ppm");
  // The exact header is expected, so the pixel data is known to start right after it and no PPM
  // parser is needed.
  const std::string head = "P6\n227 149\n255\n";
  ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  // Three bytes per pixel, 101,469 in all, so the loop below stays within the file.
  ASSERT_EQ(ppm.size(), head.size() + 227u * 149u * 3u);
  ASSERT_EQ(decoded->gray.size(), 227u * 149u);
  uint64_t totalDifference = 0;
  int worst = 0;
  for (size_t i = 0; i < decoded->gray.size(); ++i) {
    const uint8_t* p = ppm.data() + head.size() + 3 * i;
    // Both levels are widened to int first, so the difference can be negative before abs is taken.
    const int difference = std::abs(int{decoded->gray[i]} - int{grayOf8(p[0], p[1], p[2])});
    totalDifference += static_cast<uint64_t>(difference);
    worst = std::max(worst, difference);
  }
  // The mean catches a small shift over the whole image, and the largest difference catches a
  // gross error in a few pixels, which the mean over 33,823 pixels would hide.
  EXPECT_LT(static_cast<double>(totalDifference) / static_cast<double>(decoded->gray.size()), 1.0);
  EXPECT_LE(worst, 12);
}

}  // namespace
}  // namespace printprep
