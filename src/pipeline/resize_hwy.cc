// Row kernels of the 4:2:0 bilinear resampler: the vector paths; the scalar references are in
// resize_rows.cc.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "src/pipeline/resize_hwy.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>

#include "src/base/simd.h"
#include "src/pipeline/resize_internal.h"

HWY_BEFORE_NAMESPACE();
namespace tarn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Where the taps are equal the weight cannot matter, so it is zeroed: then the pair
// (src[left], src[left + 1]) read by one 32-bit gather gives the same value.

// Runs block on the columns [x, n) in blocks of L (at most kMax), the last one ending at n (an
// overlapping block writes the same values again); rows narrower than L go through taps padded
// with the last column's, into a scratch row. block(left, right, weight, out) starts at a column.
template <int32_t kMax, typename T, class Block>
HWY_INLINE void ResizeTail(const uint16_t* left, const uint16_t* right, const uint16_t* weight,
                           int32_t x, int32_t n, int32_t L, int32_t outPerCol, T* out,
                           const Block& block) {
  if (x >= n) return;
  if (n >= L) {
    for (; x < n; x += L) {
      const int32_t b = x + L <= n ? x : n - L;
      block(left + b, right + b, weight + b, out + outPerCol * b);
    }
    return;
  }
  alignas(64) uint16_t l[kMax], r[kMax], w[kMax];
  alignas(64) T o[2 * kMax];
  for (int32_t i = 0; i < L; ++i) {
    const int32_t k = i < n ? i : n - 1;
    l[i] = left[k];
    r[i] = right[k];
    w[i] = weight[k];
  }
  block(l, r, w, o);
  std::memcpy(out, o, sizeof(T) * static_cast<size_t>(outPerCol * n));
}

// The smallest and largest tap of Lanes(d16) columns; false if some right tap is neither the
// left one nor the next (which the vector blocks assume).
template <class D>
HWY_INLINE bool ResizeTailTaps(D d16, const uint16_t* left, const uint16_t* right, int32_t* lo,
                               int32_t* hi) {
  const auto l = hn::LoadU(d16, left);
  const auto r = hn::LoadU(d16, right);
  // Modulo 2^16 a right tap below the left one is a large difference.
  if (!hn::AllTrue(d16, hn::Lt(hn::Sub(r, l), hn::Set(d16, uint16_t{2})))) return false;
  *lo = hn::GetLane(hn::MinOfLanes(d16, l));
  *hi = hn::GetLane(hn::MaxOfLanes(d16, r));
  return true;
}

