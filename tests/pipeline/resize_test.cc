#include "src/pipeline/resize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "src/base/tags.h"
#include "src/image/image.h"
#include "src/pipeline/resize_internal.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/log_capture.h"
#include "tests/support/targets.h"

namespace tarn {
namespace {

using test::ForEachTarget;
using test::GuardBuffer;
using test::GuardImage;

uint8_t* At(const ImageBuffer& img, int p, int32_t r) {
  return img.plane[p] + static_cast<ptrdiff_t>(img.stride[p]) * r;
}

// Fills every plane's rows (row bytes only) with one byte, to see what a call leaves alone.
void Fill(ImageBuffer* img, uint8_t v) {
  for (int p = 0; p < test::PlaneCount(img->format); ++p) {
    for (int32_t r = 0; r < test::PlaneRows(*img, p); ++r) {
      std::memset(At(*img, p, r), v, test::RowBytes(*img, p));
    }
  }
}

bool AllEqual(const ImageBuffer& img, uint8_t v) {
  for (int p = 0; p < test::PlaneCount(img.format); ++p) {
    for (int32_t r = 0; r < test::PlaneRows(img, p); ++r) {
      const uint8_t* row = At(img, p, r);
      for (size_t i = 0; i < test::RowBytes(img, p); ++i) {
        if (row[i] != v) return false;
      }
    }
  }
  return true;
}

// The 4:2:0 bilinear rule per output sample, without row buffers or their reuse.
void ReferenceBilinear420(const ImageBuffer& src, ImageBuffer* dst) {
  for (int p = 0; p < 2; ++p) {
    const bool chroma = p == 1;
    const int32_t sw = chroma ? src.width / 2 : src.width;
    const int32_t sh = chroma ? src.height / 2 : src.height;
    const int32_t dw = chroma ? dst->width / 2 : dst->width;
    const int32_t dh = chroma ? dst->height / 2 : dst->height;
    const int bytes = chroma ? 2 : 1;
    std::vector<uint16_t> l(dw), r(dw), w(dw);
    BuildResizeColumns(sw, dw, chroma, l.data(), r.data(), w.data());
    const float sy = static_cast<float>(sh) / static_cast<float>(dh);
    for (int32_t y = 0; y < dh; ++y) {
      const ResizeRowTaps t = ResizeRowFor(sy, sh, chroma, y);
      const uint8_t* top = At(src, p, t.top);
      const uint8_t* bot = At(src, p, t.bottom);
      for (int32_t x = 0; x < dw; ++x) {
        for (int b = 0; b < bytes; ++b) {
          const uint32_t ht = (256u - w[x]) * top[bytes * l[x] + b] + w[x] * top[bytes * r[x] + b];
          const uint32_t hb = (256u - w[x]) * bot[bytes * l[x] + b] + w[x] * bot[bytes * r[x] + b];
          const uint32_t v =
              ((256u - static_cast<uint32_t>(t.weight)) * ht + t.weight * hb + 32768u) >> 16;
          At(*dst, p, y)[bytes * x + b] = static_cast<uint8_t>(v);
        }
      }
    }
  }
}

TEST(ResizeTable, EightToSixteenColumns) {
  const uint16_t want[16][3] = {{0, 0, 64},  {0, 1, 64}, {0, 1, 192}, {1, 2, 64},
                                {1, 2, 192}, {2, 3, 64}, {2, 3, 192}, {3, 4, 64},
                                {3, 4, 192}, {4, 5, 64}, {4, 5, 192}, {5, 6, 64},
                                {5, 6, 192}, {6, 7, 64}, {6, 7, 192}, {7, 7, 64}};
  for (bool chroma : {false, true}) {
    uint16_t l[16], r[16], w[16];
    BuildResizeColumns(8, 16, chroma, l, r, w);
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(l[x], want[x][0]) << "column " << x << " chroma " << chroma;
      EXPECT_EQ(r[x], want[x][1]) << "column " << x << " chroma " << chroma;
      EXPECT_EQ(w[x], want[x][2]) << "column " << x << " chroma " << chroma;
    }
  }
}

TEST(ResizeBilinear, HalvingAveragesEachBlock) {
  for (uint32_t fmt : {NV12, NV21}) {
    GuardImage src(fmt, 4, 4), dst(fmt, 2, 2);
    test::FillRandom(&src.img, 7);
    ASSERT_EQ(_imgResize(&src.img, &dst.img, 1), 0);
    for (int32_t y = 0; y < 2; ++y) {
      for (int32_t x = 0; x < 2; ++x) {
        const uint8_t* a = At(src.img, 0, 2 * y) + 2 * x;
        const uint8_t* c = At(src.img, 0, 2 * y + 1) + 2 * x;
        EXPECT_EQ(At(dst.img, 0, y)[x], (a[0] + a[1] + c[0] + c[1] + 2) >> 2);
      }
    }
    // The 2 x 2 pairs of chroma become one pair, each byte the mean of its four.
    for (int b = 0; b < 2; ++b) {
      const uint8_t* r0 = At(src.img, 1, 0);
      const uint8_t* r1 = At(src.img, 1, 1);
      EXPECT_EQ(At(dst.img, 1, 0)[b], (r0[b] + r0[2 + b] + r1[b] + r1[2 + b] + 2) >> 2);
    }
  }
}

TEST(ResizeBilinear, SameSizeCopiesExactly) {
  ForEachTarget([](const std::string& target) {
    for (auto [w, h] : {std::pair{2, 2}, {38, 6}, {1000, 10}}) {
      GuardImage src(NV21, w, h, 5), dst(NV21, w, h, 3);
      test::FillRandom(&src.img, 11);
      ASSERT_EQ(_imgResize(&src.img, &dst.img, 1), 0);
      EXPECT_EQ(test::DiffImages(src.img, dst.img), "") << target << " " << w << "x" << h;
    }
  });
}

TEST(ResizeBilinear, FrameToNetworkSizeAndBackSameForNv12AndNv21) {
  GuardImage frame12(NV12, 1920, 1080), frame21(NV21, 1920, 1080);
  test::FillRandom(&frame12.img, 3);
  test::FillRandom(&frame21.img, 3);
  GuardImage small12(NV12, 1024, 1024), small21(NV21, 1024, 1024), want(NV21, 1024, 1024);
  ASSERT_EQ(_imgResize(&frame12.img, &small12.img, 1), 0);
  ASSERT_EQ(_imgResize(&frame21.img, &small21.img, 1), 0);
  ReferenceBilinear420(frame21.img, &want.img);
  EXPECT_EQ(test::DiffImages(small21.img, want.img), "");
  small12.img.format = NV21;
  EXPECT_EQ(test::DiffImages(small12.img, small21.img), "");
  small12.img.format = NV12;

  GuardImage big12(NV12, 1920, 1080), big21(NV21, 1920, 1080), wantBig(NV21, 1920, 1080);
  ASSERT_EQ(_imgResize(&small12.img, &big12.img, 1), 0);
  ASSERT_EQ(_imgResize(&small21.img, &big21.img, 1), 0);
  ReferenceBilinear420(small21.img, &wantBig.img);
  EXPECT_EQ(test::DiffImages(big21.img, wantBig.img), "");
  big12.img.format = NV21;
  EXPECT_EQ(test::DiffImages(big12.img, big21.img), "");
}

// Every target against the per-sample rule, on random even sizes and padded pitches, with
// each plane ending at a guard page.
TEST(ResizeBilinear, VectorMatchesRuleOnRandomSizes) {
  std::mt19937 rng(2024);
  auto even = [&](int lo, int hi) {
    return 2 * std::uniform_int_distribution<int>(lo / 2, hi / 2)(rng);
  };
  struct Case {
    int sw, sh, dw, dh, padS, padD;
  };
  std::vector<Case> cases = {{2, 2, 4100, 6, 0, 0}, {4100, 4, 2, 2, 1, 0}, {34, 6, 70, 10, 0, 0}};
  for (int i = 0; i < 24; ++i) {
    cases.push_back({even(2, 4100), even(2, 40), even(2, 4100), even(2, 40),
                     std::uniform_int_distribution<int>(0, 33)(rng),
                     std::uniform_int_distribution<int>(0, 33)(rng)});
  }
  for (const Case& c : cases) {
    GuardImage src(NV21, c.sw, c.sh, c.padS);
    test::FillRandom(&src.img, static_cast<uint32_t>(c.sw * 31 + c.dw));
    GuardImage want(NV21, c.dw, c.dh);
    ReferenceBilinear420(src.img, &want.img);
    ForEachTarget([&](const std::string& target) {
      GuardImage dst(NV21, c.dw, c.dh, c.padD);
      ASSERT_EQ(_imgResize(&src.img, &dst.img, 1), 0);
      EXPECT_EQ(test::DiffImages(dst.img, want.img), "")
          << target << " " << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    });
  }
}

// The row kernels on their own, for odd counts the image path never produces: up to three of
// the widest 16-bit vectors (32 lanes) plus one, and rows as long as a 12 MP frame's.
TEST(ResizeKernels, VectorMatchesScalarOnOddCounts) {
  std::mt19937 rng(5);
  std::vector<int> counts;
  for (int n = 1; n <= 97; n += 2) counts.push_back(n);
  counts.push_back(3999);
  counts.push_back(4001);
  for (int n : counts) {
    std::vector<uint16_t> top(n), bot(n), got(n);
    for (int i = 0; i < n; ++i) {
      top[i] = static_cast<uint16_t>(rng() % 65281);
      bot[i] = static_cast<uint16_t>(rng() % 65281);
    }
    const int32_t wy = static_cast<int32_t>(rng() % 256);
    std::vector<uint8_t> want(n);
    ResizeVerticalScalar(top.data(), bot.data(), wy, n, want.data());
    ForEachTarget([&](const std::string& target) {
      GuardBuffer out(n);
      ResizeVertical(top.data(), bot.data(), wy, n, out.data());
      EXPECT_EQ(std::memcmp(out.data(), want.data(), n), 0) << target << " n=" << n;
    });
    // Shrinking order: blend two rows, then gather from the blended row (one padding entry).
    std::vector<uint8_t> r0(n), r1(n);
    for (int i = 0; i < n; ++i) {
      r0[i] = static_cast<uint8_t>(rng());
      r1[i] = static_cast<uint8_t>(rng());
    }
    std::vector<uint16_t> vWant(n + 1, 0);
    ResizeBlendRowsScalar(r0.data(), r1.data(), wy, n, vWant.data());
    const int32_t dn = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(n));
    std::vector<uint16_t> cl(dn), cr(dn), cw(dn);
    BuildResizeColumns(n, dn, false, cl.data(), cr.data(), cw.data());
    const int32_t cvec = ResizeVectorColumns(cl.data(), cr.data(), dn, n + 1, 1);
    std::vector<uint8_t> colsWant(dn);
    ResizeColsLumaScalar(vWant.data(), cl.data(), cr.data(), cw.data(), dn, colsWant.data());
    ForEachTarget([&](const std::string& target) {
      std::vector<uint16_t> v(n + 1, 0);
      ResizeBlendRows(r0.data(), r1.data(), wy, n, v.data());
      EXPECT_EQ(v, vWant) << target << " n=" << n;
      GuardBuffer out(dn);
      ResizeColsLuma(vWant.data(), cl.data(), cr.data(), cw.data(), dn, cvec, out.data());
      EXPECT_EQ(std::memcmp(out.data(), colsWant.data(), dn), 0) << target << " n=" << n;
    });
    // Horizontal pass of a row that ends at a guard page.
    const int32_t srcLen = 1 + static_cast<int32_t>(rng() % 40);
    GuardBuffer row(2 * srcLen);
    for (int i = 0; i < 2 * srcLen; ++i) row.data()[i] = static_cast<uint8_t>(rng());
    for (bool chroma : {false, true}) {
      std::vector<uint16_t> l(n), r(n), w(n), h(2 * n);
      BuildResizeColumns(srcLen, n, chroma, l.data(), r.data(), w.data());
      const int32_t vec = ResizeVectorColumns(l.data(), r.data(), n, srcLen, chroma ? 1 : 15);
      const uint8_t* s = row.data() + (chroma ? 0 : srcLen);
      if (chroma) {
        ResizeRowPairsScalar(s, l.data(), r.data(), w.data(), n, h.data());
      } else {
        ResizeRowLumaScalar(s, l.data(), r.data(), w.data(), n, h.data());
      }
      ForEachTarget([&](const std::string& target) {
        std::vector<uint16_t> g(2 * n);
        if (chroma) {
          ResizeRowPairs(s, l.data(), r.data(), w.data(), n, vec, g.data());
        } else {
          ResizeRowLuma(s, l.data(), r.data(), w.data(), n, vec, g.data());
        }
        EXPECT_EQ(g, h) << target << " n=" << n << " src=" << srcLen << " chroma=" << chroma;
      });
    }
  }
}

