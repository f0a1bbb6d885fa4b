// Quarter turns of 3-byte images: the scalar reference and the entry that takes the vector path.
#ifndef TARN_PIPELINE_ROTATE_H_
#define TARN_PIPELINE_ROTATE_H_

#include <cstdint>

namespace tarn {

// Side of the square tiles both paths turn, so reads and writes both stay in cache.
inline constexpr int64_t kTile = 16;

// Turns the sw x sh source by a quarter turn into the sh x sw destination. Clockwise:
// D(sh - 1 - sy, sx) = S(sx, sy); counter-clockwise: D(sy, sw - 1 - sx) = S(sx, sy).
// Reads and writes 3 x width bytes of each row, addressed through the pitches.
void TurnScalar(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int64_t sw, int64_t sh,
                bool clockwise);
// The same bytes; the vector path unless the scalar references are forced.
void TurnQuarter(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int64_t sw, int64_t sh,
                 bool clockwise);

}  // namespace tarn

#endif  // TARN_PIPELINE_ROTATE_H_