// Enlarging, eight neighbouring outputs draw on at most 16 neighbouring source bytes: one load
// and one byte shuffle give both taps. Blocks that spread wider take the scalar rule.
// Reads src[left[x], left[x] + 16) for x < vecCols; after that, the 16 bytes ending at the
// block's largest tap (or, from a row shorter than that, a zero-padded copy of it); writes
// out[0, n).
void ResizeRowLumaVec(const uint8_t* src, const uint16_t* left, const uint16_t* right,
                      const uint16_t* weight, int32_t n, int32_t vecCols, uint16_t* out) {
#if HWY_TARGET == HWY_SCALAR
  (void)vecCols;
  ResizeRowLumaScalar(src, left, right, weight, n, out);
#else
  const hn::Full128<uint8_t> d8;
  const hn::Full64<uint8_t> d8h;
  const hn::Full128<uint16_t> d16;
  const hn::RebindToSigned<decltype(d16)> di16;
  const auto one = hn::Set(d8h, 1);
  // The 16 bytes from s hold the taps of these eight columns from the lane base on.
  auto block = [&](const uint8_t* s, int32_t base, const uint16_t* lp, const uint16_t* rp,
                   const uint16_t* wp, uint16_t* o) {
    const auto l = hn::LoadU(d16, lp);
    const auto r = hn::LoadU(d16, rp);
    const auto w = hn::IfThenZeroElse(hn::Eq(l, r), hn::LoadU(d16, wp));
    const auto rel =
        hn::DemoteTo(d8h, hn::BitCast(di16, hn::Sub(l, hn::Set(d16, static_cast<uint16_t>(base)))));
    // Lower half: the left taps, upper half: the next samples.
    const auto idx = hn::Combine(d8, hn::Add(rel, one), rel);
    const auto g = hn::TableLookupBytes(hn::LoadU(d8, s), idx);
    const auto p0 = hn::PromoteTo(d16, hn::LowerHalf(d8h, g));
    const auto p1 = hn::PromoteTo(d16, hn::UpperHalf(d8h, g));
    // Modulo 2^16 this is (256 - w) * p0 + w * p1, which is below 2^16.
    hn::StoreU(hn::Add(hn::ShiftLeft<8>(p0), hn::Mul(w, hn::Sub(p1, p0))), d16, o);
  };
  auto eight = [&](int32_t x) {
    const int32_t base = left[x];
    if (left[x + 7] - base > 14) {
      ResizeRowLumaScalar(src, left + x, right + x, weight + x, 8, out + x);
    } else {
      block(src + base, base, left + x, right + x, weight + x, out + x);
    }
  };
  int32_t x = 0;
#if HWY_TARGET == HWY_NEON
  // Sixteen columns from one 16-byte load where their taps fit in it (enlarging, always),
  // with byte look-ups and one widening multiply-accumulate: (p0 << 8) + w * (p1 - p0).
  for (; x + 16 <= vecCols; x += 16) {
    const int32_t base = left[x];
    if (left[x + 15] - base > 14) {
      eight(x);
      eight(x + 8);
      continue;
    }
    const uint16x8_t b = vdupq_n_u16(static_cast<uint16_t>(base));
    const uint16x8_t l0 = vld1q_u16(left + x), l1 = vld1q_u16(left + x + 8);
    const uint16x8_t w0 = vbicq_u16(vld1q_u16(weight + x), vceqq_u16(l0, vld1q_u16(right + x)));
    const uint16x8_t w1 =
        vbicq_u16(vld1q_u16(weight + x + 8), vceqq_u16(l1, vld1q_u16(right + x + 8)));
    const uint8x16_t rel = vmovn_high_u16(vmovn_u16(vsubq_u16(l0, b)), vsubq_u16(l1, b));
    const uint8x16_t win = vld1q_u8(src + base);
    const uint8x16_t p0 = vqtbl1q_u8(win, rel), p1 = vqtbl1q_u8(win, vaddq_u8(rel, vdupq_n_u8(1)));
    vst1q_u16(out + x, vmlaq_u16(vshll_n_u8(vget_low_u8(p0), 8),
                                 vsubl_u8(vget_low_u8(p1), vget_low_u8(p0)), w0));
    vst1q_u16(out + x + 8, vmlaq_u16(vshll_high_n_u8(p0, 8), vsubl_high_u8(p1, p0), w1));
  }
#endif
  for (; x + 8 <= vecCols; x += 8) eight(x);
  // Near the row's end the 16 bytes are taken so that they end at the block's last tap; the
  // lane of a column whose next sample lies past it is never read with a nonzero weight.
  ResizeTail<8>(left, right, weight, x, n, 8, 1, out,
                [&](const uint16_t* lp, const uint16_t* rp, const uint16_t* wp, uint16_t* o) {
                  int32_t lo, hi;
                  if (!ResizeTailTaps(d16, lp, rp, &lo, &hi) || hi - lo > 15) {
                    ResizeRowLumaScalar(src, lp, rp, wp, 8, o);
                  } else if (hi >= 15) {
                    block(src + hi - 15, hi - 15, lp, rp, wp, o);
                  } else {
                    alignas(16) uint8_t pad[16] = {};
                    std::memcpy(pad, src, static_cast<size_t>(hi) + 1);
                    block(pad, 0, lp, rp, wp, o);
                  }
                });
#endif
}

