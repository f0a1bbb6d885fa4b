// Vector kernels for the colour transforms. They use fused multiply-adds, so targets without
// a native FMA (and the one-lane fallback target) run the scalar reference instead.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "src/image/colour_hwy.cc"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>

#include "src/base/simd.h"
#include "src/image/colour.h"
#include "src/image/image.h"

HWY_BEFORE_NAMESPACE();
#if HWY_TARGET == HWY_AVX3_DL
// The target's CPU check includes the 512-bit byte dot products; its compiler flags do not.
// Replaced rather than nested: under clang a nested push adds nothing to the target.
HWY_POP_ATTRIBUTES
HWY_PUSH_ATTRIBUTES(HWY_TARGET_STR ",avx512vnni")
#endif
namespace tarn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_NATIVE_FMA && HWY_TARGET != HWY_SCALAR

using DF = hn::ScalableTag<float>;
using DI = hn::Rebind<int32_t, DF>;
using VF = hn::Vec<DF>;

// Truncation of a value known to lie in [0, 2^31): on x86 the conversion without the overflow
// fix-up (elsewhere the conversion already saturates in one step).
#if HWY_ARCH_X86
HWY_INLINE hn::Vec128<int32_t> TruncInRange(hn::Vec128<float> v) {
  return hn::Vec128<int32_t>{_mm_cvttps_epi32(v.raw)};
}
HWY_INLINE hn::Vec256<int32_t> TruncInRange(hn::Vec256<float> v) {
  return hn::Vec256<int32_t>{_mm256_cvttps_epi32(v.raw)};
}
#if HWY_TARGET <= HWY_AVX3
HWY_INLINE hn::Vec512<int32_t> TruncInRange(hn::Vec512<float> v) {
  return hn::Vec512<int32_t>{_mm512_cvttps_epi32(v.raw)};
}
#endif
#else
template <class V>
HWY_INLINE hn::Vec<hn::RebindToSigned<hn::DFromV<V>>> TruncInRange(V v) {
  return hn::ConvertTo(hn::RebindToSigned<hn::DFromV<V>>(), v);
}
#endif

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

// Cb and Cr in the scalar's steps.
HWY_INLINE void ChromaOf(VF r, VF g, VF b, VF& cb, VF& cr) {
  const DF df;
  const VF k128 = hn::Set(df, 128.0f);
  cb =
      hn::Add(hn::MulAdd(b, hn::Set(df, 0.5f),
                         hn::MulAdd(r, hn::Set(df, -0.16875f), hn::Mul(g, hn::Set(df, -0.33126f)))),
              k128);
  cr = hn::Add(hn::MulAdd(b, hn::Set(df, -0.08131f),
                          hn::MulAdd(r, hn::Set(df, 0.5f), hn::Mul(g, hn::Set(df, -0.41869f)))),
               k128);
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
  const auto i = hn::BitCast(DU32(), TruncInRange(hn::Min(x, hn::Set(df, 255.0f))));
  return hn::ShiftLeftSame(i, 8 * k);
}

// The store rule, shifted to byte k.
#if HWY_TARGET == HWY_NEON
// Nearest with ties away from zero, saturated at 0 (fcvtau): round half up of every float.
HWY_INLINE hn::Vec<DU32> StoredByte(VF x, int k) {
  const DU32 du;
  const hn::Vec<DU32> i{vcvtaq_u32_f32(x.raw)};
  return hn::ShiftLeftSame(hn::Min(i, hn::Set(du, 255)), 8 * k);
}
#else
HWY_INLINE hn::Vec<DU32> StoredByte(VF x, int k) {
  const DF df;
  return LaneByte(hn::Max(RoundHalfUp(x), hn::Zero(df)), k);
}
#endif

// Runs block(s, d, x) over the columns [0, w) of a row in steps of n pixels: a last partial
// step again from w - n (overlapping columns get the same bytes), and a row narrower than n
// through copies of its bytes padded to n pixels, so every pixel takes the vector code.
template <int kSrcBytes, int kDstBytes, class Block>
HWY_INLINE void PixelRow(const uint8_t* s, uint8_t* d, int32_t w, int32_t n, const Block& block) {
  if (w < n) {
    alignas(64) uint8_t in[4 * HWY_MAX_BYTES] = {}, out[3 * HWY_MAX_BYTES];
    std::memcpy(in, s, static_cast<size_t>(kSrcBytes * w));
    block(in, out, 0);
    std::memcpy(d, out, static_cast<size_t>(kDstBytes * w));
    return;
  }
  int32_t x = 0;
  for (; x + n <= w; x += n) block(s, d, x);
  if (x < w) block(s, d, w - n);
}

#if HWY_TARGET == HWY_NEON
// Luma of 16 pixels in 16-bit lanes: L = 43 R + 75 G + 114 B + 500 (below 2^16) makes
// x + 500 = 299 R + 587 G + 114 B + 500 equal to 256 (R + 2 G) + L, so z = 32 R + 64 G + L / 8
// is its eighth rounded down (below 2^15), and as no multiple of 125 lies strictly between the
// two, floor(z / 125) = (x + 500) / 1000, the byte away from the halves: there the float
// rule's rounding errors (below 1e-4) cannot carry a value across one. ((2 z 16777 + 2^15) >>
// 16) >> 6 is z / 125 for every z below 2^15. The same bytes are the grouped form's luma
// (truncation of the exact value plus one half). check is the minimum of
// 8 (z - 125 y) + L % 8 = x + 500 - 1000 y, which is 0 exactly on a half.
HWY_INLINE uint8x16_t IntegerLuma(uint8x16_t r, uint8x16_t g, uint8x16_t b, uint16x8_t& check) {
  const uint16x8_t k500 = vdupq_n_u16(500);
  const uint8x16_t c43 = vdupq_n_u8(43), c75 = vdupq_n_u8(75), c114 = vdupq_n_u8(114);
  const uint8x16_t c64 = vdupq_n_u8(64), c125 = vdupq_n_u8(125);
  uint16x8_t l0 = vmlal_u8(k500, vget_low_u8(r), vget_low_u8(c43));
  uint16x8_t l1 = vmlal_high_u8(k500, r, c43);
  l0 = vmlal_u8(l0, vget_low_u8(g), vget_low_u8(c75));
  l1 = vmlal_high_u8(l1, g, c75);
  l0 = vmlal_u8(l0, vget_low_u8(b), vget_low_u8(c114));
  l1 = vmlal_high_u8(l1, b, c114);
  uint16x8_t z0 = vmlal_u8(vshll_n_u8(vget_low_u8(r), 5), vget_low_u8(g), vget_low_u8(c64));
  uint16x8_t z1 = vmlal_high_u8(vshll_high_n_u8(r, 5), g, c64);
  z0 = vsraq_n_u16(z0, l0, 3);
  z1 = vsraq_n_u16(z1, l1, 3);
  const int16x8_t t0 = vqrdmulhq_n_s16(vreinterpretq_s16_u16(z0), 16777);
  const int16x8_t t1 = vqrdmulhq_n_s16(vreinterpretq_s16_u16(z1), 16777);
  const uint8x8_t y0 = vshrn_n_u16(vreinterpretq_u16_s16(t0), 6);
  const uint8x8_t y1 = vshrn_n_u16(vreinterpretq_u16_s16(t1), 6);
  const uint16x8_t d0 = vmlsl_u8(z0, y0, vget_low_u8(c125));
  const uint16x8_t d1 = vmlsl_u8(z1, y1, vget_low_u8(c125));
  check = vminq_u16(vsliq_n_u16(l0, d0, 3), vsliq_n_u16(l1, d1, 3));
  const uint8x16_t y = vcombine_u8(y0, y1);
  return y;
}

// IntegerLuma of two blocks A and B (16 pixels each) as one scheduled sequence: the four
// halves' chains are interleaved step by step, so that an in-order core issues an independent
// instruction while another waits for its operands, and no value is copied (the compiler moves
// de-interleaved registers around and rebuilds constants inside the loops). After the start,
// LOAD fills v16 .. v23 with the two blocks' channels (the registers named by RA .. BB); the luma
// bytes are stored to outa and outb, the checks go to CA and CB. SUMS may still read the channels
// (and v16, v22, v23) before v17 .. v21 take the quotients. Each ld3 or ld4 keeps an in-order
// core's vector pipe busy for several cycles, so the accumulator copies go before them.
// clang-format off
#define TARN_LUMA_PAIR_START(LOAD)                                                               \
  "mov v24.16b, %[k500].16b\n\t"                                                              \
  "mov v25.16b, %[k500].16b\n\t"                                                              \
  "mov v26.16b, %[k500].16b\n\t"                                                              \
  "mov v27.16b, %[k500].16b\n\t"                                                              \
  LOAD
#define TARN_LUMA_PAIR(RA, GA, BA, RB, GB, BB, SUMS)                                              \
  "umlal v24.8h, " RA ".8b, %[c43].8b\n\t"                                                    \
  "umlal2 v25.8h, " RA ".16b, %[c43].16b\n\t"                                                 \
  "ushll v28.8h, " RA ".8b, #5\n\t"                                                            \
  "ushll2 v29.8h, " RA ".16b, #5\n\t"                                                          \
  "umlal v24.8h, " GA ".8b, %[c75].8b\n\t"                                                    \
  "umlal2 v25.8h, " GA ".16b, %[c75].16b\n\t"                                                 \
  "umlal v28.8h, " GA ".8b, %[c64].8b\n\t"                                                    \
  "umlal2 v29.8h, " GA ".16b, %[c64].16b\n\t"                                                 \
  "umlal v26.8h, " RB ".8b, %[c43].8b\n\t"                                                    \
  "umlal2 v27.8h, " RB ".16b, %[c43].16b\n\t"                                                 \
  "ushll v30.8h, " RB ".8b, #5\n\t"                                                            \
  "ushll2 v31.8h, " RB ".16b, #5\n\t"                                                          \
  "umlal v26.8h, " GB ".8b, %[c75].8b\n\t"                                                    \
  "umlal2 v27.8h, " GB ".16b, %[c75].16b\n\t"                                                 \
  "umlal v30.8h, " GB ".8b, %[c64].8b\n\t"                                                    \
  "umlal2 v31.8h, " GB ".16b, %[c64].16b\n\t"                                                 \
  "umlal v24.8h, " BA ".8b, %[c114].8b\n\t"                                                   \
  "umlal2 v25.8h, " BA ".16b, %[c114].16b\n\t"                                                \
  "umlal v26.8h, " BB ".8b, %[c114].8b\n\t"                                                   \
  "umlal2 v27.8h, " BB ".16b, %[c114].16b\n\t"                                                \
  "usra v28.8h, v24.8h, #3\n\t"                                                                \
  "usra v29.8h, v25.8h, #3\n\t"                                                                \
  "usra v30.8h, v26.8h, #3\n\t"                                                                \
  "usra v31.8h, v27.8h, #3\n\t"                                                                \
  SUMS                                                                                          \
  "sqrdmulh v17.8h, v28.8h, %[k16777].h[0]\n\t"                                               \
  "sqrdmulh v18.8h, v29.8h, %[k16777].h[0]\n\t"                                               \
  "sqrdmulh v19.8h, v30.8h, %[k16777].h[0]\n\t"                                               \
  "sqrdmulh v20.8h, v31.8h, %[k16777].h[0]\n\t"                                               \
  "shrn v21.8b, v17.8h, #6\n\t"                                                                   \
  "shrn v17.8b, v19.8h, #6\n\t"                                                                   \
  "shrn2 v21.16b, v18.8h, #6\n\t"                                                               \
  "shrn2 v17.16b, v20.8h, #6\n\t"                                                               \
  "umlsl v28.8h, v21.8b, %[c125].8b\n\t"                                                         \
  "umlsl v30.8h, v17.8b, %[c125].8b\n\t"                                                         \
  "umlsl2 v29.8h, v21.16b, %[c125].16b\n\t"                                                      \
  "umlsl2 v31.8h, v17.16b, %[c125].16b\n\t"                                                      \
  "str q21, [%[outa]]\n\t"                                                                      \
  "str q17, [%[outb]]\n\t"                                                                      \
  "sli v24.8h, v28.8h, #3\n\t"                                                                 \
  "sli v26.8h, v30.8h, #3\n\t"                                                                 \
  "sli v25.8h, v29.8h, #3\n\t"                                                                 \
  "sli v27.8h, v31.8h, #3\n\t"
#define TARN_LUMA_PAIR_END(CA, CB)                                                               \
  "umin " CA ".8h, v24.8h, v25.8h\n\t"                                                           \
  "umin " CB ".8h, v26.8h, v27.8h\n\t"
// The constants, hoisted out of the loops by the compiler (16777 in a register of v0 .. v15, as
// the multiply by lane needs).
#define TARN_LUMA_PAIR_CONSTANTS                                                               \
  [k500] "w"(vdupq_n_u16(500)), [k16777] "x"(vdupq_n_u16(16777)), [c43] "w"(vdupq_n_u8(43)),    \
      [c75] "w"(vdupq_n_u8(75)), [c114] "w"(vdupq_n_u8(114)), [c64] "w"(vdupq_n_u8(64)),         \
      [c125] "w"(vdupq_n_u8(125))
#define TARN_LUMA_PAIR_CLOBBERS                                                                 \
  "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28",     \
      "v29", "v30", "v31", "memory"
// clang-format on

// Luma of the blocks at pa and pb (kSrcBytes per pixel, blue or red first) to ya and yb; their
// checks.
// LOAD and the channels' registers as for TARN_LUMA_PAIR.
#define TARN_LUMA_PAIR_ASM(LOAD, RA, GA, BA, RB, GB, BB)                             \
  asm volatile(TARN_LUMA_PAIR_START(LOAD) TARN_LUMA_PAIR(RA, GA, BA, RB, GB, BB, "") \
                   TARN_LUMA_PAIR_END("%[ca]", "%[cb]")                              \
               : [ca] "=&w"(ca), [cb] "=&w"(cb)                                      \
               : [pa] "r"(pa), [pb] "r"(pb), [outa] "r"(ya), [outb] "r"(yb),         \
                 TARN_LUMA_PAIR_CONSTANTS                                            \
               : TARN_LUMA_PAIR_CLOBBERS)