// The horizontal passes at the right edge of a row: source and output end at guard pages,
// so the last blocks must neither read past the row's last tap nor write past the output.
// Enlarging and shrinking, at frame widths and at one to three widest vectors plus one, with
// the vector columns as the resampler computes them and with none (every block a tail block).
TEST(ResizeKernels, RowEndsMatchScalarOnGuardedRows) {
  struct Case {
    int32_t srcLen, n;
  };
  std::vector<Case> cases = {{1024, 4000}, {1024, 4001}, {1024, 4032}, {4000, 1024},
                             {4001, 1024}, {4032, 1000}, {512, 2000},  {2000, 512}};
  // Shrinking by more than four: eight columns' taps spread past a window of 32 units, in
  // some blocks (4400) or in all (4000 to 500).
  cases.insert(cases.end(), {{4400, 1000}, {4000, 500}});
  for (int32_t n : {1, 2, 7, 9, 17, 25, 33, 49, 65, 97, 129, 193}) {
    for (int32_t srcLen : {1, 2, n / 3 + 1, n, 3 * n}) cases.push_back({srcLen, n});
  }
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    const int32_t n = c.n, srcLen = c.srcLen;
    GuardBuffer pairs(2 * static_cast<size_t>(srcLen)), luma(srcLen);
    for (size_t i = 0; i < pairs.size(); ++i) pairs.data()[i] = static_cast<uint8_t>(rng());
    std::memcpy(luma.data(), pairs.data(), luma.size());
    // The blended row of the shrinking order, once with its padding entry and once without.
    GuardBuffer blendPad(2 * (static_cast<size_t>(srcLen) + 1)),
        blend(2 * static_cast<size_t>(srcLen));
    auto* vPad = reinterpret_cast<uint16_t*>(blendPad.data());
    auto* v = reinterpret_cast<uint16_t*>(blend.data());
    for (int32_t i = 0; i < srcLen; ++i) v[i] = vPad[i] = static_cast<uint16_t>(rng() % 65281);
    vPad[srcLen] = 0;
    for (bool chroma : {false, true}) {
      std::vector<uint16_t> l(n), r(n), w(n), want(2 * n);
      BuildResizeColumns(srcLen, n, chroma, l.data(), r.data(), w.data());
      const int32_t span = chroma ? 1 : 15;
      const int32_t computed = ResizeVectorColumns(l.data(), r.data(), n, srcLen, span);
      if (chroma) {
        ResizeRowPairsScalar(pairs.data(), l.data(), r.data(), w.data(), n, want.data());
      } else {
        ResizeRowLumaScalar(luma.data(), l.data(), r.data(), w.data(), n, want.data());
      }
      std::vector<uint8_t> colsWant(n);
      ResizeColsLumaScalar(v, l.data(), r.data(), w.data(), n, colsWant.data());
      const int32_t colsVec = ResizeVectorColumns(l.data(), r.data(), n, srcLen + 1, 1);
      const std::string where = " src=" + std::to_string(srcLen) + " n=" + std::to_string(n) +
                                " chroma=" + std::to_string(chroma);
      ForEachTarget([&](const std::string& target) {
        for (int32_t vec : {computed, 0}) {
          const size_t outLen = (chroma ? 2 : 1) * static_cast<size_t>(n);
          GuardBuffer out(2 * outLen);
          auto* o = reinterpret_cast<uint16_t*>(out.data());
          if (chroma) {
            ResizeRowPairs(pairs.data(), l.data(), r.data(), w.data(), n, vec, o);
          } else {
            ResizeRowLuma(luma.data(), l.data(), r.data(), w.data(), n, vec, o);
          }
          ASSERT_EQ(std::memcmp(o, want.data(), 2 * outLen), 0)
              << target << where << " vecCols=" << vec;
        }
        if (chroma) return;
        for (int32_t vec : {colsVec, 0}) {
          GuardBuffer out(n);
          ResizeColsLuma(vec ? vPad : v, l.data(), r.data(), w.data(), n, vec, out.data());
          ASSERT_EQ(std::memcmp(out.data(), colsWant.data(), n), 0)
              << target << where << " cols vecCols=" << vec;
        }
      });
    }
  }
}

