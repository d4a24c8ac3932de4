// The zlib streams handed over piece by piece, checked against libdeflate's
// whole-buffer functions, which are made independently of them.
#include "common/zlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testkit.h"

namespace printprep {
namespace {

// Bytes that compress somewhat but not to nothing.
std::vector<uint8_t> someBytes(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>((i % 7 == 0 ? x >> 24 : i / 100) & 0xFF);
  }
  return out;
}

// Inflates a whole zlib stream of size bytes with libdeflate
// (zlibInflateExact), independently of the streams under test; empty with
// *ok false when it is not one.
std::vector<uint8_t> inflateWhole(const std::vector<uint8_t>& z, size_t size, bool* ok) {
  zlibContext context;
  std::vector<uint8_t> out(size);
  *ok = zlibInflateExact(context, z, out).ok();
  if (!*ok) out.clear();
  return out;
}

// The zlib stream of in, handed over in pieces of pieceBytes (the last one
// with finish), with the sizes of the output pieces.
std::vector<uint8_t> deflateInPieces(const std::vector<uint8_t>& in, size_t pieceBytes, int level,
                                     std::vector<size_t>* outPieces) {
  std::vector<uint8_t> out;
  result<zlibDeflateStream> z = zlibDeflateStream::start(level, [&](std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    outPieces->push_back(bytes.size());
    return success();
  });
  EXPECT_TRUE(z.ok());
  size_t at = 0;
  for (; in.size() - at > pieceBytes; at += pieceBytes) {
    EXPECT_TRUE(z->feed(std::span<const uint8_t>(in).subspan(at, pieceBytes)).ok());
  }
  EXPECT_TRUE(z->finish(std::span<const uint8_t>(in).subspan(at)).ok());
  return out;
}

// A whole buffer's stream goes after what *out holds, at every level, and
// the context's compressors and buffer serve one call after another.
TEST(ZlibCompress, AppendsOneStreamOfTheWholeAfterWhatOutHolds) {
  // Its callers make it between steps that must not be left halfway.
  static_assert(noexcept(zlibCompress(std::declval<zlibContext&>(), {}, 6, nullptr)));
  zlibContext z;
  const std::vector<uint8_t> prefix = {'k', 'e', 'p', 't'};
  for (const size_t size : {size_t{0}, size_t{1}, size_t{100000}, size_t{1000}}) {
    for (const int level : {0, 1, 6, 12}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, level " + std::to_string(level));
      const std::vector<uint8_t> in = someBytes(size);
      std::vector<uint8_t> out = prefix;
      ASSERT_TRUE(zlibCompress(z, in, level, &out));
      ASSERT_GT(out.size(), prefix.size());
      EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), out.begin()));
      bool ok = false;
      EXPECT_EQ(inflateWhole(std::vector<uint8_t>(out.begin() + 4, out.end()), in.size(), &ok), in);
      EXPECT_TRUE(ok);
    }
  }
}

// The stream left in the context's buffer is the one zlibCompress appends,
// and stays readable until the next compression, which reuses the buffer.
TEST(ZlibCompress, InPlaceLeavesTheSameStreamInTheContextsBuffer) {
  static_assert(noexcept(zlibCompressInPlace(std::declval<zlibContext&>(), {}, 6)));
  zlibContext z;
  const uint8_t* buffer = nullptr;
  for (const size_t size : {size_t{100000}, size_t{1000}, size_t{0}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::vector<uint8_t> in = someBytes(size);
    std::vector<uint8_t> appended;
    ASSERT_TRUE(zlibCompress(z, in, 6, &appended));
    const result<std::span<const uint8_t>> stream = zlibCompressInPlace(z, in, 6);
    ASSERT_TRUE(stream.ok()) << stream.errorMessage();
    EXPECT_EQ(std::vector<uint8_t>(stream->begin(), stream->end()), appended);
    // Kept at the size of the largest input: a smaller one takes no new memory.
    if (buffer == nullptr) buffer = stream->data();
    EXPECT_EQ(stream->data(), buffer);
  }
}

TEST(ZlibDeflateStream, PiecesMakeOneStreamOfTheWholeAtItsLevel) {
  const std::vector<uint8_t> in = someBytes(300000);
  for (const size_t piece : {size_t{1} << 16, size_t{1000}, in.size()}) {
    for (const int level : {1, 6, 9}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + ", level " + std::to_string(level));
      std::vector<size_t> outPieces;
      const std::vector<uint8_t> z = deflateInPieces(in, piece, level, &outPieces);
      bool ok = false;
      EXPECT_EQ(inflateWhole(z, in.size(), &ok), in);
      EXPECT_TRUE(ok);
      for (const size_t n : outPieces) EXPECT_LE(n, kZlibStreamPieceBytes);
      // The same pieces give the same stream.
      std::vector<size_t> again;
      EXPECT_EQ(deflateInPieces(in, piece, level, &again), z);
    }
  }
  // Nothing at all is still a whole stream.
  std::vector<size_t> outPieces;
  bool ok = false;
  EXPECT_TRUE(inflateWhole(deflateInPieces({}, 1, 1, &outPieces), 0, &ok).empty());
  EXPECT_TRUE(ok);
}