template <int kSrcBytes, bool kRedFirst = false>
HWY_INLINE void LumaPair(const uint8_t* pa, const uint8_t* pb, uint8_t* ya, uint8_t* yb,
                         uint16x8_t& ca, uint16x8_t& cb) {
  if constexpr (kSrcBytes == 3 && kRedFirst) {
    TARN_LUMA_PAIR_ASM("ld3 {v16.16b-v18.16b}, [%[pa]]\n\tld3 {v19.16b-v21.16b}, [%[pb]]\n\t",
                       "v16", "v17", "v18", "v19", "v20", "v21");
  } else if constexpr (kSrcBytes == 3) {
    TARN_LUMA_PAIR_ASM("ld3 {v16.16b-v18.16b}, [%[pa]]\n\tld3 {v19.16b-v21.16b}, [%[pb]]\n\t",
                       "v18", "v17", "v16", "v21", "v20", "v19");
  } else {
    TARN_LUMA_PAIR_ASM("ld4 {v16.16b-v19.16b}, [%[pa]]\n\tld4 {v20.16b-v23.16b}, [%[pb]]\n\t",
                       "v18", "v17", "v16", "v22", "v21", "v20");
  }
}
#undef TARN_LUMA_PAIR_ASM

#endif

// Where the integer forms handle nearly every block, their float fallback stays out of the
// loop, which then keeps its constants in registers.
#undef TARN_FALLBACK
#define TARN_FALLBACK HWY_NOINLINE

// Blue, green and red of Lanes(d8) pixels of kSrcBytes bytes each (alpha not kept).
template <int kSrcBytes, class D8>
HWY_INLINE void LoadBgr(D8 d8, const uint8_t* p, hn::Vec<D8>& b, hn::Vec<D8>& g, hn::Vec<D8>& r) {
  if constexpr (kSrcBytes == 3) {
    hn::LoadInterleaved3(d8, p, b, g, r);
  } else {
    hn::Vec<D8> a;
    hn::LoadInterleaved4(d8, p, b, g, r, a);
  }
}

// Red, green and blue of Lanes(d8) pixels, red or blue first in memory.
template <int kSrcBytes, bool kRedFirst, class D8>
HWY_INLINE void LoadRgb(D8 d8, const uint8_t* p, hn::Vec<D8>& r, hn::Vec<D8>& g, hn::Vec<D8>& b) {
  if constexpr (kRedFirst) {
    LoadBgr<kSrcBytes>(d8, p, r, g, b);
  } else {
    LoadBgr<kSrcBytes>(d8, p, b, g, r);
  }
}

// The float rule's luma of pixels [x, x + n).
template <int kSrcBytes, bool kRedFirst = false>
TARN_FALLBACK void FloatLumaBlock(const uint8_t* s, uint8_t* y, int32_t x) {
  const DU32 du;
  const hn::Repartition<uint8_t, DF> d8;
  hn::Vec<decltype(d8)> b8, g8, r8;
  LoadRgb<kSrcBytes, kRedFirst>(d8, s + kSrcBytes * x, r8, g8, b8);
  const auto r32 = hn::BitCast(du, r8), g32 = hn::BitCast(du, g8), b32 = hn::BitCast(du, b8);
  auto luma = hn::Zero(du);
  for (int k = 0; k < 4; ++k)
    luma = hn::Or(luma,
                  StoredByte(Luma(ByteOfLane(r32, k), ByteOfLane(g32, k), ByteOfLane(b32, k)), k));
  hn::StoreU(hn::BitCast(d8, luma), d8, y + x);
}

#if HWY_TARGET == HWY_NEON
// Integer luma of pixels [x, x + 16), stored whether or not one holds a half (check says).
template <int kSrcBytes, bool kRedFirst = false>
HWY_INLINE uint16x8_t LumaBlock16(const uint8_t* s, uint8_t* y, int32_t x) {
  uint16x8_t check;
  constexpr int kR = kRedFirst ? 0 : 2, kB = 2 - kR;
  if constexpr (kSrcBytes == 3) {
    const uint8x16x3_t p = vld3q_u8(s + 3 * x);
    vst1q_u8(y + x, IntegerLuma(p.val[kR], p.val[1], p.val[kB], check));
  } else {
    const uint8x16x4_t p = vld4q_u8(s + 4 * x);
    vst1q_u8(y + x, IntegerLuma(p.val[kR], p.val[1], p.val[kB], check));
  }
  return check;
}

// Integer luma of pixels [x, x + 16); false where one holds a half (the block is still to do).
template <int kSrcBytes, bool kRedFirst = false>
HWY_INLINE bool IntegerLumaBlock(const uint8_t* s, uint8_t* y, int32_t x) {
  return vminvq_u16(LumaBlock16<kSrcBytes, kRedFirst>(s, y, x)) != 0;
}
#else
// Luma in 16-bit lanes, from L = 43 R + 75 G + 114 B + 500 and H = R + 2 G (so 299 R + 587 G +
// 114 B + 500 = 256 H + L): z = 32 H + L / 8 is the sum divided by 8 (below 2^15), and
// (z * 16777 + 2^14) >> 21, a rounding multiply-high and a shift, is z / 125 exactly for every
// such z: the byte (x + 500) / 1000 of the integer form above. The remainder 256 H + L - 1000 y
// (modulo 2^16; below 1000) is 0 exactly on a half.
template <class D16>
HWY_INLINE hn::Vec<D16> IntegerLuma16(D16 d16, hn::Vec<D16> r, hn::Vec<D16> g, hn::Vec<D16> b,
                                      hn::Vec<D16>& rem) {
  const hn::RebindToSigned<D16> di16;
  const auto l = hn::Add(hn::Add(hn::Mul(r, hn::Set(d16, 43)), hn::Mul(g, hn::Set(d16, 75))),
                         hn::Add(hn::Mul(b, hn::Set(d16, 114)), hn::Set(d16, 500)));
  const auto h = hn::Add(r, hn::Add(g, g));
  const auto z = hn::Add(hn::ShiftLeft<5>(h), hn::ShiftRight<3>(l));
  const auto y = hn::ShiftRight<6>(
      hn::BitCast(d16, hn::MulFixedPoint15(hn::BitCast(di16, z), hn::Set(di16, 16777))));
  rem = hn::Sub(hn::Add(hn::ShiftLeft<8>(h), l), hn::Mul(y, hn::Set(d16, 1000)));
  return y;
}

#if HWY_TARGET == HWY_AVX3_DL
// Byte moves that put 16 pixels of 3 bytes (a 48-byte run) into the 32-bit lanes of part i of a
// 192-byte group: lane m gets the run's pixel m, its fourth byte a copy the weights ignore.
// Parts 0 and 3 pick from one 64-byte load, parts 1 and 2 from two neighbouring ones.
struct SpreadTables {
  alignas(64) uint8_t part[4][64];
  alignas(64) uint32_t order[16];  // 4-byte groups of the packed bytes back to pixel order
};
constexpr SpreadTables MakeSpreadTables() {
  SpreadTables t{};
  constexpr int kFirst[4] = {0, 0, 64, 128};  // first byte of the load(s) a part picks from
  for (int i = 0; i < 4; ++i)
    for (int q = 0; q < 64; ++q) {
      const int c = q % 4 < 3 ? q % 4 : 2;
      t.part[i][q] = static_cast<uint8_t>(48 * i + 3 * (q / 4) + c - kFirst[i]);
    }
  // Two saturating packs leave group 4k + i holding part i's lanes 4k .. 4k + 3.
  for (int j = 0; j < 16; ++j) t.order[j] = static_cast<uint32_t>(4 * (j % 4) + j / 4);
  return t;
}
constexpr SpreadTables kSpread = MakeSpreadTables();

// A 192-byte group of 3-byte pixels as three whole vectors.
HWY_INLINE void LoadGroup(const uint8_t* p, __m512i (&v)[3]) {
  for (int i = 0; i < 3; ++i) v[i] = _mm512_loadu_si512(p + 64 * i);
}
HWY_INLINE void SpreadGroup(const __m512i (&v)[3], __m512i (&a)[4]) {
  a[0] = _mm512_permutexvar_epi8(_mm512_load_si512(kSpread.part[0]), v[0]);
  a[1] = _mm512_permutex2var_epi8(v[0], _mm512_load_si512(kSpread.part[1]), v[1]);
  a[2] = _mm512_permutex2var_epi8(v[1], _mm512_load_si512(kSpread.part[2]), v[2]);
  a[3] = _mm512_permutexvar_epi8(_mm512_load_si512(kSpread.part[3]), v[2]);
}

// 64 pixels from p, one per 32-bit lane, their bytes in memory order first (the fourth byte is
// alpha or a copy); a 3-byte group is read as three whole vectors, never past its 192 bytes.
template <int kSrcBytes>
HWY_INLINE void SpreadPixels(const uint8_t* p, __m512i (&a)[4]) {
  if constexpr (kSrcBytes == 3) {
    __m512i v[3];
    LoadGroup(p, v);
    SpreadGroup(v, a);
  } else {
    for (int i = 0; i < 4; ++i) a[i] = _mm512_loadu_si512(p + 64 * i);
  }
}

// Red, green and blue of 16 spread pixels as floats; kRgb: red first in memory, else blue.
template <bool kRgb>
HWY_INLINE void LaneChannels(__m512i a, __m512& r, __m512& g, __m512& b) {
  const __m512i low = _mm512_set1_epi32(0xFF);
  const __m512 first = _mm512_cvtepi32_ps(_mm512_and_si512(a, low));
  const __m512 third = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(a, 16), low));
  g = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(a, 8), low));
  r = kRgb ? first : third;
  b = kRgb ? third : first;
}

// The float rule's luma of 16 spread pixels, one per 32-bit lane; kRgb: red first in memory,
// else blue; kGrouped: the grouped form's, else the store rule's.
template <bool kRgb, bool kGrouped = kRgb>
HWY_INLINE __m512i FloatLumaLanes(__m512i a) {
  __m512 r, g, b;
  LaneChannels<kRgb>(a, r, g, b);
  if constexpr (kGrouped) {  // never above 255.5, so truncation needs no limit
    return _mm512_cvttps_epi32(_mm512_fmadd_ps(
        b, _mm512_set1_ps(0.114f),
        _mm512_fmadd_ps(g, _mm512_set1_ps(0.587f),
                        _mm512_fmadd_ps(r, _mm512_set1_ps(0.299f), _mm512_set1_ps(0.5f)))));
  }
  const __m512 l = _mm512_fmadd_ps(
      b, _mm512_set1_ps(0.114f),
      _mm512_fmadd_ps(r, _mm512_set1_ps(0.299f), _mm512_mul_ps(g, _mm512_set1_ps(0.587f))));
  const __m512 f = _mm512_roundscale_ps(l, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __mmask16 up = _mm512_cmp_ps_mask(_mm512_sub_ps(l, f), _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  const __m512 v = _mm512_mask_add_ps(f, up, f, _mm512_set1_ps(1.0f));
  return _mm512_cvttps_epi32(_mm512_min_ps(v, _mm512_set1_ps(255.0f)));
}

// Luma of the spread pixels of a and b in 16-bit lanes (the order of a saturating pack), as in
// IntegerLuma16: two dot products of the bytes give L = 43 R + 75 G + 114 B + 500 and 2 H =
// 2 R + 4 G exactly. A half is a sum 256 H + L that is a multiple of 1000, the one place where
// the sum less one gives another quotient (z / 125 is exact for every z below 2^15); where a
// lane holds one, all 32 take the float rule.
template <bool kRgb, bool kGrouped = kRgb>
HWY_INLINE __m512i IntegerLumaLanes(__m512i a, __m512i b) {
  const __m512i wL = _mm512_set1_epi32(kRgb ? 43 | 75 << 8 | 114 << 16 : 114 | 75 << 8 | 43 << 16);
  const __m512i wH = _mm512_set1_epi32(kRgb ? 2 | 4 << 8 : 4 << 8 | 2 << 16);
  const __m512i k500 = _mm512_set1_epi32(500), zero = _mm512_setzero_si512();
  const __m512i l =
      _mm512_packus_epi32(_mm512_dpbusd_epi32(k500, a, wL), _mm512_dpbusd_epi32(k500, b, wL));
  const __m512i h2 =
      _mm512_packus_epi32(_mm512_dpbusd_epi32(zero, a, wH), _mm512_dpbusd_epi32(zero, b, wH));
  const __m512i m = _mm512_set1_epi16(16777), hz = _mm512_slli_epi16(h2, 4);
  const __m512i z = _mm512_add_epi16(hz, _mm512_srli_epi16(l, 3));
  const __m512i y = _mm512_srli_epi16(_mm512_mulhrs_epi16(z, m), 6);
  const __m512i zLess =
      _mm512_add_epi16(hz, _mm512_srli_epi16(_mm512_sub_epi16(l, _mm512_set1_epi16(1)), 3));
  const __m512i yLess = _mm512_srli_epi16(_mm512_mulhrs_epi16(zLess, m), 6);
  if (_mm512_cmpneq_epi16_mask(y, yLess) == 0) return y;
  return _mm512_packus_epi32(FloatLumaLanes<kRgb, kGrouped>(a), FloatLumaLanes<kRgb, kGrouped>(b));
}

// Luma bytes of 64 spread pixels, in pixel order.
template <bool kRgb, bool kGrouped = kRgb>
HWY_INLINE __m512i IntegerLumaBytes(const __m512i (&a)[4]) {
  const __m512i bytes = _mm512_packus_epi16(IntegerLumaLanes<kRgb, kGrouped>(a[0], a[1]),
                                            IntegerLumaLanes<kRgb, kGrouped>(a[2], a[3]));
  return _mm512_permutexvar_epi32(_mm512_load_si512(kSpread.order), bytes);
}

// Luma of pixels [x, x + 64); never falls back as a whole (halves are handled in place).
template <int kSrcBytes, bool kRedFirst = false>
HWY_INLINE bool IntegerLumaBlock(const uint8_t* s, uint8_t* y, int32_t x) {
  __m512i a[4];
  SpreadPixels<kSrcBytes>(s + kSrcBytes * static_cast<int64_t>(x), a);
  _mm512_storeu_si512(y + x, IntegerLumaBytes<kRedFirst, false>(a));
  return true;
}
#else
// Integer luma of pixels [x, x + n), n the lanes of a byte vector: even and odd pixels in the
// low and high bytes of 16-bit lanes, so no lane crosses a block.
template <int kSrcBytes, bool kRedFirst = false>
HWY_INLINE bool IntegerLumaBlock(const uint8_t* s, uint8_t* y, int32_t x) {
  const hn::Repartition<uint8_t, DF> d8;
  const hn::Repartition<uint16_t, decltype(d8)> d16;
  hn::Vec<decltype(d8)> b8, g8, r8;
  LoadRgb<kSrcBytes, kRedFirst>(d8, s + kSrcBytes * x, r8, g8, b8);
  const auto r = hn::BitCast(d16, r8), g = hn::BitCast(d16, g8), b = hn::BitCast(d16, b8);
  const auto low = hn::Set(d16, 0xFF);
  hn::Vec<decltype(d16)> remEven, remOdd;
  const auto even = IntegerLuma16(d16, hn::And(r, low), hn::And(g, low), hn::And(b, low), remEven);
  const auto odd =
      IntegerLuma16(d16, hn::ShiftRight<8>(r), hn::ShiftRight<8>(g), hn::ShiftRight<8>(b), remOdd);
  if (!hn::AllFalse(d16, hn::Eq(hn::Min(remEven, remOdd), hn::Zero(d16)))) return false;
  hn::StoreU(hn::BitCast(d8, hn::Or(even, hn::ShiftLeft<8>(odd))), d8, y + x);
  return true;
}
#endif  // HWY_AVX3_DL
#endif

// Integer luma of the whole blocks of n pixels from x on; blocks holding a half (not stored)
// are listed in pending, and the run stops once it is full. Returns the first block not tried.
// No call inside, so the loop keeps its constants in registers.
constexpr int kPendingBlocks = 16;
#if HWY_TARGET == HWY_NEON
// As above (though a pending block's bytes are stored too), in groups of four blocks with one
// test per group; only a group holding a half tests its blocks one by one.
template <int kSrcBytes, bool kRedFirst>
HWY_INLINE int32_t IntegerLumaRun(const uint8_t* s, uint8_t* y, int32_t x, int32_t w, int32_t n,
                                  int32_t (&pending)[kPendingBlocks], int& count) {
  const int32_t last = w - n;
  for (; x + 3 * n <= last; x += 4 * n) {
    uint16x8_t c[4];
    const uint8_t* p = s + kSrcBytes * x;
    LumaPair<kSrcBytes, kRedFirst>(p, p + kSrcBytes * n, y + x, y + x + n, c[0], c[1]);
    LumaPair<kSrcBytes, kRedFirst>(p + 2 * kSrcBytes * n, p + 3 * kSrcBytes * n, y + x + 2 * n,
                                   y + x + 3 * n, c[2], c[3]);
    if (vminvq_u16(vminq_u16(vminq_u16(c[0], c[1]), vminq_u16(c[2], c[3]))) != 0) continue;
    for (int k = 0; k < 4; ++k)
      if (vminvq_u16(c[k]) == 0) {
        pending[count++] = x + k * n;
        if (count == kPendingBlocks) return x + (k + 1) * n;
      }
  }
  for (; x <= last; x += n)
    if (!IntegerLumaBlock<kSrcBytes, kRedFirst>(s, y, x)) {
      pending[count++] = x;
      if (count == kPendingBlocks) return x + n;
    }
  return x;
}
#else
template <int kSrcBytes, bool kRedFirst>
HWY_INLINE int32_t IntegerLumaRun(const uint8_t* s, uint8_t* y, int32_t x, int32_t w, int32_t n,
                                  int32_t (&pending)[kPendingBlocks], int& count) {
  for (const int32_t last = w - n; x <= last;) {
    const bool done = IntegerLumaBlock<kSrcBytes, kRedFirst>(s, y, x);
    x += n;
    if (!done) {
      pending[count++] = x - n;
      if (count == kPendingBlocks) break;
    }
  }
  return x;
}
#endif

// Luma of the first w pixels of a row (red or blue first): reads kSrcBytes*w bytes, writes w.
template <int kSrcBytes, bool kRedFirst = false>
HWY_INLINE void LumaRowOf(const uint8_t* s, uint8_t* y, int32_t w) {
  const hn::Repartition<uint8_t, DF> d8;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d8));
  const auto block = [&](const uint8_t* s, uint8_t* y, int32_t x) {
    if (!IntegerLumaBlock<kSrcBytes, kRedFirst>(s, y, x))
      FloatLumaBlock<kSrcBytes, kRedFirst>(s, y, x);
  };
  if (w < n) return PixelRow<kSrcBytes, 1>(s, y, w, n, block);
  int32_t x = 0;
  while (x + n <= w) {
    int32_t pending[kPendingBlocks];
    int count = 0;
    x = IntegerLumaRun<kSrcBytes, kRedFirst>(s, y, x, w, n, pending, count);
    for (int i = 0; i < count; ++i) FloatLumaBlock<kSrcBytes, kRedFirst>(s, y, pending[i]);
  }
  if (x < w) block(s, y, w - n);
}