// The vertical steps at the extremes of their inputs, for every weight: the rows' blend of
// 16-bit values, and the shrinking order's blend of bytes (weight 0 has a complement of 256).
TEST(ResizeKernels, VerticalExtremes) {
  const uint16_t edge[8] = {0, 1, 255, 256, 32767, 32768, 65279, 65280};
  const uint8_t edgeBytes[6] = {0, 1, 127, 128, 254, 255};
  std::vector<uint16_t> top, bot;
  for (uint16_t a : edge) {
    for (uint16_t b : edge) {
      top.push_back(a);
      bot.push_back(b);
    }
  }
  std::vector<uint8_t> topBytes, botBytes;
  for (uint8_t a : edgeBytes) {
    for (uint8_t b : edgeBytes) {
      topBytes.push_back(a);
      botBytes.push_back(b);
    }
  }
  const int32_t n = static_cast<int32_t>(top.size());
  const int32_t nb = static_cast<int32_t>(topBytes.size());
  ForEachTarget([&](const std::string& target) {
    for (int32_t wy = 0; wy < 256; ++wy) {
      std::vector<uint8_t> want(n), got(n);
      ResizeVerticalScalar(top.data(), bot.data(), wy, n, want.data());
      ResizeVertical(top.data(), bot.data(), wy, n, got.data());
      ASSERT_EQ(got, want) << target << " wy=" << wy;
      std::vector<uint16_t> blendWant(nb), blendGot(nb);
      ResizeBlendRowsScalar(topBytes.data(), botBytes.data(), wy, nb, blendWant.data());
      ResizeBlendRows(topBytes.data(), botBytes.data(), wy, nb, blendGot.data());
      ASSERT_EQ(blendGot, blendWant) << target << " blend wy=" << wy;
    }
  });
}