// The tail blocks gather two 16-bit units (a chroma pair, a blended-row entry) from each left
// tap, and only units up to the block's largest tap hi are known to exist: they read from hi - 1
// at most. A row of one unit is read from a zero-padded copy (pad, 4-byte aligned). Returns
// the base to gather from and sets hi to one past the highest unit that may start a read.
HWY_INLINE const void* ResizeTailBase(const void* row, int32_t* hi, uint16_t (&pad)[2]) {
  if (*hi > 0) return row;
  std::memcpy(pad, row, 2);
  pad[1] = 0;
  *hi = 1;
  return pad;
}

// One vector of column taps widened to the 32-bit lanes of d32: the left taps in *l, and the
// weights, zero where both taps are the same sample.
template <class D32>
HWY_INLINE hn::Vec<D32> ColumnTaps(D32 d32, const uint16_t* lp, const uint16_t* rp,
                                   const uint16_t* wp, hn::Vec<D32>* l) {
  const hn::Rebind<uint16_t, D32> d16;
  *l = hn::PromoteTo(d32, hn::LoadU(d16, lp));
  const auto r = hn::PromoteTo(d32, hn::LoadU(d16, rp));
  return hn::IfThenZeroElse(hn::Eq(*l, r), hn::PromoteTo(d32, hn::LoadU(d16, wp)));
}

// Which of a gathered pair is the left tap: the first (or, in the tails, the second where
// a mask says so).
const auto kFirstOfPair = [](auto, auto first) { return first; };

#if HWY_TARGET == HWY_NEON
// Eight columns whose taps are two-byte units (a chroma pair, a blended-row entry) take them
// from one 64-byte window of 32 units by table look-ups instead of a gather. Units [0, limit)
// may be read; false if the eight left taps spread wider than the window.
struct WindowTaps {
  int32_t start;     // first unit of the window
  uint16x8_t first;  // byte indices of each column's left unit (low, high)
  uint16x8_t w;      // weights, zero where the taps are equal
};
HWY_INLINE bool WindowTapsFor(const uint16_t* lp, const uint16_t* rp, const uint16_t* wp,
                              int32_t limit, WindowTaps* t) {
  t->start = HWY_MIN(static_cast<int32_t>(lp[0]), limit - 32);
  if (lp[7] - t->start > 30) return false;
  const uint16x8_t l = vld1q_u16(lp);
  t->w = vbicq_u16(vld1q_u16(wp), vceqq_u16(l, vld1q_u16(rp)));
  const uint16x8_t rel = vsubq_u16(l, vdupq_n_u16(static_cast<uint16_t>(t->start)));
  t->first = vmlaq_n_u16(vdupq_n_u16(0x0100), rel, 0x0202);
  return true;
}
// The left units of the columns, then the next ones.
HWY_INLINE void WindowLoad(const void* units, const WindowTaps& t, uint8x16_t* p0, uint8x16_t* p1) {
  const uint8_t* b = static_cast<const uint8_t*>(units) + 2 * static_cast<ptrdiff_t>(t.start);
  // One four-register load: the look-ups need the window in consecutive registers.
  const uint8x16x4_t win = vld1q_u8_x4(b);
  *p0 = vqtbl4q_u8(win, vreinterpretq_u8_u16(t.first));
  *p1 = vqtbl4q_u8(win, vreinterpretq_u8_u16(vaddq_u16(t.first, vdupq_n_u16(0x0202))));
}
// Columns [0, vecCols) in steps of eight through windows, which read units below
// left[vecCols - 1] + 2 (the left taps never decrease): body(x, t, p0, p1) for a step whose taps
// fit a window, scalar(x) for one whose do not. Returns the first column left undone.
template <class Body, class Scalar>
HWY_INLINE int32_t WindowColumns(const void* units, const uint16_t* left, const uint16_t* right,
                                 const uint16_t* weight, int32_t vecCols, const Body& body,
                                 const Scalar& scalar) {
  const int32_t limit = vecCols > 0 ? left[vecCols - 1] + 2 : 0;
  int32_t x = 0;
  for (; limit >= 32 && x + 8 <= vecCols; x += 8) {
    WindowTaps t;
    if (!WindowTapsFor(left + x, right + x, weight + x, limit, &t)) {
      scalar(x);
      continue;
    }
    uint8x16_t p0, p1;
    WindowLoad(units, t, &p0, &p1);
    body(x, t, p0, p1);
  }
  return x;
}
#endif