// Reads kSrcBytes*width bytes per source row; writes width bytes per luma row.
template <int kSrcBytes>
HWY_INLINE void LumaRows(const ImageBuffer* src, ImageBuffer* dst) {
  for (int32_t row = 0; row < src->height; ++row)
    LumaRowOf<kSrcBytes>(Row(src->plane[0], src->stride[0], row),
                         Row(dst->plane[0], dst->stride[0], row), src->width);
}

void LumaImage(const ImageBuffer* src, ImageBuffer* dst, int srcBytes) {
  if (srcBytes == 3) {
    LumaRows<3>(src, dst);
  } else {
    LumaRows<4>(src, dst);
  }
}

#if HWY_TARGET == HWY_NEON
// Y, Cb and Cr of the 16 pixels (4 bytes each) at s, by the same float steps as the other
// targets, on channels widened in pixel order (four pixels per vector), so that no byte needs
// shifting out of or into a lane: the conversion saturates below 0.
HWY_INLINE void Yuv444Of16(const uint8x16x4_t& p, uint8_t* y, uint8_t* u, uint8_t* v) {
  // A channel byte c under the bits of 2^23 (0x4B000000) is the float 2^23 + c: taking 2^23
  // away again gives c exactly, without a conversion.
  const uint16x8_t high = vdupq_n_u16(0x4B00);
  const float32x4_t k23 = vdupq_n_f32(8388608.0f);
  float32x4_t f[3][4];  // R, G, B of pixels 4i .. 4i + 3
  for (int c = 0; c < 3; ++c) {
    const uint8x16_t ch = p.val[2 - c];
    const uint16x8_t lo = vmovl_u8(vget_low_u8(ch)), hi = vmovl_high_u8(ch);
    const uint16x8_t w[4] = {vzip1q_u16(lo, high), vzip2q_u16(lo, high), vzip1q_u16(hi, high),
                             vzip2q_u16(hi, high)};
    for (int i = 0; i < 4; ++i) f[c][i] = vsubq_f32(vreinterpretq_f32_u16(w[i]), k23);
  }
  const float32x4_t k128 = vdupq_n_f32(128.0f);
  uint32x4_t o[3][4];
  for (int i = 0; i < 4; ++i) {
    const float32x4_t r = f[0][i], g = f[1][i], b = f[2][i];
    o[0][i] =
        vcvtaq_u32_f32(vfmaq_n_f32(vfmaq_n_f32(vmulq_n_f32(g, 0.587f), r, 0.299f), b, 0.114f));
    o[1][i] = vcvtaq_u32_f32(vaddq_f32(
        vfmaq_n_f32(vfmaq_n_f32(vmulq_n_f32(g, -0.33126f), r, -0.16875f), b, 0.5f), k128));
    o[2][i] = vcvtaq_u32_f32(vaddq_f32(
        vfmaq_n_f32(vfmaq_n_f32(vmulq_n_f32(g, -0.41869f), r, 0.5f), b, -0.08131f), k128));
  }
  // At most 256 (a chroma of 255.5), so only the last narrowing saturates, and luma (at most
  // 255) needs none.
  uint16x8_t w[3][2];
  for (int c = 0; c < 3; ++c)
    for (int h = 0; h < 2; ++h)
      w[c][h] =
          vuzp1q_u16(vreinterpretq_u16_u32(o[c][2 * h]), vreinterpretq_u16_u32(o[c][2 * h + 1]));
  vst1q_u8(y, vuzp1q_u8(vreinterpretq_u8_u16(w[0][0]), vreinterpretq_u8_u16(w[0][1])));
  vst1q_u8(u, vqmovn_high_u16(vqmovn_u16(w[1][0]), w[1][1]));
  vst1q_u8(v, vqmovn_high_u16(vqmovn_u16(w[2][0]), w[2][1]));
}

HWY_INLINE void Yuv444Block16(const uint8_t* s, uint8_t* y, uint8_t* u, uint8_t* v) {
  Yuv444Of16(vld4q_u8(s), y, u, v);
}

// The whole blocks of a row of w >= 16 pixels; returns the first pixel not done. Each block's
// load is issued before the block ahead of it is done, so that its latency is hidden.
HWY_INLINE int32_t Yuv444Blocks16(const uint8_t* s, uint8_t* y, uint8_t* u, uint8_t* v, int32_t w) {
  uint8x16x4_t p = vld4q_u8(s);
  int32_t x = 0;
  for (; x + 32 <= w; x += 16) {
    const uint8x16x4_t next = vld4q_u8(s + 4 * (x + 16));
    Yuv444Of16(p, y + x, u + x, v + x);
    p = next;
  }
  Yuv444Of16(p, y + x, u + x, v + x);
  return x + 16;
}
#endif

#if HWY_ARCH_X86
// BGRA32 to YUV444P with one pixel per 32-bit lane. The channels are masked in place, so green
// and red convert as 256 G and 65536 R; their coefficients are scaled down by the same powers
// of two, which leaves every product, and so every float, the scalar rule's own (LumaOf, CbOf,
// CrOf). The store rule is then a truncation of x + 0.5 in float: that sum can round up onto an
// integer only where its grid is coarser than x's below it, i.e. from x = 0.5 - 2^-25, which
// no luma is (every triple is checked by the exhaustive test) and no chroma: below 64 a chroma
// is S + 128 exactly, S the sum of products (a multiple of 2^-17 there). The chroma's two
// additions are one, of 128.5: (S + 128) + 0.5 and S + 128.5 are the same value rounded to
// grids that hold 0.5 (with ties to the same side), or both exact below 64; where the grids
// differ, at 128 and 256, both truncate to that integer. The saturating packs limit 256 to 255.
HWY_INLINE void Yuv444Of(hn::Vec<DU32> p, hn::Vec<DI>& y, hn::Vec<DI>& u, hn::Vec<DI>& v) {
  const DF df;
  const DI di;
  const DU32 du;
#if HWY_TARGET <= HWY_AVX3
  // Blue's (green's) bits under those of 2^23 make the float 2^23 + B (2^23 + 256 G): a
  // bitwise step and a subtraction in place of a mask and a 512-bit conversion, which issues as
  // two. Red's top bit would reach the exponent.
  const auto magic = [&](uint32_t mask) {
    const hn::Vec<DU32> m{_mm512_ternarylogic_epi32(p.raw, hn::Set(du, mask).raw,
                                                    hn::Set(du, 0x4B000000u).raw, 0xEA)};
    return hn::Sub(hn::BitCast(df, m), hn::Set(df, 8388608.0f));
  };
  const VF b = magic(0xFF), g = magic(0xFF00);
#else
  const VF b = hn::ConvertTo(df, hn::BitCast(di, hn::And(p, hn::Set(du, 0xFF))));
  const VF g = hn::ConvertTo(df, hn::BitCast(di, hn::And(p, hn::Set(du, 0xFF00))));
#endif
  const VF r = hn::ConvertTo(df, hn::BitCast(di, hn::And(p, hn::Set(du, 0xFF0000))));
  constexpr float kG = 1.0f / 256, kR = 1.0f / 65536;
  const VF half = hn::Set(df, 0.5f), k = hn::Set(df, 128.5f);
  y = TruncInRange(hn::Add(
      hn::MulAdd(b, hn::Set(df, 0.114f),
                 hn::MulAdd(r, hn::Set(df, 0.299f * kR), hn::Mul(g, hn::Set(df, 0.587f * kG)))),
      half));
  u = TruncInRange(hn::Add(hn::MulAdd(b, half,
                                      hn::MulAdd(r, hn::Set(df, -0.16875f * kR),
                                                 hn::Mul(g, hn::Set(df, -0.33126f * kG)))),
                           k));
  v = TruncInRange(hn::Add(
      hn::MulAdd(b, hn::Set(df, -0.08131f),
                 hn::MulAdd(r, hn::Set(df, 0.5f * kR), hn::Mul(g, hn::Set(df, -0.41869f * kG)))),
      k));
}

// Four vectors of 32-bit lanes (0 .. 256) as bytes in lane order: after two saturating packs,
// 4-byte group 4j + i holds lanes 4j .. 4j + 3 of vector i.
HWY_INLINE hn::Vec256<uint8_t> PackedBytes(const hn::Vec256<int32_t> (&v)[4]) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(v[0].raw, v[1].raw),
                                            _mm256_packus_epi32(v[2].raw, v[3].raw));
  return hn::Vec256<uint8_t>{
      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7))};
}
#if HWY_TARGET <= HWY_AVX3
HWY_INLINE hn::Vec512<uint8_t> PackedBytes(const hn::Vec512<int32_t> (&v)[4]) {
  const __m512i bytes = _mm512_packus_epi16(_mm512_packus_epi32(v[0].raw, v[1].raw),
                                            _mm512_packus_epi32(v[2].raw, v[3].raw));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return hn::Vec512<uint8_t>{_mm512_permutexvar_epi32(order, bytes)};
}
#endif

// Y, Cb and Cr of the n = 4 * lanes pixels at s to y, u and v; kStream: aligned streaming
// stores.
template <bool kStream>
HWY_INLINE void Yuv444Block(const uint8_t* s, uint8_t* y, uint8_t* u, uint8_t* v) {
  const DU32 du;
  const hn::Repartition<uint8_t, DF> d8;
  const size_t lanes = hn::Lanes(du);
  hn::Vec<DI> oy[4], ou[4], ov[4];
  for (size_t i = 0; i < 4; ++i)
    Yuv444Of(hn::BitCast(du, hn::LoadU(d8, s + 4 * i * lanes)), oy[i], ou[i], ov[i]);
  if constexpr (kStream) {
    hn::Stream(PackedBytes(oy), d8, y);
    hn::Stream(PackedBytes(ou), d8, u);
    hn::Stream(PackedBytes(ov), d8, v);
  } else {
    hn::StoreU(PackedBytes(oy), d8, y);
    hn::StoreU(PackedBytes(ou), d8, u);
    hn::StoreU(PackedBytes(ov), d8, v);
  }
}

