// Vector paths of the forward pass's element conversions (scalar rules in forward.cc).
// Memory contract: each kernel reads exactly n source elements and writes exactly n results.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "src/inference/forward_hwy.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstdint>
#include <cstring>

#include "src/base/simd.h"
#include "src/inference/forward_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace tarn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// IEEE division by 255 in single precision equals the double quotient rounded to float for
// every byte (checked over all 256 values in the tests), so no table is needed. The last
// partial vector runs on a padded copy.
void BytesToUnitFloatVec(const uint8_t* src, float* dst, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> du8;
  const size_t lanes = hn::Lanes(df);
  const auto k255 = hn::Set(df, 255.0f);
  auto block = [&](const uint8_t* s, float* o) {
    const auto v = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(du8, s)));
    hn::StoreU(hn::Div(v, k255), df, o);
  };
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) block(src + i, dst + i);
  if (i < n) {
    alignas(64) uint8_t s[HWY_MAX_BYTES / 4] = {};
    alignas(64) float o[HWY_MAX_BYTES / 4];
    std::memcpy(s, src + i, n - i);
    block(s, o);
    std::memcpy(dst + i, o, (n - i) * sizeof(float));
  }
}

// q and out may be the same buffer (the pass de-quantises in place), so the last partial
// vector runs on a padded copy rather than an overlapping block.
void DequantizeVec(const uint8_t* q, uint8_t* out, size_t n, int32_t zeroPoint, float scale) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::RebindToUnsigned<decltype(df)> du;
  const hn::Rebind<uint8_t, decltype(df)> du8;
  const size_t lanes = hn::Lanes(df);
  const auto z = hn::Set(du, static_cast<uint32_t>(zeroPoint));
  const auto s = hn::Set(df, scale), k255 = hn::Set(df, 255.0f), zero = hn::Zero(df);
  auto block = [&](const uint8_t* in, uint8_t* o) {
    const auto qi = hn::PromoteTo(du, hn::LoadU(du8, in));
    const auto v = hn::ConvertTo(df, hn::BitCast(di, hn::Sub(qi, z)));
    const auto p = hn::Mul(hn::Mul(v, s), k255);
    // In range before the truncating conversion; NaN fails the comparison and gives 0.
    const auto c = hn::IfThenElseZero(hn::Gt(p, zero), hn::Min(p, k255));
    hn::StoreU(hn::DemoteTo(du8, hn::ConvertTo(di, c)), du8, o);
  };
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) block(q + i, out + i);
  if (i < n) {
    alignas(64) uint8_t in[HWY_MAX_BYTES / 4] = {}, o[HWY_MAX_BYTES / 4];
    std::memcpy(in, q + i, n - i);
    block(in, o);
    std::memcpy(out + i, o, n - i);
  }
}

// out[i] = clamp(q[i] + c, 0, 255) for |c| <= 255; q and out may be the same buffer.
void ShiftBytesVec(const uint8_t* q, uint8_t* out, size_t n, int32_t c) {
  const hn::ScalableTag<uint8_t> d;
  const size_t lanes = hn::Lanes(d);
  const auto k = hn::Set(d, static_cast<uint8_t>(c < 0 ? -c : c));
  auto block = [&](const uint8_t* in, uint8_t* o) {
    const auto v = hn::LoadU(d, in);
    hn::StoreU(c < 0 ? hn::SaturatedSub(v, k) : hn::SaturatedAdd(v, k), d, o);
  };
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) block(q + i, out + i);
  if (i < n) {
    alignas(64) uint8_t in[HWY_MAX_BYTES] = {}, o[HWY_MAX_BYTES];
    std::memcpy(in, q + i, n - i);
    block(in, o);
    std::memcpy(out + i, o, n - i);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tarn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarn {

HWY_EXPORT(BytesToUnitFloatVec);
HWY_EXPORT(DequantizeVec);

void BytesToUnitFloat(const uint8_t* src, float* dst, size_t n) {
  if (ForceScalar()) return BytesToUnitFloatScalar(src, dst, n);
  HWY_DYNAMIC_DISPATCH(BytesToUnitFloatVec)(src, dst, n);
}

HWY_EXPORT(ShiftBytesVec);

// The rule depends on the byte value only: when its 256 results are a clamped shift, the pass
// is a saturating byte add or subtract (or a copy) instead of float arithmetic per element.
void Dequantize(const uint8_t* q, uint8_t* out, size_t n, int32_t zeroPoint, float scale) {
  if (ForceScalar()) return DequantizeScalar(q, out, n, zeroPoint, scale);
  int32_t shift = 0;
  if (!DequantIsShift(zeroPoint, scale, &shift))
    return HWY_DYNAMIC_DISPATCH(DequantizeVec)(q, out, n, zeroPoint, scale);
  if (shift != 0) return HWY_DYNAMIC_DISPATCH(ShiftBytesVec)(q, out, n, shift);
  if (q != out && n > 0) std::memmove(out, q, n);
}

}  // namespace tarn
#endif  // HWY_ONCE
