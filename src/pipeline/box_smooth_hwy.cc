// Box filter by running sums: the vector paths of the window update and of the reciprocal
// interior columns. The scalar references and the filter itself are in box_smooth.cc.
#include <cstdint>
#include <cstring>

#include "src/base/simd.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "src/pipeline/box_smooth_hwy.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "src/pipeline/box_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace tarn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR
// Differences of the two rows for the columns of one vector, as 16-bit lanes.
template <bool kAdd, bool kRemove, class D16>
HWY_INLINE hn::VFromD<D16> RowDiff(D16 d16, const uint8_t* HWY_RESTRICT add,
                                   const uint8_t* HWY_RESTRICT remove, int32_t j) {
  const hn::Rebind<uint8_t, D16> d8;
  auto d = hn::Zero(d16);
  if (kAdd) d = hn::PromoteTo(d16, hn::LoadU(d8, add + j));
  if (kRemove) d = hn::Sub(d, hn::PromoteTo(d16, hn::LoadU(d8, remove + j)));
  return d;
}

// Running sums within each block of eight 16-bit lanes (|sum| <= 8 x 255 fits 16 bits).
template <class D16, class V>
HWY_INLINE V BlockPrefix(D16 d16, V d) {
  d = hn::Add(d, hn::ShiftLeftLanes<1>(d16, d));
  d = hn::Add(d, hn::ShiftLeftLanes<2>(d16, d));
  return hn::Add(d, hn::ShiftLeftLanes<4>(d16, d));
}

// sums[j + 1] += running sum of (add - remove) over columns 0..j, by blocks of eight columns.
// Reads width bytes of add / remove (null: a row of zeros), reads and writes sums[1..width].
template <bool kAdd, bool kRemove>
HWY_INLINE void UpdateRowT(uint32_t* HWY_RESTRICT sums, const uint8_t* HWY_RESTRICT add,
                           const uint8_t* HWY_RESTRICT remove, int32_t width) {
  int32_t* s = reinterpret_cast<int32_t*>(sums) + 1;
  int32_t j = 0;
  int32_t run = 0;
#if HWY_CAP_GE256
  {
    // Two blocks per step: one per 128-bit half. The block totals do not wait for the carry,
    // so the carry chain is two additions per sixteen columns.
    const hn::FixedTag<int16_t, 16> d16;
    const hn::Half<decltype(d16)> dh16;
    const hn::FixedTag<int32_t, 8> d32;
    auto carry = hn::Zero(d32);
    for (; j + 16 <= width; j += 16) {
      const auto p = BlockPrefix(d16, RowDiff<kAdd, kRemove>(d16, add, remove, j));
      const auto lo = hn::PromoteTo(d32, hn::LowerHalf(dh16, p));
      const auto hi = hn::PromoteTo(d32, hn::UpperHalf(dh16, p));
      const auto totLo = hn::Broadcast<3>(hn::ConcatUpperUpper(d32, lo, lo));
      const auto totHi = hn::Broadcast<3>(hn::ConcatUpperUpper(d32, hi, hi));
      const auto carryHi = hn::Add(carry, totLo);
      hn::StoreU(hn::Add(hn::LoadU(d32, s + j), hn::Add(lo, carry)), d32, s + j);
      hn::StoreU(hn::Add(hn::LoadU(d32, s + j + 8), hn::Add(hi, carryHi)), d32, s + j + 8);
      carry = hn::Add(carryHi, totHi);
    }
    run = hn::GetLane(carry);
  }
#endif
  {
    const hn::FixedTag<int16_t, 8> d16;
    const hn::Half<decltype(d16)> dh16;
    const hn::FixedTag<int32_t, 4> d32;
    auto carry = hn::Set(d32, run);
    // Eight columns: the rows' bytes at a / rm from column j, their sums at o.
    auto step = [&](const uint8_t* a, const uint8_t* rm, int32_t j0, int32_t* o) {
      const auto p = BlockPrefix(d16, RowDiff<kAdd, kRemove>(d16, a, rm, j0));
      const auto lo = hn::PromoteTo(d32, hn::LowerHalf(dh16, p));
      const auto hi = hn::PromoteTo(d32, hn::UpperHalf(dh16, p));
      hn::StoreU(hn::Add(hn::LoadU(d32, o), hn::Add(lo, carry)), d32, o);
      hn::StoreU(hn::Add(hn::LoadU(d32, o + 4), hn::Add(hi, carry)), d32, o + 4);
      carry = hn::Add(carry, hn::Broadcast<3>(hi));
    };
    for (; j + 8 <= width; j += 8) step(add, remove, j, s + j);
    // The last columns on a padded copy: zero bytes past the row add nothing.
    if (j < width) {
      const size_t left = static_cast<size_t>(width - j);
      alignas(16) uint8_t a[8] = {}, rm[8] = {};
      alignas(16) int32_t o[8] = {};
      if (kAdd) std::memcpy(a, add + j, left);
      if (kRemove) std::memcpy(rm, remove + j, left);
      std::memcpy(o, s + j, left * sizeof(int32_t));
      step(a, rm, 0, o);
      std::memcpy(s + j, o, left * sizeof(int32_t));
    }
  }
}
#endif