// Pixels [x, x + count) of a row from the block of n pixels at s + 4 x0 (x0 <= x, x + count
// <= x0 + n): plain stores of exactly those bytes.
HWY_INLINE void Yuv444Part(const uint8_t* s, uint8_t* y, uint8_t* u, uint8_t* v, int32_t x0,
                           int32_t x, int32_t count) {
  alignas(64) uint8_t out[3][4 * HWY_MAX_BYTES];
  Yuv444Block<false>(s + 4 * static_cast<int64_t>(x0), out[0], out[1], out[2]);
  const size_t at = static_cast<size_t>(x - x0), bytes = static_cast<size_t>(count);
  std::memcpy(y + x, out[0] + at, bytes);
  std::memcpy(u + x, out[1] + at, bytes);
  std::memcpy(v + x, out[2] + at, bytes);
}

// Reads 4*width bytes per source row; writes width bytes per row of each of the three planes.
// kStream: rows whose three destination rows share their alignment stream their aligned whole
// blocks, head and tail byte-exact with plain stores (a plain store into a line being streamed
// waits for the stream to reach memory).
template <bool kStream>
void Yuv444Rows(const ImageBuffer* src, ImageBuffer* dst) {
  const int32_t n = static_cast<int32_t>(4 * hn::Lanes(DU32()));
  const int32_t w = src->width;
  for (int32_t row = 0; row < src->height; ++row) {
    const uint8_t* s = Row(src->plane[0], src->stride[0], row);
    uint8_t* y = Row(dst->plane[0], dst->stride[0], row);
    uint8_t* u = Row(dst->plane[1], dst->stride[1], row);
    uint8_t* v = Row(dst->plane[2], dst->stride[2], row);
    if (w < n) {  // through a copy padded to one block
      alignas(64) uint8_t in[16 * HWY_MAX_BYTES] = {};
      std::memcpy(in, s, 4 * static_cast<size_t>(w));
      Yuv444Part(in, y, u, v, 0, 0, w);
      continue;
    }
    int32_t x = 0;
    if constexpr (kStream) {
      const uintptr_t mis = reinterpret_cast<uintptr_t>(y) % static_cast<uintptr_t>(n);
      if (reinterpret_cast<uintptr_t>(u) % n == mis && reinterpret_cast<uintptr_t>(v) % n == mis) {
        const int32_t head = mis ? n - static_cast<int32_t>(mis) : 0;
        if (head > 0) Yuv444Part(s, y, u, v, 0, 0, head);
        for (x = head; x + n <= w; x += n)
          Yuv444Block<true>(s + 4 * int64_t{x}, y + x, u + x, v + x);
        if (x < w) Yuv444Part(s, y, u, v, w - n, x, w - x);
        continue;
      }
    }
    for (; x + n <= w; x += n) Yuv444Block<false>(s + 4 * int64_t{x}, y + x, u + x, v + x);
    if (x < w) Yuv444Block<false>(s + 4 * int64_t{w - n}, y + w - n, u + w - n, v + w - n);
  }
  if constexpr (kStream) hwy::FlushStream();
}

void Yuv444Image(const ImageBuffer* src, ImageBuffer* dst) {
  if (StreamsDestination(dst)) {
    Yuv444Rows<true>(src, dst);
  } else {
    Yuv444Rows<false>(src, dst);
  }
}
#else
// Reads 4*width bytes per source row; writes width bytes per row of each of the three planes.
void Yuv444Image(const ImageBuffer* src, ImageBuffer* dst) {
  const DU32 du;
  const hn::Repartition<uint8_t, DF> d8;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d8));
  // Y, Cb and Cr of pixels [x, x + n) to y, u and v.
  const auto block = [&](const uint8_t* s, uint8_t* y, uint8_t* u, uint8_t* v, int32_t x) {
#if HWY_TARGET == HWY_NEON
    return Yuv444Block16(s + 4 * x, y + x, u + x, v + x);
#endif
    hn::Vec<decltype(d8)> b8, g8, r8, a8;
    hn::LoadInterleaved4(d8, s + 4 * x, b8, g8, r8, a8);
    const auto r32 = hn::BitCast(du, r8), g32 = hn::BitCast(du, g8), b32 = hn::BitCast(du, b8);
    auto oy = hn::Zero(du), ou = hn::Zero(du), ov = hn::Zero(du);
    for (int k = 0; k < 4; ++k) {
      const VF r = ByteOfLane(r32, k), g = ByteOfLane(g32, k), b = ByteOfLane(b32, k);
      VF cb, cr;
      ChromaOf(r, g, b, cb, cr);
      oy = hn::Or(oy, StoredByte(Luma(r, g, b), k));
      ou = hn::Or(ou, StoredByte(cb, k));
      ov = hn::Or(ov, StoredByte(cr, k));
    }
    hn::StoreU(hn::BitCast(d8, oy), d8, y + x);
    hn::StoreU(hn::BitCast(d8, ou), d8, u + x);
    hn::StoreU(hn::BitCast(d8, ov), d8, v + x);
  };
  const int32_t w = src->width;
  for (int32_t row = 0; row < src->height; ++row) {
    const uint8_t* s = Row(src->plane[0], src->stride[0], row);
    uint8_t* y = Row(dst->plane[0], dst->stride[0], row);
    uint8_t* u = Row(dst->plane[1], dst->stride[1], row);
    uint8_t* v = Row(dst->plane[2], dst->stride[2], row);
    if (w < n) {
      // Padded to one vector: the three planes' bytes side by side in one buffer.
      alignas(64) uint8_t in[4 * HWY_MAX_BYTES] = {}, out[3 * HWY_MAX_BYTES];
      std::memcpy(in, s, static_cast<size_t>(4 * w));
      block(in, out, out + n, out + 2 * n, 0);
      std::memcpy(y, out, static_cast<size_t>(w));
      std::memcpy(u, out + n, static_cast<size_t>(w));
      std::memcpy(v, out + 2 * n, static_cast<size_t>(w));
      continue;
    }
    int32_t x = 0;
#if HWY_TARGET == HWY_NEON
    x = Yuv444Blocks16(s, y, u, v, w);
#endif
    for (; x + n <= w; x += n) block(s, y, u, v, x);
    if (x < w) block(s, y, u, v, w - n);
  }
}
#endif  // HWY_ARCH_X86

// Source rows i, i + 1, their luma rows and their chroma row in RGB24 to NV21.
struct Rgb24Rows {
  const uint8_t* s0;
  const uint8_t* s1;
  uint8_t* y0;
  uint8_t* y1;
  uint8_t* vu;
};
inline Rgb24Rows Rgb24RowPair(const ImageBuffer* src, ImageBuffer* dst, int32_t i) {
  return {Row(src->plane[0], src->stride[0], i), Row(src->plane[0], src->stride[0], i + 1),
          Row(dst->plane[0], dst->stride[0], i), Row(dst->plane[0], dst->stride[0], i + 1),
          Row(dst->plane[1], dst->stride[1], i / 2)};
}

#if HWY_ARCH_X86 || HWY_TARGET == HWY_NEON
// Block-wise RGB24 to NV21. A "unit" is one 16-byte load per 128-bit block holding four whole
// pixels, spread to one 32-bit lane each in the order 0, 2, 1, 3; a chunk is four units per row,
// so block b of every vector only ever holds pixels 16b .. 16b + 15 of the chunk and every step
// stays inside its block (no lane crossing, the same on 128- and 256-bit vectors). The order
// 0, 2, 1, 3 makes the horizontal pair sums two 64-bit interleaves and one add.
struct Rgb24Blocks {
  // R, G, B of a unit; [1]: the fourth unit, loaded 4 bytes early (no read past the chunk).
  alignas(16) uint8_t chan[2][3][16];
  alignas(16) uint8_t luma[16];    // or-ed luma bytes back to pixel order
  alignas(16) uint8_t chroma[16];  // or-ed chroma bytes to Cr, Cb of blocks 0 .. 7
};

constexpr Rgb24Blocks MakeRgb24Blocks() {
  Rgb24Blocks t{};
  constexpr int kLane[4] = {0, 2, 1, 3};  // pixel held by lane m (its own inverse)
  for (int last = 0; last < 2; ++last)
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 16; ++i)
        t.chan[last][c][i] = (i % 4) ? 0x80 : static_cast<uint8_t>(3 * kLane[i / 4] + c + 4 * last);
  // Byte 4m + u of the or-ed luma holds unit u, lane m: pixel 4u + kLane[m].
  for (int q = 0; q < 16; ++q) t.luma[q] = static_cast<uint8_t>(4 * kLane[q % 4] + q / 4);
  // Bytes 4m, 4m + 1 hold Cr, Cb of chroma block m, bytes 4m + 2, 4m + 3 those of block 4 + m.
  for (int q = 0; q < 16; ++q) {
    const int b = q / 2, c = q % 2;
    t.chroma[q] = static_cast<uint8_t>(b < 4 ? 4 * b + c : 4 * (b - 4) + 2 + c);
  }
  return t;
}
constexpr Rgb24Blocks kRgb24Blocks = MakeRgb24Blocks();

// 16 bytes per block, block b from p + 48b.
template <class D8>
HWY_INLINE hn::Vec<D8> LoadUnit(D8 d8, const uint8_t* p) {
  if constexpr (hn::MaxLanes(d8) == 32) {
    const hn::Half<D8> dh;
    return hn::Combine(d8, hn::LoadU(dh, p + 48), hn::LoadU(dh, p));
  } else {
    return hn::LoadU(d8, p);
  }
}

template <class DF>
struct Rgb24Tables {
  using V8 = hn::Vec<hn::Repartition<uint8_t, DF>>;
  V8 chan[2][3], luma, chroma;
  Rgb24Tables() {
    const hn::Repartition<uint8_t, DF> d8;
    for (int l = 0; l < 2; ++l)
      for (int c = 0; c < 3; ++c) chan[l][c] = hn::LoadDup128(d8, kRgb24Blocks.chan[l][c]);
    luma = hn::LoadDup128(d8, kRgb24Blocks.luma);
    chroma = hn::LoadDup128(d8, kRgb24Blocks.chroma);
  }
};

// Grouped-form luma and chroma of one unit (p: its first pixel; the last unit reads from p - 4).
template <class DF>
HWY_INLINE void GroupedUnit(DF df, const uint8_t* p, const Rgb24Tables<DF>& t, int last,
                            hn::Vec<hn::RebindToSigned<DF>>& luma, hn::Vec<DF>& cb,
                            hn::Vec<DF>& cr) {
  using VF4 = hn::Vec<DF>;
  const hn::RebindToSigned<DF> di;
  const hn::Repartition<uint8_t, DF> d8;
  const auto v = LoadUnit(d8, p - 4 * last);
  const VF4 r = hn::ConvertTo(df, hn::BitCast(di, hn::TableLookupBytesOr0(v, t.chan[last][0])));
  const VF4 g = hn::ConvertTo(df, hn::BitCast(di, hn::TableLookupBytesOr0(v, t.chan[last][1])));
  const VF4 b = hn::ConvertTo(df, hn::BitCast(di, hn::TableLookupBytesOr0(v, t.chan[last][2])));
  const VF4 k128 = hn::Set(df, 128.0f);
  // Never above 255.5, so truncation needs no limit.
  luma = TruncInRange(hn::MulAdd(
      b, hn::Set(df, 0.114f),
      hn::MulAdd(g, hn::Set(df, 0.587f), hn::MulAdd(r, hn::Set(df, 0.299f), hn::Set(df, 0.5f)))));
  cb = hn::MulAdd(
      b, hn::Set(df, 0.5f),
      hn::MulAdd(g, hn::Set(df, -0.33126f), hn::MulAdd(r, hn::Set(df, -0.16875f), k128)));
  cr = hn::MulAdd(b, hn::Set(df, -0.08131f),
                  hn::MulAdd(g, hn::Set(df, -0.41869f), hn::MulAdd(r, hn::Set(df, 0.5f), k128)));
}

// Horizontal pair sums of two units: per block, pixels (0+1, 2+3) of a, then those of b.
template <class DF>
HWY_INLINE hn::Vec<DF> PairSums(DF df, hn::Vec<DF> a, hn::Vec<DF> b) {
  const hn::Repartition<uint64_t, DF> d64;
  const auto a64 = hn::BitCast(d64, a), b64 = hn::BitCast(d64, b);
  return hn::Add(hn::BitCast(df, hn::InterleaveLower(d64, a64, b64)),
                 hn::BitCast(df, hn::InterleaveUpper(d64, a64, b64)));
}

// One row of a chunk: stores its luma; pair sums of units 0, 1 (P) and 2, 3 (Q).
template <class DF>
HWY_INLINE void GroupedChunkRow(DF df, const uint8_t* p, uint8_t* y, const Rgb24Tables<DF>& t,
                                hn::Vec<DF>* crP, hn::Vec<DF>* cbP, hn::Vec<DF>* crQ,
                                hn::Vec<DF>* cbQ) {
  const hn::Repartition<uint8_t, DF> d8;
  const hn::Repartition<uint32_t, DF> du;
  hn::Vec<hn::RebindToSigned<DF>> l0, l1, l2, l3;
  hn::Vec<DF> cb0, cr0, cb1, cr1, cb2, cr2, cb3, cr3;
  GroupedUnit(df, p, t, 0, l0, cb0, cr0);
  GroupedUnit(df, p + 12, t, 0, l1, cb1, cr1);
  GroupedUnit(df, p + 24, t, 0, l2, cb2, cr2);
  GroupedUnit(df, p + 36, t, 1, l3, cb3, cr3);
  const auto lo = hn::Or(hn::BitCast(du, l0), hn::ShiftLeft<8>(hn::BitCast(du, l1)));
  const auto hi =
      hn::Or(hn::ShiftLeft<16>(hn::BitCast(du, l2)), hn::ShiftLeft<24>(hn::BitCast(du, l3)));
  hn::StoreU(hn::TableLookupBytes(hn::BitCast(d8, hn::Or(lo, hi)), t.luma), d8, y);
  *crP = PairSums(df, cr0, cr1);
  *cbP = PairSums(df, cb0, cb1);
  *crQ = PairSums(df, cr2, cr3);
  *cbQ = PairSums(df, cb2, cb3);
}

// Block value of the grouped form from the two rows' pair sums, in the low byte of each lane.
template <class DF>
HWY_INLINE hn::Vec<hn::Repartition<uint32_t, DF>> GroupedBlock(DF df, hn::Vec<DF> top,
                                                               hn::Vec<DF> bottom) {
  const auto v = hn::MulAdd(hn::Set(df, 0.25f), hn::Add(top, bottom), hn::Set(df, 0.5f));
  return hn::BitCast(hn::Repartition<uint32_t, DF>(),
                     TruncInRange(hn::Min(v, hn::Set(df, 255.0f))));
}

