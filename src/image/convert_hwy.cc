// Vector kernels for the byte-moving conversions (reorders, chroma swap, (de-)interleave,
// expansion). A row's last partial vector runs the same vector step on a padded copy of its
// remaining bytes (safe when source and destination are the same rows), never per pixel.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "src/image/convert_hwy.cc"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "src/base/simd.h"
#include "src/image/colour.h"
#include "src/image/convert.h"
#include "src/image/image.h"

HWY_BEFORE_NAMESPACE();
namespace tarn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

template <bool kStream, class D>
HWY_INLINE void Put(hn::Vec<D> v, D d, uint8_t* p) {
  if constexpr (kStream) {
    hn::Stream(v, d, p);
  } else {
    hn::StoreU(v, d, p);
  }
}

// Bytes before the first vector-aligned destination byte of a row (all of them when the row is
// shorter): a stream needs aligned addresses, and a plain store at one never spans two cache
// lines.
int64_t HeadBytes(const uint8_t* q, int64_t len, int64_t vecBytes) {
  const int64_t mis = static_cast<int64_t>(reinterpret_cast<uintptr_t>(q) % vecBytes);
  return std::min(len, mis ? vecBytes - mis : 0);
}

// The len bytes (whole vectors) from s to q through f, four vectors per step, each step's
// loads before its stores (s may be q).
template <bool kStream, class D, class F>
HWY_INLINE void MapVectors(D d, const uint8_t* s, uint8_t* q, int64_t len, const F& f) {
  const int64_t n = static_cast<int64_t>(hn::Lanes(d));
  const uint8_t* const stop = s + len / (4 * n) * (4 * n);
  for (; s != stop; s += 4 * n, q += 4 * n) {
    const auto a = hn::LoadU(d, s), b = hn::LoadU(d, s + n), c = hn::LoadU(d, s + 2 * n),
               e = hn::LoadU(d, s + 3 * n);
    Put<kStream>(f(a), d, q);
    Put<kStream>(f(b), d, q + n);
    Put<kStream>(f(c), d, q + 2 * n);
    Put<kStream>(f(e), d, q + 3 * n);
  }
  for (int64_t left = len % (4 * n); left > 0; left -= n, s += n, q += n)
    Put<kStream>(f(hn::LoadU(d, s)), d, q);
}

// Reorders between 3- and 4-byte pixels, a group of P pixels (P = 32-bit lanes of a vector)
// per full-vector load and store: a 3-byte source's words are spread so that every 16-byte
// block holds four pixels, one in-block byte shuffle reorders them, and a 3-byte destination's
// words are packed back to the front. Vectors wider than 16 bytes need the spreading and
// packing (kWide); a 16-byte vector is one block.
template <int kSrc, int kDst, bool kSwap>
struct ShuffleTables {
  size_t P;
  alignas(64) uint8_t idx[HWY_MAX_BYTES], fill[HWY_MAX_BYTES];
  alignas(64) uint32_t spread[HWY_MAX_BYTES / 4], pack[HWY_MAX_BYTES / 4];
  alignas(64) uint32_t pack4[3][HWY_MAX_BYTES / 4];
  // Byte permutes (64-byte vectors): a step of 64 pixels writes kDst vectors, the k-th a
  // two-source permute of the step's source bytes at Lo(k) and Lo(k) + 64 (inside the step's
  // kSrc * 64 bytes); a filled alpha byte's index is 0xFF, kept by the mask.
  static constexpr int Lo(int k) { return kSrc == 4 ? 64 * k : kDst == 3 ? 32 * k : 64 * (k / 2); }
  alignas(64) uint8_t permute[4][64];
  uint64_t keep = ~uint64_t{0};

  explicit ShuffleTables(size_t lanes32) : P(lanes32) {
    for (int k = 0; k < (kSrc == kDst && kSrc == 4 ? 0 : kDst); ++k) {
      for (int i = 0; i < 64; ++i) {
        const int j = 64 * k + i, px = j / kDst, c = j % kDst, sc = kSwap && c < 3 ? 2 - c : c;
        if (kSrc == 3 && c == 3) {
          permute[k][i] = 0xFF;
          keep &= ~(uint64_t{1} << i);  // the same lanes in every vector of a 4-byte row
        } else {
          permute[k][i] = static_cast<uint8_t>(kSrc * px + sc - Lo(k));
        }
      }
    }
    for (size_t i = 0; i < 4 * P; ++i) {
      const size_t o = i % 16, px = o / kDst, c = o % kDst;
      const size_t sc = kSwap && c < 3 ? 2 - c : c;
      // Past a 3-byte destination's 12 bytes the block's own bytes (a 3-byte source keeps
      // its values there); a 3-byte source's alpha is filled in.
      const bool tail = kDst == 3 && o >= 12, fillAlpha = kSrc == 3 && c == 3;
      idx[i] = static_cast<uint8_t>(tail ? o : fillAlpha ? 0 : kSrc * px + sc);
      fill[i] = fillAlpha ? 255 : 0;
    }
    const size_t blocks = P / 4;
    // Four groups' 3P/4 shuffled words (word 4b + j, j < 3, of each) packed into three whole
    // vectors, each from two neighbouring groups (index P and up: the second one).
    for (size_t v = 0; v < 3; ++v) {
      for (size_t j = 0; j < P; ++j) {
        const size_t u = v * P + j, g = u / (3 * blocks), k = u % (3 * blocks);
        pack4[v][j] = static_cast<uint32_t>((g - v) * P + 4 * (k / 3) + k % 3);
      }
    }
    for (size_t j = 0; j < P; ++j) {
      spread[j] = static_cast<uint32_t>(3 * (j / 4) + j % 4);  // block b from source word 3b
      // Packed word j: word j % 3 of block j / 3. Word 3P/4 is the last block's fourth word,
      // which holds the source word after the group; the rest are the source's own.
      pack[j] = static_cast<uint32_t>(j < 3 * blocks ? 4 * (j / 3) + j % 3 : 4 * blocks - 1);
    }
  }
};

