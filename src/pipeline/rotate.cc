// Quarter turns and the top-to-bottom flip of 3-byte images.
#include "src/pipeline/rotate.h"

#include <cstring>

#include "src/pipeline/tune_net.h"

namespace tarn {

namespace {

// Turns the source pixels [x0, x1) x [y0, y1) of an sw x sh image. Clockwise:
// D(sh - 1 - sy, sx) = S(sx, sy); counter-clockwise: D(sy, sw - 1 - sx) = S(sx, sy).
void TurnRectScalar(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int64_t sw, int64_t sh,
                    bool clockwise, int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
  for (int64_t sy = y0; sy < y1; ++sy) {
    const uint8_t* srow = s + sy * sp;
    for (int64_t sx = x0; sx < x1; ++sx) {
      uint8_t* px = clockwise ? d + sx * dp + 3 * (sh - 1 - sy) : d + (sw - 1 - sx) * dp + 3 * sy;
      px[0] = srow[3 * sx];
      px[1] = srow[3 * sx + 1];
      px[2] = srow[3 * sx + 2];
    }
  }
}

// Rows change order, pixels within a row keep theirs.
void FlipRows(const ImageBuffer& s, ImageBuffer& d) {
  const int64_t h = d.height, sp = s.stride[0], dp = d.stride[0];
  const size_t bytes = 3 * static_cast<size_t>(s.width);
  for (int64_t i = 0; i < h; ++i)
    std::memcpy(d.plane[0] + (h - 1 - i) * dp, s.plane[0] + i * sp, bytes);
}

}  // namespace

// The same rule in square tiles so reads and writes both stay in cache.
void TurnScalar(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int64_t sw, int64_t sh,
                bool clockwise) {
  for (int64_t ty = 0; ty < sh; ty += kTile) {
    const int64_t ey = ty + kTile < sh ? ty + kTile : sh;
    for (int64_t tx = 0; tx < sw; tx += kTile) {
      const int64_t ex = tx + kTile < sw ? tx + kTile : sw;
      TurnRectScalar(s, sp, d, dp, sw, sh, clockwise, tx, ex, ty, ey);
    }
  }
}

// Both images are addressed through their pitches: for the packed work images of the tune-net
// stage (pitch 3 x width) that is the packed layout the forward pass uses, and a padded image
// still turns correctly. The destination must have the turned size, so nothing is read or
// written outside either image.
int64_t _imgRotate(const ImageBuffer* src, ImageBuffer* dst, int64_t angle) {
  if (!src || !dst || !src->plane[0] || !dst->plane[0]) return -1;
  if (src->width < 1 || src->height < 1 || dst->width < 1 || dst->height < 1) return 2;
  if ((src->format != BGR24 && src->format != RGB24) || dst->format != src->format) return -4;
  const bool quarter = angle == 90 || angle == 270;
  if (quarter && (dst->width != src->height || dst->height != src->width)) return 2;
  if (angle == 180 && (dst->width != src->width || dst->height != src->height)) return 2;
  if (quarter) {
    // 90: D(x, y) = S(y, D.width - 1 - x); 270: D(x, y) = S(S.width - 1 - y, x).
    TurnQuarter(src->plane[0], src->stride[0], dst->plane[0], dst->stride[0], src->width,
                src->height, angle == 90);
  } else if (angle == 180) {
    FlipRows(*src, *dst);
  }
  return 0;
}

}  // namespace tarn