// Columns [j, j + 4 * Lanes(df)) of a pair of rows.
template <class DF>
HWY_INLINE void GroupedChunk(DF df, const Rgb24Rows& rows, int32_t j, const Rgb24Tables<DF>& t) {
  const hn::Repartition<uint8_t, DF> d8;
  hn::Vec<DF> a0, a1, a2, a3, b0, b1, b2, b3;
  GroupedChunkRow(df, rows.s0 + 3 * static_cast<int64_t>(j), rows.y0 + j, t, &a0, &a1, &a2, &a3);
  GroupedChunkRow(df, rows.s1 + 3 * static_cast<int64_t>(j), rows.y1 + j, t, &b0, &b1, &b2, &b3);
  const auto lo = hn::Or(GroupedBlock(df, a0, b0), hn::ShiftLeft<8>(GroupedBlock(df, a1, b1)));
  const auto hi = hn::Or(hn::ShiftLeft<16>(GroupedBlock(df, a2, b2)),
                         hn::ShiftLeft<24>(GroupedBlock(df, a3, b3)));
  hn::StoreU(hn::TableLookupBytes(hn::BitCast(d8, hn::Or(lo, hi)), t.chroma), d8, rows.vu + j);
}

#if HWY_TARGET == HWY_NEON
// The block chroma of the grouped form in fixed point, for the eight blocks of a chunk: with
// sums of R, G and B over each block (at most 1020) and coefficients k = round(c * 2^21) (one
// of each three, 0.5, exact: a shift by 20), x = k_R R + k_G G + k_B B + 128.5 * 2^23 is 2^23
// times the block value plus a half. The two rounded coefficients of each chroma are off by
// less than 0.44 in opposite directions, so x lies within 447 of 2^23 times the exact value;
// the float form's roundings keep it within 4.6e-5 of that value (385 units of 2^-23). So
// where x's fraction keeps a margin of 1024 (above the 832 of both errors) from a whole number,
// both truncate to x >> 23; a chunk with a lane where it does not takes the float form. With the
// margin added to x, a value near a step has a fraction below twice the margin, 16 * 2^7: its
// bits 7 .. 22 (a truncating narrow by 7) are at most 15. x >> 15, narrowed with saturation,
// holds the byte in its high byte: 255 for the one value of 256 (pure red's Cr, where x reaches
// 2^31; it lies on a step, so that chunk takes the float form anyway). Registers as
// TARN_LUMA_PAIR leaves them with the sums below: sums in v22, v23, v16 (R, G, B), the luma
// checks' halves in v24 .. v27 (their minimum is taken here, in the multiplies' shadow). Cr, Cb
// of each block go to vu; v20 has a lane 0 where a value lies near a step (above 0
// elsewhere); v24 ends as m, the minimum of v20 and the luma checks raised by one, row i's in
// lanes 0 .. 3 and row i + 1's in lanes 4 .. 7: 0 where a value lies near a step, 1 where a
// luma is a half (or, harmlessly, a fraction's bits are just 16), above 1 where all is done.
// clang-format off
#define TARN_FIXED_SUMS                                                                          \
  "uaddlp v22.8h, v16.16b\n\t"                                                                   \
  "uaddlp v23.8h, v17.16b\n\t"                                                                   \
  "uaddlp v16.8h, v18.16b\n\t"                                                                   \
  "uadalp v22.8h, v19.16b\n\t"                                                                   \
  "uadalp v23.8h, v20.16b\n\t"                                                                   \
  "uadalp v16.8h, v21.16b\n\t"
#define TARN_FIXED_CHROMA(SCALAR0, SCALAR)                                                       \
  "sshll2 v17.4s, v22.8h, #0\n\t"                                                                \
  "sshll v22.4s, v22.4h, #0\n\t"                                                                 \
  SCALAR0                                                                                       \
  "sshll2 v18.4s, v23.8h, #0\n\t"                                                                \
  "sshll v23.4s, v23.4h, #0\n\t"                                                                 \
  "sshll2 v19.4s, v16.8h, #0\n\t"                                                                \
  "sshll v16.4s, v16.4h, #0\n\t"                                                                 \
  "shl v28.4s, v16.4s, #20\n\t"                                                                  \
  "shl v29.4s, v19.4s, #20\n\t"                                                                  \
  "shl v30.4s, v22.4s, #20\n\t"                                                                  \
  "shl v31.4s, v17.4s, #20\n\t"                                                                  \
  "add v28.4s, v28.4s, %[base].4s\n\t"                                                           \
  "add v29.4s, v29.4s, %[base].4s\n\t"                                                           \
  "add v30.4s, v30.4s, %[base].4s\n\t"                                                           \
  "add v31.4s, v31.4s, %[base].4s\n\t"                                                           \
  "mla v28.4s, v22.4s, %[k].s[0]\n\t"                                                            \
  "mla v29.4s, v17.4s, %[k].s[0]\n\t"                                                            \
  "mla v30.4s, v23.4s, %[k].s[2]\n\t"                                                            \
  "mla v31.4s, v18.4s, %[k].s[2]\n\t"                                                            \
  "umin v24.8h, v24.8h, v25.8h\n\t"                                                              \
  "umin v26.8h, v26.8h, v27.8h\n\t"                                                              \
  SCALAR                                                                                        \
  "mla v28.4s, v23.4s, %[k].s[1]\n\t"                                                            \
  "mla v29.4s, v18.4s, %[k].s[1]\n\t"                                                            \
  "mla v30.4s, v16.4s, %[k].s[3]\n\t"                                                            \
  "mla v31.4s, v19.4s, %[k].s[3]\n\t"                                                            \
  "uminp v24.8h, v24.8h, v26.8h\n\t"                                                             \
  "shrn v20.4h, v28.4s, #7\n\t"                                                                  \
  "shrn v25.4h, v30.4s, #7\n\t"                                                                  \
  "uqshrn v22.4h, v28.4s, #15\n\t"                                                               \
  "uqshrn v23.4h, v30.4s, #15\n\t"                                                               \
  "shrn2 v20.8h, v29.4s, #7\n\t"                                                                 \
  "shrn2 v25.8h, v31.4s, #7\n\t"                                                                 \
  "uqshrn2 v22.8h, v29.4s, #15\n\t"                                                              \
  "uqshrn2 v23.8h, v31.4s, #15\n\t"                                                              \
  "umin v20.8h, v20.8h, v25.8h\n\t"                                                              \
  "uqadd v24.8h, v24.8h, %[one].8h\n\t"                                                          \
  "uqsub v20.8h, v20.8h, %[near].8h\n\t"                                                         \
  "sri v22.8h, v23.8h, #8\n\t"                                                                   \
  "umin v24.8h, v24.8h, v20.8h\n\t"                                                              \
  "str q22, [%[vu]]\n\t"
// One chunk from pa, pb, then on to the next until count is 0. Whether a chunk is done is
// tested in the next one (then its result has long arrived) and after the last, without a
// branch: every chunk writes an entry at list[n] (bits 0 .. 15 and 16 .. 31: the minima of
// m's two halves, 32 .. 63: count), and one not done (a minimum at most 1) moves n on; the
// chunk runs on alone, so the loop stays one block.
#define TARN_FIXED_RECORD                                                                        \
  "orr %[failed], %[failed], %[count], lsl #32\n\t"                                               \
  "lsr %w[high], %w[failed], #17\n\t"                                                             \
  "str %[failed], [%[list], %[n], lsl #3]\n\t"                                                    \
  "tst %w[failed], #0xfffe\n\t"
// After TARN_FIXED_RECORD, eq where the entry's chunk is not done, for TARN_FIXED_COUNT.
#define TARN_FIXED_TEST "ccmp %w[high], #0, #4, ne\n\t"
#define TARN_FIXED_COUNT "cinc %[n], %[n], eq\n\t"
#define TARN_FIXED_CHUNK                                                                         \
  TARN_LUMA_PAIR_START("ld3 {v16.16b-v18.16b}, [%[pa]]\n\tld3 {v19.16b-v21.16b}, [%[pb]]\n\t"   \
                       "umov %w[failed], %[prev].s[0]\n\t")                                      \
  TARN_LUMA_PAIR("v16", "v17", "v18", "v19", "v20", "v21",                                       \
                 TARN_FIXED_RECORD                                                              \
                 TARN_FIXED_SUMS)                                                               \
  TARN_FIXED_CHROMA(TARN_FIXED_TEST, TARN_FIXED_COUNT "subs %[count], %[count], #1\n\t")
#define TARN_FIXED_NEXT                                                                          \
  "uminp %[prev].8h, v24.8h, v24.8h\n\t"                                                          \
  "add %[pa], %[pa], #48\n\t"                                                                     \
  "uminp %[prev].8h, %[prev].8h, %[prev].8h\n\t"                                                 \
  "add %[pb], %[pb], #48\n\t"                                                                     \
  "add %[outa], %[outa], #16\n\t"                                                                 \
  "add %[outb], %[outb], #16\n\t"                                                                 \
  "add %[vu], %[vu], #16\n\t"                                                                     \
  "b.ne 1b\n\t"                                                                                   \
  "umov %w[failed], %[prev].s[0]\n\t"                                                             \
  TARN_FIXED_RECORD TARN_FIXED_TEST TARN_FIXED_COUNT
// clang-format on

// Luma of pixels [0, 16) from p (RGB24) in the grouped form's floats.
HWY_INLINE void GroupedLuma16(const uint8_t* p, uint8_t* y) {
  const uint8x16x3_t v = vld3q_u8(p);
  uint16x8_t l[2];
  for (int h = 0; h < 2; ++h) {
    uint16x8_t c[3];
    for (int i = 0; i < 3; ++i)
      c[i] = h ? vmovl_high_u8(v.val[i]) : vmovl_u8(vget_low_u8(v.val[i]));
    uint32x4_t t[2];
    for (int k = 0; k < 2; ++k) {
      float32x4_t f[3];
      for (int i = 0; i < 3; ++i)
        f[i] = vcvtq_f32_u32(k ? vmovl_high_u16(c[i]) : vmovl_u16(vget_low_u16(c[i])));
      // Never above 255.5, so truncation needs no limit.
      t[k] = vcvtq_u32_f32(vfmaq_n_f32(
          vfmaq_n_f32(vfmaq_n_f32(vdupq_n_f32(0.5f), f[0], 0.299f), f[1], 0.587f), f[2], 0.114f));
    }
    l[h] = vcombine_u16(vmovn_u32(t[0]), vmovn_u32(t[1]));
  }
  vst1q_u8(y, vcombine_u8(vmovn_u16(l[0]), vmovn_u16(l[1])));
}

// What an integer chunk left to do: the luma of its first row, of its second (or both), or the
// whole chunk.
enum ChunkLeft { kChunkLuma0 = 1, kChunkLuma1 = 2, kChunkAll = 4 };

template <class DF>
HWY_NOINLINE void ChunkFallback(DF df, const Rgb24Rows& rows, int32_t j, const Rgb24Tables<DF>& t,
                                int left) {
  if (left == kChunkAll) return GroupedChunk(df, rows, j, t);
  if (left & kChunkLuma0) GroupedLuma16(rows.s0 + 3 * static_cast<int64_t>(j), rows.y0 + j);
  if (left & kChunkLuma1) GroupedLuma16(rows.s1 + 3 * static_cast<int64_t>(j), rows.y1 + j);
}

// Chunks per run of the integer loop: its list of chunks left undone lives on the stack.
constexpr int32_t kRunChunks = 256;

// Integer chunks of 16 columns from j, as many as fit below end (at most kRunChunks, at least
// one); returns the first column after them. Everything is stored: a chunk with a value too
// near a rounding step in the chroma is then redone by the float form, one with a half in the
// luma has its luma redone. The loop is one scheduled sequence, so its constants stay in
// registers, and it never leaves early: the chunks left undone are listed and redone after it.
template <class DF>
HWY_INLINE int32_t FixedChunkRun(DF df, const Rgb24Rows& rows, int32_t j, int32_t end,
                                 const Rgb24Tables<DF>& t) {
  constexpr uint32_t kMargin = 1024;
  // k_R, k_G of Cb and k_G, k_B of Cr (the others are 2^20).
  static constexpr int32_t kCoefficients[4] = {-353894, -694703, -878057, -170519};
  const uint8_t* pa = rows.s0 + 3 * static_cast<int64_t>(j);
  const uint8_t* pb = rows.s1 + 3 * static_cast<int64_t>(j);
  uint8_t *ya = rows.y0 + j, *yb = rows.y1 + j, *vu = rows.vu + j;
  const int64_t chunks = std::min<int64_t>((end - j) / 16, kRunChunks);
  uint64_t list[kRunChunks + 1];  // one entry more: every chunk writes one
  int64_t count = chunks, n = 0;
  uint64_t failed, high;
  uint16x8_t prev;  // the minima of the last chunk's m over rows i and i + 1, in lanes 0, 1
  asm volatile(
      "movi %[prev].8h, #2\n\t"
      "1:\n\t" TARN_FIXED_CHUNK TARN_FIXED_NEXT
      : [prev] "=&w"(prev), [failed] "=&r"(failed), [high] "=&r"(high), [count] "+r"(count),
        [n] "+r"(n), [pa] "+r"(pa), [pb] "+r"(pb), [outa] "+r"(ya), [outb] "+r"(yb), [vu] "+r"(vu)
      : TARN_LUMA_PAIR_CONSTANTS, [list] "r"(list),
        [base] "w"(vdupq_n_s32((257 << 22) + kMargin)),  // 128.5 * 2^23 plus the margin
        [k] "w"(vld1q_s32(kCoefficients)), [near] "w"(vdupq_n_u16((2 * kMargin >> 7) - 1)),
        [one] "w"(vdupq_n_u16(1))
      : TARN_LUMA_PAIR_CLOBBERS, "cc");
  // An entry's count is that of the chunk after it (0 after the last).
  for (int64_t i = 0; i < n; ++i) {
    const int64_t e = static_cast<int64_t>(list[i]);
    const int32_t at = j + static_cast<int32_t>(16 * (chunks - 1 - (e >> 32)));
    const int a = static_cast<int>(e & 0xFFFF), b = static_cast<int>(e >> 16 & 0xFFFF);
    ChunkFallback(
        df, rows, at, t,
        a == 0 || b == 0 ? kChunkAll : (a == 1 ? kChunkLuma0 : 0) | (b == 1 ? kChunkLuma1 : 0));
  }
  return j + static_cast<int32_t>(16 * chunks);
}
#endif