TEST(ResizeBilinear, RefusalsOfTheKernelArePassedOn) {
  GuardImage src(NV21, 8, 8), dst(NV21, 4, 4);
  test::FillRandom(&src.img, 1);
  Fill(&dst.img, 0x5A);
  ImageBuffer s = src.img, d = dst.img;
  s.plane[1] = nullptr;
  EXPECT_EQ(_imgResize(&s, &d, 1), 3);
  s = src.img;
  d.plane[0] = nullptr;
  EXPECT_EQ(_imgResize(&s, &d, 1), 3);
  d = dst.img;
  d.width = 3;
  EXPECT_EQ(_imgResize(&s, &d, 1), 3);
  d = dst.img;
  s.height = 7;
  EXPECT_EQ(_imgResize(&s, &d, 1), 3);
  s = src.img;
  s.width = 65536;  // never read: refused before any table is built
  EXPECT_EQ(_imgResize(&s, &d, 1), 2);
  EXPECT_TRUE(AllEqual(dst.img, 0x5A));

  // Each of the four scratch blocks in turn.
  const int64_t live = MemLiveBlocks();
  for (int64_t n = 1; n <= 4; ++n) {
    test::AllocFailAt fail(n);
    EXPECT_EQ(_imgResize(&src.img, &dst.img, 1), -2) << "request " << n;
  }
  EXPECT_EQ(test::CountAllocs([&] { EXPECT_EQ(_imgResize(&src.img, &dst.img, 1), 0); }), 4);
  EXPECT_EQ(MemLiveBlocks(), live);
}

