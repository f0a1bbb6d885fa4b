// Vector kernels for the colour transforms. They use fused multiply-adds, so targets without
// a native FMA (and the one-lane fallback target) run the scalar reference instead.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "src/image/colour_hwy.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "src/base/simd.h"
#include "src/image/colour.h"

HWY_BEFORE_NAMESPACE();
namespace tarn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

inline const uint8_t* RowPtr(const uint8_t* p, int32_t pitch, int32_t r) {
  return p + static_cast<int64_t>(r) * pitch;
}
inline uint8_t* RowPtr(uint8_t* p, int32_t pitch, int32_t r) {
  return p + static_cast<int64_t>(r) * pitch;
}

#if HWY_NATIVE_FMA && HWY_TARGET != HWY_SCALAR

using DF = hn::ScalableTag<float>;
using DI = hn::Rebind<int32_t, DF>;
using VF = hn::Vec<DF>;

// Round half up of the float (floor, plus one where the fraction is at least 0.5): the same
// as adding 0.5 in double and truncating.
HWY_INLINE VF RoundHalfUp(VF x) {
  const DF df;
  const VF f = hn::Floor(x);
  return hn::IfThenElse(hn::Ge(hn::Sub(x, f), hn::Set(df, 0.5f)), hn::Add(f, hn::Set(df, 1.0f)), f);
}

HWY_INLINE VF Luma(VF r, VF g, VF b) {
  const DF df;
  return hn::MulAdd(b, hn::Set(df, 0.114f),
                    hn::MulAdd(r, hn::Set(df, 0.299f), hn::Mul(g, hn::Set(df, 0.587f))));
}

// The colour kernels work on 32-bit lanes of four pixels each, so no lane shuffles are needed
// beyond the de-interleaving load: byte k of lane m is pixel 4m + k (little-endian lanes).
using DU32 = hn::Repartition<uint32_t, DF>;

HWY_INLINE VF ByteOfLane(hn::Vec<DU32> v, int k) {
  const DU32 du;
  const auto b = hn::And(hn::ShiftRightSame(v, 8 * k), hn::Set(du, 0xFF));
  return hn::ConvertTo(DF(), hn::BitCast(DI(), b));
}

// Truncated and limited to 0..255 (values are never negative here), shifted to byte k.
HWY_INLINE hn::Vec<DU32> LaneByte(VF x, int k) {
  const DF df;
  const auto i = hn::BitCast(DU32(), hn::ConvertTo(DI(), hn::Min(x, hn::Set(df, 255.0f))));
  return hn::ShiftLeftSame(i, 8 * k);
}

// The store rule, shifted to byte k.
HWY_INLINE hn::Vec<DU32> StoredByte(VF x, int k) {
  const DF df;
  return LaneByte(hn::Max(RoundHalfUp(x), hn::Zero(df)), k);
}

// Reads srcBytes*width bytes per source row; writes width bytes per luma row.
void LumaImage(const ImageBuffer* src, ImageBuffer* dst, int srcBytes) {
  const DU32 du;
  const hn::Repartition<uint8_t, DF> d8;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d8));
  const int32_t w = src->width;
  for (int32_t row = 0; row < src->height; ++row) {
    const uint8_t* s = RowPtr(src->plane[0], src->stride[0], row);
    uint8_t* y = RowPtr(dst->plane[0], dst->stride[0], row);
    int32_t x = 0;
    for (; x + n <= w; x += n) {
      hn::Vec<decltype(d8)> b8, g8, r8, a8;
      if (srcBytes == 3) {
        hn::LoadInterleaved3(d8, s + 3 * x, b8, g8, r8);
      } else {
        hn::LoadInterleaved4(d8, s + 4 * x, b8, g8, r8, a8);
      }
      const auto r32 = hn::BitCast(du, r8), g32 = hn::BitCast(du, g8), b32 = hn::BitCast(du, b8);
      auto luma = hn::Zero(du);
      for (int k = 0; k < 4; ++k)
        luma = hn::Or(
            luma, StoredByte(Luma(ByteOfLane(r32, k), ByteOfLane(g32, k), ByteOfLane(b32, k)), k));
      hn::StoreU(hn::BitCast(d8, luma), d8, y + x);
    }
    LumaRow(s, y, x, w, srcBytes);
  }
}