void BoxUpdateRow(uint32_t* sums, const uint8_t* add, const uint8_t* remove, int32_t width) {
#if HWY_TARGET == HWY_SCALAR
  BoxUpdateRowScalar(sums, add, remove, width);
#else
  if (add && remove) return UpdateRowT<true, true>(sums, add, remove, width);
  if (add) return UpdateRowT<true, false>(sums, add, remove, width);
  if (remove) return UpdateRowT<false, true>(sums, add, remove, width);
#endif
}

// out[x] = (2 * s * recip + 2^31) >> 32 with s = sums[x + r + 1] - sums[x - r], for x0 <= x < x1
// ((x1 - x0) a multiple of eight, 2r + 1 <= kSplitMaxSide). Reads sums[x0 - r .. x1 + r], writes
// out[x0..x1).
void BoxInteriorRow(const uint32_t* sums, uint8_t* out, int32_t x0, int32_t x1, int32_t r,
                    uint32_t recip) {
#if HWY_TARGET == HWY_SCALAR
  BoxInteriorRowScalar(sums, out, x0, x1, r, recip);
#else
  const hn::CappedTag<uint32_t, 8> d32;
  const hn::RebindToSigned<decltype(d32)> di32;
  const hn::Rebind<uint8_t, decltype(d32)> d8;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d32));
  // In 32 bits: with M = 256 Mh + Ml, (2sM + 2^31) >> 32 == (s Mh + ((s Ml + 2^30) >> 8)) >> 23.
  // s Ml + 2^30 < 2^32 needs s < 2^22 x 3; s Mh stays below 255 x 2^23 as M <= 2^31 / n. The
  // result is at most 255, so the saturating narrowing is the limit to 0..255.
  const auto mh = hn::Set(d32, recip >> 8);
  const auto ml = hn::Set(d32, recip & 255u);
  const auto half = hn::Set(d32, 1u << 30);
  for (int32_t x = x0; x < x1; x += n) {
    const auto s = hn::Sub(hn::LoadU(d32, sums + x + r + 1), hn::LoadU(d32, sums + x - r));
    const auto lo = hn::ShiftRight<8>(hn::Add(hn::Mul(s, ml), half));
    const auto v = hn::ShiftRight<23>(hn::Add(hn::Mul(s, mh), lo));
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di32, v)), d8, out + x);
  }
#endif
}

// ---- Windows of at most 15 x 15: sums modulo 2^16, sixteen-bit lanes throughout ----