// One row of w pixels (64-bit: padding-free rows are one long row). A group loads and stores a
// whole vector at its pixel; a 3-byte destination's store reaches past the group into bytes
// that hold the source's own values (3-byte source) or are rewritten by the next group or the
// tail, so groups go in ascending order. Source and destination may be the same row for
// equal pixel sizes: each group's source is loaded before the previous group's store, which
// also keeps loads from waiting on overlapping stores. The pixels no whole vector can reach,
// and a stream's head, run the same code on padded copies.
template <int kSrc, int kDst, bool kSwap, bool kWide, bool kAlign = false, bool kStream = false>
void ShuffleRow(const ShuffleTables<kSrc, kDst, kSwap>& t, const uint8_t* s, uint8_t* q, int64_t w,
                uint8_t* in, uint8_t* out) {
  const hn::ScalableTag<uint8_t> d;
  const hn::Repartition<uint32_t, decltype(d)> dw;
  const auto idx = hn::Load(d, t.idx), alpha = hn::Load(d, t.fill);
  const auto spread = hn::IndicesFromVec(dw, hn::Load(dw, t.spread));
  const auto pack = hn::IndicesFromVec(dw, hn::Load(dw, t.pack));
  const auto packed = hn::FirstN(dw, 3 * t.P / 4 + 1);
  auto apply = [&](hn::Vec<decltype(d)> v) {
    auto in4 = v;
    if constexpr (kWide && kSrc == 3)
      in4 = hn::BitCast(d, hn::TableLookupLanes(hn::BitCast(dw, v), spread));
    auto r = hn::TableLookupBytes(in4, idx);
    if constexpr (kSrc == 3 && kDst == 4) r = hn::Or(r, alpha);
    if constexpr (kWide && kDst == 3) {
      const auto p = hn::TableLookupLanes(hn::BitCast(dw, r), pack);
      r = hn::BitCast(d, kSrc == 3 ? hn::IfThenElse(packed, p, hn::BitCast(dw, v)) : p);
    }
    return r;
  };
  const int64_t P = static_cast<int64_t>(t.P), V = 4 * P;
  auto padded = [&](int64_t x0, int64_t n) {
    std::memcpy(in, s + kSrc * x0, static_cast<size_t>(kSrc * n));
    for (int64_t y = 0; y < n; y += P)
      hn::StoreU(apply(hn::LoadU(d, in + kSrc * y)), d, out + kDst * y);
    std::memcpy(q + kDst * x0, out, static_cast<size_t>(kDst * n));
  };
  // A group at x may run while x + span <= w: its vector stays inside both rows.
  constexpr int kMin = kSrc < kDst ? kSrc : kDst;
  const int64_t span = (V + kMin - 1) / kMin;
  int64_t x = 0;
  if constexpr (kAlign) {  // a 4-byte destination's stores aligned from here on
    x = std::min(w, HeadBytes(q, kDst * w, V) / kDst);
    if (x > 0) padded(0, x);
  }
#if HWY_TARGET == HWY_AVX3_DL
  // Steps of 64 pixels, each vector of the destination one byte permute of two loads; a step's
  // loads stay inside its own source bytes and precede its stores. A 3-byte destination's
  // stores are aligned from the first pixel at a 64-byte boundary (3 * 43 = 1 mod 64).
  if constexpr (kSrc == 3 || kDst == 3) {
    int64_t head = 0;
    if constexpr (kDst == 3) {
      const int64_t mis = static_cast<int64_t>(reinterpret_cast<uintptr_t>(q) % 64);
      head = (64 - mis) % 64 * 43 % 64;
      if (head > 0 && head + 64 <= w) {
        padded(0, head);
        x = head;
      }
    }
    const bool aligned = reinterpret_cast<uintptr_t>(q + kDst * x) % 64 == 0;
    __m512i perm[kDst];
    for (int k = 0; k < kDst; ++k) perm[k] = _mm512_load_si512(t.permute[k]);
    const __mmask64 keep = t.keep;
    auto step = [&](auto put) {
      for (; x + 64 <= w; x += 64) {
        const uint8_t* sp = s + kSrc * x;
        __m512i r[kDst];
        for (int k = 0; k < kDst; ++k) {
          const __m512i lo = _mm512_loadu_si512(sp + t.Lo(k));
          const __m512i hi = _mm512_loadu_si512(sp + t.Lo(k) + 64);
          r[k] = _mm512_mask2_permutex2var_epi8(lo, perm[k], keep, hi);
        }
        uint8_t* qp = q + kDst * x;
        for (int k = 0; k < kDst; ++k) put(r[k], qp + 64 * k);
      }
    };
    if (kStream && aligned) {
      step([](__m512i v, uint8_t* at) { _mm512_stream_si512(reinterpret_cast<__m512i*>(at), v); });
    } else if (aligned) {
      step([](__m512i v, uint8_t* at) { _mm512_store_si512(at, v); });
    } else {
      step([](__m512i v, uint8_t* at) { _mm512_storeu_si512(at, v); });
    }
  }
#elif HWY_TARGET == HWY_AVX3
  // A 3-byte destination: four groups per step into three whole vectors (two-source word
  // permutes), so no store overlaps another; a step's loads precede its stores.
  if constexpr (kDst == 3) {
    const hn::Vec<decltype(dw)> p0 = hn::Load(dw, t.pack4[0]), p1 = hn::Load(dw, t.pack4[1]),
                                p2 = hn::Load(dw, t.pack4[2]);
    auto shuffled = [&](const uint8_t* p) {
      auto v = hn::LoadU(d, p);
      if constexpr (kSrc == 3) v = hn::BitCast(d, hn::TableLookupLanes(hn::BitCast(dw, v), spread));
      return hn::BitCast(dw, hn::TableLookupBytes(v, idx));
    };
    auto two = [](hn::Vec<decltype(dw)> a, hn::Vec<decltype(dw)> i, hn::Vec<decltype(dw)> b) {
      return hn::Vec<decltype(dw)>{_mm512_permutex2var_epi32(a.raw, i.raw, b.raw)};
    };
    const int64_t sb = kSrc * P;
    // Pixels before the first 64-byte aligned destination pixel (3 * 43 = 1 mod 64).
    const int64_t mis = static_cast<int64_t>(reinterpret_cast<uintptr_t>(q) % 64);
    const int64_t head = std::min(w, (64 - mis) % 64 * 43 % 64);
    bool aligned = head == 0;
    if (head > 0 && x + 4 * P + head <= w) {
      padded(0, head);
      x = head;
      aligned = true;
    }
    auto step = [&](auto put) {
      for (; x + 3 * P + span <= w && x + 4 * P <= w; x += 4 * P) {
        const uint8_t* sp = s + kSrc * x;
        const auto r0 = shuffled(sp), r1 = shuffled(sp + sb), r2 = shuffled(sp + 2 * sb),
                   r3 = shuffled(sp + 3 * sb);
        uint8_t* qp = q + 3 * x;
        put(hn::BitCast(d, two(r0, p0, r1)), qp);
        put(hn::BitCast(d, two(r1, p1, r2)), qp + V);
        put(hn::BitCast(d, two(r2, p2, r3)), qp + 2 * V);
      }
    };
    if (kStream && aligned) {
      step([&](hn::Vec<decltype(d)> v, uint8_t* at) { hn::Stream(v, d, at); });
    } else {
      step([&](hn::Vec<decltype(d)> v, uint8_t* at) { hn::StoreU(v, d, at); });
    }
  }
#endif
  // Groups x, x + P, ... that fit; four per step, each loaded before the previous is stored.
  // Only a 4-byte destination's groups are whole vectors of their own, which may stream.
  constexpr bool kStream4 = kStream && kDst == 4;
  const int64_t groups = x + span <= w ? (w - x - span) / P + 1 : 0;
  if (groups > 0) {
    const int64_t sb = kSrc * P, db = kDst * P;
    const uint8_t* sp = s + kSrc * x;
    uint8_t* qp = q + kDst * x;
    auto a = hn::LoadU(d, sp);
    int64_t g = 1;
    for (; g + 4 <= groups; g += 4, sp += 4 * sb, qp += 4 * db) {
      const auto b = hn::LoadU(d, sp + sb), c = hn::LoadU(d, sp + 2 * sb),
                 e = hn::LoadU(d, sp + 3 * sb), f = hn::LoadU(d, sp + 4 * sb);
      Put<kStream4>(apply(a), d, qp);
      Put<kStream4>(apply(b), d, qp + db);
      Put<kStream4>(apply(c), d, qp + 2 * db);
      Put<kStream4>(apply(e), d, qp + 3 * db);
      a = f;
    }
    for (; g < groups; ++g, sp += sb, qp += db) {
      const auto b = hn::LoadU(d, sp + sb);
      Put<kStream4>(apply(a), d, qp);
      a = b;
    }
    Put<kStream4>(apply(a), d, qp);
    x += groups * P;
  }
  if (x < w) padded(x, w - x);
}

