#include "document/pdf.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/fs.h"
#include "common/zlib.h"
#include "document/pdf_png.h"

namespace printprep {
namespace {

// Object numbers of the three objects every document starts with.
constexpr uint32_t kCatalogObject = 1;
constexpr uint32_t kPageTreeObject = 2;
constexpr uint32_t kResourcesObject = 3;

// Content streams are small text; the default zlib level suits them.
constexpr int kContentLevel = 6;

// Small pieces of the file are gathered in a buffer of this size before
// they are written; image data goes from its file straight to the document.
constexpr size_t kWriteBufferBytes = size_t{64} << 10;

// Placed files are kept open until the document is written, so that a
// file removed, or replaced by another, after it was placed still gives the
// data that was placed. Files beyond what may be kept open are opened again
// by path for the save, and must then be the same file.
//
// At most this many placed files are kept open.
constexpr uint64_t kMostHeldFiles = 4096;
// Descriptors left free under the process's limit, for the save (the new
// document, its directory, a file opened again) and whatever else is open.
constexpr uint64_t kFreeDescriptors = 32;

// Objects from number 4 on; the first three are always catalog, page tree
// and resources.
enum class objectKind : uint8_t { page, image, contentStream, softMask };

struct objectEntry {
  objectKind kind = objectKind::page;
  uint32_t index = 0;  // into pages, images or contents, by kind
};

struct drawing {
  uint32_t imageNumber = 0;
  double x = 0;  // top-left corner from the page's top-left corner, y downward
  double y = 0;
  double width = 0;
  double height = 0;
};

struct pageRecord {
  uint32_t object = 0;
  uint32_t contents = 0;  // its content stream's object number, 0 for none
};

// A content stream's drawings: placements go only to the current page, so
// each content stream's drawings lie together in the document's list.
struct contentRecord {
  size_t firstDrawing = 0;
  size_t drawingCount = 0;
};

// What identifies the content of a file between placing and saving.
struct fileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t sizeBytes = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  bool operator==(const fileIdentity&) const = default;
};

fileIdentity identityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// One embedded image: where its data lies in the file it was placed from.
struct imageRecord {
  std::string path;  // the path text it was placed from
  uint32_t number = 0;
  uint32_t object = 0;
  uint32_t softMask = 0;  // its soft mask's object number, 0 for none
  pngLayout layout;
  fileIdentity identity;
  inputFile file;  // the placed file, while it is kept open
  // With alpha: the colour and alpha streams as made at placing, which the
  // save makes again from the same file.
  streamDigest colour;
  streamDigest alpha;
};

std::string objectRef(uint32_t number) { return std::to_string(number) + " 0 R"; }

// The drawing text of one content stream.
std::string drawingText(std::span<const drawing> drawings, double pageHeight) {
  std::string text;
  for (const drawing& d : drawings) {
    // PDF user space has its origin at the bottom-left corner, y upward.
    const double bottom = pageHeight - (d.y + d.height);
    text += "q\nq ";
    text += formatFixed2(d.width);
    text += " 0 0 ";
    text += formatFixed2(d.height);
    text += ' ';
    text += formatFixed2(d.x);
    text += ' ';
    text += formatFixed2(bottom);
    text += " cm /I";
    text += std::to_string(d.imageNumber);
    text += " Do Q\nQ\n";
  }
  return text;
}

// Where the document's bytes go: appended text, and ranges of other files.
class documentSink {
 public:
  virtual ~documentSink() = default;
  virtual status write(std::span<const uint8_t> bytes) = 0;
  virtual status copyFrom(int fd, uint64_t offsetBytes, uint64_t lengthBytes) = 0;
};

// The document in memory.
class memorySink final : public documentSink {
 public:
  explicit memorySink(std::vector<uint8_t>* out) : out_(out) {}
  status write(std::span<const uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return success();
  }
  status copyFrom(int fd, uint64_t offsetBytes, uint64_t lengthBytes) override {
    const size_t at = out_->size();
    out_->resize(at + lengthBytes);
    size_t done = 0;
    while (done < lengthBytes) {
      const ssize_t n = ::pread(fd, out_->data() + at + done, lengthBytes - done,
                                static_cast<off_t>(offsetBytes + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("placed file could not be read again");
      done += static_cast<size_t>(n);
    }
    return success();
  }

 private:
  std::vector<uint8_t>* out_;
};

// The document as a new file that replaces the old one when it is whole.
class fileSink final : public documentSink {
 public:
  explicit fileSink(outputFile* file) : file_(file) {}
  status write(std::span<const uint8_t> bytes) override { return file_->write(bytes); }
  status copyFrom(int fd, uint64_t offsetBytes, uint64_t lengthBytes) override {
    return file_->copyFrom(fd, offsetBytes, lengthBytes);
  }

 private:
  outputFile* file_;
};

// Byte output of the file being written: counts the bytes for the
// cross-reference table, gathers small pieces, and keeps the first failure.
class documentWriter final : public byteSink {
 public:
  explicit documentWriter(documentSink* sink) : sink_(sink) { buffer_.reserve(kWriteBufferBytes); }

  documentWriter& operator<<(std::string_view text) {
    append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return *this;
  }
  documentWriter& operator<<(uint64_t n) { return *this << std::string_view(std::to_string(n)); }

  status write(std::span<const uint8_t> bytes) override {
    append(bytes);
    return status_;
  }

  status copyFrom(int fd, uint64_t offsetBytes, uint64_t lengthBytes) {
    flush();
    if (status_) status_ = sink_->copyFrom(fd, offsetBytes, lengthBytes);
    offset_ += lengthBytes;
    return status_;
  }

  uint64_t offset() const { return offset_; }

  // The first failure so far, without writing what is gathered.
  const status& state() const { return status_; }

  status finish() {
    flush();
    return status_;
  }

 private:
  void append(std::span<const uint8_t> bytes) {
    offset_ += bytes.size();
    if (buffer_.size() + bytes.size() > kWriteBufferBytes) flush();
    if (bytes.size() >= kWriteBufferBytes) {
      if (status_) status_ = sink_->write(bytes);
      return;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }

  void flush() {
    if (!buffer_.empty() && status_) status_ = sink_->write(buffer_);
    buffer_.clear();
  }

  documentSink* sink_;
  std::vector<uint8_t> buffer_;
  uint64_t offset_ = 0;
  status status_ = success();
};

// Dictionary entries of an image or soft-mask stream, up to its /Length.
void writeImageEntries(documentWriter& w, const imageRecord& image, bool mask, uint64_t lengthBytes) {
  const uint64_t width = image.layout.width;
  w << "/Type /XObject\n/Subtype /Image\n/Width " << width << "\n/Height " << uint64_t{image.layout.height}
    << "\n/ColorSpace " << (mask ? "/DeviceGray" : "/DeviceRGB")
    << "\n/BitsPerComponent 8\n/Filter /FlateDecode\n"
    << "/DecodeParms <<\n/Predictor 15\n/Colors " << (mask ? "1" : "3")
    << "\n/BitsPerComponent 8\n/Columns " << width << "\n>>\n";
  if (!mask && image.softMask != 0) w << "/SMask " << objectRef(image.softMask) << "\n";
  w << "/Length " << lengthBytes << "\n>>\nstream\n";
}

}  // namespace

std::string formatFixed2(double value) {
  // The C library's "%.2f" rounds the exact binary value, ties to even, and
  // never uses an exponent; a hand-made rounding would not.
  char small[64];
  const int n = std::snprintf(small, sizeof small, "%.2f", value);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  if (n < 0) return "0.00";
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.2f", value);
  big.resize(static_cast<size_t>(n));
  return big;
}

struct pdfDocument::state {
  double pageWidth = 0;
  double pageHeight = 0;
  uint32_t objectCount = 3;           // the catalog, the page tree and the resources
  std::vector<objectEntry> objects;   // object number n > 3 is objects[n - 4]
  std::vector<pageRecord> pages;      // in page order
  std::vector<imageRecord> images;    // in order of embedding; number i is images[i - 1]
  std::unordered_map<std::string, uint32_t> imageByPath;  // path text to image number
  std::vector<contentRecord> contents;
  std::vector<drawing> drawings;
  uint64_t heldLimit = 0;  // how many placed files may be kept open
  uint64_t heldCount = 0;
  size_t oldestHeld = 0;   // images before this index keep no file open

  uint32_t append(objectKind kind, uint32_t index) {
    objects.push_back({kind, index});
    return ++objectCount;
  }

  // Closes the oldest placed file still kept open; false when none is.
  bool releaseOldestHeld() {
    for (; oldestHeld < images.size(); ++oldestHeld) {
      if (images[oldestHeld].file.isOpen()) {
        images[oldestHeld].file = inputFile{};
        --heldCount;
        ++oldestHeld;
        return true;
      }
    }
    return false;
  }

  // Opens a placed file for reading; a regular file only. When the process
  // has no descriptor left, files kept open for earlier images are closed
  // to make room.
  result<inputFile> openPlaced(const std::string& path, struct stat* st) {
    for (;;) {
      result<inputFile> fd = inputFile::open(path);
      if (!fd) {
        if ((errno == EMFILE || errno == ENFILE) && releaseOldestHeld()) continue;
        return fail(path + ": " + fd.errorMessage());
      }
      if (::fstat(fd->descriptor(), st) != 0) return fail(path + ": fstat: " + std::strerror(errno));
      if (!S_ISREG(st->st_mode)) return fail(path + ": not a regular file");
      return fd;
    }
  }

  // The placed file of image, checked to be the file that was placed: the
  // one kept open, or the path opened again.
  status openForSave(const imageRecord& image, inputFile* reopened, int* fd) const {
    *fd = image.file.descriptor();
    if (!image.file.isOpen()) {
      result<inputFile> again = inputFile::open(image.path);
      if (!again) return fail(image.path + ": " + again.errorMessage());
      *reopened = std::move(again).value();
      *fd = reopened->descriptor();
    }
    struct stat st {};
    if (::fstat(*fd, &st) != 0) return fail(image.path + ": fstat: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) || identityOf(st) != image.identity) {
      return fail(image.path + ": changed since it was placed");
    }
    return success();
  }

  status writeImageData(documentWriter& w, const imageRecord& image, bool mask) const;
  status write(documentSink* sink) const;
};

pdfDocument::pdfDocument() : state_(std::make_unique<state>()) {}
pdfDocument::~pdfDocument() = default;

void pdfDocument::beginDocument(double pageWidth, double pageHeight) {
  state& s = *state_;
  s = state{};
  s.pageWidth = pageWidth;
  s.pageHeight = pageHeight;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    s.heldLimit = files.rlim_cur > kFreeDescriptors
                      ? std::min<uint64_t>(files.rlim_cur - kFreeDescriptors, kMostHeldFiles)
                      : 0;
  } else {
    s.heldLimit = kMostHeldFiles;
  }
}

void pdfDocument::newPage() {
  state& s = *state_;
  const uint32_t number = s.append(objectKind::page, static_cast<uint32_t>(s.pages.size()));
  s.pages.push_back({number, 0});
}

status pdfDocument::placeImageFile(const std::string& path, double x, double y, double width,
                                   double height) {
  state& s = *state_;
  if (s.pages.empty()) return fail("no page to draw on");

  // Everything that can fail happens before the document is touched. Each
  // placement opens its file, even when its path was embedded before.
  struct stat st {};
  result<inputFile> file = s.openPlaced(path, &st);
  if (!file) return fail(file.errorMessage());

  uint32_t imageNumber = 0;
  bool isNew = false;
  if (const auto known = s.imageByPath.find(path); known != s.imageByPath.end()) {
    imageNumber = known->second;
  } else {
    imageRecord image;
    result<pngLayout> layout = readPngLayout(file->descriptor(), static_cast<uint64_t>(st.st_size));
    if (!layout) return withContext(path + ": ", layout.failure());
    image.layout = std::move(layout.value());
    if (image.layout.hasAlpha) {
      // The two streams are made here once to learn their lengths and to
      // refuse data that does not inflate; the save makes them again.
      splitStream colour;
      splitStream alpha;
      if (status r = splitRgbaStreams(file->descriptor(), image.layout, &colour, &alpha); !r) {
        return withContext(path + ": ", r.failure());
      }
      image.colour = colour.digest;
      image.alpha = alpha.digest;
    }
    image.path = path;
    image.identity = identityOf(st);
    if (s.heldLimit > 0 && s.heldCount == s.heldLimit) s.releaseOldestHeld();
    if (s.heldCount < s.heldLimit) {
      image.file = std::move(file.value());
      ++s.heldCount;
    }
    imageNumber = static_cast<uint32_t>(s.images.size()) + 1;
    image.number = imageNumber;
    image.object = s.append(objectKind::image, imageNumber - 1);
    s.imageByPath.emplace(path, imageNumber);
    s.images.push_back(std::move(image));
    isNew = true;
  }

  pageRecord& page = s.pages.back();
  if (page.contents == 0) {
    page.contents = s.append(objectKind::contentStream, static_cast<uint32_t>(s.contents.size()));
    s.contents.push_back({s.drawings.size(), 0});
  }
  s.drawings.push_back({imageNumber, x, y, width, height});
  ++s.contents.back().drawingCount;

  // The soft mask follows the content stream, so a page's objects read:
  // page, image, content stream, soft mask.
  imageRecord& image = s.images[imageNumber - 1];
  if (isNew && image.layout.hasAlpha) image.softMask = s.append(objectKind::softMask, imageNumber - 1);
  return success();
}

status pdfDocument::state::writeImageData(documentWriter& w, const imageRecord& image, bool mask) const {
  inputFile reopened;
  int fd = -1;
  if (status r = openForSave(image, &reopened, &fd); !r) return r;
  if (!image.layout.hasAlpha) {
    // The PNG's own zlib stream of filtered rows, copied as it is.
    if (status r = checkIdatChunks(fd, image.layout); !r) return fail(image.path + ": " + r.errorMessage());
    for (const idatExtent& e : image.layout.idat) {
      if (status r = w.copyFrom(fd, e.offsetBytes, e.lengthBytes); !r) return r;
    }
    return success();
  }
  splitStream made;
  made.sink = &w;
  const uint64_t before = w.offset();
  status r = mask ? splitRgbaStreams(fd, image.layout, nullptr, &made)
                  : splitRgbaStreams(fd, image.layout, &made, nullptr);
  if (!r) return fail(image.path + ": " + r.errorMessage());
  // The /Length is written already; a stream that came out otherwise than
  // at placing would make the document unreadable.
  if (made.digest != (mask ? image.alpha : image.colour) || w.offset() - before != made.digest.lengthBytes) {
    return fail(image.path + ": changed since it was placed");
  }
  return success();
}

status pdfDocument::state::write(documentSink* sink) const {
  documentWriter w(sink);
  // Offsets of the objects, for the cross-reference table.
  std::vector<uint64_t> offsets;
  offsets.reserve(objectCount);

  w << "%PDF-1.7\n\n";
  offsets.push_back(w.offset());
  w << "1 0 obj\n<<\n/Type /Catalog\n/Pages " << objectRef(kPageTreeObject) << "\n>>\nendobj\n\n";

  offsets.push_back(w.offset());
  w << "2 0 obj\n<<\n/Type /Pages\n/MediaBox [0 0 " << formatFixed2(pageWidth) << " "
    << formatFixed2(pageHeight) << "]\n/Count " << uint64_t{pages.size()} << "\n/Kids [";
  for (size_t k = 0; k < pages.size(); ++k) {
    if (k != 0) w << " ";
    w << objectRef(pages[k].object);
  }
  w << "]\n>>\nendobj\n\n";

  offsets.push_back(w.offset());
  w << "3 0 obj\n<<\n/ProcSet [/PDF /Text /ImageB /ImageC /ImageI]\n/Font << >>\n/XObject <<";
  for (const imageRecord& e : images) w << "\n/I" << uint64_t{e.number} << " " << objectRef(e.object);
  w << (images.empty() ? " >>" : "\n>>") << "\n/ExtGState << >>\n>>\nendobj\n\n";

  std::vector<uint8_t> compressed;
  zlibContext zlib;
  for (size_t i = 0; i < objects.size(); ++i) {
    const objectEntry& o = objects[i];
    offsets.push_back(w.offset());
    w << uint64_t{i + 4} << " 0 obj\n<<\n";
    switch (o.kind) {
      case objectKind::page: {
        const pageRecord& page = pages[o.index];
        w << "/Type /Page\n/Parent " << objectRef(kPageTreeObject) << "\n/Resources "
          << objectRef(kResourcesObject) << "\n";
        if (page.contents != 0) w << "/Contents " << objectRef(page.contents) << "\n";
        w << ">>";
        break;
      }
      case objectKind::image:
      case objectKind::softMask: {
        const imageRecord& image = images[o.index];
        const bool mask = o.kind == objectKind::softMask;
        const uint64_t length = !image.layout.hasAlpha ? image.layout.idatBytes
                                : mask                 ? image.alpha.lengthBytes
                                                       : image.colour.lengthBytes;
        writeImageEntries(w, image, mask, length);
        if (status r = writeImageData(w, image, mask); !r) return r;
        w << "\nendstream";
        break;
      }
      case objectKind::contentStream: {
        const contentRecord& c = contents[o.index];
        const std::string text =
            drawingText(std::span<const drawing>(drawings).subspan(c.firstDrawing, c.drawingCount), pageHeight);
        compressed.clear();
        const status made = zlibCompress(
            zlib, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), kContentLevel,
            &compressed);
        if (!made) return fail("content stream: " + made.errorMessage());
        w << "/Filter /FlateDecode\n/Length " << uint64_t{compressed.size()} << "\n>>\nstream\n";
        (void)w.write(compressed);
        w << "\nendstream";
        break;
      }
    }
    w << "\nendobj\n\n";
    if (!w.state()) return w.state();
  }