// Reads 4*width bytes per source row; writes width bytes per row of each of the three planes.
void Yuv444Image(const ImageBuffer* src, ImageBuffer* dst) {
  const DF df;
  const DU32 du;
  const hn::Repartition<uint8_t, DF> d8;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d8));
  const int32_t w = src->width;
  const VF k128 = hn::Set(df, 128.0f);
  for (int32_t row = 0; row < src->height; ++row) {
    const uint8_t* s = RowPtr(src->plane[0], src->stride[0], row);
    uint8_t* y = RowPtr(dst->plane[0], dst->stride[0], row);
    uint8_t* u = RowPtr(dst->plane[1], dst->stride[1], row);
    uint8_t* v = RowPtr(dst->plane[2], dst->stride[2], row);
    int32_t x = 0;
    for (; x + n <= w; x += n) {
      hn::Vec<decltype(d8)> b8, g8, r8, a8;
      hn::LoadInterleaved4(d8, s + 4 * x, b8, g8, r8, a8);
      const auto r32 = hn::BitCast(du, r8), g32 = hn::BitCast(du, g8), b32 = hn::BitCast(du, b8);
      auto oy = hn::Zero(du), ou = hn::Zero(du), ov = hn::Zero(du);
      for (int k = 0; k < 4; ++k) {
        const VF r = ByteOfLane(r32, k), g = ByteOfLane(g32, k), b = ByteOfLane(b32, k);
        const VF cb = hn::Add(
            hn::MulAdd(b, hn::Set(df, 0.5f),
                       hn::MulAdd(r, hn::Set(df, -0.16875f), hn::Mul(g, hn::Set(df, -0.33126f)))),
            k128);
        const VF cr = hn::Add(
            hn::MulAdd(b, hn::Set(df, -0.08131f),
                       hn::MulAdd(r, hn::Set(df, 0.5f), hn::Mul(g, hn::Set(df, -0.41869f)))),
            k128);
        oy = hn::Or(oy, StoredByte(Luma(r, g, b), k));
        ou = hn::Or(ou, StoredByte(cb, k));
        ov = hn::Or(ov, StoredByte(cr, k));
      }
      hn::StoreU(hn::BitCast(d8, oy), d8, y + x);
      hn::StoreU(hn::BitCast(d8, ou), d8, u + x);
      hn::StoreU(hn::BitCast(d8, ov), d8, v + x);
    }
    Yuv444Row(s, y, u, v, x, w);
  }
}

// RGB24 to NV21: in a lane, pixels 4m, 4m + 1 form one pair and 4m + 2, 4m + 3 the next, and
// the four NV21 chroma bytes of those two pairs are again one lane.

// Grouped-form luma and chroma of pixel 4m + k of every lane; luma is or-ed into byte k.
HWY_INLINE void GroupedPixel(hn::Vec<DU32> r32, hn::Vec<DU32> g32, hn::Vec<DU32> b32, int k,
                             hn::Vec<DU32>& luma, VF& cb, VF& cr) {
  const DF df;
  const VF r = ByteOfLane(r32, k), g = ByteOfLane(g32, k), b = ByteOfLane(b32, k);
  const VF k128 = hn::Set(df, 128.0f);
  const VF l = hn::MulAdd(
      b, hn::Set(df, 0.114f),
      hn::MulAdd(g, hn::Set(df, 0.587f), hn::MulAdd(r, hn::Set(df, 0.299f), hn::Set(df, 0.5f))));
  luma = hn::Or(luma, LaneByte(l, k));
  cb = hn::MulAdd(
      b, hn::Set(df, 0.5f),
      hn::MulAdd(g, hn::Set(df, -0.33126f), hn::MulAdd(r, hn::Set(df, -0.16875f), k128)));
  cr = hn::MulAdd(b, hn::Set(df, -0.08131f),
                  hn::MulAdd(g, hn::Set(df, -0.41869f), hn::MulAdd(r, hn::Set(df, 0.5f), k128)));
}