// Streams pay off only where the target has real non-temporal stores (NEON's are plain).
constexpr bool kRealStreams = HWY_TARGET != HWY_NEON;

// RGB24 <-> BGR24 into a large destination apart from the source, streamed: every aligned
// destination vector is the byte shuffle of two loads 8 bytes apart (an output byte's source is
// at most two bytes away), so no store overlaps another. Byte i of the k-th of three vectors
// whose first byte is at a row offset of phase (mod 3) comes from the load at its 16-byte
// block - 4 (lo) or + 4 (hi); index 0x80 gives zero.
struct StreamSwapTables {
  alignas(64) uint8_t lo[3][3][HWY_MAX_BYTES], hi[3][3][HWY_MAX_BYTES];
  explicit StreamSwapTables(int64_t V) {
    for (int64_t phase = 0; phase < 3; ++phase) {
      for (int64_t k = 0; k < 3; ++k) {
        for (int64_t i = 0; i < V; ++i) {
          const int64_t rel = i % 16 + 2 - 2 * ((phase + k * V + i) % 3);
          lo[phase][k][i] = static_cast<uint8_t>(rel < 12 ? rel + 4 : 0x80);
          hi[phase][k][i] = static_cast<uint8_t>(rel < 12 ? 0x80 : rel - 4);
        }
      }
    }
  }
};