#if HWY_TARGET == HWY_AVX3_DL
// RGB24 to NV21 on 64 columns of a pair of rows, in two groups of 32 pixels per row: one byte
// permute puts a group's pixels in 16-bit lanes as (R, G), another as (B, 4). Byte multiply-adds
// give each pixel's luma terms in its own lane, and byte dot products over both rows give the
// block sums from the same vectors (a 32-bit lane holds one block's pair). Chroma in the fixed
// point of the NEON form above (the same coefficients and bounds; its margin of 2048, a power of
// two so that the near test is one instruction, flags a few more chunks). The chunks only list
// what the float fallbacks must redo, and the list is worked off outside the chunk loop, so the
// loop holds no call and keeps its constants in registers.
// clang-format off
enum Nv21Constant {
  kLumaRg, kLumaB, kLumaH, kLow3, kBy125, kSumFirst, kSumSecond,           // 16-bit lanes
  kChromaBase, kNearBits, kCbR, kCbG, kCrG, kCrB, kConstants  // 32-bit lanes
};
// clang-format on
struct Nv21Tables {
  alignas(64) uint8_t rg[2][64];
  alignas(64) uint8_t b[2][64];
  alignas(64) uint64_t order[8];  // 8-byte groups of a saturating pack back to pixel order
  alignas(64) uint8_t vu[64];     // bytes of the two chroma packs to V, U pairs in block order
  alignas(64) uint32_t k[kConstants][16];
};
constexpr Nv21Tables MakeNv21Tables() {
  Nv21Tables t{};
  // A power of two, so a value is near a step when its fraction bits above the margin's
  // double are all clear: one test.
  constexpr uint32_t kMargin = 2048;
  // clang-format off
  constexpr uint32_t kValue[kConstants] = {
      43 | 75 << 8, 114 | 125 << 8, 32 | 64 << 8, 7, 125, 0x0001, 0x0100,  // doubled below
      (257 << 22) + kMargin, ((1u << 23) - 1) & ~(2 * kMargin - 1),
      static_cast<uint32_t>(-353894),
      static_cast<uint32_t>(-694703), static_cast<uint32_t>(-878057),
      static_cast<uint32_t>(-170519)};
  // clang-format on
  for (int c = 0; c < kConstants; ++c)
    for (int i = 0; i < 16; ++i) t.k[c][i] = c < kChromaBase ? kValue[c] * 0x10001u : kValue[c];
  for (int g = 0; g < 2; ++g)
    for (int q = 0; q < 32; ++q) {
      const int first = 3 * q + 32 * g;  // pixel q of group g in the vectors from 64 g
      t.rg[g][2 * q] = static_cast<uint8_t>(first);
      t.rg[g][2 * q + 1] = static_cast<uint8_t>(first + 1);
      t.b[g][2 * q] = static_cast<uint8_t>(first + 2);
      t.b[g][2 * q + 1] = 4;  // not an index: kept by the masked permute
    }
  for (int j = 0; j < 8; ++j) t.order[j] = static_cast<uint64_t>(j < 4 ? 2 * j : 2 * (j - 4) + 1);
  // Word p of a 32-bit pack ends up as block 4 j + p % 4, j the 8-byte group order names; a
  // 16-bit pack of the Cr and Cb packs holds their words 8 l .. 8 l + 7 in bytes 16 l .. 16 l + 7
  // and 16 l + 8 .. 16 l + 15.
  for (int p = 0; p < 32; ++p) {
    int j = 0;
    while (t.order[j] != static_cast<uint64_t>(p / 4)) ++j;
    const int block = 4 * j + p % 4, at = 16 * (p / 8) + p % 8;
    t.vu[2 * block] = static_cast<uint8_t>(at);
    t.vu[2 * block + 1] = static_cast<uint8_t>(at + 8);
  }
  return t;
}
constexpr Nv21Tables kNv21 = MakeNv21Tables();
// The loop's constants, loaded through a pointer the compiler cannot see through, so it keeps
// them in registers instead of rebuilding them, and keeps the multiply by 125 one instruction.
struct DlConstants {
  __m512i k[kConstants], rg[2], b[2], order, vu, m;
};
HWY_INLINE DlConstants LoadDlConstants() {
  const Nv21Tables* t = &kNv21;
  __asm__("" : "+r"(t));
  DlConstants c;
  for (int i = 0; i < kConstants; ++i) c.k[i] = _mm512_load_si512(t->k[i]);
  for (int g = 0; g < 2; ++g) {
    c.rg[g] = _mm512_load_si512(t->rg[g]);
    c.b[g] = _mm512_load_si512(t->b[g]);
  }
  c.order = _mm512_load_si512(t->order);
  c.vu = _mm512_load_si512(t->vu);
  c.m = _mm512_set1_epi16(16777);
  return c;
}
HWY_INLINE __m512i Nv21K(const DlConstants& c, Nv21Constant i) { return c.k[i]; }

// Sum over both rows of the bytes of each lane that w weights by 1.
HWY_INLINE __m512i BlockSum(__m512i top, __m512i bottom, __m512i w) {
  return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), top, w), bottom, w);
}

// Luma of a group's 32 pixels in 16-bit lanes, as in IntegerLuma16: byte multiply-adds give
// L = 43 R + 75 G + 114 B + 125 * 4 (below 2^16) and 32 H = 32 R + 64 G. Half: lanes where
// 256 H + L = 8 z + (L & 7) is a multiple of 1000, that is L & 7 = 0 and z = 125 y.
HWY_INLINE __m512i GroupLuma(const DlConstants& t, __m512i rg, __m512i bb, __mmask32& half) {
  const __m512i l = _mm512_add_epi16(_mm512_maddubs_epi16(rg, Nv21K(t, kLumaRg)),
                                     _mm512_maddubs_epi16(bb, Nv21K(t, kLumaB)));
  const __m512i z =
      _mm512_add_epi16(_mm512_maddubs_epi16(rg, Nv21K(t, kLumaH)), _mm512_srli_epi16(l, 3));
  const __m512i y = _mm512_srli_epi16(_mm512_mulhrs_epi16(z, t.m), 6);
  half |= _mm512_mask_cmpeq_epi16_mask(_mm512_testn_epi16_mask(l, Nv21K(t, kLow3)), z,
                                       _mm512_mullo_epi16(y, Nv21K(t, kBy125)));
  return y;
}

// The float rule's luma of 64 pixels of a row (one holds a half), out of line.
HWY_NOINLINE void FloatLumaOfDl(const uint8_t* p, uint8_t* y) {
  __m512i v[3], a[4];
  LoadGroup(p, v);
  SpreadGroup(v, a);
  const __m512i bytes = _mm512_packus_epi16(
      _mm512_packus_epi32(FloatLumaLanes<true>(a[0]), FloatLumaLanes<true>(a[1])),
      _mm512_packus_epi32(FloatLumaLanes<true>(a[2]), FloatLumaLanes<true>(a[3])));
  _mm512_storeu_si512(y, _mm512_permutexvar_epi32(_mm512_load_si512(kSpread.order), bytes));
}

// One chroma of 16 blocks from their sums (the NEON form's FixedBlockChroma); near: lanes whose
// value lies too near a rounding step. The coefficient 0.5 (2^20) is a shift: red's for Cr,
// blue's for Cb.
template <bool kCr>
HWY_INLINE __m512i FixedChroma16(const DlConstants& t, __m512i r, __m512i g, __m512i b,
                                 __mmask16& near) {
  const __m512i half = _mm512_slli_epi32(kCr ? r : b, 20);
  const __m512i other = _mm512_mullo_epi32(kCr ? b : r, Nv21K(t, kCr ? kCrB : kCbR));
  const __m512i x =
      _mm512_add_epi32(_mm512_add_epi32(Nv21K(t, kChromaBase), half),
                       _mm512_add_epi32(other, _mm512_mullo_epi32(g, Nv21K(t, kCr ? kCrG : kCbG))));
  near |= _mm512_testn_epi32_mask(x, Nv21K(t, kNearBits));
  return _mm512_srli_epi32(x, 23);
}

// The float form of 32 columns, out of line so the integer loop keeps its constants.
template <class DF>
HWY_NOINLINE void FloatChunkOfDl(DF df, const Rgb24Rows& rows, int32_t j,
                                 const Rgb24Tables<DF>& t) {
  GroupedChunk(df, rows, j, t);
}

// What a chunk leaves to the float code: bits 0 and 1, the luma of the top or bottom row (a
// half); bits 2 and 3, the first or second 32 columns (a chroma value near a step).
struct DlPending {
  static constexpr int kMax = 16;
  int32_t col[kMax];
  int what[kMax];
  int count = 0;
};

// Columns [j, j + 64) of a pair of rows in integers; returns what is left (see DlPending).
HWY_INLINE int DlChunk(const Rgb24Rows& rows, int32_t j, const DlConstants& k) {
  __m512i rg[2][2], bb[2][2];  // [row][group]
  int what = 0;
  for (int row = 0; row < 2; ++row) {
    __m512i v[3];
    LoadGroup((row ? rows.s1 : rows.s0) + 3 * static_cast<int64_t>(j), v);
    __m512i luma[2];
    __mmask32 half = 0;
    for (int g = 0; g < 2; ++g) {
      rg[row][g] = _mm512_permutex2var_epi8(v[g], k.rg[g], v[g + 1]);
      bb[row][g] = _mm512_mask2_permutex2var_epi8(v[g], k.b[g], 0x5555555555555555u, v[g + 1]);
      luma[g] = GroupLuma(k, rg[row][g], bb[row][g], half);
    }
    _mm512_storeu_si512((row ? rows.y1 : rows.y0) + j,
                        _mm512_permutexvar_epi64(k.order, _mm512_packus_epi16(luma[0], luma[1])));
    if (half) what |= 1 << row;
  }
  __m512i cr[2], cb[2];
  for (int g = 0; g < 2; ++g) {
    const __m512i sR = BlockSum(rg[0][g], rg[1][g], Nv21K(k, kSumFirst));
    const __m512i sG = BlockSum(rg[0][g], rg[1][g], Nv21K(k, kSumSecond));
    const __m512i sB = BlockSum(bb[0][g], bb[1][g], Nv21K(k, kSumFirst));
    __mmask16 near = 0;
    cb[g] = FixedChroma16<false>(k, sR, sG, sB, near);
    cr[g] = FixedChroma16<true>(k, sR, sG, sB, near);
    if (near) what |= 4 << g;
  }
  // The 16-bit pack's saturation is the limit at 255 (a value of 256 rounds from 255.5).
  const __m512i packed =
      _mm512_packus_epi16(_mm512_packus_epi32(cr[0], cr[1]), _mm512_packus_epi32(cb[0], cb[1]));
  _mm512_storeu_si512(rows.vu + j, _mm512_permutexvar_epi8(k.vu, packed));
  return what;
}

// Chunks from j on while they start at most at last and pending has room; no call inside, so
// the constants stay in registers. Returns the first chunk not done.
HWY_INLINE int32_t DlChunkRun(const Rgb24Rows& rows, int32_t j, int32_t last, DlPending& pending) {
  const DlConstants k = LoadDlConstants();
  for (; j <= last && pending.count < DlPending::kMax; j += 64) {
    const int what = DlChunk(rows, j, k);
    if (what != 0) {
      pending.col[pending.count] = j;
      pending.what[pending.count++] = what;
    }
  }
  return j;
}

// The float code for the pending chunks, each after every integer chunk that overlaps it.
HWY_NOINLINE void DlFallbacks(const Rgb24Rows& rows, DlPending& pending,
                              const Rgb24Tables<hn::Full256<float>>& t) {
  for (int i = 0; i < pending.count; ++i) {
    const int32_t j = pending.col[i];
    const int what = pending.what[i];
    if (what & 1) FloatLumaOfDl(rows.s0 + 3 * static_cast<int64_t>(j), rows.y0 + j);
    if (what & 2) FloatLumaOfDl(rows.s1 + 3 * static_cast<int64_t>(j), rows.y1 + j);
    for (int g = 0; g < 2; ++g)
      if (what & (4 << g)) FloatChunkOfDl(hn::Full256<float>(), rows, j + 32 * g, t);
  }
  pending.count = 0;
}

// Chunks of 64 columns over [0, end), a last partial one again from end - 64; returns the first
// column not done.
HWY_INLINE int32_t DlChunks(const Rgb24Rows& rows, int32_t end,
                            const Rgb24Tables<hn::Full256<float>>& t) {
  if (end < 64) return 0;
  DlPending pending;
  int32_t j = 0;
  while (j + 64 <= end) {
    j = DlChunkRun(rows, j, end - 64, pending);
    if (pending.count != 0) DlFallbacks(rows, pending, t);
  }
  if (j < end) {
    DlChunkRun(rows, end - 64, end - 64, pending);
    if (pending.count != 0) DlFallbacks(rows, pending, t);
  }
  return end;
}
#endif  // HWY_AVX3_DL

template <class DF>
HWY_INLINE void AnyChunk(DF df, const Rgb24Rows& rows, int32_t j, const Rgb24Tables<DF>& t) {
#if HWY_TARGET == HWY_NEON
  FixedChunkRun(df, rows, j, j + 16, t);
#else
  GroupedChunk(df, rows, j, t);
#endif
}

// Chunks of c columns over [j, end) of the grouped columns; a last partial chunk is computed
// again from end - c (the overlap gets the same bytes). Returns the first column not done.
template <class DF>
HWY_INLINE int32_t GroupedChunks(DF df, const Rgb24Rows& rows, int32_t j, int32_t end,
                                 const Rgb24Tables<DF>& t) {
  const int32_t c = static_cast<int32_t>(4 * hn::MaxLanes(df));
  if (end - j < c) return j;
#if HWY_TARGET == HWY_NEON
  while (j + c <= end) j = FixedChunkRun(df, rows, j, end, t);
#else
  for (; j + c <= end; j += c) AnyChunk(df, rows, j, t);
#endif
  if (j < end) AnyChunk(df, rows, end - c, t);
  return end;
}

// Per pair of rows: reads 3*width bytes of each source row, writes the block columns' luma
// (2*floor(width/2) bytes per row) and 2*floor(width/2) bytes of the chroma row.
void Rgb24ToNv21Image(const ImageBuffer* src, ImageBuffer* dst) {
#if HWY_ARCH_X86
  const hn::Full256<float> dfw;
  const Rgb24Tables<hn::Full256<float>> tw;
#endif
  const hn::Full128<float> dfn;
  const Rgb24Tables<hn::Full128<float>> tn;
  const int32_t w = src->width;
  const int32_t grouped = w / 8 * 8;
  for (int32_t i = 0; i < src->height - 1; i += 2) {
    const Rgb24Rows rows = Rgb24RowPair(src, dst, i);
    int32_t j = 0;
#if HWY_TARGET == HWY_AVX3_DL
    j = DlChunks(rows, grouped, tw);
#endif
#if HWY_ARCH_X86
    j = GroupedChunks(dfw, rows, j, grouped, tw);
#endif
    j = GroupedChunks(dfn, rows, j, grouped, tn);
    Rgb24ToNv21Rows(rows.s0, rows.s1, rows.y0, rows.y1, rows.vu, j, w);
  }
}

