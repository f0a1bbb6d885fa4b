// Highlight fusion kernels: the vector path; the scalar rule is in fusion.cc.
// Memory contract: reads 3 x width bytes of each rgbIn row, width bytes of each luma row, and
// reads and rewrites 3 x width bytes of each rgbOut row; nothing past a row's last pixel.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "src/pipeline/fusion_hwy.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstdint>
#include <cstring>

#include "src/base/simd.h"
#include "src/pipeline/fusion.h"
#include "src/pipeline/tune_net.h"

HWY_BEFORE_NAMESPACE();
namespace tarn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_NATIVE_FMA
// Full byte vectors are loaded and stored three-way interleaved; the float work runs on each
// quarter of them. (No arrays or records of vectors: SVE vectors are sizeless.)
using DU8 = hn::ScalableTag<uint8_t>;
using DH8 = hn::Half<DU8>;
using DQ8 = hn::Half<DH8>;
using DF = hn::Rebind<float, DQ8>;
using DI = hn::Rebind<int32_t, DQ8>;
using D16 = hn::Rebind<uint16_t, DH8>;
using DH16 = hn::Half<D16>;
using VU8 = hn::Vec<DU8>;
using VQ8 = hn::Vec<DQ8>;
using VF = hn::Vec<DF>;

// Quarter q (0 = lowest lanes) of a byte vector, as floats.
template <int q>
HWY_INLINE VF QuarterToFloat(VU8 v) {
  const DH8 dh8;
  const D16 d16;
  const DH16 dh16;
  const auto w =
      q < 2 ? hn::PromoteTo(d16, hn::LowerHalf(dh8, v)) : hn::PromoteTo(d16, hn::UpperHalf(dh8, v));
  const auto h = (q & 1) == 0 ? hn::LowerHalf(dh16, w) : hn::UpperHalf(dh16, w);
  return hn::ConvertTo(DF(), hn::PromoteTo(DI(), h));
}

// The rule on one quarter: writes the three output channels as bytes.
HWY_INLINE void FuseQuarter(VF r0, VF r1, VF r2, VF p0, VF p1, VF p2, VF s, VQ8& o0, VQ8& o1,
                            VQ8& o2) {
  const DF df;
  const DI di;
  const DQ8 dq8;
  const auto zero = hn::Zero(df), k255 = hn::Set(df, 255.0f);
  const auto y = hn::MulAdd(r2, hn::Set(df, kLumaB),
                            hn::MulAdd(r0, hn::Set(df, kLumaR), hn::Mul(r1, hn::Set(df, kLumaG))));
  const auto m = hn::IfThenElse(hn::Gt(y, s), y, s);
  const auto t = hn::ConvertTo(di, hn::Min(hn::Max(m, zero), k255));
  const auto t1 = hn::Min(hn::Add(t, hn::Set(di, 1)), hn::Set(di, 255));
  const auto f = hn::Sub(m, hn::ConvertTo(df, t));
  // Below the table's slope both entries are 255; gathers only where a lane needs them.
  auto wt = k255, wt1 = k255;
  if (!hn::AllTrue(di, hn::Lt(t1, hn::Set(di, 183)))) {
    wt = hn::ConvertTo(df, hn::GatherIndex(di, HighLightFusionWeight, t));
    wt1 = hn::ConvertTo(df, hn::GatherIndex(di, HighLightFusionWeight, t1));
  }
  const auto w = hn::MulAdd(wt, f, hn::Mul(hn::Sub(hn::Set(df, 1.0f), f), wt1));
  const auto pw = hn::Sub(k255, w);
  const auto inv = hn::Set(df, kInv255), half = hn::Set(df, 0.5f);
  const auto out = [&](VF a, VF b) {
    const auto v = hn::MulAdd(hn::MulAdd(a, pw, hn::Mul(w, b)), inv, half);
    return hn::DemoteTo(dq8, hn::ConvertTo(di, hn::Min(hn::Max(v, zero), k255)));
  };
  o0 = out(p0, r0);
  o1 = out(p1, r1);
  o2 = out(p2, r2);
}