struct RefusalCase {
  uint32_t srcFmt, dstFmt;
  int32_t mode;
  int32_t res;
};

TEST(Resize, RefusalsLeaveTheDestinationUntouched) {
  const RefusalCase cases[] = {
      {RGBA32, RGBA32, 1, 2}, {GRAY8, GRAY8, 1, 2}, {YV12, YV12, 1, 2},         {NV12, NV12, 0, 2},
      {NV21, NV21, 2, 2},     {NV21, NV21, -1, 2},  {BGR24, BGR24, 2, 2},       {NV21, NV12, 0, -4},
      {NV21, NV12, 1, -4},    {NV21, NV12, 7, -4},  {PACKED32, PACKED32, 0, 2},
  };
  for (const RefusalCase& c : cases) {
    GuardImage src(c.srcFmt, 8, 6), dst(c.dstFmt, 4, 4);
    test::FillRandom(&src.img, 2);
    Fill(&dst.img, 0xC3);
    EXPECT_EQ(_imgResize(&src.img, &dst.img, c.mode), c.res)
        << c.srcFmt << "->" << c.dstFmt << " mode " << c.mode;
    EXPECT_TRUE(AllEqual(dst.img, 0xC3));
  }
  GuardImage img(NV21, 4, 4);
  EXPECT_EQ(_imgResize(nullptr, &img.img, 1), -1);
  EXPECT_EQ(_imgResize(&img.img, nullptr, 0), -1);
}