// One row: the head up to the first aligned byte past the row's fourth and the tail run the
// group kernel.
template <bool kWide>
void StreamSwapRow(const ShuffleTables<3, 3, true>& t, const StreamSwapTables& st, const uint8_t* s,
                   uint8_t* q, int64_t w, uint8_t* in, uint8_t* out) {
  const hn::ScalableTag<uint8_t> d;
  const int64_t V = static_cast<int64_t>(hn::Lanes(d)), bytes = 3 * w;
  const int64_t o = 4 + HeadBytes(q + 4, bytes, V);
  const int64_t steps = (bytes - 4 - o) / (3 * V);  // the last load ends at most at the row's end
  if (o >= bytes || steps <= 0) return ShuffleRow<3, 3, true, kWide>(t, s, q, w, in, out);
  const int64_t end = o + 3 * V * steps;
  // Head and tail byte-exact, through a copy: a plain store into a line being streamed stalls
  // until the stream reaches memory.
  alignas(64) uint8_t part[4 * HWY_MAX_BYTES + 64];
  ShuffleRow<3, 3, true, kWide>(t, s, part, (o + 2) / 3, in, out);
  std::memcpy(q, part, static_cast<size_t>(o));
  const auto& lo = st.lo[o % 3];
  const auto& hi = st.hi[o % 3];
  const auto lo0 = hn::Load(d, lo[0]), lo1 = hn::Load(d, lo[1]), lo2 = hn::Load(d, lo[2]);
  const auto hi0 = hn::Load(d, hi[0]), hi1 = hn::Load(d, hi[1]), hi2 = hn::Load(d, hi[2]);
  auto put = [&](int64_t at, hn::Vec<decltype(d)> l, hn::Vec<decltype(d)> h) {
    const auto a = hn::LoadU(d, s + at - 4), b = hn::LoadU(d, s + at + 4);
    hn::Stream(hn::Or(hn::TableLookupBytesOr0(a, l), hn::TableLookupBytesOr0(b, h)), d, q + at);
  };
  for (int64_t x = o; x < end; x += 3 * V) {
    hwy::Prefetch(s + x + 1024);
    put(x, lo0, hi0);
    put(x + V, lo1, hi1);
    put(x + 2 * V, lo2, hi2);
  }
  const int64_t p = end / 3;
  ShuffleRow<3, 3, true, kWide>(t, s + 3 * p, part, w - p, in, out);
  std::memcpy(q + end, part + (end - 3 * p), static_cast<size_t>(bytes - end));
}