// sums[j + 1] += running sum of (add - remove) over columns 0..j, modulo 2^16.
// Reads width bytes of add / remove (null: a row of zeros), reads and writes sums[1..width].
template <bool kAdd, bool kRemove>
HWY_INLINE void UpdateRow16T(uint16_t* HWY_RESTRICT sums, const uint8_t* HWY_RESTRICT add,
                             const uint8_t* HWY_RESTRICT remove, int32_t width) {
  uint16_t* s = sums + 1;
  int32_t j = 0;
  uint16_t run = 0;
#if HWY_TARGET == HWY_SCALAR
  (void)s;
  for (; j < width; ++j) {
    if (kAdd) run = static_cast<uint16_t>(run + add[j]);
    if (kRemove) run = static_cast<uint16_t>(run - remove[j]);
    sums[j + 1] = static_cast<uint16_t>(sums[j + 1] + run);
  }
#else
#if HWY_TARGET == HWY_NEON
  {
    // Two blocks per step whose prefix chains do not depend on each other, so that an in-order
    // core overlaps them; only the carry is serial.
    const uint16x8_t zero = vdupq_n_u16(0);
    auto diff = [&](int32_t i) {
      if (kAdd && kRemove) return vsubl_u8(vld1_u8(add + i), vld1_u8(remove + i));
      if (kAdd) return vmovl_u8(vld1_u8(add + i));
      return vsubw_u8(zero, vld1_u8(remove + i));
    };
    auto prefix = [&](uint16x8_t d) {
      d = vaddq_u16(d, vextq_u16(zero, d, 7));
      d = vaddq_u16(d, vextq_u16(zero, d, 6));
      return vaddq_u16(d, vextq_u16(zero, d, 4));
    };
    uint16x8_t carry = zero;
    for (; j + 16 <= width; j += 16) {
      const uint16x8_t p0 = prefix(diff(j)), p1 = prefix(diff(j + 8));
      const uint16x8_t c1 = vaddq_u16(carry, vdupq_laneq_u16(p0, 7));
      vst1q_u16(s + j, vaddq_u16(vaddq_u16(vld1q_u16(s + j), carry), p0));
      vst1q_u16(s + j + 8, vaddq_u16(vaddq_u16(vld1q_u16(s + j + 8), c1), p1));
      carry = vaddq_u16(c1, vdupq_laneq_u16(p1, 7));
    }
    run = vgetq_lane_u16(carry, 0);
  }
#endif
#if HWY_CAP_GE256
  {
    // Two blocks per step; the second one also takes the first one's total.
    const hn::FixedTag<uint16_t, 16> d16;
    auto carry = hn::Zero(d16);
    for (; j + 16 <= width; j += 16) {
      const auto p = BlockPrefix(d16, RowDiff<kAdd, kRemove>(d16, add, remove, j));
      const auto tot = hn::Broadcast<7>(p);                              // [T0 | T1]
      const auto first = hn::ConcatLowerLower(d16, tot, hn::Zero(d16));  // [0 | T0]
      const auto both = hn::Add(tot, hn::ConcatLowerUpper(d16, tot, tot));
      const auto v = hn::Add(hn::Add(p, first), carry);
      hn::StoreU(hn::Add(hn::LoadU(d16, s + j), v), d16, s + j);
      carry = hn::Add(carry, both);
    }
    run = hn::GetLane(carry);
  }
#endif
  {
    const hn::FixedTag<uint16_t, 8> d16;
    auto carry = hn::Set(d16, run);
    auto step = [&](const uint8_t* a, const uint8_t* rm, int32_t j0, uint16_t* o) {
      const auto p = BlockPrefix(d16, RowDiff<kAdd, kRemove>(d16, a, rm, j0));
      hn::StoreU(hn::Add(hn::LoadU(d16, o), hn::Add(p, carry)), d16, o);
      carry = hn::Add(carry, hn::Broadcast<7>(p));
    };
    for (; j + 8 <= width; j += 8) step(add, remove, j, s + j);
    // The last columns on a padded copy: zero bytes past the row add nothing.
    if (j < width) {
      const size_t left = static_cast<size_t>(width - j);
      alignas(16) uint8_t a[8] = {}, rm[8] = {};
      alignas(16) uint16_t o[8] = {};
      if (kAdd) std::memcpy(a, add + j, left);
      if (kRemove) std::memcpy(rm, remove + j, left);
      std::memcpy(o, s + j, left * sizeof(uint16_t));
      step(a, rm, 0, o);
      std::memcpy(s + j, o, left * sizeof(uint16_t));
    }
  }
#endif
}

void BoxUpdateRow16(uint16_t* sums, const uint8_t* add, const uint8_t* remove, int32_t width) {
  if (add && remove) return UpdateRow16T<true, true>(sums, add, remove, width);
  if (add) return UpdateRow16T<true, false>(sums, add, remove, width);
  if (remove) return UpdateRow16T<false, true>(sums, add, remove, width);
}

// The reciprocal form for sums s < 2^16 in 16-bit lanes. With M = 2^15 M1 + M0 (M < 2^29):
// (2sM + 2^31) >> 32 == hi(s M1) + carry(lo(s M1) + t) + (lo(s M1) + t mod 2^16) >> 15 with
// t = hi(s x 2 M0); verified for every window of at most 15 x 15 and every sum it can hold.
template <class D>
HWY_INLINE void Interior16Step(D d16, const uint16_t* HWY_RESTRICT sums, uint8_t* HWY_RESTRICT out,
                               int32_t x, int32_t r, uint16_t m1, uint16_t m0x2) {
  const hn::Rebind<uint8_t, D> d8;
  const hn::RebindToSigned<D> di16;
  const auto s = hn::Sub(hn::LoadU(d16, sums + x + r + 1), hn::LoadU(d16, sums + x - r));
  const auto a1 = hn::Set(d16, m1);
  const auto hi = hn::MulHigh(s, a1);
  const auto lo = hn::Mul(s, a1);
  const auto t = hn::MulHigh(s, hn::Set(d16, m0x2));
  const auto sum = hn::Add(lo, t);
  // No carry out of lo + t exactly when the saturating sum equals the wrapped one.
  const auto noCarry = hn::VecFromMask(d16, hn::Eq(hn::SaturatedAdd(lo, t), sum));
  const auto f =
      hn::Add(hn::Add(hi, hn::ShiftRight<15>(sum)), hn::Add(hn::Set(d16, uint16_t{1}), noCarry));
  hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, f)), d8, out + x);
}