#else  // other targets: whole vectors, four pixels per 32-bit lane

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
    const auto [s0, s1, y0, y1, vu] = Rgb24RowPair(src, dst, i);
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

#endif  // block-wise RGB24 to NV21

// ---- BGR24 / BGRA32 / RGB24 to NV21 or YV12 with the store rule ----
// Per pair of rows, the luma by the luma kernel above; the chroma of each 2x2 block by the scalar
// steps in the same order: per pixel Cb and Cr, ((top-left + top-right) + bottom-left) +
// bottom-right, times 0.25, so every byte is the scalar's. In a 32-bit lane of four pixels, pixels
// 4m, 4m + 1 are block 2m and 4m + 2, 4m + 3 block 2m + 1.

// One row of a chunk of Lanes(d8) pixels at p: adds its pixels' Cb and Cr to the block sums
// (the first row starts them): pixels 4m, 4m + 1 to block A, 4m + 2, 4m + 3 to block B.
template <int kSrcBytes, bool kRedFirst>
HWY_INLINE void Chroma420Row(const uint8_t* p, bool first, VF& cbA, VF& crA, VF& cbB, VF& crB) {
  const DU32 du;
  const hn::Repartition<uint8_t, DF> d8;
  hn::Vec<decltype(d8)> b8, g8, r8;
  LoadRgb<kSrcBytes, kRedFirst>(d8, p, r8, g8, b8);
  const auto r32 = hn::BitCast(du, r8), g32 = hn::BitCast(du, g8), b32 = hn::BitCast(du, b8);
  for (int k = 0; k < 4; ++k) {
    VF pb, pr;
    ChromaOf(ByteOfLane(r32, k), ByteOfLane(g32, k), ByteOfLane(b32, k), pb, pr);
    VF& cb = k < 2 ? cbA : cbB;
    VF& cr = k < 2 ? crA : crB;
    if (first && (k & 1) == 0) {
      cb = pb;
      cr = pr;
    } else {
      cb = hn::Add(cb, pb);
      cr = hn::Add(cr, pr);
    }
  }
}

// The chroma of columns [x, x + Lanes(d8)) of a pair of rows (x even); kNv21: Cr, Cb per block
// at c1 + x, else Cr at c1 + x / 2 and Cb at c2 + x / 2.
template <int kSrcBytes, bool kRedFirst, bool kNv21>
HWY_INLINE void FloatChroma420(const uint8_t* s0, const uint8_t* s1, uint8_t* c1, uint8_t* c2,
                               int32_t x) {
  const DF df;
  const hn::Repartition<uint8_t, DF> d8;
  VF cbA, crA, cbB, crB;
  const int64_t at = static_cast<int64_t>(kSrcBytes) * x;
  Chroma420Row<kSrcBytes, kRedFirst>(s0 + at, true, cbA, crA, cbB, crB);
  Chroma420Row<kSrcBytes, kRedFirst>(s1 + at, false, cbA, crA, cbB, crB);
  const VF quarter = hn::Set(df, 0.25f);
  const auto v = [&](const VF& sum, int k) { return StoredByte(hn::Mul(sum, quarter), k); };
  if constexpr (kNv21) {
    const auto out = hn::Or(hn::Or(v(crA, 0), v(cbA, 1)), hn::Or(v(crB, 2), v(cbB, 3)));
    hn::StoreU(hn::BitCast(d8, out), d8, c1 + x);
  } else {
    const DI di;
    const hn::Rebind<uint16_t, DI> d16;
    const hn::Repartition<uint8_t, decltype(d16)> dh8;
    const auto vr = hn::DemoteTo(d16, hn::BitCast(di, hn::Or(v(crA, 0), v(crB, 1))));
    const auto ub = hn::DemoteTo(d16, hn::BitCast(di, hn::Or(v(cbA, 0), v(cbB, 1))));
    hn::StoreU(hn::BitCast(dh8, vr), dh8, c1 + x / 2);
    hn::StoreU(hn::BitCast(dh8, ub), dh8, c2 + x / 2);
  }
}

// The same out of line, for the integer forms' rare fallbacks.
template <int kSrcBytes, bool kRedFirst, bool kNv21>
HWY_NOINLINE void FloatChroma420Of(const uint8_t* s0, const uint8_t* s1, uint8_t* c1, uint8_t* c2,
                                   int32_t x) {
  FloatChroma420<kSrcBytes, kRedFirst, kNv21>(s0, s1, c1, c2, x);
}

// A pair of rows as in RGB24 to NV21 (vu: the chroma row, YV12's plane 1) and YV12's plane 2.
struct Rows420 : Rgb24Rows {
  uint8_t* c2;
};

#if HWY_TARGET == HWY_AVX3_DL
// The chroma in the fixed point of RGB24 to NV21 (FixedChroma16, its coefficients, margin and
// tables). The store rule's float value lies within 4.4e-5 of the exact block value 128 +
// 0.25 (c_R SR + c_G SG + c_B SB): per pixel, the coefficients' roundings (at most 2^-26 +
// 2^-27 each, times 255: 5.7e-6), the product and both fused steps (below 128 in magnitude:
// half an ulp, 2^-18, each) and the + 128 (below 256: 2^-17) add at most 2.5e-5; the three
// adds (below 512, 1024, 1024: 2^-16, 2^-15, 2^-15) 7.6e-5 to the four pixels' 9.9e-5; the
// times 0.25 is exact. That is 369 units of 2^-23, with the fixed point's 447 below the
// margin of 2048, so a value whose fraction keeps the margin from a whole number gives the
// same byte both ways (the steps of the store rule and of x >> 23 are the same: value + 0.5
// reaching a whole number), and a chunk with a lane without it takes the float form.
// Byte permutes of 32 pixels of a group (3-byte pixels: the 128 bytes from 64 g, as in RGB24 to
// NV21; 4-byte pixels: the two vectors of the group) to 16-bit lanes (R, G) and (B, 4), whatever
// the source order, so the luma and the sums are those of RGB24 to NV21.
struct Dl420Tables {
  alignas(64) uint8_t rg[2][64];
  alignas(64) uint8_t b[2][64];
  alignas(64) uint8_t planes[64];  // the chroma packs to 32 Cr then 32 Cb in block order
};
template <int kSrcBytes, bool kRedFirst>
constexpr Dl420Tables MakeDl420Tables() {
  Dl420Tables t{};
  for (int g = 0; g < 2; ++g)
    for (int q = 0; q < 32; ++q) {
      const int first = kSrcBytes * q + (kSrcBytes == 3 ? 32 * g : 0);
      t.rg[g][2 * q] = static_cast<uint8_t>(first + (kRedFirst ? 0 : 2));
      t.rg[g][2 * q + 1] = static_cast<uint8_t>(first + 1);
      t.b[g][2 * q] = static_cast<uint8_t>(first + (kRedFirst ? 2 : 0));
      t.b[g][2 * q + 1] = 4;  // not an index: kept by the masked permute
    }
  for (int b = 0; b < 32; ++b) {
    t.planes[b] = kNv21.vu[2 * b];
    t.planes[32 + b] = kNv21.vu[2 * b + 1];
  }
  return t;
}
template <int kSrcBytes, bool kRedFirst>
constexpr Dl420Tables kDl420 = MakeDl420Tables<kSrcBytes, kRedFirst>();

struct Dl420Constants {
  __m512i rg[2], b[2], planes;
};

// Columns [x, x + 64) of a pair of rows: luma and chroma in integers, stored; returns what the
// float code must redo (see DlPending).
template <int kSrcBytes, bool kNv21>
HWY_INLINE int DlChunk420(const Rows420& rows, int32_t x, const DlConstants& k,
                          const Dl420Constants& t) {
  __m512i rg[2][2], bb[2][2];  // [row][group]
  int what = 0;
  for (int row = 0; row < 2; ++row) {
    const uint8_t* p = (row ? rows.s1 : rows.s0) + kSrcBytes * static_cast<int64_t>(x);
    __m512i v[4];
    if constexpr (kSrcBytes == 3) {
      LoadGroup(p, *reinterpret_cast<__m512i(*)[3]>(v));
    } else {
      for (int i = 0; i < 4; ++i) v[i] = _mm512_loadu_si512(p + 64 * i);
    }
    __m512i luma[2];
    __mmask32 half = 0;
    for (int g = 0; g < 2; ++g) {
      const __m512i lo = v[kSrcBytes == 3 ? g : 2 * g], hi = v[kSrcBytes == 3 ? g + 1 : 2 * g + 1];
      rg[row][g] = _mm512_permutex2var_epi8(lo, t.rg[g], hi);
      bb[row][g] = _mm512_mask2_permutex2var_epi8(lo, t.b[g], 0x5555555555555555u, hi);
      luma[g] = GroupLuma(k, rg[row][g], bb[row][g], half);
    }
    _mm512_storeu_si512((row ? rows.y1 : rows.y0) + x,
                        _mm512_permutexvar_epi64(k.order, _mm512_packus_epi16(luma[0], luma[1])));
    if (half) what |= 1 << row;
  }
  __m512i cr[2], cb[2];
  __mmask16 near = 0;
  for (int g = 0; g < 2; ++g) {
    const __m512i sR = BlockSum(rg[0][g], rg[1][g], Nv21K(k, kSumFirst));
    const __m512i sG = BlockSum(rg[0][g], rg[1][g], Nv21K(k, kSumSecond));
    const __m512i sB = BlockSum(bb[0][g], bb[1][g], Nv21K(k, kSumFirst));
    cb[g] = FixedChroma16<false>(k, sR, sG, sB, near);
    cr[g] = FixedChroma16<true>(k, sR, sG, sB, near);
  }
  if (near) what |= 4;
  // The 16-bit pack's saturation is the limit at 255 (a value of 256 rounds from 255.5).
  const __m512i packed =
      _mm512_packus_epi16(_mm512_packus_epi32(cr[0], cr[1]), _mm512_packus_epi32(cb[0], cb[1]));
  if constexpr (kNv21) {
    _mm512_storeu_si512(rows.vu + x, _mm512_permutexvar_epi8(k.vu, packed));
  } else {
    const __m512i o = _mm512_permutexvar_epi8(t.planes, packed);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.vu + x / 2), _mm512_castsi512_si256(o));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.c2 + x / 2),
                        _mm512_extracti64x4_epi64(o, 1));
  }
  return what;
}

// Chunks from x on while they start at most at last and pending has room; no call inside, so
// the constants stay in registers. Returns the first chunk not done.
template <int kSrcBytes, bool kRedFirst, bool kNv21>
HWY_INLINE int32_t DlChunk420Run(const Rows420& rows, int32_t x, int32_t last, DlPending& pending) {
  const DlConstants k = LoadDlConstants();
  const Dl420Tables* tables = &kDl420<kSrcBytes, kRedFirst>;
  __asm__("" : "+r"(tables));
  Dl420Constants t;
  for (int g = 0; g < 2; ++g) {
    t.rg[g] = _mm512_load_si512(tables->rg[g]);
    t.b[g] = _mm512_load_si512(tables->b[g]);
  }
  t.planes = _mm512_load_si512(tables->planes);
  for (; x <= last && pending.count < DlPending::kMax; x += 64) {
    const int what = DlChunk420<kSrcBytes, kNv21>(rows, x, k, t);
    if (what != 0) {
      pending.col[pending.count] = x;
      pending.what[pending.count++] = what;
    }
  }
  return x;
}

// Luma and chroma of the block columns [0, w) (w even, at least 64) in chunks of 64, a last
// partial one again from w - 64; what a chunk leaves is redone by the float code after its run.
template <int kSrcBytes, bool kRedFirst, bool kNv21>
HWY_INLINE void DlRow420(const Rows420& rows, int32_t w) {
  DlPending pending;
  const auto flush = [&] {
    for (int i = 0; i < pending.count; ++i) {
      const int32_t x = pending.col[i];
      const int what = pending.what[i];
      if (what & 1) FloatLumaBlock<kSrcBytes, kRedFirst>(rows.s0, rows.y0, x);
      if (what & 2) FloatLumaBlock<kSrcBytes, kRedFirst>(rows.s1, rows.y1, x);
      if (what & 4)
        FloatChroma420Of<kSrcBytes, kRedFirst, kNv21>(rows.s0, rows.s1, rows.vu, rows.c2, x);
    }
    pending.count = 0;
  };
  int32_t x = 0;
  while (x + 64 <= w) {
    x = DlChunk420Run<kSrcBytes, kRedFirst, kNv21>(rows, x, w - 64, pending);
    flush();
  }
  if (x < w) {
    DlChunk420Run<kSrcBytes, kRedFirst, kNv21>(rows, w - 64, w - 64, pending);
    flush();
  }
}
#endif  // HWY_AVX3_DL

// Per pair of rows: reads kSrcBytes*width bytes of each source row, writes the block columns'
// luma (2*floor(width/2) bytes per row) and chroma (as many bytes per row in NV21, half of
// them per plane in YV12).
template <int kSrcBytes, bool kRedFirst, bool kNv21>
HWY_INLINE void Colour420Rows(const ImageBuffer* src, ImageBuffer* dst) {
  const hn::Repartition<uint8_t, DF> d8;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d8));
  const int32_t w = src->width & ~1;
  const auto chunk = [](const uint8_t* a, const uint8_t* b, uint8_t* p, uint8_t* q, int32_t x) {
    FloatChroma420<kSrcBytes, kRedFirst, kNv21>(a, b, p, q, x);
  };
  for (int32_t i = 0; i < src->height - 1; i += 2) {
    const Rows420 rows = {Rgb24RowPair(src, dst, i),
                          kNv21 ? nullptr : Row(dst->plane[2], dst->stride[2], i / 2)};
    const uint8_t *s0 = rows.s0, *s1 = rows.s1;
    uint8_t *y0 = rows.y0, *y1 = rows.y1, *c1 = rows.vu, *c2 = rows.c2;
#if HWY_TARGET == HWY_AVX3_DL
    if (w >= 64) {
      DlRow420<kSrcBytes, kRedFirst, kNv21>(rows, w);
      continue;
    }
#endif
    LumaRowOf<kSrcBytes, kRedFirst>(s0, y0, w);
    LumaRowOf<kSrcBytes, kRedFirst>(s1, y1, w);
    if (w < n) {
      // Narrower than a vector: the rows' bytes padded to one.
      alignas(64) uint8_t in[2][4 * HWY_MAX_BYTES] = {}, out[2][HWY_MAX_BYTES];
      std::memcpy(in[0], s0, static_cast<size_t>(kSrcBytes * w));
      std::memcpy(in[1], s1, static_cast<size_t>(kSrcBytes * w));
      chunk(in[0], in[1], out[0], out[1], 0);
      std::memcpy(c1, out[0], static_cast<size_t>(kNv21 ? w : w / 2));
      if constexpr (!kNv21) std::memcpy(c2, out[1], static_cast<size_t>(w / 2));
      continue;
    }
    int32_t x = 0;
    for (; x + n <= w; x += n) chunk(s0, s1, c1, c2, x);
    // The last partial vector again from w - n (even, so on a block).
    if (x < w) chunk(s0, s1, c1, c2, w - n);
  }
}