  // Each cross-reference entry is exactly 20 bytes, its line end included.
  const uint64_t xrefAt = w.offset();
  const uint64_t entryCount = uint64_t{objectCount} + 1;
  w << "xref\n0 " << entryCount << "\n0000000000 65535 f \n";
  for (const uint64_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
    w << std::string_view(entry);
  }
  w << "trailer\n<<\n/Size " << entryCount << "\n/Root " << objectRef(kCatalogObject)
    << "\n>>\nstartxref\n" << xrefAt << "\n%%EOF\n";
  return w.finish();
}

std::vector<uint8_t> pdfDocument::build() const {
  std::vector<uint8_t> bytes;
  memorySink sink(&bytes);
  if (!state_->write(&sink)) return {};
  return bytes;
}

status pdfDocument::saveDocument(const std::string& path) const {
  // Written beside the old file and renamed over it, so a failed save
  // leaves the previous document whole and never a part of the new one.
  // Flushed before it is reported: a power loss after the report cannot
  // take the document, nor one before it the earlier document.
  result<outputFile> file = outputFile::create(path, 0644);
  if (!file) return fail(file.errorMessage());
  fileSink sink(&file.value());
  if (status r = state_->write(&sink); !r) return r;
  return file->commit(outputFile::durability::flushed);
}

}  // namespace printprep