// out[x] for x0 <= x < x1 ((x1 - x0) a multiple of eight). Reads sums[x0 - r .. x1 + r], writes
// out[x0..x1).
void BoxInteriorRow16(const uint16_t* sums, uint8_t* out, int32_t x0, int32_t x1, int32_t r,
                      uint32_t recip) {
  const uint16_t m1 = static_cast<uint16_t>(recip >> 15);
  const uint16_t m0x2 = static_cast<uint16_t>((recip & 0x7FFFu) << 1);
  int32_t x = x0;
#if HWY_TARGET == HWY_SCALAR
  for (; x < x1; ++x) {
    const uint32_t s = static_cast<uint16_t>(sums[x + r + 1] - sums[x - r]);
    const uint64_t v = (2 * uint64_t{s} * recip + (uint64_t{1} << 31)) >> 32;
    out[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
  (void)m1;
  (void)m0x2;
#else
#if HWY_TARGET == HWY_NEON
  // With widening multiplies: 2sM = 2^16 s M1 + s (2 M0), so the result is
  // (s M1 + hi16(s 2 M0) + 2^15) >> 16, in 32-bit lanes (s M1 < 2^30) and exact.
  const uint16x4_t m = vcreate_u16(uint64_t{m1} | uint64_t{m0x2} << 16);
  auto eight = [&](int32_t i) {
    const uint16x8_t d = vsubq_u16(vld1q_u16(sums + i + r + 1), vld1q_u16(sums + i - r));
    const uint32x4_t lo = vsraq_n_u32(vmull_lane_u16(vget_low_u16(d), m, 0),
                                      vmull_lane_u16(vget_low_u16(d), m, 1), 16);
    const uint32x4_t hi =
        vsraq_n_u32(vmull_high_lane_u16(d, m, 0), vmull_high_lane_u16(d, m, 1), 16);
    return vrshrn_high_n_u32(vrshrn_n_u32(lo, 16), hi, 16);
  };
  for (; x + 16 <= x1; x += 16) {
    const uint16x8_t a = eight(x), b = eight(x + 8);
    vst1q_u8(out + x, vqmovn_high_u16(vqmovn_u16(a), b));
  }
  for (; x < x1; x += 8) vst1_u8(out + x, vqmovn_u16(eight(x)));
#endif
  const hn::ScalableTag<uint16_t> d16;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d16));
  for (; x + n <= x1; x += n) Interior16Step(d16, sums, out, x, r, m1, m0x2);
  const hn::CappedTag<uint16_t, 8> d8lanes;
  for (; x < x1; x += 8) Interior16Step(d8lanes, sums, out, x, r, m1, m0x2);
#endif
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace tarn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarn {

HWY_EXPORT(BoxUpdateRow);
HWY_EXPORT(BoxInteriorRow);
HWY_EXPORT(BoxUpdateRow16);
HWY_EXPORT(BoxInteriorRow16);

void BoxUpdate(uint32_t* sums, const uint8_t* add, const uint8_t* remove, int32_t width) {
  if (ForceScalar()) return BoxUpdateRowScalar(sums, add, remove, width);
  HWY_DYNAMIC_DISPATCH(BoxUpdateRow)(sums, add, remove, width);
}
void BoxUpdate(uint16_t* sums, const uint8_t* add, const uint8_t* remove, int32_t width) {
  HWY_DYNAMIC_DISPATCH(BoxUpdateRow16)(sums, add, remove, width);
}

void BoxInterior(const uint32_t* sums, uint8_t* out, int32_t x0, int32_t x1, int32_t r,
                 uint32_t recip) {
  if (ForceScalar() || 2 * r + 1 > kSplitMaxSide)
    return BoxInteriorRowScalar(sums, out, x0, x1, r, recip);
  HWY_DYNAMIC_DISPATCH(BoxInteriorRow)(sums, out, x0, x1, r, recip);
}
void BoxInterior(const uint16_t* sums, uint8_t* out, int32_t x0, int32_t x1, int32_t r,
                 uint32_t recip) {
  HWY_DYNAMIC_DISPATCH(BoxInteriorRow16)(sums, out, x0, x1, r, recip);
}

}  // namespace tarn
#endif  // HWY_ONCE