// Plain replication: dst(x, y) = src(x / k, y / k) for luma bytes and chroma pairs.
void ExpectReplicated(const ImageBuffer& src, const ImageBuffer& dst, int k) {
  for (int32_t y = 0; y < dst.height; ++y) {
    for (int32_t x = 0; x < dst.width; ++x) {
      ASSERT_EQ(At(dst, 0, y)[x], At(src, 0, y / k)[x / k]) << x << "," << y;
    }
  }
  for (int32_t y = 0; y < dst.height / 2; ++y) {
    for (int32_t x = 0; x < dst.width / 2; ++x) {
      for (int b = 0; b < 2; ++b) {
        ASSERT_EQ(At(dst, 1, y)[2 * x + b], At(src, 1, y / k)[2 * (x / k) + b]) << x << "," << y;
      }
    }
  }
}

TEST(ResizeNearest, Nv21FourTimesAndGeneralReplicate) {
  GuardImage src(NV21, 100, 50, 3);
  test::FillRandom(&src.img, 9);
  GuardImage four(NV21, 400, 200, 1), three(NV21, 300, 150, 2);
  // The 4x path needs no table; the general one builds one.
  EXPECT_EQ(test::CountAllocs([&] { EXPECT_EQ(_imgResize(&src.img, &four.img, 0), 0); }), 0);
  EXPECT_EQ(test::CountAllocs([&] { EXPECT_EQ(_imgResize(&src.img, &three.img, 0), 0); }), 1);
  ExpectReplicated(src.img, four.img, 4);
  ExpectReplicated(src.img, three.img, 3);
}

TEST(ResizeNearest, Nv21TableNotObtained) {
  GuardImage src(NV21, 100, 50), dst(NV21, 300, 150);
  test::FillRandom(&src.img, 4);
  Fill(&dst.img, 0x11);
  test::LogCapture log(1);
  {
    test::AllocFailAt fail(1);
    EXPECT_EQ(_imgResize(&src.img, &dst.img, 0), -2);
  }
  EXPECT_TRUE(AllEqual(dst.img, 0x11));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], test::E("Error! Alloc 600 mem failed! Line = " +
                                    std::to_string(tarn::kTagNearestTable) + ", res = -2\n"));
}