// Grouped-form luma of 4*n pixels (3 bytes each at p) stored at y, and the chroma sums of
// each horizontal pair: (cr0, cb0) for pixels 4m, 4m + 1, (cr1, cb1) for 4m + 2, 4m + 3.
HWY_INLINE void GroupedRow(const uint8_t* p, uint8_t* y, VF& cr0, VF& cb0, VF& cr1, VF& cb1) {
  const DU32 du;
  const hn::Repartition<uint8_t, DF> d8;
  hn::Vec<decltype(d8)> r8, g8, b8;
  hn::LoadInterleaved3(d8, p, r8, g8, b8);
  const auto r32 = hn::BitCast(du, r8), g32 = hn::BitCast(du, g8), b32 = hn::BitCast(du, b8);
  auto luma = hn::Zero(du);
  VF cbA, crA, cbB, crB;
  GroupedPixel(r32, g32, b32, 0, luma, cbA, crA);
  GroupedPixel(r32, g32, b32, 1, luma, cbB, crB);
  cr0 = hn::Add(crA, crB);
  cb0 = hn::Add(cbA, cbB);
  GroupedPixel(r32, g32, b32, 2, luma, cbA, crA);
  GroupedPixel(r32, g32, b32, 3, luma, cbB, crB);
  cr1 = hn::Add(crA, crB);
  cb1 = hn::Add(cbA, cbB);
  hn::StoreU(hn::BitCast(d8, luma), d8, y);
}

// Per pair of rows: reads 3*width bytes of each source row, writes the block columns' luma
// (2*floor(width/2) bytes per row) and 2*floor(width/2) bytes of the chroma row.
void Rgb24ToNv21Image(const ImageBuffer* src, ImageBuffer* dst) {
  const DF df;
  const hn::Repartition<uint8_t, DF> d8;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d8));
  const int32_t w = src->width;
  const int32_t grouped = w / 8 * 8;
  const VF quarter = hn::Set(df, 0.25f), half = hn::Set(df, 0.5f);
  for (int32_t i = 0; i < src->height - 1; i += 2) {
    const uint8_t* s0 = RowPtr(src->plane[0], src->stride[0], i);
    const uint8_t* s1 = RowPtr(src->plane[0], src->stride[0], i + 1);
    uint8_t* y0 = RowPtr(dst->plane[0], dst->stride[0], i);
    uint8_t* y1 = RowPtr(dst->plane[0], dst->stride[0], i + 1);
    uint8_t* vu = RowPtr(dst->plane[1], dst->stride[1], i / 2);
    int32_t j = 0;
    for (; j + n <= grouped; j += n) {
      VF tr0, tb0, tr1, tb1, br0, bb0, br1, bb1;
      GroupedRow(s0 + 3 * j, y0 + j, tr0, tb0, tr1, tb1);
      GroupedRow(s1 + 3 * j, y1 + j, br0, bb0, br1, bb1);
      // Block value: (top-left + top-right) + (bottom-left + bottom-right), then one fused
      // step. Bytes of a lane: Cr, Cb of its first pair, Cr, Cb of its second.
      const VF cr0 = hn::MulAdd(quarter, hn::Add(tr0, br0), half);
      const VF cb0 = hn::MulAdd(quarter, hn::Add(tb0, bb0), half);
      const VF cr1 = hn::MulAdd(quarter, hn::Add(tr1, br1), half);
      const VF cb1 = hn::MulAdd(quarter, hn::Add(tb1, bb1), half);
      const auto out = hn::Or(hn::Or(LaneByte(cr0, 0), LaneByte(cb0, 1)),
                              hn::Or(LaneByte(cr1, 2), LaneByte(cb1, 3)));
      hn::StoreU(hn::BitCast(d8, out), d8, vu + j);
    }
    Rgb24ToNv21Rows(s0, s1, y0, y1, vu, j, w);
  }
}

