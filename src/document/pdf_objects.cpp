/*
 * Builds the PDF's fixed-length head (catalog, page tree, resources), page object bodies and the
 * closing cross-reference table. The head's text is made once with empty lists and again with the
 * real ones; blanks pad each list to its reserved space, so both texts have equal length and the
 * second can overwrite the first in place without moving any later object. The page and table
 * functions write straight to the document writer, and the table needs the offsets of all objects
 * already written.
 */
#include "document/pdf_objects.h"

#include <cstdio>
#include <string_view>

#include "document/pdf_sink.h"

namespace printprep {
namespace {

size_t digitsOf(uint64_t n) {
  size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  const int len = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
  out.append(digits, static_cast<size_t>(len));
}

void appendRef(std::string& out, uint64_t n) {
  appendNumber(out, n);
  out += " 0 R";
}

constexpr std::string_view kCatalog = "1 0 obj\n<<\n/Type /Catalog\n/Pages 2 0 R\n>>\nendobj\n\n";
constexpr std::string_view kPageTreeStart = "2 0 obj\n<<\n/Type /Pages\n/MediaBox [0 0 ";
constexpr std::string_view kResourcesStart =
    "3 0 obj\n<<\n/ProcSet [/PDF /Text /ImageB /ImageC /ImageI]\n/Font << >>\n/XObject <<";
constexpr std::string_view kResourcesEnd = ">>\n/ExtGState << >>\n>>\nendobj\n\n";

}  // namespace

// Three head objects, then up to four per page: page, content stream, image and soft mask. Ten
// pages give 43, which also bounds the digits of any reference.
uint64_t mostObjectsFor(uint64_t pageCapacity) { return 3 + 4 * pageCapacity; }

std::string formatFixed2(double value) {
  // The C library's "%.2f" rounds the exact binary value, ties to even, and
  // never uses an exponent; a hand-made rounding would not.
  char small[64];
  const int n = std::snprintf(small, sizeof small, "%.2f", value);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  if (n < 0) return "0.00";
  // A result that did not fit still returned its full length, so the second call gets exactly that
  // plus the terminating null, which resize then drops.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.2f", value);
  big.resize(static_cast<size_t>(n));
  return big;
}

void writeRef(documentWriter& w, uint64_t n) { w << n << " 0 R"; }

documentHead::documentHead(double pageWidth, double pageHeight, uint64_t pageCapacity)
    : mediaBox_(formatFixed2(pageWidth) + " " + formatFixed2(pageHeight)), capacity_(pageCapacity) {
  // For 10 pages the highest number is 43, so a reference takes 2 + 4 = 6 bytes, the page list 10
  // * 7 = 70 and the image list 10 * (3 + 2 + 1 + 6) = 120.
  const size_t refBytes = digitsOf(mostObjectsFor(pageCapacity)) + 4;  // "N 0 R"
  countSpace_ = digitsOf(pageCapacity);
  // One reference and one blank before it, but for the first, per page.
  kidsSpace_ = static_cast<size_t>(pageCapacity) * (refBytes + 1);
  // "\n/I" and the image number, a blank, the reference, per image.
  xobjectSpace_ = static_cast<size_t>(pageCapacity) * (3 + digitsOf(pageCapacity) + 1 + refBytes);
  // The 32 covers the 30 bytes of literal text that fill() adds between these parts; longer
  // literals there need a larger figure.
  text_.reserve(kCatalog.size() + kPageTreeStart.size() + mediaBox_.size() + 32 + countSpace_ + kidsSpace_ +
                kResourcesStart.size() + xobjectSpace_ + 1 + kResourcesEnd.size());
  (void)fill({});
}

bool documentHead::fill(const documentLists& lists) {
  // Checked before the text is cleared, so a refusal leaves it intact. These limits also keep the
  // padding subtractions below from wrapping around.
  if (lists.pages.size() > capacity_ || lists.images.size() > capacity_) return false;
  const uint64_t most = mostObjectsFor(capacity_);
  for (const uint32_t n : lists.pages) {
    if (n > most) return false;
  }
  for (const uint32_t n : lists.images) {
    if (n > most) return false;
  }
  // Within the reserved capacity: no allocation from here on.
  std::string& t = text_;
  t.clear();
  t += kCatalog;
  pageTreeAt_ = t.size();
  t += kPageTreeStart;
  t += mediaBox_;
  t += "]\n/Count ";
  const size_t countAt = t.size();
  appendNumber(t, lists.pages.size());
  t.append(countSpace_ - (t.size() - countAt), ' ');
  t += "\n/Kids [";
  const size_t kidsAt = t.size();
  for (size_t k = 0; k < lists.pages.size(); ++k) {
    if (k != 0) t += ' ';
    appendRef(t, lists.pages[k]);
  }
  t.append(kidsSpace_ - (t.size() - kidsAt), ' ');
  t += "]\n>>\nendobj\n\n";
  resourcesAt_ = t.size();
  t += kResourcesStart;
  const size_t xobjectAt = t.size();
  for (size_t i = 0; i < lists.images.size(); ++i) {
    t += "\n/I";
    appendNumber(t, i + 1);
    t += ' ';
    appendRef(t, lists.images[i]);
  }
  t.append(xobjectSpace_ - (t.size() - xobjectAt), ' ');
  // One byte either way, so the length stays the same with or without images.
  t += lists.images.empty() ? " " : "\n";
  t += kResourcesEnd;
  return true;
}

void writePageBody(documentWriter& w, uint32_t contents) {
  w << "/Type /Page\n/Parent ";
  writeRef(w, kPageTreeObject);
  w << "\n/Resources ";
  writeRef(w, kResourcesObject);
  w << "\n";
  // A page without drawings has no content stream, so the entry is left out.
  if (contents != 0) {
    w << "/Contents ";
    writeRef(w, contents);
    w << "\n";
  }
  w << ">>";
}

void writeCrossReference(std::span<const uint64_t> offsets, documentWriter& w) {
  // Taken before the table is written, because startxref must give the table's first byte.
  const uint64_t xrefAt = w.offset();
  // One more than the objects, for the free entry of object 0.
  const uint64_t entryCount = uint64_t{offsets.size()} + 1;
  w << "xref\n0 " << entryCount << "\n0000000000 65535 f \n";
  for (const uint64_t offset : offsets) {
    char entry[32];
    // Entries must be exactly 20 bytes, hence the blank before the newline: offset 10 gives
    // "0000000010 00000 n ".
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
    w << std::string_view(entry);
  }
  w << "trailer\n<<\n/Size " << entryCount << "\n/Root ";
  writeRef(w, kCatalogObject);
  w << "\n>>\nstartxref\n" << xrefAt << "\n%%EOF\n";
}

}  // namespace printprep
