// A strict reader of the document files the tool writes, made independently
// of the writer: it walks the file from the header to "%%EOF", checks the
// line structure of every object, the cross-reference table and the
// trailer, and hands back each object's dictionary text and stream bytes.
#pragma once

#include <libdeflate.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pdftest {

struct objectText {
  uint32_t number = 0;
  size_t offset = 0;  // of its "N 0 obj" line
  // "<<\n" ... ">>", its blanks tidied: a run of blanks as one, none at
  // the end of a line or before "]". The writer may put blanks in
  // dictionaries and arrays where it likes (space kept for later).
  std::string dict;
  std::optional<std::vector<uint8_t>> stream;  // the data between "stream\n" and "\nendstream"
};

struct parsedPdf {
  std::string error;  // "" when the file has the expected form
  std::vector<objectText> objects;

  // Object number n (1-based); the objects are numbered in file order.
  const objectText& object(uint32_t n) const { return objects.at(n - 1); }
  bool has(uint32_t n) const { return n >= 1 && n <= objects.size(); }
};

// text with its blanks tidied as objectText::dict says.
inline std::string tidyBlanks(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    if ((c == '\n' || c == ']') && !out.empty() && out.back() == ' ') out.pop_back();
    out += c;
  }
  return out;
}

// True when dict holds line as a whole line.
inline bool hasLine(const std::string& dict, std::string_view line) {
  return ("\n" + dict + "\n").find("\n" + std::string(line) + "\n") != std::string::npos;
}

inline parsedPdf parsePdf(const std::vector<uint8_t>& bytes) {
  parsedPdf pdf;
  const std::string text(bytes.begin(), bytes.end());
  auto failAt = [&](const std::string& what, size_t at) {
    pdf.error = what + " at byte " + std::to_string(at);
    return pdf;
  };
  const std::string header = "%PDF-1.7\n\n";
  if (text.compare(0, header.size(), header) != 0) return failAt("header", 0);
  size_t at = header.size();
  for (;;) {
    const std::string objLine = std::to_string(pdf.objects.size() + 1) + " 0 obj\n<<\n";
    if (text.compare(at, objLine.size(), objLine) != 0) break;
    objectText o;
    o.number = static_cast<uint32_t>(pdf.objects.size() + 1);
    o.offset = at;
    const size_t bodyAt = at + objLine.size() - 3;
    const size_t streamAt = text.find(">>\nstream\n", bodyAt);
    const size_t endAt = text.find("\nendobj\n\n", bodyAt);
    if (endAt == std::string::npos) return failAt("object without endobj", at);
    if (streamAt != std::string::npos && streamAt < endAt) {
      o.dict = text.substr(bodyAt, streamAt + 2 - bodyAt);
      const size_t lengthAt = o.dict.find("\n/Length ");
      if (lengthAt == std::string::npos) return failAt("stream without /Length", at);
      const size_t length = std::stoul(o.dict.substr(lengthAt + 9));
      const size_t dataAt = streamAt + 10;
      if (dataAt + length > text.size()) return failAt("stream past the end", at);
      o.stream = std::vector<uint8_t>(bytes.begin() + static_cast<long>(dataAt),
                                      bytes.begin() + static_cast<long>(dataAt + length));
      const std::string tail = "\nendstream\nendobj\n\n";
      if (text.compare(dataAt + length, tail.size(), tail) != 0) {
        return failAt("stream not closed right after /Length bytes", dataAt + length);
      }
      at = dataAt + length + tail.size();
    } else {
      o.dict = tidyBlanks(text.substr(bodyAt, endAt - bodyAt));
      if (o.dict.size() < 5 || o.dict.compare(o.dict.size() - 3, 3, "\n>>") != 0) {
        return failAt("dictionary not closed by a line >>", at);
      }
      at = endAt + 9;
    }
    pdf.objects.push_back(std::move(o));
  }

  const size_t xrefAt = at;
  const size_t count = pdf.objects.size() + 1;
  std::string expected = "xref\n0 " + std::to_string(count) + "\n0000000000 65535 f \n";
  for (const objectText& o : pdf.objects) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", o.offset);
    expected += entry;
  }
  expected += "trailer\n<<\n/Size " + std::to_string(count) + "\n/Root 1 0 R\n>>\nstartxref\n" +
              std::to_string(xrefAt) + "\n%%EOF\n";
  if (text.compare(xrefAt, std::string::npos, expected) != 0) {
    return failAt(
        "cross-reference table or trailer differs from\n" + expected + "\nfound\n" + text.substr(xrefAt, 4000), xrefAt);
  }
  return pdf;
}

// Inflates a zlib stream; empty with ok == false when it is damaged.
inline std::vector<uint8_t> inflate(const std::vector<uint8_t>& z, bool* ok) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::vector<uint8_t> out(z.size() * 4 + 1024);
  for (;;) {
    size_t made = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &made);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
      out.resize(out.size() * 2);
      continue;
    }
    *ok = r == LIBDEFLATE_SUCCESS;
    out.resize(*ok ? made : 0);
    break;
  }
  libdeflate_free_decompressor(d);
  return out;
}

inline std::string inflateText(const std::vector<uint8_t>& z) {
  bool ok = false;
  const std::vector<uint8_t> out = inflate(z, &ok);
  return ok ? std::string(out.begin(), out.end()) : "<damaged zlib stream>";
}

}  // namespace pdftest