template <int kSrc, int kDst, bool kSwap>
void ShuffleImage(const ImageBuffer* src, ImageBuffer* dst) {
  const ShuffleTables<kSrc, kDst, kSwap> t(hn::Lanes(hn::ScalableTag<uint32_t>()));
  int64_t w = src->width;
  int32_t h = src->height;
  if (src->stride[0] == kSrc * w && dst->stride[0] == kDst * w) {  // one long row
    w *= h;
    h = 1;
  }
  // Streams only into a destination apart from the source: in place, a stream would evict the
  // lines just loaded.
  const auto s0 = reinterpret_cast<uintptr_t>(src->plane[0]);
  const auto d0 = reinterpret_cast<uintptr_t>(dst->plane[0]);
  const auto s1 = s0 + static_cast<uintptr_t>(int64_t{src->stride[0]} * (h - 1) + kSrc * w);
  const auto d1 = d0 + static_cast<uintptr_t>(int64_t{dst->stride[0]} * (h - 1) + kDst * w);
  const bool large = kRealStreams && StreamsDestination(dst) && (s1 <= d0 || d1 <= s0);
  // A 4-byte destination's stores go to aligned addresses, streamed when large.
  const bool align =
      kDst == 4 && reinterpret_cast<uintptr_t>(dst->plane[0]) % 4 == 0 && dst->stride[0] % 4 == 0;
  const bool stream = align && large;
  // A 3-byte destination streams from packed groups of four where the target packs them.
  const bool stream3 = kDst == 3 && (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL) && large;
  alignas(64) uint8_t in[5 * HWY_MAX_BYTES] = {}, out[5 * HWY_MAX_BYTES];
  const bool wide = t.P > 4;
  // RGB24 <-> BGR24 of a padding-free frame (one long row) streams through two loads per
  // vector on x86; at padded pitches every row's head and tail run apart from that stream,
  // which measured slower than not streaming, and on SVE the two loads and shuffles per vector
  // model 1.2-1.5 x the peer's cycles (the group kernel 0.6-0.7 x).
  // With byte permutes the group kernel's aligned streams are the faster form.
  if constexpr (kSrc == 3 && kDst == 3 && HWY_ARCH_X86 && HWY_TARGET != HWY_AVX3_DL) {
    if (h == 1 && large) {
      const StreamSwapTables st(static_cast<int64_t>(4 * t.P));
      if (wide) {
        StreamSwapRow<true>(t, st, src->plane[0], dst->plane[0], w, in, out);
      } else {
        StreamSwapRow<false>(t, st, src->plane[0], dst->plane[0], w, in, out);
      }
      return hwy::FlushStream();
    }
  }
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* s = Row(src->plane[0], src->stride[0], r);
    uint8_t* q = Row(dst->plane[0], dst->stride[0], r);
    if (HWY_ARCH_X86 && (stream || stream3) && r + 1 < h) {
      uint8_t* next = q + dst->stride[0];
      __builtin_prefetch(next, 1, 3);
      __builtin_prefetch(next + kDst * w - 1, 1, 3);
    }
    constexpr bool k4 = kDst == 4;
    if (wide && stream3) {
      ShuffleRow<kSrc, kDst, kSwap, true, false, true>(t, s, q, w, in, out);
    } else if (wide && stream) {
      ShuffleRow<kSrc, kDst, kSwap, true, k4, k4>(t, s, q, w, in, out);
    } else if (wide && align) {
      ShuffleRow<kSrc, kDst, kSwap, true, k4>(t, s, q, w, in, out);
    } else if (wide) {
      ShuffleRow<kSrc, kDst, kSwap, true>(t, s, q, w, in, out);
    } else if (stream) {
      ShuffleRow<kSrc, kDst, kSwap, false, k4, k4>(t, s, q, w, in, out);
    } else if (align) {
      ShuffleRow<kSrc, kDst, kSwap, false, k4>(t, s, q, w, in, out);
    } else {
      ShuffleRow<kSrc, kDst, kSwap, false>(t, s, q, w, in, out);
    }
  }
  if (stream || stream3) hwy::FlushStream();
}

// Reads srcBytes*width and writes dstBytes*width bytes per row.
void ReorderImage(const ImageBuffer* src, ImageBuffer* dst, int srcBytes, int dstBytes, bool swap) {
  const int kind = 100 * srcBytes + 10 * dstBytes + swap;
  switch (kind) {
    case 331:
      return ShuffleImage<3, 3, true>(src, dst);
    case 340:
      return ShuffleImage<3, 4, false>(src, dst);
    case 341:
      return ShuffleImage<3, 4, true>(src, dst);
    case 430:
      return ShuffleImage<4, 3, false>(src, dst);
    case 431:
      return ShuffleImage<4, 3, true>(src, dst);
    case 441:
      return ShuffleImage<4, 4, true>(src, dst);
    default:
      return ReorderScalar(src, dst, srcBytes, dstBytes, swap);
  }
}

// Luma plane: reads and writes width bytes per row.
template <bool kStream>
void CopyLumaPlane(const ImageBuffer* src, ImageBuffer* dst) {
  const hn::ScalableTag<uint8_t> d;
  const int64_t n = static_cast<int64_t>(hn::Lanes(d));
  int64_t w = src->width;
  int32_t h = src->height;
  if (src->stride[0] == w && dst->stride[0] == w) {  // one long row
    w *= h;
    h = 1;
  }
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* s = Row(src->plane[0], src->stride[0], r);
    uint8_t* q = Row(dst->plane[0], dst->stride[0], r);
    if (w < n) {  // narrower than one vector
      std::memmove(q, s, static_cast<size_t>(w));
      continue;
    }
    const auto same = [](hn::Vec<decltype(d)> v) { return v; };
    const int64_t x = HeadBytes(q, w, n), end = x + (w - x) / n * n;
    if constexpr (kStream) {
      // Head and tail byte-exact: a plain store into a line being streamed stalls until the
      // stream reaches memory.
      std::memmove(q, s, static_cast<size_t>(x));
      MapVectors<true>(d, s + x, q + x, end - x, same);
      std::memmove(q + end, s + end, static_cast<size_t>(w - end));
      continue;
    }
    // Head up to the first aligned destination byte, and the tail, as whole unaligned vectors
    // that overlap the aligned ones: a copy writes the same bytes twice.
    const auto first = hn::LoadU(d, s), last = hn::LoadU(d, s + w - n);
    hn::StoreU(first, d, q);
    MapVectors<false>(d, s + x, q + x, end - x, same);
    hn::StoreU(last, d, q + w - n);
  }
  if constexpr (kStream) hwy::FlushStream();
}

void CopyLumaRows(const ImageBuffer* src, ImageBuffer* dst) {
  if (kRealStreams && StreamsDestination(dst)) {
    CopyLumaPlane<true>(src, dst);
  } else {
    CopyLumaPlane<false>(src, dst);
  }
}

