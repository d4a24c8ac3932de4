// Which pixels the flood will reach, found before it runs and without its
// order: the pixels joined to the border by close steps, swept over rows of
// bits. The flood only changes a pixel the canvas does not already hold
// white, and it settles each pixel once and for all when it takes it, so it
// may stop as soon as it has taken every reached pixel that is not white.
#pragma once

#include <cstddef>
#include <cstdint>

namespace printprep {

// 64-bit words of scratch reachedNotWhite needs for a w x h image.
size_t reachScratchWords(size_t w, size_t h);

// Words of the framed bit plane notWhite: one bit per cell of the planes
// framed by one cell on each side (fw = w + 2, fh = h + 2).
inline size_t framedBitWords(size_t fw, size_t fh) { return (fw * fh + 63) / 64 + 1; }

// What reachedNotWhite did not find.
inline constexpr size_t kReachUnsettled = SIZE_MAX;

// From the closeness plane close (flood_close.h, framed, fw cells a row)
// and the canvas (w x h bytes): sets bit p of notWhite (framed cell p) for
// every canvas pixel below 255, clears every other bit, and returns how
// many of those pixels the flood reaches. Gives kReachUnsettled, with
// notWhite set all the same, when the reached set has not settled after a
// bounded number of sweeps (a path that winds back and forth across the
// page many times); the flood then runs to its end. scratch holds
// reachScratchWords(w, h) words. close is read up to 15 bytes past its
// plane's end (in the flood's buffer the state plane follows it). Allocates
// nothing.
size_t reachedNotWhite(const uint8_t* close, size_t w, size_t h, size_t fw, const uint8_t* canvas, uint64_t* scratch,
                       uint64_t* notWhite);

}  // namespace printprep