// Offsets k with out = sat(Y + k) for one channel of 2*n pairs (lo: first n, hi: next n),
// split into the positive and negative part (|k| <= 227) and repeated for the two pixels of
// each pair. x is the channel's value plus 256.5 (always positive): truncating it and taking
// away 256 gives k, which equals the store rule's offset for every chroma pair (the
// exhaustive tests hold it against the float rule for every luma).
template <class DI16, class DU8>
HWY_INLINE void PairOffsets(DI16 di16, DU8 d8, VF lo, VF hi, hn::Vec<DU8>& pos, hn::Vec<DU8>& neg) {
  const DI di;
  const hn::Half<DI16> dh;
  const hn::RebindToUnsigned<DI16> du16;
  const auto k = hn::Sub(hn::Combine(di16, hn::DemoteTo(dh, hn::ConvertTo(di, hi)),
                                     hn::DemoteTo(dh, hn::ConvertTo(di, lo))),
                         hn::Set(di16, 256));
  const auto p16 = hn::BitCast(du16, hn::Max(k, hn::Zero(di16)));
  const auto n16 = hn::BitCast(du16, hn::Max(hn::Neg(k), hn::Zero(di16)));
  pos = hn::BitCast(d8, hn::Or(p16, hn::ShiftLeft<8>(p16)));
  neg = hn::BitCast(d8, hn::Or(n16, hn::ShiftLeft<8>(n16)));
}

// Per pair of rows (width and height even): reads width bytes of both luma rows and of the
// chroma row, writes 3*width bytes of both destination rows.
void Nv21ToColourImage(const ImageBuffer* src, ImageBuffer* dst) {
  const DF df;
  const DI di;
  const hn::ScalableTag<uint8_t> d8;
  const hn::ScalableTag<uint16_t> d16;
  const hn::ScalableTag<int16_t> di16;
  const hn::Half<decltype(di16)> dh16;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d8));
  const int32_t w = src->width;
  const bool rgb = dst->format == RGB24;
  const VF base = hn::Set(df, 256.5f);
  const auto s128 = hn::Set(di16, 128);
  const VF cR = hn::Set(df, 1.402f), cGu = hn::Set(df, -0.34413f), cGv = hn::Set(df, -0.71414f),
           cB = hn::Set(df, 1.772f);
  for (int32_t i = 0; i < src->height; i += 2) {
    const uint8_t* y0 = RowPtr(src->plane[0], src->stride[0], i);
    const uint8_t* y1 = RowPtr(src->plane[0], src->stride[0], i + 1);
    const uint8_t* vu = RowPtr(src->plane[1], src->stride[1], i / 2);
    uint8_t* d0 = RowPtr(dst->plane[0], dst->stride[0], i);
    uint8_t* d1 = RowPtr(dst->plane[0], dst->stride[0], i + 1);
    int32_t x = 0;
    for (; x + n <= w; x += n) {
      const auto c = hn::BitCast(d16, hn::LoadU(d8, vu + x));
      const auto crI = hn::Sub(hn::BitCast(di16, hn::And(c, hn::Set(d16, 0xFF))), s128);
      const auto cbI = hn::Sub(hn::BitCast(di16, hn::ShiftRight<8>(c)), s128);
      const VF vLo = hn::ConvertTo(df, hn::PromoteTo(di, hn::LowerHalf(dh16, crI)));
      const VF vHi = hn::ConvertTo(df, hn::PromoteTo(di, hn::UpperHalf(dh16, crI)));
      const VF uLo = hn::ConvertTo(df, hn::PromoteTo(di, hn::LowerHalf(dh16, cbI)));
      const VF uHi = hn::ConvertTo(df, hn::PromoteTo(di, hn::UpperHalf(dh16, cbI)));
      hn::Vec<decltype(d8)> rp, rn, gp, gn, bp, bn;
      PairOffsets(di16, d8, hn::MulAdd(vLo, cR, base), hn::MulAdd(vHi, cR, base), rp, rn);
      PairOffsets(di16, d8, hn::MulAdd(vLo, cGv, hn::MulAdd(uLo, cGu, base)),
                  hn::MulAdd(vHi, cGv, hn::MulAdd(uHi, cGu, base)), gp, gn);
      PairOffsets(di16, d8, hn::MulAdd(uLo, cB, base), hn::MulAdd(uHi, cB, base), bp, bn);
      for (int row = 0; row < 2; ++row) {
        const auto y = hn::LoadU(d8, (row ? y1 : y0) + x);
        const auto r = hn::SaturatedSub(hn::SaturatedAdd(y, rp), rn);
        const auto g = hn::SaturatedSub(hn::SaturatedAdd(y, gp), gn);
        const auto b = hn::SaturatedSub(hn::SaturatedAdd(y, bp), bn);
        uint8_t* o = (row ? d1 : d0) + 3 * x;
        if (rgb) {
          hn::StoreInterleaved3(r, g, b, d8, o);
        } else {
          hn::StoreInterleaved3(b, g, r, d8, o);
        }
      }
    }
    Nv21ToColourRows(y0, y1, vu, d0, d1, x, w, rgb);
  }
}