// Chroma rows only: reads and writes 2*(width/2) bytes per chroma row.
template <bool kStream>
void ChromaSwapPlane(const ImageBuffer* src, ImageBuffer* dst) {
  const hn::ScalableTag<uint8_t> d;
  const hn::RepartitionToWide<decltype(d)> d16;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d16));
  int32_t pairs = src->width / 2, rows = src->height / 2;
  // Chroma rows without padding on both sides are one long row.
  const int64_t total = static_cast<int64_t>(pairs) * rows;
  if (src->stride[1] == 2 * pairs && dst->stride[1] == 2 * pairs && total <= INT32_MAX / 2) {
    pairs = static_cast<int32_t>(total);
    rows = 1;
  }
  // The n pairs at p, each one's bytes exchanged.
  alignas(64) uint8_t pairIdx[HWY_MAX_BYTES];
  for (size_t i = 0; i < hn::Lanes(d); ++i) pairIdx[i] = static_cast<uint8_t>(i ^ 1);
  const auto idx = hn::Load(d, pairIdx);
  (void)idx;
  auto swapped = [&](hn::Vec<decltype(d)> v) {
  // One byte reverse of each 16-bit lane where the instruction exists, a byte shuffle
  // elsewhere.
#if HWY_TARGET == HWY_NEON
    return hn::Vec<decltype(d)>(vrev16q_u8(v.raw));
#elif HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE2 || HWY_TARGET == HWY_SVE_256 || \
    HWY_TARGET == HWY_SVE2_128
    return hn::BitCast(d, svrevb_u16_x(svptrue_b16(), hn::BitCast(d16, v)));
#else
    return hn::TableLookupBytes(v, idx);
#endif
  };
  // Fewer than n pairs through a padded copy (source and destination may be the same row).
  alignas(64) uint8_t pad[HWY_MAX_BYTES] = {};
  auto swapFew = [&](const uint8_t* s, uint8_t* q, int32_t count) {
    std::memcpy(pad, s, 2 * static_cast<size_t>(count));
    hn::Store(swapped(hn::Load(d, pad)), d, pad);
    std::memcpy(q, pad, 2 * static_cast<size_t>(count));
  };
  for (int32_t j = 0; j < rows; ++j) {
    const uint8_t* s = Row(src->plane[1], src->stride[1], j);
    uint8_t* q = Row(dst->plane[1], dst->stride[1], j);
    int32_t k = static_cast<int32_t>(HeadBytes(q, 2 * int64_t{pairs}, 2 * n) / 2);
    if (k > 0) swapFew(s, q, k);
    const int32_t whole = (pairs - k) / n * n;
    MapVectors<kStream>(d, s + 2 * k, q + 2 * k, 2 * int64_t{whole}, swapped);
    k += whole;
    if (k < pairs) swapFew(s + 2 * k, q + 2 * k, pairs - k);
  }
  if constexpr (kStream) hwy::FlushStream();
}

// Whether a kernel writing chroma pairs streams them into dst: pairs can reach an aligned
// address only from an even one.
HWY_INLINE bool StreamsPairs(const ImageBuffer* dst) {
  const bool even = reinterpret_cast<uintptr_t>(dst->plane[1]) % 2 == 0 && dst->stride[1] % 2 == 0;
  return kRealStreams && even && StreamsDestination(dst);
}

void ChromaSwapRows(const ImageBuffer* src, ImageBuffer* dst) {
  if (StreamsPairs(dst)) {
    ChromaSwapPlane<true>(src, dst);
  } else {
    ChromaSwapPlane<false>(src, dst);
  }
}

// Reads 2*(width/2) bytes per chroma row; writes width/2 bytes per row of planes 1 and 2.
void DeinterleaveRows(const ImageBuffer* src, ImageBuffer* dst) {
  const hn::ScalableTag<uint8_t> d;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d));
  const int32_t pairs = src->width / 2;
  auto block = [&](const uint8_t* s, uint8_t* v, uint8_t* u) {
    hn::Vec<decltype(d)> a, b;
    hn::LoadInterleaved2(d, s, a, b);
    hn::StoreU(a, d, v);
    hn::StoreU(b, d, u);
  };
  alignas(64) uint8_t in[2 * HWY_MAX_BYTES] = {}, outV[HWY_MAX_BYTES], outU[HWY_MAX_BYTES];
  for (int32_t j = 0; j < src->height / 2; ++j) {
    const uint8_t* s = Row(src->plane[1], src->stride[1], j);
    uint8_t* v = Row(dst->plane[1], dst->stride[1], j);
    uint8_t* u = Row(dst->plane[2], dst->stride[2], j);
    int32_t k = 0;
    for (; k + n <= pairs; k += n) block(s + 2 * k, v + k, u + k);
    if (k < pairs) {
      const size_t left = static_cast<size_t>(pairs - k);
      std::memcpy(in, s + 2 * k, 2 * left);
      block(in, outV, outU);
      std::memcpy(v + k, outV, left);
      std::memcpy(u + k, outU, left);
    }
  }
}

