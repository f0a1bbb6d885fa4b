#include "src/pipeline/box_smooth.h"

#include <algorithm>
#include <cstring>

#include "src/base/log.h"
#include "src/base/mem.h"
#include "src/base/simd.h"
#include "src/base/tags.h"
#include "src/pipeline/box_kernels.h"
#include "src/pipeline/box_rows.h"

namespace tarn {

int32_t _grayAlloc(GrayPlane* plane, int32_t width, int32_t height) {
  if (!plane) return -1;
  plane->width = width;
  plane->height = height;
  // Pitch and size in 64-bit: a size that is not a positive 32-bit value fails like any other.
  const int64_t pitch = ((static_cast<int64_t>(width) + 3) / 4) * 4;
  plane->pitch = pitch <= INT32_MAX ? static_cast<int32_t>(pitch) : 0;
  const int64_t size = pitch * height + 128;
  if (size > 0 && size <= INT32_MAX && !plane->data) {
    plane->data = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(size)));
    if (plane->data) return 0;
  }
  LogAllocFail(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(size))),
               kTagGrayAlloc);
  return -2;
}

int32_t _grayFree(GrayPlane* plane) {
  if (!plane) return -1;
  MemFree(plane->data);
  plane->data = nullptr;
  plane->pitch = plane->width = plane->height = 0;
  return 0;
}

int32_t _grayCopy(const GrayPlane* src, GrayPlane* dst) {
  if (!src || !dst) return -1;
  if (src->width != dst->width) return 2;
  if (src->height != dst->height) return 2;
  if (src->data == dst->data) return 0;
  if (src->width < 1 || src->height < 1) return 0;  // nothing to copy
  if (!src->data || !dst->data) return -1;
  const int64_t w = src->width, h = src->height;
  if (src->pitch == src->width && dst->pitch == dst->width) {
    std::memcpy(dst->data, src->data, static_cast<size_t>(w * h));
    return 0;
  }
  for (int64_t y = 0; y < h; ++y) {
    std::memcpy(dst->data + y * dst->pitch, src->data + y * src->pitch, static_cast<size_t>(w));
  }
  return 0;
}

int64_t VBlkSmooth_opt(uint64_t /*handle*/, GrayPlane* src, GrayPlane* dst, int64_t radius,
                       int32_t flag) {
  // Two null records are not "the same plane" to smooth in place.
  if (!src || !dst) return -1;
  if (src != dst) return _boxFilter(src, dst, radius, flag);

  // In place: filter from a temporary copy straight into the plane.
  GrayPlane tmp{};
  int64_t res = _grayAlloc(&tmp, src->width, src->height);
  if (res != 0) {
    LogStepFail("VBlkSmooth_opt", kTagSmoothTmpAlloc, static_cast<long>(res));
  } else {
    res = _grayCopy(src, &tmp);
    if (res != 0) {
      LogStepFail("VBlkSmooth_opt", kTagSmoothTmpCopy, static_cast<long>(res));
    } else {
      res = _boxFilter(&tmp, src, radius, flag);
    }
  }
  _grayFree(&tmp);
  return res;
}

void BoxUpdateRowScalar(uint32_t* sums, const uint8_t* add, const uint8_t* remove, int32_t width) {
  uint32_t run = 0;
  for (int32_t j = 0; j < width; ++j) {
    if (add) run += add[j];
    if (remove) run -= remove[j];
    sums[j + 1] += run;
  }
}