// Reads src[2 * left[x], 2 * left[x] + 4) for x < vecCols (on NEON, windows within
// src[0, 2 * left[vecCols - 1] + 4), the left taps never decreasing); after that the same four
// bytes, or the four ending at the block's last pair for a column whose taps are that pair;
// writes out[0, 2 * n).
void ResizeRowPairsVec(const uint8_t* src, const uint16_t* left, const uint16_t* right,
                       const uint16_t* weight, int32_t n, int32_t vecCols, uint16_t* out) {
#if HWY_TARGET == HWY_SCALAR
  (void)vecCols;
  ResizeRowPairsScalar(src, left, right, weight, n, out);
#else
  const hn::ScalableTag<uint32_t> du32;
  const hn::RebindToSigned<decltype(du32)> di32;
  const hn::Rebind<uint16_t, decltype(du32)> d16;
  const hn::Repartition<uint16_t, decltype(du32)> d16full;
  const int32_t N = static_cast<int32_t>(hn::Lanes(du32));
  const auto lowByte = hn::Set(du32, 0xFFu);
  const auto byte2 = hn::Set(du32, 0xFF0000u);
  // Pairs q and q + 1 from base, blended; where shift is set the left tap is pair q + 1 and
  // equals the right one.
  auto block = [&](const uint32_t* base, const auto& pick, auto q, auto w, uint16_t* o) {
    const auto off = hn::BitCast(di32, hn::Add(q, q));
    // v = b0 | b1 << 8 | b2 << 16 | b3 << 24: the pairs q and q + 1.
    const auto v = hn::GatherOffset(du32, base, off);
    // Both samples of a pair in one lane, 16 bits each; no half can carry into the other.
    const auto p1 =
        hn::Or(hn::And(hn::ShiftRight<16>(v), lowByte), hn::And(hn::ShiftRight<8>(v), byte2));
    const auto p0 = pick(p1, hn::Or(hn::And(v, lowByte), hn::And(hn::ShiftLeft<8>(v), byte2)));
    // Modulo 2^32 the sum equals (256 - w) * p0 + w * p1, which is below 2^32.
    const auto h = hn::Add(hn::ShiftLeft<8>(p0), hn::Mul(w, hn::Sub(p1, p0)));
    hn::StoreU(hn::BitCast(d16full, h), d16full, o);
  };
  const uint32_t* base = reinterpret_cast<const uint32_t*>(src);
  int32_t x = 0;
#if HWY_TARGET == HWY_NEON
  // The window's bytes come out in output order: a0 a1 of each column, and b0 b1 next.
  x = WindowColumns(
      src, left, right, weight, vecCols,
      [&](int32_t c, const WindowTaps& t, uint8x16_t a, uint8x16_t b) {
        // Modulo 2^16 each is (256 - w) * a + w * b, which is below 2^16.
        const uint16x8_t lo =
            vmlaq_u16(vshll_n_u8(vget_low_u8(a), 8), vsubl_u8(vget_low_u8(b), vget_low_u8(a)),
                      vzip1q_u16(t.w, t.w));
        const uint16x8_t hi =
            vmlaq_u16(vshll_high_n_u8(a, 8), vsubl_high_u8(b, a), vzip2q_u16(t.w, t.w));
        vst1q_u16(out + 2 * c, lo);
        vst1q_u16(out + 2 * c + 8, hi);
      },
      [&](int32_t c) {
        ResizeRowPairsScalar(src, left + c, right + c, weight + c, 8, out + 2 * c);
      });
#endif
  for (; x + N <= vecCols; x += N) {
    decltype(hn::Zero(du32)) l;
    const auto w = ColumnTaps(du32, left + x, right + x, weight + x, &l);
    block(base, kFirstOfPair, l, w, out + 2 * x);
  }
  constexpr int32_t kMax = static_cast<int32_t>(HWY_MAX_BYTES / sizeof(uint32_t));
  ResizeTail<kMax>(
      left, right, weight, x, n, N, 2, out,
      [&](const uint16_t* lp, const uint16_t* rp, const uint16_t* wp, uint16_t* o) {
        int32_t lo, hi;
        if (!ResizeTailTaps(d16, lp, rp, &lo, &hi))
          return ResizeRowPairsScalar(src, lp, rp, wp, N, o);
        alignas(4) uint16_t pad[2];
        const auto* b = static_cast<const uint32_t*>(ResizeTailBase(src, &hi, pad));
        decltype(hn::Zero(du32)) l;
        const auto w = ColumnTaps(du32, lp, rp, wp, &l);
        const auto q = hn::Min(l, hn::Set(du32, static_cast<uint32_t>(hi - 1)));
        const auto second = hn::Gt(l, q);
        block(
            b, [&](auto next, auto first) { return hn::IfThenElse(second, next, first); }, q, w, o);
      });
#endif
}