TEST(ZlibDeflateStream, OutputFailureComesBackUnchangedAndSpendsTheStream) {
  enum class sinkError { full };
  int calls = 0;
  result<zlibDeflateStream> z = zlibDeflateStream::start(1, [&](std::span<const uint8_t>) {
    ++calls;
    return status(fail(sinkError::full, "full"));
  });
  ASSERT_TRUE(z.ok());
  const std::vector<uint8_t> in = someBytes(1 << 20);
  const status fed = z->feed(in);  // a megabyte gives output before the end
  EXPECT_FALSE(fed.ok());
  EXPECT_EQ(fed.reason<sinkError>(), sinkError::full);
  EXPECT_EQ(calls, 1);
  const status after = z->finish({});
  EXPECT_FALSE(after.ok());
  EXPECT_EQ(after.reason<zlibStreamError>(), zlibStreamError::failed);
  EXPECT_EQ(calls, 1);

  // A finished stream takes nothing more.
  result<zlibDeflateStream> done = zlibDeflateStream::start(6, [](std::span<const uint8_t>) { return success(); });
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->finish(in).ok());
  EXPECT_FALSE(done->feed(in).ok());
}

// Inflates z handed over in pieces of pieceBytes; the result of the last
// feed (or of finish once the data is all fed) in *last.
std::vector<uint8_t> inflateInPieces(const std::vector<uint8_t>& z, size_t pieceBytes, status* last) {
  std::vector<uint8_t> out;
  result<zlibInflateStream> s = zlibInflateStream::start([&](std::span<const uint8_t> bytes) {
    EXPECT_LE(bytes.size(), kZlibStreamPieceBytes);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return success();
  });
  EXPECT_TRUE(s.ok());
  for (size_t at = 0; at < z.size(); at += pieceBytes) {
    const size_t n = std::min(pieceBytes, z.size() - at);
    const result<bool> ended = s->feed(std::span<const uint8_t>(z).subspan(at, n));
    if (!ended) {
      *last = ended.failure();
      return out;
    }
    if (ended.value()) {
      *last = success();
      return out;
    }
  }
  *last = s->finish();
  return out;
}

TEST(ZlibInflateStream, GivesTheWholeDataHoweverItComesAndNamesWhatIsWrong) {
  const std::vector<uint8_t> raw = someBytes(200000);
  const std::vector<uint8_t> z = testkit::zlibOf(raw);
  for (const size_t piece : {size_t{1}, size_t{777}, z.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    status last = success();
    EXPECT_EQ(inflateInPieces(z, piece, &last), raw);
    EXPECT_TRUE(last.ok()) << last.errorMessage();

    // Whatever follows the end of the stream is ignored.
    std::vector<uint8_t> more = z;
    more.insert(more.end(), 5000, 0xEE);
    EXPECT_EQ(inflateInPieces(more, piece, &last), raw);
    EXPECT_TRUE(last.ok()) << last.errorMessage();
  }

  struct bad {
    const char* what;
    std::vector<uint8_t> data;
    zlibStreamError reason;
  };
  std::vector<bad> cases = {
      {"nothing", {}, zlibStreamError::endsEarly},
      {"not a zlib header", {1, 2, 3, 4, 5}, zlibStreamError::damaged},
      {"cut before its checksum", std::vector<uint8_t>(z.begin(), z.end() - 4), zlibStreamError::endsEarly},
      {"cut in half", std::vector<uint8_t>(z.begin(), z.begin() + static_cast<long>(z.size() / 2)),
       zlibStreamError::endsEarly},
  };
  std::vector<uint8_t> wrongSum(z.begin(), z.end() - 1);
  wrongSum.push_back(static_cast<uint8_t>(z.back() ^ 0x01));
  cases.push_back({"checksum wrong", wrongSum, zlibStreamError::damaged});
  for (const bad& c : cases) {
    SCOPED_TRACE(c.what);
    status last = success();
    (void)inflateInPieces(c.data, 1000, &last);
    EXPECT_FALSE(last.ok());
    EXPECT_EQ(last.reason<zlibStreamError>(), c.reason) << last.errorMessage();
  }
}

TEST(ZlibInflateStream, OutputFailureComesBackUnchangedAndSpendsTheStream) {
  enum class sinkError { full };
  const std::vector<uint8_t> z = testkit::zlibOf(someBytes(200000));
  result<zlibInflateStream> s =
      zlibInflateStream::start([](std::span<const uint8_t>) { return status(fail(sinkError::full, "full")); });
  ASSERT_TRUE(s.ok());
  const result<bool> fed = s->feed(z);
  EXPECT_FALSE(fed.ok());
  EXPECT_EQ(fed.reason<sinkError>(), sinkError::full);
  EXPECT_FALSE(s->feed(z).ok());
  EXPECT_EQ(s->finish().reason<zlibStreamError>(), zlibStreamError::failed);

  // An ended stream takes no more data, and its end stays the end.
  result<zlibInflateStream> ended = zlibInflateStream::start([](std::span<const uint8_t>) { return success(); });
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended->feed(z).ok());
  const result<bool> later = ended->feed(std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later.value());
  EXPECT_TRUE(ended->finish().ok());
}

}  // namespace
}  // namespace printprep