#else  // no native FMA: the scalar references

void LumaImage(const ImageBuffer* src, ImageBuffer* dst, int srcBytes) {
  ColourToLumaScalar(src, dst, srcBytes);
}
void Yuv444Image(const ImageBuffer* src, ImageBuffer* dst) { ColourTo444Scalar(src, dst); }
void Rgb24ToNv21Image(const ImageBuffer* src, ImageBuffer* dst) { Rgb24ToNv21Scalar(src, dst); }
void Nv21ToColourImage(const ImageBuffer* src, ImageBuffer* dst) { Nv21ToColourScalar(src, dst); }

#endif  // HWY_NATIVE_FMA

}  // namespace HWY_NAMESPACE
}  // namespace tarn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarn {

HWY_EXPORT(LumaImage);
HWY_EXPORT(Yuv444Image);
HWY_EXPORT(Rgb24ToNv21Image);
HWY_EXPORT(Nv21ToColourImage);

void ColourToLuma(const ImageBuffer* src, ImageBuffer* dst, int srcBytes) {
  if (ForceScalar()) return ColourToLumaScalar(src, dst, srcBytes);
  if (src->width < 1 || src->height < 1) return;
  HWY_DYNAMIC_DISPATCH(LumaImage)(src, dst, srcBytes);
}

void ColourTo444(const ImageBuffer* src, ImageBuffer* dst) {
  if (ForceScalar()) return ColourTo444Scalar(src, dst);
  if (src->width < 1 || src->height < 1) return;
  HWY_DYNAMIC_DISPATCH(Yuv444Image)(src, dst);
}

void Rgb24ToNv21(const ImageBuffer* src, ImageBuffer* dst) {
  if (ForceScalar()) return Rgb24ToNv21Scalar(src, dst);
  if (src->width < 2 || src->height < 2) return;
  HWY_DYNAMIC_DISPATCH(Rgb24ToNv21Image)(src, dst);
}

void Nv21ToColour(const ImageBuffer* src, ImageBuffer* dst) {
  if (ForceScalar()) return Nv21ToColourScalar(src, dst);
  if ((src->width & 1) || (src->height & 1) || src->height < 2) return;
  HWY_DYNAMIC_DISPATCH(Nv21ToColourImage)(src, dst);
}

}  // namespace tarn
#endif  // HWY_ONCE