// The rounding step stays exact in 16-bit lanes by splitting each value into its high and low
// byte: with P = (256 - wy) * th + wy * bh and Q = (256 - wy) * tl + wy * bl (both at most
// 65280), ((256 - wy) * t + wy * b + 32768) >> 16 = (P + (Q >> 8) + 128) >> 8, and that sum
// is at most 65408.
// Reads top/bottom[0, n); writes dst[0, n).
void ResizeVerticalVec(const uint16_t* top, const uint16_t* bottom, int32_t wy, int32_t n,
                       uint8_t* dst) {
  const hn::ScalableTag<uint16_t> d16;
  const hn::RebindToSigned<decltype(d16)> di16;
  const hn::Rebind<uint8_t, decltype(d16)> d8;
  const int32_t N = static_cast<int32_t>(hn::Lanes(d16));
  const auto b = hn::Set(d16, static_cast<uint16_t>(wy));
  const auto lowByte = hn::Set(d16, 0x00FF);
  const auto highByte = hn::Set(d16, 0xFF00);
  const auto half = hn::Set(d16, 128);
  auto block = [&](const uint16_t* tp, const uint16_t* bp, uint8_t* o8) {
    const auto t = hn::LoadU(d16, tp);
    const auto u = hn::LoadU(d16, bp);
    // Both sums modulo 2^16, which they never reach.
    const auto p = hn::Add(hn::And(t, highByte),
                           hn::Mul(b, hn::Sub(hn::ShiftRight<8>(u), hn::ShiftRight<8>(t))));
    const auto tl = hn::And(t, lowByte);
    const auto q = hn::Add(hn::ShiftLeft<8>(tl), hn::Mul(b, hn::Sub(hn::And(u, lowByte), tl)));
    const auto o = hn::ShiftRight<8>(hn::Add(hn::Add(p, hn::ShiftRight<8>(q)), half));
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, o)), d8, o8);
  };
  int32_t x = 0;
