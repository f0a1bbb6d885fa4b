#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "src/image/convert.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/targets.h"

namespace tarn {
namespace {

// The float rule written out independently of the library: fused steps, +0.5 in double,
// saturate, truncate.
uint8_t Store(float x) {
  double d = static_cast<double>(x) + 0.5;
  return static_cast<uint8_t>(d < 0 ? 0 : d > 255 ? 255 : d);
}
void Forward(int r8, int g8, int b8, uint8_t out[3]) {
  const float r = static_cast<float>(r8), g = static_cast<float>(g8), b = static_cast<float>(b8);
  out[0] = Store(std::fma(b, 0.114f, std::fma(r, 0.299f, g * 0.587f)));
  out[1] = Store(std::fma(b, 0.5f, std::fma(r, -0.16875f, g * -0.33126f)) + 128.0f);
  out[2] = Store(std::fma(b, -0.08131f, std::fma(r, 0.5f, g * -0.41869f)) + 128.0f);
}
void Inverse(int y8, int cb8, int cr8, uint8_t out[3]) {
  const float y = static_cast<float>(y8), u = static_cast<float>(cb8 - 128),
              v = static_cast<float>(cr8 - 128);
  out[0] = Store(std::fma(v, 1.402f, y));
  out[1] = Store(std::fma(v, -0.71414f, std::fma(u, -0.34413f, y)));
  out[2] = Store(std::fma(u, 1.772f, y));
}

struct Img {
  Img(uint32_t format, int32_t w, int32_t h, uint8_t fill = 0xEE) {
    img.format = format;
    img.width = w;
    img.height = h;
    int32_t p[3] = {w, 0, 0};
    int n = 1;
    switch (format) {
      case BGR24:
      case RGB24:
        p[0] = 3 * w;
        break;
      case BGRA32:
        p[0] = 4 * w;
        break;
      case NV21:
        p[1] = w;
        n = 2;
        break;
      case YUV444P:
        p[1] = p[2] = w;
        n = 3;
        break;
      case YV12:
        p[1] = p[2] = w / 2;
        n = 3;
        break;
      default:
        break;
    }
    for (int i = 0; i < n; ++i) {
      const int32_t rows = (i > 0 && format != YUV444P) ? h / 2 : h;
      bytes[i].assign(static_cast<size_t>(p[i]) * static_cast<size_t>(rows > 0 ? rows : 0), fill);
      img.plane[i] = bytes[i].data();
      img.stride[i] = p[i];
    }
  }
  uint8_t* row(int p, int r) { return img.plane[p] + static_cast<int64_t>(r) * img.stride[p]; }
  ImageBuffer img{};
  std::vector<uint8_t> bytes[3];
};

// (R, G, B) -> (Y, Cb, Cr) through BGRA32 -> YUV444P, and luma through the other routines.
TEST(Colour, ForwardValues) {
  struct Case {
    uint8_t rgb[3], ycc[3];
  } cases[] = {
      {{255, 0, 0}, {76, 85, 255}},  {{0, 255, 0}, {150, 44, 21}},
      {{0, 0, 255}, {29, 255, 107}}, {{255, 255, 255}, {255, 128, 128}},
      {{0, 0, 0}, {0, 128, 128}},    {{128, 128, 128}, {128, 128, 128}},
      {{3, 39, 15}, {25, 0, 0}},  // exact luma 25.5, just below in float
  };
  for (const Case& c : cases) {
    Img src(BGRA32, 1, 1);
    src.bytes[0] = {c.rgb[2], c.rgb[1], c.rgb[0], 7};
    src.img.plane[0] = src.bytes[0].data();
    Img yuv(YUV444P, 1, 1);
    ASSERT_EQ(_imgConvert(&src.img, &yuv.img), 0);
    EXPECT_EQ(yuv.bytes[0][0], c.ycc[0]);
    if (c.ycc[1]) {
      EXPECT_EQ(yuv.bytes[1][0], c.ycc[1]);
      EXPECT_EQ(yuv.bytes[2][0], c.ycc[2]);
    }
    Img gray(GRAY8, 1, 1);
    ASSERT_EQ(_imgConvert(&src.img, &gray.img), 0);
    EXPECT_EQ(gray.bytes[0][0], c.ycc[0]);
  }
}

TEST(Colour, InverseValues) {
  struct Case {
    uint8_t ycc[3], rgb[3];
  } cases[] = {
      {{76, 85, 255}, {254, 0, 0}},
      {{100, 128, 128}, {100, 100, 100}},
      {{255, 128, 255}, {255, 164, 255}},
      {{0, 0, 128}, {0, 44, 0}},
  };
  for (const Case& c : cases) {
    for (uint32_t fmt : {NV21, YV12}) {
      Img src(fmt, 2, 2);
      std::memset(src.bytes[0].data(), c.ycc[0], 4);
      if (fmt == NV21) {
        src.bytes[1] = {c.ycc[2], c.ycc[1]};
      } else {
        src.bytes[1] = {c.ycc[2]};
        src.bytes[2] = {c.ycc[1]};
      }
      for (int p = 1; p < 3; ++p)
        if (!src.bytes[p].empty()) src.img.plane[p] = src.bytes[p].data();
      Img rgb(RGB24, 2, 2), bgr(BGR24, 2, 2);
      ASSERT_EQ(_imgConvert(&src.img, &rgb.img), 0);
      ASSERT_EQ(_imgConvert(&src.img, &bgr.img), 0);
      for (int px = 0; px < 4; ++px) {
        for (int k = 0; k < 3; ++k) {
          EXPECT_EQ(rgb.bytes[0][static_cast<size_t>(3 * px + k)], c.rgb[k]) << fmt;
          EXPECT_EQ(bgr.bytes[0][static_cast<size_t>(3 * px + 2 - k)], c.rgb[k]) << fmt;
        }
      }
    }
  }
}

TEST(Colour, RedOverBlackBlock) {
  for (uint32_t fmt : {BGR24, RGB24, BGRA32}) {
    const int bpp = fmt == BGRA32 ? 4 : 3;
    const int red = fmt == RGB24 ? 0 : 2;
    Img src(fmt, 2, 2, 0);
    src.row(0, 0)[red] = 255;
    src.row(0, 0)[bpp + red] = 255;
    Img nv21(NV21, 2, 2);
    ASSERT_EQ(_imgConvert(&src.img, &nv21.img), 0);
    EXPECT_EQ(nv21.bytes[0], (std::vector<uint8_t>{76, 76, 0, 0})) << fmt;
    EXPECT_EQ(nv21.bytes[1], (std::vector<uint8_t>{192, 106})) << fmt;
    Img yv12(YV12, 2, 2);
    ASSERT_EQ(_imgConvert(&src.img, &yv12.img), 0);
    EXPECT_EQ(yv12.bytes[1][0], 192);
    EXPECT_EQ(yv12.bytes[2][0], 106);
  }
}

// (3, 39, 15) has exact luma 25.5: 25 by the store rule, 26 in the grouped columns of RGB24 to
// NV21 (the first 8*floor(width/8)); every other routine and the remaining columns give 25.
TEST(Colour, HalfwayLumaByRoutineAndColumn) {
  for (int wide : {0, 1}) {
    test::ForEachTarget([&](const std::string& name) {
      SCOPED_TRACE(name);
      const int32_t w = 8 * (1 + wide) + 2, h = 2;
      for (uint32_t fmt : {BGR24, RGB24, BGRA32}) {
        const int bpp = fmt == BGRA32 ? 4 : 3;
        Img src(fmt, w, h, 0);
        for (int r = 0; r < h; ++r)
          for (int x = 0; x < w; ++x) {
            uint8_t* p = src.row(0, r) + x * bpp;
            p[0] = fmt == RGB24 ? 3 : 15;
            p[1] = 39;
            p[2] = fmt == RGB24 ? 15 : 3;
          }
        for (uint32_t dfmt : {NV21, YV12, GRAY8}) {
          if (dfmt == GRAY8 && fmt == RGB24) continue;
          Img dst(dfmt, w, h);
          ASSERT_EQ(_imgConvert(&src.img, &dst.img), 0);
          for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) {
              const int want = (fmt == RGB24 && dfmt == NV21 && x < w / 8 * 8) ? 26 : 25;
              ASSERT_EQ(dst.row(0, r)[x], want) << fmt << "->" << dfmt << " x " << x;
            }
        }
      }
    });
  }
}

TEST(Colour, OddSizes) {
  {  // 5x4 BGR24 -> YV12: luma column 4 unwritten, two chroma samples per row.
    Img src(BGR24, 5, 4, 100);
    Img dst(YV12, 5, 4);
    dst.img.stride[1] = dst.img.stride[2] = 3;
    dst.bytes[1].assign(6, 0xEE);
    dst.bytes[2].assign(6, 0xEE);
    dst.img.plane[1] = dst.bytes[1].data();
    dst.img.plane[2] = dst.bytes[2].data();
    ASSERT_EQ(_imgConvert(&src.img, &dst.img), 0);
    for (int r = 0; r < 4; ++r) {
      EXPECT_EQ(dst.row(0, r)[3], 100);
      EXPECT_EQ(dst.row(0, r)[4], 0xEE);
    }
    EXPECT_EQ(dst.bytes[1], (std::vector<uint8_t>{128, 128, 0xEE, 128, 128, 0xEE}));
    EXPECT_EQ(dst.bytes[2], (std::vector<uint8_t>{128, 128, 0xEE, 128, 128, 0xEE}));
  }
  {  // 4x3: luma row 2 unwritten, one chroma row.
    Img src(BGR24, 4, 3, 100);
    Img dst(YV12, 4, 3);
    ASSERT_EQ(_imgConvert(&src.img, &dst.img), 0);
    EXPECT_EQ(std::vector<uint8_t>(dst.row(0, 1), dst.row(0, 1) + 4), std::vector<uint8_t>(4, 100));
    EXPECT_EQ(std::vector<uint8_t>(dst.row(0, 2), dst.row(0, 2) + 4),
              std::vector<uint8_t>(4, 0xEE));
    EXPECT_EQ(dst.bytes[1], (std::vector<uint8_t>{128, 128}));
  }
  for (auto [w, h] : {std::pair{6, 5}, std::pair{5, 4}}) {  // NV21 to colour: nothing
    Img src(NV21, w, h, 60);
    Img dst(RGB24, w, h);
    ASSERT_EQ(_imgConvert(&src.img, &dst.img), 0);
    EXPECT_EQ(dst.bytes[0], std::vector<uint8_t>(dst.bytes[0].size(), 0xEE));
  }
  {  // YV12 5x4 to RGB24: columns 0 to 3.
    Img src(YV12, 5, 4, 128);
    Img dst(RGB24, 5, 4);
    ASSERT_EQ(_imgConvert(&src.img, &dst.img), 0);
    for (int r = 0; r < 4; ++r) {
      EXPECT_EQ(std::vector<uint8_t>(dst.row(0, r), dst.row(0, r) + 12),
                std::vector<uint8_t>(12, 128));
      EXPECT_EQ(std::vector<uint8_t>(dst.row(0, r) + 12, dst.row(0, r) + 15),
                std::vector<uint8_t>(3, 0xEE));
    }
  }
}

// Camera widths whose rows end in a partial vector on some target (4000 and 4001 on 512-bit
// vectors, 4001 everywhere) or in whole ones (3968, 4032): vector against scalar on every
// target, each plane ending at a guard page, padded pitches included.
TEST(Colour, WideRowsMatchScalar) {
  struct Case {
    uint32_t src, dst;
  };
  const Case cases[] = {{BGR24, GRAY8}, {BGRA32, GRAY8}, {BGRA32, YUV444P}, {RGB24, NV21},
                        {NV21, RGB24},  {NV21, BGR24},   {BGR24, NV21},     {BGR24, YV12},
                        {RGB24, YV12},  {BGRA32, NV21},  {BGRA32, YV12}};
  test::ForEachTarget([&](const std::string& target) {
    if (target == "scalar") return;
    uint32_t seed = 3;
    for (const Case& c : cases) {
      for (int32_t w : {3968, 4000, 4001, 4032}) {
        for (int32_t pad : {0, 6}) {
          SCOPED_TRACE(testing::Message()
                       << target << " " << c.src << "->" << c.dst << " " << w << " pad " << pad);
          test::GuardImage src(c.src, w, 4, pad), vec(c.dst, w, 4, pad), ref(c.dst, w, 4, pad);
          test::FillRandom(&src.img, ++seed);
          ASSERT_EQ(_imgConvert(&src.img, &vec.img), 0);
          {
            test::ScopedScalar scalar;
            ASSERT_EQ(_imgConvert(&src.img, &ref.img), 0);
          }
          ASSERT_EQ(test::DiffImages(vec.img, ref.img), "");
        }
      }
    }
  });
}

// The pairs computed block by block with the store rule.
struct Pair {
  uint32_t src, dst;
};
constexpr Pair k420Pairs[] = {
    {BGR24, NV21}, {BGR24, YV12}, {RGB24, YV12}, {BGRA32, NV21}, {BGRA32, YV12}};

// Rows narrower than a vector, one vector and a part of the next, odd widths (a last column
// without a block) and odd heights (a last row without one): vector against scalar, every
// target, guard pages after every plane.
TEST(Colour, NarrowAndOdd420MatchScalar) {
  test::ForEachTarget([&](const std::string& target) {
    if (target == "scalar") return;
    uint32_t seed = 5;
    for (const Pair& c : k420Pairs)
      for (int32_t w = 2; w <= 2 * 64 + 1; ++w)
        for (int32_t h : {2, 3, 5}) {
          SCOPED_TRACE(testing::Message()
                       << target << " " << c.src << "->" << c.dst << " " << w << "x" << h);
          test::GuardImage src(c.src, w, h, w % 3), vec(c.dst, w, h), ref(c.dst, w, h);
          test::FillRandom(&src.img, ++seed);
          ASSERT_EQ(_imgConvert(&src.img, &vec.img), 0);
          {
            test::ScopedScalar scalar;
            ASSERT_EQ(_imgConvert(&src.img, &ref.img), 0);
          }
          ASSERT_EQ(test::DiffImages(vec.img, ref.img), "");
        }
  });
}

constexpr int32_t kSide = 4096;  // 4096 x 4096 = every 24-bit triple once

// Every (Y, Cb, Cr) once: each 2x2 block holds four lumas of one chroma pair, 64 blocks per pair;
// from NV21 and from YV12.
TEST(ColourExhaustive, Nv21ToColourEveryTriple) {
  Img src(NV21, kSide, kSide), yv12(YV12, kSide, kSide);
  for (int32_t by = 0; by < kSide / 2; ++by) {
    uint8_t* vu = src.row(1, by);
    for (int32_t bx = 0; bx < kSide / 2; ++bx) {
      const int32_t block = by * (kSide / 2) + bx;
      const int32_t pair = block / 64, y0 = (block % 64) * 4;
      vu[2 * bx] = static_cast<uint8_t>(pair & 255);     // Cr
      vu[2 * bx + 1] = static_cast<uint8_t>(pair >> 8);  // Cb
      yv12.row(1, by)[bx] = vu[2 * bx];
      yv12.row(2, by)[bx] = vu[2 * bx + 1];
      for (int k = 0; k < 4; ++k)
        src.row(0, 2 * by + k / 2)[2 * bx + (k & 1)] = static_cast<uint8_t>(y0 + k);
    }
  }
  yv12.bytes[0] = src.bytes[0];
  for (uint32_t fmt : {RGB24, BGR24}) {
    Img want(fmt, kSide, kSide);
    const int ir = fmt == RGB24 ? 0 : 2;
    for (int32_t r = 0; r < kSide; ++r) {
      const uint8_t* vu = src.row(1, r / 2);
      for (int32_t x = 0; x < kSide; ++x) {
        uint8_t c[3];
        Inverse(src.row(0, r)[x], vu[(x & ~1) + 1], vu[x & ~1], c);
        uint8_t* o = want.row(0, r) + 3 * x;
        o[ir] = c[0];
        o[1] = c[1];
        o[2 - ir] = c[2];
      }
    }
    test::ForEachTarget([&](const std::string& name) {
      for (Img* in : {&src, &yv12}) {
        Img got(fmt, kSide, kSide);
        ASSERT_EQ(_imgConvert(&in->img, &got.img), 0);
        if (got.bytes[0] == want.bytes[0]) continue;
        for (size_t i = 0; i < got.bytes[0].size(); ++i)
          ASSERT_EQ(got.bytes[0][i], want.bytes[0][i])
              << name << " " << in->img.format << " to " << fmt << " byte " << i;
      }
    });
  }
}

// Every (R, G, B) once through colour to luma (both source formats), colour to 4:4:4, the
// vector against the scalar RGB24 to NV21, and every source format to NV21 and YV12.
TEST(ColourExhaustive, ColourToLumaAnd444EveryTriple) {
  Img bgra(BGRA32, kSide, kSide), bgr(BGR24, kSide, kSide), rgb(RGB24, kSide, kSide);
  Img want(YUV444P, kSide, kSide);
  for (int32_t i = 0; i < kSide * kSide; ++i) {
    const uint8_t r = static_cast<uint8_t>(i >> 16), g = static_cast<uint8_t>(i >> 8),
                  b = static_cast<uint8_t>(i);
    uint8_t* p = bgra.bytes[0].data() + 4 * static_cast<size_t>(i);
    p[0] = b, p[1] = g, p[2] = r, p[3] = static_cast<uint8_t>(i * 7);
    uint8_t* q = bgr.bytes[0].data() + 3 * static_cast<size_t>(i);
    q[0] = b, q[1] = g, q[2] = r;
    uint8_t* s = rgb.bytes[0].data() + 3 * static_cast<size_t>(i);
    s[0] = r, s[1] = g, s[2] = b;
    uint8_t c[3];
    Forward(r, g, b, c);
    for (int k = 0; k < 3; ++k) want.bytes[k][static_cast<size_t>(i)] = c[k];
  }
  const auto source = [&](uint32_t fmt) -> Img& {
    return fmt == BGRA32 ? bgra : fmt == BGR24 ? bgr : rgb;
  };
  Img nvRef(NV21, kSide, kSide);
  std::vector<Img> ref420;
  ref420.reserve(std::size(k420Pairs));
  {
    test::ScopedScalar scalar;
    ASSERT_EQ(_imgConvert(&rgb.img, &nvRef.img), 0);
    for (const Pair& c : k420Pairs) {
      ref420.emplace_back(c.dst, kSide, kSide);
      ASSERT_EQ(_imgConvert(&source(c.src).img, &ref420.back().img), 0);
    }
  }
  test::ForEachTarget([&](const std::string& name) {
    SCOPED_TRACE(name);
    Img yuv(YUV444P, kSide, kSide);
    ASSERT_EQ(_imgConvert(&bgra.img, &yuv.img), 0);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(yuv.bytes[k] == want.bytes[k]) << "plane " << k;
    for (Img* src : {&bgra, &bgr}) {
      Img gray(GRAY8, kSide, kSide);
      ASSERT_EQ(_imgConvert(&src->img, &gray.img), 0);
      ASSERT_TRUE(gray.bytes[0] == want.bytes[0]) << "luma from " << src->img.format;
    }
    Img nv(NV21, kSide, kSide);
    ASSERT_EQ(_imgConvert(&rgb.img, &nv.img), 0);
    ASSERT_TRUE(nv.bytes[0] == nvRef.bytes[0] && nv.bytes[1] == nvRef.bytes[1]);
    // 4:2:0 with the store rule: the luma of every triple, the chroma against the scalar.
    for (size_t i = 0; i < std::size(k420Pairs); ++i) {
      const Pair& c = k420Pairs[i];
      Img out(c.dst, kSide, kSide);
      ASSERT_EQ(_imgConvert(&source(c.src).img, &out.img), 0);
      ASSERT_TRUE(out.bytes[0] == want.bytes[0]) << "luma " << c.src << "->" << c.dst;
      for (int k = 1; k < 3; ++k)
        ASSERT_TRUE(out.bytes[k] == ref420[i].bytes[k]) << "chroma " << c.src << "->" << c.dst;
    }
  });
}

// The block-wise pairs: RGB24 to NV21 (grouped form) and those with the store rule.
constexpr Pair kBlockPairs[] = {{RGB24, NV21}, {BGR24, NV21},  {BGR24, YV12},
                                {RGB24, YV12}, {BGRA32, NV21}, {BGRA32, YV12}};

// Vector against scalar on 4M random pixels: blocks of unrelated colours reach block values
// much nearer a rounding step than the ordered triples above.
TEST(ColourExhaustive, BlockChromaRandomBlocks) {
  for (const Pair& c : kBlockPairs) {
    SCOPED_TRACE(testing::Message() << c.src << "->" << c.dst);
    test::GuardImage src(c.src, kSide, 1024);
    test::FillRandom(&src.img, 11);
    test::GuardImage ref(c.dst, kSide, 1024);
    {
      test::ScopedScalar scalar;
      ASSERT_EQ(_imgConvert(&src.img, &ref.img), 0);
    }
    test::ForEachTarget([&](const std::string& name) {
      test::GuardImage out(c.dst, kSide, 1024);
      ASSERT_EQ(_imgConvert(&src.img, &out.img), 0);
      ASSERT_EQ(test::DiffImages(out.img, ref.img), "") << name;
    });
  }
}

// Blocks whose exact chroma lies within 4e-4 of a rounding step (the same steps for the grouped
// form and the store rule), each alone in its run of columns among grey blocks (far from every
// step), so no neighbour decides how its run is computed: vector against scalar on every
// target. Runs of 16 columns put one in every chunk of the narrower kernels; runs of 64, at an
// offset that moves along the row, leave whole 32-column parts of the widest kernels' chunks
// without one.
TEST(ColourExhaustive, BlockChromaNearStepBlocks) {
  constexpr int32_t kW = 4096, kH = 64;
  for (int32_t run : {16, 64}) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    Img rgb(RGB24, kW, kH, 128);
    uint32_t state = 7;
    const auto next = [&] {
      state = state * 1664525u + 1013904223u;
      return static_cast<uint8_t>(state >> 24);
    };
    int found = 0;
    for (int32_t i = 0; i < kH; i += 2) {
      for (int32_t j = 0; j < kW; j += run) {
        uint8_t px[4][3];
        for (;;) {
          int64_t s[3] = {0, 0, 0};
          for (auto& p : px)
            for (int c = 0; c < 3; ++c) s[c] += p[c] = next();
          // 400000 times the block value plus a half, for Cb and Cr.
          const int64_t n[2] = {51400000 - 16875 * s[0] - 33126 * s[1] + 50000 * s[2],
                                51400000 + 50000 * s[0] - 41869 * s[1] - 8131 * s[2]};
          bool near = false;
          for (int64_t v : n) near |= std::min(v % 400000, 400000 - v % 400000) < 160;
          if (near) break;
        }
        const int32_t x = j + 2 * ((found * 5 + i / 2) % (run / 2));
        for (int k = 0; k < 4; ++k)
          std::memcpy(rgb.row(0, i + k / 2) + 3 * (x + (k & 1)), px[k], 3);
        ++found;
      }
    }
    ASSERT_EQ(found, kW / run * kH / 2);
    for (const Pair& c : kBlockPairs) {
      SCOPED_TRACE(testing::Message() << c.src << "->" << c.dst);
      Img src(c.src, kW, kH);
      const int bpp = c.src == BGRA32 ? 4 : 3;
      const bool redFirst = c.src == RGB24;
      for (int32_t r = 0; r < kH; ++r)
        for (int32_t x = 0; x < kW; ++x) {
          const uint8_t* p = rgb.row(0, r) + 3 * x;
          uint8_t* q = src.row(0, r) + bpp * x;
          q[0] = redFirst ? p[0] : p[2], q[1] = p[1], q[2] = redFirst ? p[2] : p[0];
        }
      Img ref(c.dst, kW, kH);
      {
        test::ScopedScalar scalar;
        ASSERT_EQ(_imgConvert(&src.img, &ref.img), 0);
      }
      test::ForEachTarget([&](const std::string& name) {
        Img out(c.dst, kW, kH);
        ASSERT_EQ(_imgConvert(&src.img, &out.img), 0);
        ASSERT_EQ(test::DiffImages(out.img, ref.img), "") << name;
      });
    }
  }
}

}  // namespace
}  // namespace tarn