template <int kSrcBytes, bool kRedFirst>
HWY_INLINE void Colour420Of(const ImageBuffer* src, ImageBuffer* dst) {
  if (dst->format == NV21) {
    Colour420Rows<kSrcBytes, kRedFirst, true>(src, dst);
  } else {
    Colour420Rows<kSrcBytes, kRedFirst, false>(src, dst);
  }
}

void Colour420Image(const ImageBuffer* src, ImageBuffer* dst) {
  if (src->format == RGB24) return Colour420Of<3, true>(src, dst);
  if (src->format == BGR24) return Colour420Of<3, false>(src, dst);
  Colour420Of<4, false>(src, dst);
}

// Offsets k with out = sat(Y + k) for one channel of 2*n pairs (lo: first n, hi: next n). x is
// the channel's value plus 256.5 (always positive): truncating it and taking away 256 gives k,
// which equals the store rule's offset for every chroma pair (the exhaustive tests hold it
// against the float rule for every luma).
template <class DI16>
HWY_INLINE hn::Vec<DI16> FloatOffsets(DI16 di16, VF lo, VF hi) {
  const hn::Half<DI16> dh;
  return hn::Sub(
      hn::Combine(di16, hn::DemoteTo(dh, TruncInRange(hi)), hn::DemoteTo(dh, TruncInRange(lo))),
      hn::Set(di16, 256));
}
// k split into its positive and negative part (|k| <= 227), repeated for the two pixels of
// each pair.
template <class DI16, class DU8>
HWY_INLINE void PairOffsets(DI16 di16, DU8 d8, hn::Vec<DI16> k, hn::Vec<DU8>& pos,
                            hn::Vec<DU8>& neg) {
  const hn::RebindToUnsigned<DI16> du16;
  const auto p16 = hn::BitCast(du16, hn::Max(k, hn::Zero(di16)));
  const auto n16 = hn::BitCast(du16, hn::Max(hn::Neg(k), hn::Zero(di16)));
  pos = hn::BitCast(d8, hn::Or(p16, hn::ShiftLeft<8>(p16)));
  neg = hn::BitCast(d8, hn::Or(n16, hn::ShiftLeft<8>(n16)));
}

#if HWY_TARGET == HWY_AVX3_DL
// Three byte vectors interleaved into 192 bytes, two byte permutes per 64-byte line (the generic
// form takes five shuffles per line): each line takes its first two channels' bytes from one
// two-source permute and the third channel's from a masked one.
struct Interleave3Tables {
  alignas(64) uint8_t pair[3][64];   // pixel of channel 0, or 64 + pixel of channel 1
  alignas(64) uint8_t third[3][64];  // pixel of channel 2
  uint64_t isThird[3];
};
constexpr Interleave3Tables MakeInterleave3Tables() {
  Interleave3Tables t{};
  for (int k = 0; k < 3; ++k)
    for (int q = 0; q < 64; ++q) {
      const int p = 64 * k + q, pixel = p / 3, c = p % 3;
      t.pair[k][q] = static_cast<uint8_t>(c == 1 ? 64 + pixel : pixel);
      t.third[k][q] = static_cast<uint8_t>(pixel);
      if (c == 2) t.isThird[k] |= uint64_t{1} << q;
    }
  return t;
}
constexpr Interleave3Tables kInterleave3 = MakeInterleave3Tables();

HWY_INLINE void StoreInterleaved3Dl(__m512i v0, __m512i v1, __m512i v2, uint8_t* out) {
  for (int k = 0; k < 3; ++k) {
    const __m512i two = _mm512_permutex2var_epi8(v0, _mm512_load_si512(kInterleave3.pair[k]), v1);
    _mm512_storeu_si512(out + 64 * k,
                        _mm512_mask_permutexvar_epi8(two, kInterleave3.isThird[k],
                                                     _mm512_load_si512(kInterleave3.third[k]), v2));
  }
}
#endif

// Per pair of rows (width and height even): reads width bytes of both luma rows and of the
// chroma row (YV12: width / 2 bytes of each chroma row), writes 3*width bytes of both
// destination rows. YV12 of odd size: its even part, as the scalar rule does. kPlanar: YV12.
template <bool kPlanar>
HWY_INLINE void ColourFrom420(const ImageBuffer* src, ImageBuffer* dst) {
  const DF df;
  const DI di;
  const hn::ScalableTag<uint8_t> d8;
  const hn::ScalableTag<uint16_t> d16;
  const hn::ScalableTag<int16_t> di16;
  const hn::Half<decltype(di16)> dh16;
  const hn::Rebind<uint8_t, decltype(d16)> dh8;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d8));
  const int32_t w = src->width & ~1;
  const bool rgb = dst->format == RGB24;
  const VF base = hn::Set(df, 256.5f);
  const auto s128 = hn::Set(di16, 128);
  const VF cGu = hn::Set(df, -0.34413f), cGv = hn::Set(df, -0.71414f);
#if HWY_TARGET != HWY_NEON
  const VF cR = hn::Set(df, 1.402f), cB = hn::Set(df, 1.772f);
#endif
  // Columns [x, x + n) of a pair of rows, their chroma pairs c (Cr low, Cb high).
  const auto pairs = [&](const uint8_t* y0, const uint8_t* y1, hn::Vec<decltype(d16)> c,
                         uint8_t* d0, uint8_t* d1, int32_t x) {
    const auto crI = hn::Sub(hn::BitCast(di16, hn::And(c, hn::Set(d16, 0xFF))), s128);
    const auto cbI = hn::Sub(hn::BitCast(di16, hn::ShiftRight<8>(c)), s128);
    const VF vLo = hn::ConvertTo(df, hn::PromoteTo(di, hn::LowerHalf(dh16, crI)));
    const VF vHi = hn::ConvertTo(df, hn::PromoteTo(di, hn::UpperHalf(dh16, crI)));
    const VF uLo = hn::ConvertTo(df, hn::PromoteTo(di, hn::LowerHalf(dh16, cbI)));
    const VF uHi = hn::ConvertTo(df, hn::PromoteTo(di, hn::UpperHalf(dh16, cbI)));
#if HWY_TARGET == HWY_NEON
    // R and B offsets in fixed point: floor((A c + C) / 2^14) with these A and C equals the
    // float rule's offset for every one of the 256 chroma values (a search over A and C found
    // them; the exhaustive tests hold them).
    const int16x8_t v16 = crI.raw, u16 = cbI.raw;
    const hn::Vec<decltype(di16)> kR{vrshrn_high_n_s32(
        vrshrn_n_s32(vmull_n_s16(vget_low_s16(v16), 22971), 14), vmull_high_n_s16(v16, 22971), 14)};
    const int32x4_t cB = vdupq_n_s32(8256);
    const hn::Vec<decltype(di16)> kB{
        vshrn_high_n_s32(vshrn_n_s32(vmlal_n_s16(cB, vget_low_s16(u16), 29032), 14),
                         vmlal_high_n_s16(cB, u16, 29032), 14)};
#else
    const auto kR = FloatOffsets(di16, hn::MulAdd(vLo, cR, base), hn::MulAdd(vHi, cR, base));
    const auto kB = FloatOffsets(di16, hn::MulAdd(uLo, cB, base), hn::MulAdd(uHi, cB, base));
#endif
    hn::Vec<decltype(d8)> rp, rn, gp, gn, bp, bn;
    PairOffsets(di16, d8, kR, rp, rn);
    PairOffsets(di16, d8,
                FloatOffsets(di16, hn::MulAdd(vLo, cGv, hn::MulAdd(uLo, cGu, base)),
                             hn::MulAdd(vHi, cGv, hn::MulAdd(uHi, cGu, base))),
                gp, gn);
    PairOffsets(di16, d8, kB, bp, bn);
    for (int row = 0; row < 2; ++row) {
      const auto y = hn::LoadU(d8, (row ? y1 : y0) + x);
      const auto r = hn::SaturatedSub(hn::SaturatedAdd(y, rp), rn);
      const auto g = hn::SaturatedSub(hn::SaturatedAdd(y, gp), gn);
      const auto b = hn::SaturatedSub(hn::SaturatedAdd(y, bp), bn);
      uint8_t* o = (row ? d1 : d0) + 3 * x;
#if HWY_TARGET == HWY_AVX3_DL
      StoreInterleaved3Dl(rgb ? r.raw : b.raw, g.raw, rgb ? b.raw : r.raw, o);
#else
      if (rgb) {
        hn::StoreInterleaved3(r, g, b, d8, o);
      } else {
        hn::StoreInterleaved3(b, g, r, d8, o);
      }
#endif
    }
  };
  for (int32_t i = 0; i + 1 < src->height; i += 2) {
    const uint8_t* y0 = Row(src->plane[0], src->stride[0], i);
    const uint8_t* y1 = Row(src->plane[0], src->stride[0], i + 1);
    const uint8_t* c1 = Row(src->plane[1], src->stride[1], i / 2);
    const uint8_t* c2 = kPlanar ? Row(src->plane[2], src->stride[2], i / 2) : nullptr;
    uint8_t* d0 = Row(dst->plane[0], dst->stride[0], i);
    uint8_t* d1 = Row(dst->plane[0], dst->stride[0], i + 1);
    // NV21 holds the pairs as they are; YV12's V and U rows are zipped into them.
    const auto block = [&](int32_t x) {
      if constexpr (kPlanar) {
        pairs(y0, y1,
              hn::Or(hn::PromoteTo(d16, hn::LoadU(dh8, c1 + x / 2)),
                     hn::ShiftLeft<8>(hn::PromoteTo(d16, hn::LoadU(dh8, c2 + x / 2)))),
              d0, d1, x);
      } else {
        pairs(y0, y1, hn::BitCast(d16, hn::LoadU(d8, c1 + x)), d0, d1, x);
      }
    };
    if (w < n) {
      // Narrower than a vector: the rows' bytes padded to one (even widths keep the pairs).
      alignas(64) uint8_t in[3][HWY_MAX_BYTES] = {}, out[2][3 * HWY_MAX_BYTES];
      std::memcpy(in[0], y0, static_cast<size_t>(w));
      std::memcpy(in[1], y1, static_cast<size_t>(w));
      if constexpr (kPlanar) {
        for (int32_t j = 0; j < w; j += 2) {
          in[2][j] = c1[j / 2];
          in[2][j + 1] = c2[j / 2];
        }
      } else {
        std::memcpy(in[2], c1, static_cast<size_t>(w));
      }
      pairs(in[0], in[1], hn::BitCast(d16, hn::Load(d8, in[2])), out[0], out[1], 0);
      std::memcpy(d0, out[0], static_cast<size_t>(3 * w));
      std::memcpy(d1, out[1], static_cast<size_t>(3 * w));
      continue;
    }
    int32_t x = 0;
    for (; x + n <= w; x += n) block(x);
    // The last partial vector again from w - n (even, so on a chroma pair).
    if (x < w) block(w - n);
  }
}

void Nv21ToColourImage(const ImageBuffer* src, ImageBuffer* dst) {
  if (src->format == YV12) return ColourFrom420<true>(src, dst);
  ColourFrom420<false>(src, dst);
}

#else  // no native FMA: the scalar references

void LumaImage(const ImageBuffer* src, ImageBuffer* dst, int srcBytes) {
  ColourToLumaScalar(src, dst, srcBytes);
}
void Yuv444Image(const ImageBuffer* src, ImageBuffer* dst) { ColourTo444Scalar(src, dst); }
void Rgb24ToNv21Image(const ImageBuffer* src, ImageBuffer* dst) { Rgb24ToNv21Scalar(src, dst); }
void Colour420Image(const ImageBuffer* src, ImageBuffer* dst) { ColourTo420Scalar(src, dst); }
void Nv21ToColourImage(const ImageBuffer* src, ImageBuffer* dst) {
  if (src->format == YV12) return Yv12ToColourScalar(src, dst);
  Nv21ToColourScalar(src, dst);
}

#endif  // HWY_NATIVE_FMA

}  // namespace HWY_NAMESPACE
}  // namespace tarn
#if HWY_TARGET == HWY_AVX3_DL
HWY_POP_ATTRIBUTES
HWY_PUSH_ATTRIBUTES(HWY_TARGET_STR)
#endif
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarn {

HWY_EXPORT(LumaImage);
HWY_EXPORT(Yuv444Image);
HWY_EXPORT(Rgb24ToNv21Image);
HWY_EXPORT(Colour420Image);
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

void ColourTo420(const ImageBuffer* src, ImageBuffer* dst) {
  if (ForceScalar()) return ColourTo420Scalar(src, dst);
  if (src->width < 2 || src->height < 2) return;
  HWY_DYNAMIC_DISPATCH(Colour420Image)(src, dst);
}

void Nv21ToColour(const ImageBuffer* src, ImageBuffer* dst) {
  if (ForceScalar()) return Nv21ToColourScalar(src, dst);
  if ((src->width & 1) || (src->height & 1) || src->height < 2) return;
  HWY_DYNAMIC_DISPATCH(Nv21ToColourImage)(src, dst);
}

void Yv12ToColour(const ImageBuffer* src, ImageBuffer* dst) {
  if (ForceScalar()) return Yv12ToColourScalar(src, dst);
  if (src->width < 2 || src->height < 2) return;
  HWY_DYNAMIC_DISPATCH(Nv21ToColourImage)(src, dst);
}

}  // namespace tarn
#endif  // HWY_ONCE