#if HWY_TARGET == HWY_NEON
  // Widening multiplies keep the whole sum in 32 bits, and the rounding narrow shift is the
  // + 32768 >> 16 itself: about half the work of the byte split on the little cores.
  const uint16x4_t ab =
      vcreate_u16(static_cast<uint64_t>(256 - wy) | static_cast<uint64_t>(wy) << 16);
  auto sixteen = [&](int32_t i) {
    const uint16x8_t t0 = vld1q_u16(top + i), t1 = vld1q_u16(top + i + 8);
    const uint16x8_t u0 = vld1q_u16(bottom + i), u1 = vld1q_u16(bottom + i + 8);
    const uint32x4_t s0 =
        vmlal_lane_u16(vmull_lane_u16(vget_low_u16(t0), ab, 0), vget_low_u16(u0), ab, 1);
    const uint32x4_t s2 =
        vmlal_lane_u16(vmull_lane_u16(vget_low_u16(t1), ab, 0), vget_low_u16(u1), ab, 1);
    const uint32x4_t s1 = vmlal_high_lane_u16(vmull_high_lane_u16(t0, ab, 0), u0, ab, 1);
    const uint32x4_t s3 = vmlal_high_lane_u16(vmull_high_lane_u16(t1, ab, 0), u1, ab, 1);
    const uint16x8_t r0 = vrshrn_high_n_u32(vrshrn_n_u32(s0, 16), s1, 16);
    const uint16x8_t r1 = vrshrn_high_n_u32(vrshrn_n_u32(s2, 16), s3, 16);
    return vuzp1q_u8(vreinterpretq_u8_u16(r0), vreinterpretq_u8_u16(r1));
  };
  // Two independent halves per iteration: an in-order core finishes one while the other's
  // multiplies are under way.
  for (; x + 32 <= n; x += 32) {
    const uint8x16_t o0 = sixteen(x), o1 = sixteen(x + 16);
    vst1q_u8(dst + x, o0);
    vst1q_u8(dst + x + 16, o1);
  }
  for (; x + 16 <= n; x += 16) vst1q_u8(dst + x, sixteen(x));
#endif
  for (; x + N <= n; x += N) block(top + x, bottom + x, dst + x);
  if (x < n) {
    // The rows are the resampler's own and never the destination: the last vector may overlap.
    if (n >= N) {
      block(top + n - N, bottom + n - N, dst + n - N);
    } else {
      alignas(64) uint16_t t[HWY_MAX_BYTES / 2] = {}, u[HWY_MAX_BYTES / 2] = {};
      alignas(64) uint8_t o[HWY_MAX_BYTES / 2];
      std::memcpy(t, top, static_cast<size_t>(n) * 2);
      std::memcpy(u, bottom, static_cast<size_t>(n) * 2);
      block(t, u, o);
      std::memcpy(dst, o, static_cast<size_t>(n));
    }
  }
}

// Reads top/bottom[0, n); writes v[0, n).
void ResizeBlendRowsVec(const uint8_t* top, const uint8_t* bottom, int32_t wy, int32_t n,
                        uint16_t* v) {
  const hn::ScalableTag<uint16_t> d16;
  const hn::Rebind<uint8_t, decltype(d16)> d8;
  const int32_t N = static_cast<int32_t>(hn::Lanes(d16));
  const auto b = hn::Set(d16, static_cast<uint16_t>(wy));
  auto block = [&](const uint8_t* tp, const uint8_t* bp, uint16_t* o) {
    const auto t = hn::PromoteTo(d16, hn::LoadU(d8, tp));
    const auto u = hn::PromoteTo(d16, hn::LoadU(d8, bp));
    // Modulo 2^16 this is (256 - wy) * t + wy * u, which is below 2^16.
    hn::StoreU(hn::Add(hn::ShiftLeft<8>(t), hn::Mul(b, hn::Sub(u, t))), d16, o);
  };
  int32_t i = 0;
#if HWY_TARGET == HWY_NEON
  // Byte-by-byte widening multiplies; 256 - wy needs nine bits, so weight 0 is a shift.
  if (wy == 0) {
    for (; i + 16 <= n; i += 16) {
      const uint8x16_t t = vld1q_u8(top + i);
      vst1q_u16(v + i, vshll_n_u8(vget_low_u8(t), 8));
      vst1q_u16(v + i + 8, vshll_high_n_u8(t, 8));
    }
  } else if (wy < 256) {
    const uint8x8_t a = vdup_n_u8(static_cast<uint8_t>(256 - wy));
    const uint8x8_t c = vdup_n_u8(static_cast<uint8_t>(wy));
    const uint8x16_t aq = vcombine_u8(a, a), cq = vcombine_u8(c, c);
    for (; i + 16 <= n; i += 16) {
      const uint8x16_t t = vld1q_u8(top + i), u = vld1q_u8(bottom + i);
      vst1q_u16(v + i, vmlal_u8(vmull_u8(vget_low_u8(t), a), vget_low_u8(u), c));
      vst1q_u16(v + i + 8, vmlal_high_u8(vmull_high_u8(t, aq), u, cq));
    }
  }
#endif
  for (; i + N <= n; i += N) block(top + i, bottom + i, v + i);
  if (i < n) {
    // v is the resampler's own row, never a source row: the last vector may overlap.
    if (n >= N) {
      block(top + n - N, bottom + n - N, v + n - N);
    } else {
      alignas(64) uint8_t t[HWY_MAX_BYTES / 2] = {}, u[HWY_MAX_BYTES / 2] = {};
      alignas(64) uint16_t o[HWY_MAX_BYTES / 2];
      std::memcpy(t, top, static_cast<size_t>(n));
      std::memcpy(u, bottom, static_cast<size_t>(n));
      block(t, u, o);
      std::memcpy(v, o, static_cast<size_t>(n) * 2);
    }
  }
}

