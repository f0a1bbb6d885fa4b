// Vector rows of the rebuild's detail layer: detail = source - base, and
// clamp(base + detail, 0, 255).
#include <cstdint>
#include <cstring>

#include "src/base/simd.h"
#include "src/pipeline/rebuild.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "src/pipeline/rebuild_hwy.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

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

void DetailDiffRows(const uint8_t* src, const uint8_t* base, int16_t* detail, int32_t width) {
  if (ForceScalar()) return DetailDiffRowScalar(src, base, detail, width);
  HWY_DYNAMIC_DISPATCH(DetailDiffRow)(src, base, detail, width);
}

void DetailAddRows(const uint8_t* base, const int16_t* detail, uint8_t* dst, int32_t width) {
  if (ForceScalar()) return DetailAddRowScalar(base, detail, dst, width);
  HWY_DYNAMIC_DISPATCH(DetailAddRow)(base, detail, dst, width);
}

}  // namespace tarn
#endif  // HWY_ONCE