template <int q>
HWY_INLINE void FuseQuarterOf(VU8 r0, VU8 r1, VU8 r2, VU8 p0, VU8 p1, VU8 p2, VU8 s, VQ8& o0,
                              VQ8& o1, VQ8& o2) {
  FuseQuarter(QuarterToFloat<q>(r0), QuarterToFloat<q>(r1), QuarterToFloat<q>(r2),
              QuarterToFloat<q>(p0), QuarterToFloat<q>(p1), QuarterToFloat<q>(p2),
              QuarterToFloat<q>(s), o0, o1, o2);
}

HWY_INLINE VU8 Join(VQ8 q0, VQ8 q1, VQ8 q2, VQ8 q3) {
  const DH8 dh8;
  return hn::Combine(DU8(), hn::Combine(dh8, q3, q2), hn::Combine(dh8, q1, q0));
}
#endif

void FusionRows(const uint8_t* p, int64_t pPitch, const uint8_t* luma, int64_t lPitch, uint8_t* r,
                int64_t rPitch, int64_t width, int64_t height) {
#if HWY_NATIVE_FMA
  const DU8 du8;
  const int64_t n = static_cast<int64_t>(hn::Lanes(du8));
  // n pixels: the RGB bytes at pp and rp, their luma at lp; the result replaces rp's bytes.
  auto block = [&](const uint8_t* pp, const uint8_t* lp, uint8_t* rp) {
    VU8 r0, r1, r2, p0, p1, p2;
    hn::LoadInterleaved3(du8, rp, r0, r1, r2);
    hn::LoadInterleaved3(du8, pp, p0, p1, p2);
    const VU8 s = hn::LoadU(du8, lp);
    VQ8 a0, a1, a2, b0, b1, b2, c0, c1, c2, d0, d1, d2;
    FuseQuarterOf<0>(r0, r1, r2, p0, p1, p2, s, a0, a1, a2);
    FuseQuarterOf<1>(r0, r1, r2, p0, p1, p2, s, b0, b1, b2);
    FuseQuarterOf<2>(r0, r1, r2, p0, p1, p2, s, c0, c1, c2);
    FuseQuarterOf<3>(r0, r1, r2, p0, p1, p2, s, d0, d1, d2);
    hn::StoreInterleaved3(Join(a0, b0, c0, d0), Join(a1, b1, c1, d1), Join(a2, b2, c2, d2), du8,
                          rp);
  };
  alignas(64) uint8_t padP[3 * HWY_MAX_BYTES] = {}, padR[3 * HWY_MAX_BYTES] = {};
  alignas(64) uint8_t padL[HWY_MAX_BYTES] = {};
  for (int64_t row = 0; row < height; ++row) {
    const uint8_t* prow = p + row * pPitch;
    const uint8_t* lrow = luma + row * lPitch;
    uint8_t* rrow = r + row * rPitch;
    int64_t x = 0;
    for (; x + n <= width; x += n) block(prow + 3 * x, lrow + x, rrow + 3 * x);
    // The result row is read and written in place: the last partial vector runs on a padded
    // copy of all three rows' remaining bytes.
    if (x < width) {
      const size_t left = static_cast<size_t>(width - x);
      std::memcpy(padP, prow + 3 * x, 3 * left);
      std::memcpy(padL, lrow + x, left);
      std::memcpy(padR, rrow + 3 * x, 3 * left);
      block(padP, padL, padR);
      std::memcpy(rrow + 3 * x, padR, 3 * left);
    }
  }
#else
  // No fused multiply-add here: the reference keeps the bytes exact.
  for (int64_t row = 0; row < height; ++row)
    FusionRowScalar(p + row * pPitch, luma + row * lPitch, r + row * rPitch, 0, width);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace tarn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarn {
HWY_EXPORT(FusionRows);

void HighLightFusionRows(const uint8_t* p, int64_t pPitch, const uint8_t* luma, int64_t lPitch,
                         uint8_t* r, int64_t rPitch, int64_t width, int64_t height) {
  if (ForceScalar()) {
    for (int64_t row = 0; row < height; ++row)
      FusionRowScalar(p + row * pPitch, luma + row * lPitch, r + row * rPitch, 0, width);
    return;
  }
  HWY_DYNAMIC_DISPATCH(FusionRows)(p, pPitch, luma, lPitch, r, rPitch, width, height);
}

}  // namespace tarn
#endif  // HWY_ONCE