void BoxInteriorRowScalar(const uint32_t* sums, uint8_t* out, int32_t x0, int32_t x1, int32_t r,
                          uint32_t recip) {
  for (int32_t x = x0; x < x1; ++x) {
    const uint64_t s = sums[x + r + 1] - sums[x - r];
    const uint64_t v = (2 * s * recip + (uint64_t{1} << 31)) >> 32;
    out[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
}

namespace {

// The rounded mean of the division form, s and n never negative.
template <typename Sum>
uint8_t DivisionMean(Sum s, uint64_t n) {
  return static_cast<uint8_t>((static_cast<uint64_t>(s) + (n >> 1)) / n);
}

// Initial sums: S[j + 1] = sum over rows 0..r of src(0..j).
template <typename Sum>
void InitSums(const GrayPlane* src, Sum* sums, int64_t r) {
  for (int64_t y = 0; y <= r; ++y) {
    const uint8_t* row = src->data + y * src->pitch;
    Sum run = 0;
    for (int32_t j = 0; j < src->width; ++j) {
      run += row[j];
      sums[j + 1] += run;
    }
  }
}

// Windows too large for 32-bit sums: 64-bit sums and the exact division everywhere.
void WideRow(const GrayPlane* src, int64_t r, uint64_t* sums, int64_t y, uint8_t* out) {
  const int64_t W = src->width, H = src->height;
  const uint64_t h = static_cast<uint64_t>(std::min(H, y + r + 1) - std::max<int64_t>(0, y - r));
  for (int64_t x = 0; x < W; ++x) {
    const int64_t L = std::max<int64_t>(x - r, 0), R = std::min(x + r + 1, W);
    out[x] = DivisionMean(sums[R] - sums[L], static_cast<uint64_t>(R - L) * h);
  }
  if (y + 1 == H) return;
  const uint8_t* add = y + r + 1 < H ? src->data + (y + r + 1) * src->pitch : nullptr;
  const uint8_t* remove = y >= r ? src->data + (y - r) * src->pitch : nullptr;
  uint64_t run = 0;
  for (int64_t j = 0; j < W; ++j) {
    if (add) run += add[j];
    if (remove) run -= remove[j];
    sums[j + 1] += run;
  }
}

// Interior: blocks of eight from x = r, each column with its full window width.
int32_t InteriorEnd(int32_t W, int32_t r) { return W - 2 * r >= 8 ? r + 8 * ((W - 2 * r) / 8) : r; }

// One output row of the 32-bit (narrow) or the 16-bit (short, vector only, windows of at most
// 15 x 15: sums modulo 2^16) form: edge columns by division, the interior by the reciprocal,
// then the column sums moved to the next row.
template <typename Sum>
void WindowRow(const GrayPlane* src, int64_t r64, Sum* sums, int64_t y, uint8_t* out) {
  const int32_t W = src->width, r = static_cast<int32_t>(r64);
  const int64_t H = src->height;
  const int32_t interiorEnd = InteriorEnd(W, r);
  const int32_t h = static_cast<int32_t>(std::min(H, y + r + 1) - std::max<int64_t>(0, y - r));
  auto division = [&](int32_t x) {
    const int32_t L = x - r > 0 ? x - r : 0, R = x + r + 1 < W ? x + r + 1 : W;
    out[x] = DivisionMean(static_cast<Sum>(sums[R] - sums[L]), static_cast<uint64_t>(R - L) * h);
  };
  for (int32_t x = 0; x < r; ++x) division(x);
  if (interiorEnd > r) {
    const float q = 2147483648.0f / static_cast<float>((2 * r + 1) * h);
    BoxInterior(sums, out, r, interiorEnd, r, static_cast<uint32_t>(q));
  }
  for (int32_t x = interiorEnd; x < W; ++x) division(x);
  if (y + 1 == H) return;
  const uint8_t* add = y + r + 1 < H ? src->data + (y + r + 1) * src->pitch : nullptr;
  const uint8_t* remove = y >= r ? src->data + (y - r) * src->pitch : nullptr;
  BoxUpdate(sums, add, remove, W);
}

// Largest window side whose sums stay below 2^32: 255 * 4103^2 < 2^32.
constexpr int64_t kNarrowMaxSide = 4103;

// Sums of row 0's window, in the zeroed block.
void InitState(BoxRows* st) {
  switch (st->kind) {
    case BoxRows::kWide:
      InitSums(&st->src, static_cast<uint64_t*>(st->sums), st->radius);
      break;
    case BoxRows::kShort:
      InitSums(&st->src, static_cast<uint16_t*>(st->sums), st->radius);
      break;
    default:
      InitSums(&st->src, static_cast<uint32_t*>(st->sums), st->radius);
  }
}

}  // namespace

int32_t BoxRowsBegin(const GrayPlane* src, int64_t radius, int32_t flag, BoxRows* st) {
  *st = BoxRows{};
  if (!src) return -1;
  if (radius < 1) return -1;
  if (flag != 0 && flag != 1) return 4;
  const int64_t W = src->width, H = src->height;
  // radius >= W first, so 2r + 1 cannot overflow.
  if (radius >= W || 2 * radius + 1 > W) return 4;
  if (2 * radius + 1 >= H) return 4;
  if (!src->data) return -1;

  const int64_t count = W + 32;
  if (count > INT32_MAX) {
    LogAllocFail(static_cast<int32_t>(static_cast<uint32_t>(count)), kTagBoxSums);
    return -2;
  }
  const bool wide = 2 * radius + 1 > kNarrowMaxSide;
  st->kind = wide ? BoxRows::kWide
                  : (!ForceScalar() && 2 * radius + 1 <= kShortMaxSide ? BoxRows::kShort
                                                                       : BoxRows::kNarrow);
  // The 16-bit sums live in a block of the 32-bit size, as they always have.
  st->sums = MemCalloc(static_cast<size_t>(count), wide ? sizeof(uint64_t) : sizeof(uint32_t));
  if (!st->sums) {
    LogAllocFail(static_cast<int32_t>(count), kTagBoxSums);
    return -2;
  }
  st->src = *src;
  st->radius = radius;
  st->count = count;
  InitState(st);
  return 0;
}

void BoxRowsRewind(BoxRows* st) {
  std::memset(st->sums, 0,
              static_cast<size_t>(st->count) *
                  (st->kind == BoxRows::kWide ? sizeof(uint64_t) : sizeof(uint32_t)));
  st->next = 0;
  InitState(st);
}

void BoxRowsNext(BoxRows* st, uint8_t* out) {
  switch (st->kind) {
    case BoxRows::kWide:
      WideRow(&st->src, st->radius, static_cast<uint64_t*>(st->sums), st->next, out);
      break;
    case BoxRows::kShort:
      WindowRow(&st->src, st->radius, static_cast<uint16_t*>(st->sums), st->next, out);
      break;
    default:
      WindowRow(&st->src, st->radius, static_cast<uint32_t*>(st->sums), st->next, out);
  }
  ++st->next;
}

void BoxRowsEnd(BoxRows* st) {
  MemFree(st->sums);
  *st = BoxRows{};
}

int32_t _boxFilter(const GrayPlane* src, GrayPlane* dst, int64_t radius, int32_t flag) {
  if (!src || !dst) return -1;
  if (radius < 1) return -1;
  if (src == dst) return 4;
  if (src->width != dst->width) return 2;
  if (src->height != dst->height) return 2;
  if (flag != 0 && flag != 1) return 4;
  if (radius >= src->width || 2 * radius + 1 > src->width) return 4;
  if (2 * radius + 1 >= src->height) return 4;
  if (!src->data || !dst->data) return -1;
  BoxRows st;
  const int32_t res = BoxRowsBegin(src, radius, flag, &st);
  if (res != 0) return res;
  for (int64_t y = 0; y < src->height; ++y) BoxRowsNext(&st, dst->data + y * dst->pitch);
  BoxRowsEnd(&st);
  return 0;
}

}  // namespace tarn