TEST(ResizeNearest, Nv21EmptyDestination) {
  GuardImage src(NV21, 8, 8), dst(NV21, 4, 4);
  ImageBuffer d = dst.img;
  d.height = 0;
  EXPECT_EQ(_imgResize(&src.img, &d, 0), 2);
}

TEST(ResizeNearest, PackedAndPlanarFormats) {
  // 3 x 2 -> 6 x 5: columns 0 0 1 1 2 2, rows trunc(y * 0.4) = 0 0 0 1 1.
  const int rows[5] = {0, 0, 0, 1, 1};
  GuardImage src(BGR24, 3, 2), dst(BGR24, 6, 5, 2);
  test::FillRandom(&src.img, 6);
  ASSERT_EQ(_imgResize(&src.img, &dst.img, 0), 0);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(At(dst.img, 0, y)[3 * x + c], At(src.img, 0, rows[y])[3 * (x / 2) + c]);
      }
    }
  }
  GuardImage s444(YUV444P, 3, 2), d444(YUV444P, 6, 5);
  test::FillRandom(&s444.img, 8);
  ASSERT_EQ(_imgResize(&s444.img, &d444.img, 0), 0);
  for (int p = 0; p < 3; ++p) {
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(At(d444.img, p, y)[x], At(s444.img, p, rows[y])[x / 2]);
      }
    }
  }
  // YV12 6 x 4 -> 12 x 8: chroma 3 x 2 -> 6 x 4 doubles too.
  GuardImage sy(YV12, 6, 4), dy(YV12, 12, 8);
  test::FillRandom(&sy.img, 10);
  ASSERT_EQ(_imgResize(&sy.img, &dy.img, 0), 0);
  for (int p = 0; p < 3; ++p) {
    const int f = p == 0 ? 1 : 2;
    for (int y = 0; y < 8 / f; ++y) {
      for (int x = 0; x < 12 / f; ++x) {
        EXPECT_EQ(At(dy.img, p, y)[x], At(sy.img, p, y / 2)[x / 2]) << p;
      }
    }
  }
}

TEST(ResizePacked, TwoToFourColumnsClampAtTheLastColumn) {
  GuardImage src(BGR24, 2, 1), dst(BGR24, 4, 1);
  const uint8_t px[6] = {10, 0, 255, 21, 101, 0};
  std::memcpy(src.img.plane[0], px, 6);
  ASSERT_EQ(_imgResize(&src.img, &dst.img, 1), 0);
  // Positions 0, 0.5, 1, 1.5: half-way values round half up; the last two read column 1.
  const uint8_t want[12] = {10, 0, 255, 16, 51, 128, 21, 101, 0, 21, 101, 0};
  EXPECT_EQ(std::memcmp(dst.img.plane[0], want, 12), 0);

  GuardImage s4(BGRA32, 2, 2), d4(BGRA32, 3, 3);
  const uint8_t q[16] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150};
  std::memcpy(At(s4.img, 0, 0), q, 8);
  std::memcpy(At(s4.img, 0, 1), q + 8, 8);
  ASSERT_EQ(_imgResize(&s4.img, &d4.img, 1), 0);
  // Position (2/3, 2/3) of the 2 x 2 block: bilinear mix, rounded.
  for (int c = 0; c < 4; ++c) {
    const double o = 2.0 / 3.0;
    const double v = (1 - o) * (1 - o) * q[c] + o * (1 - o) * q[4 + c] + (1 - o) * o * q[8 + c] +
                     o * o * q[12 + c];
    EXPECT_NEAR(At(d4.img, 0, 1)[4 + c], v + 0.5, 1.0) << c;
    EXPECT_EQ(At(d4.img, 0, 2)[8 + c], q[12 + c]);  // clamped to the last row and column
  }
}

}  // namespace
}  // namespace tarn