// Reads v[left[x], left[x] + 2) for x < vecCols (on NEON, windows within
// v[0, left[vecCols - 1] + 2)); after that the same two entries, or the two ending at the
// block's last tap for a column whose taps are that entry; writes dst[0, n).
void ResizeColsLumaVec(const uint16_t* v, const uint16_t* left, const uint16_t* right,
                       const uint16_t* weight, int32_t n, int32_t vecCols, uint8_t* dst) {
  const hn::ScalableTag<int32_t> d32;
  const hn::Rebind<uint16_t, decltype(d32)> d16;
  const hn::Rebind<uint8_t, decltype(d32)> d8;
  const int32_t N = static_cast<int32_t>(hn::Lanes(d32));
  const auto lo16 = hn::Set(d32, 0xFFFF);
  const auto bias = hn::Set(d32, 32768);
  using V32 = decltype(hn::Zero(d32));
  // Entries q and q + 1 from base, blended; where shift is set the left tap is entry q + 1 and
  // equals the right one.
  auto block = [&](const int32_t* base, const auto& pick, V32 q, V32 w, uint8_t* o) {
    const auto g = hn::GatherOffset(d32, base, hn::Add(q, q));
    const auto p1 = hn::And(hn::ShiftRight<16>(g), lo16);
    const auto p0 = pick(p1, hn::And(g, lo16));
    const auto s = hn::Add(hn::Add(hn::ShiftLeft<8>(p0), hn::Mul(w, hn::Sub(p1, p0))), bias);
    hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<16>(s)), d8, o);
  };
  const int32_t* base = reinterpret_cast<const int32_t*>(v);
  int32_t x = 0;
#if HWY_TARGET == HWY_NEON
  x = WindowColumns(
      v, left, right, weight, vecCols,
      [&](int32_t c, const WindowTaps& t, uint8x16_t a8, uint8x16_t b8) {
        const uint16x8_t a = vreinterpretq_u16_u8(a8), b = vreinterpretq_u16_u8(b8);
        const uint16x8_t wa = vsubq_u16(vdupq_n_u16(256), t.w);
        const uint32x4_t s0 = vmlal_u16(vmull_u16(vget_low_u16(a), vget_low_u16(wa)),
                                        vget_low_u16(b), vget_low_u16(t.w));
        const uint32x4_t s1 = vmlal_high_u16(vmull_high_u16(a, wa), b, t.w);
        vst1_u8(dst + c, vmovn_u16(vrshrn_high_n_u32(vrshrn_n_u32(s0, 16), s1, 16)));
      },
      [&](int32_t c) { ResizeColsLumaScalar(v, left + c, right + c, weight + c, 8, dst + c); });