// Reads width/2 bytes per row of planes 1 and 2; writes 2*(width/2) bytes per chroma row.
void InterleaveRows(const ImageBuffer* src, ImageBuffer* dst) {
  const hn::ScalableTag<uint8_t> d;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d));
  const int32_t pairs = src->width / 2;
  alignas(64) uint8_t inV[HWY_MAX_BYTES] = {}, inU[HWY_MAX_BYTES] = {}, out[2 * HWY_MAX_BYTES];
  for (int32_t j = 0; j < src->height / 2; ++j) {
    const uint8_t* v = Row(src->plane[1], src->stride[1], j);
    const uint8_t* u = Row(src->plane[2], src->stride[2], j);
    uint8_t* q = Row(dst->plane[1], dst->stride[1], j);
    int32_t k = 0;
    for (; k + n <= pairs; k += n)
      hn::StoreInterleaved2(hn::LoadU(d, v + k), hn::LoadU(d, u + k), d, q + 2 * k);
    if (k < pairs) {
      const size_t left = static_cast<size_t>(pairs - k);
      std::memcpy(inV, v + k, left);
      std::memcpy(inU, u + k, left);
      hn::StoreInterleaved2(hn::Load(d, inV), hn::Load(d, inU), d, out);
      std::memcpy(q + 2 * k, out, 2 * left);
    }
  }
}

// Reads 2*(width/2) bytes of chroma row r/2; writes 2*(width/2) bytes of row r of planes 1, 2
// for the rows that have a chroma row (an odd height's last row has none).
void ExpandRows(const ImageBuffer* src, ImageBuffer* dst) {
  const hn::ScalableTag<uint8_t> d;
  const hn::RepartitionToWide<decltype(d)> d16;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d16));
  const int32_t pairs = src->width / 2;
  const auto low = hn::Set(d16, 0xFF);
  auto block = [&](const uint8_t* s, uint8_t* u, uint8_t* v) {
    const auto c = hn::BitCast(d16, hn::LoadU(d, s));
    const auto cr = hn::And(c, low);
    const auto cb = hn::ShiftRight<8>(c);
    hn::StoreU(hn::BitCast(d, hn::Or(cb, hn::ShiftLeft<8>(cb))), d, u);
    hn::StoreU(hn::BitCast(d, hn::Or(cr, hn::ShiftLeft<8>(cr))), d, v);
  };
  alignas(64) uint8_t in[HWY_MAX_BYTES] = {}, outU[HWY_MAX_BYTES], outV[HWY_MAX_BYTES];
  for (int32_t r = 0; r < src->height / 2 * 2; ++r) {
    const uint8_t* s = Row(src->plane[1], src->stride[1], r / 2);
    uint8_t* u = Row(dst->plane[1], dst->stride[1], r);
    uint8_t* v = Row(dst->plane[2], dst->stride[2], r);
    int32_t k = 0;
    for (; k + n <= pairs; k += n) block(s + 2 * k, u + 2 * k, v + 2 * k);
    if (k < pairs) {
      const size_t left = 2 * static_cast<size_t>(pairs - k);
      std::memcpy(in, s + 2 * k, left);
      block(in, outU, outV);
      std::memcpy(u + 2 * k, outU, left);
      std::memcpy(v + 2 * k, outV, left);
    }
  }
}

// Block means of 4:4:4 chroma: of rows 2j, 2j + 1 of planes 1 (Cb) and 2 (Cr), reads
// 2*(width/2) bytes; writes 2*(width/2) bytes of chroma row j. Four bytes' sum times 0.25,
// stored half up, is (sum + 2) >> 2 exactly. kStream: the aligned whole vectors of each row are
// streamed, the pairs before and after them go through a padded copy.
template <bool kStream>
HWY_INLINE void ReducePlane(const ImageBuffer* src, ImageBuffer* dst) {
  const hn::ScalableTag<uint8_t> d;
  const hn::RepartitionToWide<decltype(d)> d16;
  const int64_t n = static_cast<int64_t>(hn::Lanes(d16));
  const int64_t pairs = src->width / 2;
  const auto low = hn::Set(d16, 0xFF), two = hn::Set(d16, 2);
  // n pairs: pair sums of both rows of one plane.
  auto sum = [&](const uint8_t* a, const uint8_t* b) {
    const auto x = hn::BitCast(d16, hn::LoadU(d, a)), y = hn::BitCast(d16, hn::LoadU(d, b));
    return hn::Add(hn::Add(hn::And(x, low), hn::ShiftRight<8>(x)),
                   hn::Add(hn::And(y, low), hn::ShiftRight<8>(y)));
  };
  auto block = [&](const uint8_t* u0, const uint8_t* u1, const uint8_t* v0, const uint8_t* v1) {
    const auto cb = hn::ShiftRight<2>(hn::Add(sum(u0, u1), two));
    const auto cr = hn::ShiftRight<2>(hn::Add(sum(v0, v1), two));
    return hn::BitCast(d, hn::Or(cr, hn::ShiftLeft<8>(cb)));
  };
  alignas(64) uint8_t in[4][HWY_MAX_BYTES] = {}, out[HWY_MAX_BYTES];
  for (int32_t i = 0; i + 1 < src->height; i += 2) {
    const uint8_t* u0 = Row(src->plane[1], src->stride[1], i);
    const uint8_t* u1 = Row(src->plane[1], src->stride[1], i + 1);
    const uint8_t* v0 = Row(src->plane[2], src->stride[2], i);
    const uint8_t* v1 = Row(src->plane[2], src->stride[2], i + 1);
    uint8_t* q = Row(dst->plane[1], dst->stride[1], i / 2);
    // Pairs [k, k + count), count < n, through copies padded to n.
    auto few = [&](int64_t k, int64_t count) {
      const size_t left = 2 * static_cast<size_t>(count);
      std::memcpy(in[0], u0 + 2 * k, left);
      std::memcpy(in[1], u1 + 2 * k, left);
      std::memcpy(in[2], v0 + 2 * k, left);
      std::memcpy(in[3], v1 + 2 * k, left);
      hn::Store(block(in[0], in[1], in[2], in[3]), d, out);
      std::memcpy(q + 2 * k, out, left);
    };
    int64_t k = 0;
    if constexpr (kStream) {
      k = std::min(pairs, HeadBytes(q, 2 * pairs, 2 * n) / 2);
      if (k > 0) few(0, k);
    }
    for (; k + n <= pairs; k += n)
      Put<kStream>(block(u0 + 2 * k, u1 + 2 * k, v0 + 2 * k, v1 + 2 * k), d, q + 2 * k);
    if (k < pairs) few(k, pairs - k);
  }
  if constexpr (kStream) hwy::FlushStream();
}

