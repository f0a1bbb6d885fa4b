// Quarter turns of 3-byte images: the vector path (16 x 16 pixel tiles transposed in
// registers, one channel at a time); the scalar rule is in rotate.cc.
// Memory contract: reads 3 x width bytes of each source row and writes 3 x width bytes of each
// destination row, nothing else; rows are addressed through the pitches.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "src/pipeline/rotate_hwy.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstdint>

#include "src/base/simd.h"
#include "src/pipeline/rotate.h"

#if HWY_ARCH_ARM_A64 && (HWY_TARGETS & HWY_NEON)
namespace tarn::N_NEON {
void Turn(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int64_t sw, int64_t sh,
          bool clockwise);
}  // namespace tarn::N_NEON
#endif

HWY_BEFORE_NAMESPACE();
namespace tarn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// SVE vectors are sizeless and cannot form the arrays of the tile transpose. Written as
// sixteen named vectors the SVE tile ran 1.3 x the NEON tile's instructions at 128 bits (stack
// slots scaled by the vector length) and 3 x at 512 bits, so SVE targets turn with the NEON
// tile, which every SVE core also has. The emulated targets run the scalar rule.
#define TARN_TURN_SVE                                                              \
  (HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE2 || HWY_TARGET == HWY_SVE_256 || \
   HWY_TARGET == HWY_SVE2_128)
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128 || TARN_TURN_SVE
#define TARN_TURN_VECTOR 0
#else
#define TARN_TURN_VECTOR 1
#endif
#define TARN_TURN_ON_NEON (TARN_TURN_SVE && (HWY_TARGETS & HWY_NEON))

#if TARN_TURN_VECTOR
using D16 = hn::FixedTag<uint8_t, 16>;
using V16 = hn::Vec<D16>;

// v[i] = row i of a 16 x 16 byte block becomes v[j] = column j: four rounds of byte
// interleaving of v[k] with v[k + 8] transpose it.
HWY_INLINE void Transpose16(V16 (&v)[16]) {
  const D16 d;
  for (int round = 0; round < 4; ++round) {
    V16 t[16];
    for (int k = 0; k < 8; ++k) {
      t[2 * k] = hn::InterleaveLower(d, v[k], v[k + 8]);
      t[2 * k + 1] = hn::InterleaveUpper(d, v[k], v[k + 8]);
    }
    for (int k = 0; k < 16; ++k) v[k] = t[k];
  }
}
#endif

#if TARN_TURN_VECTOR
// Turns the 16 x 16 source pixels from (x0, y0).
HWY_INLINE void TurnTile(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int64_t sw,
                         int64_t sh, bool clockwise, int64_t x0, int64_t y0) {
  const D16 d16;
  V16 r[16], g[16], b[16];
  for (int i = 0; i < 16; ++i) {
    // Clockwise the block's rows land in reverse column order.
    const int k = clockwise ? 15 - i : i;
    hn::LoadInterleaved3(d16, s + (y0 + i) * sp + 3 * x0, r[k], g[k], b[k]);
  }
  Transpose16(r);
  Transpose16(g);
  Transpose16(b);
  for (int j = 0; j < 16; ++j) {
    uint8_t* out =
        clockwise ? d + (x0 + j) * dp + 3 * (sh - kTile - y0) : d + (sw - 1 - x0 - j) * dp + 3 * y0;
    hn::StoreInterleaved3(r[j], g[j], b[j], d16, out);
  }
}
#endif

void Turn(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int64_t sw, int64_t sh,
          bool clockwise) {
#if TARN_TURN_ON_NEON
  return N_NEON::Turn(s, sp, d, dp, sw, sh, clockwise);
#endif
#if TARN_TURN_VECTOR
  // A partial last tile is turned as the full tile ending at the image's edge: it overlaps
  // the one before and writes the same bytes again, so no pixel goes through the scalar rule.
  // Only images less than a tile wide or high have no full tile.
  if (sw >= kTile && sh >= kTile) {
    for (int64_t ty = 0; ty < sh; ty += kTile) {
      const int64_t y0 = ty + kTile <= sh ? ty : sh - kTile;
      for (int64_t tx = 0; tx < sw; tx += kTile)
        TurnTile(s, sp, d, dp, sw, sh, clockwise, tx + kTile <= sw ? tx : sw - kTile, y0);
    }
    return;
  }
#endif
  TurnScalar(s, sp, d, dp, sw, sh, clockwise);
}
#undef TARN_TURN_VECTOR
#undef TARN_TURN_ON_NEON
#undef TARN_TURN_SVE

}  // namespace HWY_NAMESPACE
}  // namespace tarn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarn {
HWY_EXPORT(Turn);

void TurnQuarter(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int64_t sw, int64_t sh,
                 bool clockwise) {
  if (ForceScalar()) return TurnScalar(s, sp, d, dp, sw, sh, clockwise);
  HWY_DYNAMIC_DISPATCH(Turn)(s, sp, d, dp, sw, sh, clockwise);
}

}  // namespace tarn
#endif  // HWY_ONCE