#endif
  for (; x + N <= vecCols; x += N) {
    V32 l;
    const auto w = ColumnTaps(d32, left + x, right + x, weight + x, &l);
    block(base, kFirstOfPair, l, w, dst + x);
  }
  constexpr int32_t kMax = static_cast<int32_t>(HWY_MAX_BYTES / sizeof(int32_t));
  ResizeTail<kMax>(
      left, right, weight, x, n, N, 1, dst,
      [&](const uint16_t* lp, const uint16_t* rp, const uint16_t* wp, uint8_t* o) {
        int32_t lo, hi;
        if (!ResizeTailTaps(d16, lp, rp, &lo, &hi))
          return ResizeColsLumaScalar(v, lp, rp, wp, N, o);
        alignas(4) uint16_t pad[2];
        const auto* b = static_cast<const int32_t*>(ResizeTailBase(v, &hi, pad));
        V32 l;
        const auto w = ColumnTaps(d32, lp, rp, wp, &l);
        const auto q = hn::Min(l, hn::Set(d32, hi - 1));
        const auto second = hn::Gt(l, q);
        block(
            b, [&](auto next, auto first) { return hn::IfThenElse(second, next, first); }, q, w, o);
      });
}

}  // namespace HWY_NAMESPACE
}  // namespace tarn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarn {

HWY_EXPORT(ResizeRowLumaVec);
HWY_EXPORT(ResizeRowPairsVec);
HWY_EXPORT(ResizeVerticalVec);
HWY_EXPORT(ResizeBlendRowsVec);
HWY_EXPORT(ResizeColsLumaVec);

void ResizeBlendRows(const uint8_t* top, const uint8_t* bottom, int32_t wy, int32_t n,
                     uint16_t* v) {
  if (ForceScalar()) return ResizeBlendRowsScalar(top, bottom, wy, n, v);
  HWY_DYNAMIC_DISPATCH(ResizeBlendRowsVec)(top, bottom, wy, n, v);
}

void ResizeColsLuma(const uint16_t* v, const uint16_t* left, const uint16_t* right,
                    const uint16_t* weight, int32_t n, int32_t vecCols, uint8_t* dst) {
  if (ForceScalar()) return ResizeColsLumaScalar(v, left, right, weight, n, dst);
  HWY_DYNAMIC_DISPATCH(ResizeColsLumaVec)(v, left, right, weight, n, vecCols, dst);
}

bool ResizeBlendFirstAvailable() { return !ForceScalar(); }

void ResizeRowLuma(const uint8_t* src, const uint16_t* left, const uint16_t* right,
                   const uint16_t* weight, int32_t n, int32_t vecCols, uint16_t* out) {
  if (ForceScalar()) return ResizeRowLumaScalar(src, left, right, weight, n, out);
  HWY_DYNAMIC_DISPATCH(ResizeRowLumaVec)(src, left, right, weight, n, vecCols, out);
}

void ResizeRowPairs(const uint8_t* src, const uint16_t* left, const uint16_t* right,
                    const uint16_t* weight, int32_t n, int32_t vecCols, uint16_t* out) {
  if (ForceScalar()) return ResizeRowPairsScalar(src, left, right, weight, n, out);
  HWY_DYNAMIC_DISPATCH(ResizeRowPairsVec)(src, left, right, weight, n, vecCols, out);
}

void ResizeVertical(const uint16_t* top, const uint16_t* bottom, int32_t wy, int32_t n,
                    uint8_t* dst) {
  if (ForceScalar()) return ResizeVerticalScalar(top, bottom, wy, n, dst);
  HWY_DYNAMIC_DISPATCH(ResizeVerticalVec)(top, bottom, wy, n, dst);
}

}  // namespace tarn
#endif  // HWY_ONCE