void ReduceRows(const ImageBuffer* src, ImageBuffer* dst) {
  if (StreamsPairs(dst)) {
    ReducePlane<true>(src, dst);
  } else {
    ReducePlane<false>(src, dst);
  }
}

#else  // one lane: the scalar references

void ReorderImage(const ImageBuffer* src, ImageBuffer* dst, int srcBytes, int dstBytes, bool swap) {
  ReorderScalar(src, dst, srcBytes, dstBytes, swap);
}
void CopyLumaRows(const ImageBuffer* src, ImageBuffer* dst) { CopyLuma(src, dst); }
void ChromaSwapRows(const ImageBuffer* src, ImageBuffer* dst) { ChromaSwapScalar(src, dst); }
void DeinterleaveRows(const ImageBuffer* src, ImageBuffer* dst) { DeinterleaveScalar(src, dst); }
void InterleaveRows(const ImageBuffer* src, ImageBuffer* dst) { InterleaveScalar(src, dst); }
void ExpandRows(const ImageBuffer* src, ImageBuffer* dst) { ExpandScalar(src, dst); }
void ReduceRows(const ImageBuffer* src, ImageBuffer* dst) { Reduce444To420Scalar(src, dst); }

#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace tarn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarn {

HWY_EXPORT(ReorderImage);
HWY_EXPORT(CopyLumaRows);
HWY_EXPORT(ChromaSwapRows);
HWY_EXPORT(DeinterleaveRows);
HWY_EXPORT(InterleaveRows);
HWY_EXPORT(ExpandRows);
HWY_EXPORT(ReduceRows);

void Reorder(const ImageBuffer* src, ImageBuffer* dst, int srcBytes, int dstBytes, bool swap) {
  if (ForceScalar()) return ReorderScalar(src, dst, srcBytes, dstBytes, swap);
  HWY_DYNAMIC_DISPATCH(ReorderImage)(src, dst, srcBytes, dstBytes, swap);
}

void ChromaSwap(const ImageBuffer* src, ImageBuffer* dst) {
  if (ForceScalar()) return ChromaSwapScalar(src, dst);
  HWY_DYNAMIC_DISPATCH(CopyLumaRows)(src, dst);
  if (src->width < 2 || src->height < 2) return;
  HWY_DYNAMIC_DISPATCH(ChromaSwapRows)(src, dst);
}

void Deinterleave(const ImageBuffer* src, ImageBuffer* dst) {
  if (ForceScalar()) return DeinterleaveScalar(src, dst);
  HWY_DYNAMIC_DISPATCH(CopyLumaRows)(src, dst);
  if (src->width < 2 || src->height < 2) return;
  HWY_DYNAMIC_DISPATCH(DeinterleaveRows)(src, dst);
}

void Interleave(const ImageBuffer* src, ImageBuffer* dst) {
  if (ForceScalar()) return InterleaveScalar(src, dst);
  HWY_DYNAMIC_DISPATCH(CopyLumaRows)(src, dst);
  if (src->width < 2 || src->height < 2) return;
  HWY_DYNAMIC_DISPATCH(InterleaveRows)(src, dst);
}

void Expand(const ImageBuffer* src, ImageBuffer* dst) {
  if (ForceScalar()) return ExpandScalar(src, dst);
  HWY_DYNAMIC_DISPATCH(CopyLumaRows)(src, dst);
  if (src->width < 2) return;
  HWY_DYNAMIC_DISPATCH(ExpandRows)(src, dst);
}

void Reduce444To420(const ImageBuffer* src, ImageBuffer* dst) {
  if (ForceScalar()) return Reduce444To420Scalar(src, dst);
  HWY_DYNAMIC_DISPATCH(CopyLumaRows)(src, dst);
  HWY_DYNAMIC_DISPATCH(ReduceRows)(src, dst);
}

}  // namespace tarn
#endif  // HWY_ONCE
