// The detail layer of the rebuild: detail = source - base, and clamp(base + detail, 0, 255), for
// both planes of a 4:2:0 image, with their scalar references.
#include <cstdint>
#include <cstring>

#include "src/base/simd.h"
#include "src/image/image.h"
#include "src/pipeline/rebuild.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "src/pipeline/rebuild_hwy.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

namespace tarn {
void DetailDiffRowScalar(const uint8_t* src, const uint8_t* base, int16_t* detail, int32_t width);
void DetailAddRowScalar(const uint8_t* base, const int16_t* detail, uint8_t* dst, int32_t width);
}  // namespace tarn

HWY_BEFORE_NAMESPACE();
namespace tarn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Reads width bytes of src and base, writes width samples of detail. The last partial vector
// runs on a padded copy.
void DetailDiffRow(const uint8_t* HWY_RESTRICT src, const uint8_t* HWY_RESTRICT base,
                   int16_t* HWY_RESTRICT detail, int32_t width) {
  const hn::ScalableTag<int16_t> d16;
  const hn::Rebind<uint8_t, decltype(d16)> d8;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d16));
  auto block = [&](const uint8_t* s, const uint8_t* b, int16_t* o) {
    hn::StoreU(hn::Sub(hn::PromoteTo(d16, hn::LoadU(d8, s)), hn::PromoteTo(d16, hn::LoadU(d8, b))),
               d16, o);
  };
  int32_t x = 0;
  for (; x + n <= width; x += n) block(src + x, base + x, detail + x);
  if (x < width) {
    const size_t left = static_cast<size_t>(width - x);
    alignas(64) uint8_t s[HWY_MAX_BYTES] = {}, b[HWY_MAX_BYTES] = {};
    alignas(64) int16_t o[HWY_MAX_BYTES / 2];
    std::memcpy(s, src + x, left);
    std::memcpy(b, base + x, left);
    block(s, b, o);
    std::memcpy(detail + x, o, left * sizeof(int16_t));
  }
}

// Reads width bytes of base and width samples of detail, writes width bytes of dst (which may
// be base itself, so the last partial vector runs on a padded copy). The saturating 16-bit add
// then the unsigned narrowing equal the clamp of the exact sum for every detail value.
void DetailAddRow(const uint8_t* base, const int16_t* detail, uint8_t* dst, int32_t width) {
  const hn::ScalableTag<int16_t> d16;
  const hn::Rebind<uint8_t, decltype(d16)> d8;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d16));
  auto block = [&](const uint8_t* b, const int16_t* e, uint8_t* o) {
    const auto s = hn::SaturatedAdd(hn::PromoteTo(d16, hn::LoadU(d8, b)), hn::LoadU(d16, e));
    hn::StoreU(hn::DemoteTo(d8, s), d8, o);
  };
  int32_t x = 0;
  for (; x + 2 * n <= width; x += 2 * n) {
    const auto b0 = hn::PromoteTo(d16, hn::LoadU(d8, base + x));
    const auto b1 = hn::PromoteTo(d16, hn::LoadU(d8, base + x + n));
    const auto s0 = hn::SaturatedAdd(b0, hn::LoadU(d16, detail + x));
    const auto s1 = hn::SaturatedAdd(b1, hn::LoadU(d16, detail + x + n));
    hn::StoreU(hn::DemoteTo(d8, s0), d8, dst + x);
    hn::StoreU(hn::DemoteTo(d8, s1), d8, dst + x + n);
  }
  for (; x + n <= width; x += n) block(base + x, detail + x, dst + x);
  if (x < width) {
    const size_t left = static_cast<size_t>(width - x);
    alignas(64) uint8_t b[HWY_MAX_BYTES] = {}, o[HWY_MAX_BYTES];
    alignas(64) int16_t e[HWY_MAX_BYTES / 2] = {};
    std::memcpy(b, base + x, left);
    std::memcpy(e, detail + x, left * sizeof(int16_t));
    block(b, e, o);
    std::memcpy(dst + x, o, left);
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace tarn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarn {

HWY_EXPORT(DetailDiffRow);
HWY_EXPORT(DetailAddRow);

void DetailDiffRowScalar(const uint8_t* src, const uint8_t* base, int16_t* detail, int32_t width) {
  for (int32_t x = 0; x < width; ++x) detail[x] = static_cast<int16_t>(src[x] - base[x]);
}

void DetailAddRowScalar(const uint8_t* base, const int16_t* detail, uint8_t* dst, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    const int32_t v = detail[x] + base[x];
    dst[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
}

namespace {

const uint8_t* Row8(const ImageBuffer* img, int p, int64_t y) {
  return img->plane[p] + y * img->stride[p];
}
uint8_t* Row8(ImageBuffer* img, int p, int64_t y) { return img->plane[p] + y * img->stride[p]; }
// 16-bit layers count their pitches in samples.
const int16_t* Row16(const ImageBuffer* img, int p, int64_t y) {
  return reinterpret_cast<const int16_t*>(img->plane[p]) + y * img->stride[p];
}
int16_t* Row16(ImageBuffer* img, int p, int64_t y) {
  return reinterpret_cast<int16_t*>(img->plane[p]) + y * img->stride[p];
}

}  // namespace

int32_t _imgDetailDiff(const ImageBuffer* src, const ImageBuffer* base, ImageBuffer* detail) {
  if (!src || !base || !detail) return -1;
  if (!IsNv420(src->format)) return -4;
  if (detail->format != NV21_S16 && detail->format != NV12_S16) return -1;
  if (src->height < 2) return 0;
  const int32_t w = src->width;
  const int64_t rows = src->height / 2;
  if (w < 1) return 0;
  for (int p = 0; p < 2; ++p) {
    if (!src->plane[p] || !base->plane[p] || !detail->plane[p]) return -1;
  }
  const bool scalar = ForceScalar();
  auto row = [&](int p, int64_t y) {
    if (scalar)
      return DetailDiffRowScalar(Row8(src, p, y), Row8(base, p, y), Row16(detail, p, y), w);
    HWY_DYNAMIC_DISPATCH(DetailDiffRow)(Row8(src, p, y), Row8(base, p, y), Row16(detail, p, y), w);
  };
  for (int64_t i = 0; i < rows; ++i) {
    row(0, 2 * i);
    row(0, 2 * i + 1);
    row(1, i);
  }
  return 0;
}

int32_t _imgDetailAdd(const ImageBuffer* base, const ImageBuffer* detail, ImageBuffer* dst) {
  if (!base || !detail || !dst) return -1;
  if (!IsNv420(base->format)) return -4;
  if (base->height < 2) return 0;
  const int32_t w = base->width;
  const int64_t rows = base->height / 2;
  if (w < 1) return 0;
  for (int p = 0; p < 2; ++p) {
    if (!base->plane[p] || !detail->plane[p] || !dst->plane[p]) return -1;
  }
  const bool scalar = ForceScalar();
  auto row = [&](int p, int64_t y) {
    if (scalar)
      return DetailAddRowScalar(Row8(base, p, y), Row16(detail, p, y), Row8(dst, p, y), w);
    HWY_DYNAMIC_DISPATCH(DetailAddRow)(Row8(base, p, y), Row16(detail, p, y), Row8(dst, p, y), w);
  };
  for (int64_t i = 0; i < rows; ++i) {
    row(0, 2 * i);
    row(0, 2 * i + 1);
    row(1, i);
  }
  return 0;
}

}  // namespace tarn
#endif  // HWY_ONCE
