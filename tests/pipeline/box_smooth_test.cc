#include "src/pipeline/box_smooth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "src/base/mem.h"
#include "src/base/tags.h"
#include "src/pipeline/box_kernels.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/log_capture.h"
#include "tests/support/targets.h"

namespace tarn {
namespace {

// A plane whose last row ends right before a guard page.
struct GuardPlane {
  GuardPlane(int32_t w, int32_t h, int32_t pad = 0)
      : buf(static_cast<size_t>(w + pad) * static_cast<size_t>(h - 1) + static_cast<size_t>(w)) {
    plane = GrayPlane{buf.data(), w + pad, w, h};
  }
  uint8_t& at(int32_t x, int32_t y) {
    return plane.data[static_cast<int64_t>(y) * plane.pitch + x];
  }
  test::GuardBuffer buf;
  GrayPlane plane;
};

void Fill(GrayPlane* p, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < p->height; ++y)
    for (int32_t x = 0; x < p->width; ++x)
      p->data[static_cast<int64_t>(y) * p->pitch + x] = static_cast<uint8_t>(rng());
}

std::vector<uint8_t> Rows(const GrayPlane& p) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < p.height; ++y)
    out.insert(out.end(), p.data + static_cast<int64_t>(y) * p.pitch,
               p.data + static_cast<int64_t>(y) * p.pitch + p.width);
  return out;
}

// Independent reference: direct window sums, the reciprocal form in the interior blocks of
// eight from column r, the division form elsewhere.
std::vector<uint8_t> Reference(const GrayPlane& p, int32_t r) {
  const int32_t W = p.width, H = p.height;
  const int32_t nb = W - 2 * r >= 8 ? (W - 2 * r) / 8 : 0;
  std::vector<uint8_t> out(static_cast<size_t>(W) * H);
  for (int32_t y = 0; y < H; ++y) {
    const int32_t lo = std::max(0, y - r), hi = std::min(H, y + r + 1);
    for (int32_t x = 0; x < W; ++x) {
      const int32_t L = std::max(0, x - r), R = std::min(W, x + r + 1);
      int64_t s = 0;
      for (int32_t yy = lo; yy < hi; ++yy)
        for (int32_t xx = L; xx < R; ++xx) s += p.data[static_cast<int64_t>(yy) * p.pitch + xx];
      const int64_t n = int64_t{R - L} * (hi - lo);
      int64_t v;
      if (x >= r && x < r + 8 * nb) {
        const int64_t m =
            static_cast<int64_t>(2147483648.0f / static_cast<float>((2 * r + 1) * (hi - lo)));
        v = std::min<int64_t>((2 * s * m + (int64_t{1} << 31)) >> 32, 255);
      } else {
        v = (s + (n >> 1)) / n;
      }
      out[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(v);
    }
  }
  return out;
}

struct Shape {
  int32_t w, h, r, pad;
};

TEST(BoxFilter, MatchesDirectWindowSumsOnEveryTarget) {
  const Shape shapes[] = {{11, 12, 5, 0},
                          {17, 12, 5, 3},
                          {18, 13, 5, 0},
                          {19, 30, 5, 1},
                          {26, 14, 5, 0},
                          {33, 21, 5, 7},
                          {64, 23, 5, 0},
                          {101, 40, 5, 5},
                          {3, 4, 1, 0},
                          {12, 5, 1, 2},
                          {29, 9, 2, 0},
                          {37, 17, 3, 1},
                          {45, 16, 7, 0},
                          {70, 33, 15, 4},
                          {259, 37, 5, 0},
                          {9, 10, 4, 0},
                          // 12 MP widths and rows ending 1..7 columns past a whole block, on the
                          // 16-bit (r <= 7) and the 32-bit sums.
                          {4000, 12, 5, 0},
                          {4001, 12, 5, 3},
                          {4032, 12, 5, 0},
                          {4001, 20, 9, 1},
                          {4003, 20, 8, 0},
                          {1007, 20, 9, 2},
                          {30, 20, 8, 0}};
  uint32_t seed = 1;
  for (const Shape& s : shapes) {
    GuardPlane src(s.w, s.h, s.pad);
    Fill(&src.plane, seed++);
    const std::vector<uint8_t> want = Reference(src.plane, s.r);
    test::ForEachTarget([&](const std::string& target) {
      // The mode flag is accepted but changes nothing.
      for (int32_t flag : {0, 1}) {
        GuardPlane dst(s.w, s.h, s.pad + 1);
        ASSERT_EQ(_boxFilter(&src.plane, &dst.plane, s.r, flag), 0);
        ASSERT_EQ(Rows(dst.plane), want)
            << target << " " << s.w << "x" << s.h << " r " << s.r << " flag " << flag;
      }
    });
  }
}

// Also the largest sums of each path: r = 7 is the widest window with 16-bit sums.
TEST(BoxFilter, UniformPlaneUnchanged) {
  for (int32_t r : {1, 5, 7, 8}) {
    for (uint8_t v : {0, 1, 77, 128, 254, 255}) {
      test::ForEachTarget([&](const std::string& target) {
        GuardPlane src(40, 20), dst(40, 20);
        for (int32_t y = 0; y < 20; ++y) std::memset(&src.at(0, y), v, 40);
        ASSERT_EQ(_boxFilter(&src.plane, &dst.plane, r, 0), 0);
        EXPECT_EQ(Rows(dst.plane), std::vector<uint8_t>(800, v))
            << target << " r " << r << " " << int{v};
      });
    }
  }
}

TEST(BoxFilter, CornerIsTheRoundedMeanOfItsSixBySixBlock) {
  GuardPlane src(30, 20), dst(30, 20);
  Fill(&src.plane, 7);
  int32_t s = 0;
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) s += src.at(x, y);
  ASSERT_EQ(_boxFilter(&src.plane, &dst.plane, 5, 1), 0);
  EXPECT_EQ(dst.at(0, 0), (s + 18) / 36);
}

TEST(BoxFilter, SingleSpikeSpreadsToItsNeighbourhood) {
  GuardPlane src(41, 37), dst(41, 37);
  for (int32_t y = 0; y < 37; ++y) std::memset(&src.at(0, y), 0, 41);
  src.at(20, 15) = 255;
  ASSERT_EQ(_boxFilter(&src.plane, &dst.plane, 5, 1), 0);
  for (int32_t y = 0; y < 37; ++y)
    for (int32_t x = 0; x < 41; ++x) {
      const bool near = std::abs(x - 20) <= 5 && std::abs(y - 15) <= 5;
      ASSERT_EQ(dst.at(x, y), near ? 2 : 0) << x << "," << y;
    }
}

// Rows 4 and H - 5 have 10-row windows: n = 110, whose reciprocal lies below 2^31 / 110, so an
// exact half rounds down in the interior and up in the division columns.
TEST(BoxFilter, ExactHalvesOfTenRowWindows) {
  const int32_t W = 26, H = 14;
  for (int32_t row : {4, H - 5}) {
    GuardPlane src(W, H), dst(W, H);
    for (int32_t y = 0; y < H; ++y) std::memset(&src.at(0, y), 0, W);
    // Window of column 8 (interior) in the chosen row: columns 3..13, rows row-4 .. row+5 or
    // row-5 .. row+4; sum 110 * 100 + 55 = 11055 placed in rows that both windows share.
    const int32_t y0 = row == 4 ? 0 : H - 10;
    int32_t left = 11055;
    for (int32_t y = y0; y < y0 + 10 && left > 0; ++y)
      for (int32_t x = 3; x <= 13 && left > 0; ++x) {
        const int32_t v = std::min(left, 255);
        src.at(x, y) = static_cast<uint8_t>(v);
        left -= v;
      }
    test::ForEachTarget([&](const std::string& target) {
      ASSERT_EQ(_boxFilter(&src.plane, &dst.plane, 5, 1), 0);
      EXPECT_EQ(dst.at(8, row), 100) << target << " row " << row;
    });
    // The same window sum in a division column rounds the half up.
    GuardPlane src2(12, 14), dst2(12, 14);
    for (int32_t y = 0; y < 14; ++y) std::memset(&src2.at(0, y), 0, 12);
    left = 11055;
    for (int32_t y = y0; y < y0 + 10 && left > 0; ++y)
      for (int32_t x = 0; x <= 10 && left > 0; ++x) {
        const int32_t v = std::min(left, 255);
        src2.at(x, y) = static_cast<uint8_t>(v);
        left -= v;
      }
    ASSERT_EQ(_boxFilter(&src2.plane, &dst2.plane, 5, 1), 0);
    EXPECT_EQ(dst2.at(5, row), 101) << "row " << row;
  }
}

TEST(BoxFilter, RefusalsInOrder) {
  GuardPlane a(11, 12), b(11, 12), c(10, 12), d(11, 11), e(11, 13);
  Fill(&a.plane, 3);
  const std::vector<uint8_t> before = Rows(b.plane);
  EXPECT_EQ(_boxFilter(nullptr, &b.plane, 5, 1), -1);
  EXPECT_EQ(_boxFilter(&a.plane, nullptr, 5, 1), -1);
  EXPECT_EQ(_boxFilter(&a.plane, &b.plane, 0, 1), -1);
  EXPECT_EQ(_boxFilter(&a.plane, &a.plane, 0, 1), -1);
  EXPECT_EQ(_boxFilter(&a.plane, &a.plane, 5, 1), 4);
  EXPECT_EQ(_boxFilter(&a.plane, &c.plane, 5, 2), 2);
  EXPECT_EQ(_boxFilter(&a.plane, &e.plane, 5, 1), 2);
  EXPECT_EQ(_boxFilter(&a.plane, &b.plane, 5, 2), 4);
  EXPECT_EQ(_boxFilter(&a.plane, &b.plane, 5, -1), 4);
  EXPECT_EQ(_boxFilter(&a.plane, &b.plane, INT64_MAX, 1), 4);
  GuardPlane c2(10, 12), d2(11, 11);
  EXPECT_EQ(_boxFilter(&c.plane, &c2.plane, 5, 1), 4);
  EXPECT_EQ(_boxFilter(&d.plane, &d2.plane, 5, 1), 4);
  EXPECT_EQ(Rows(b.plane), before);
  GrayPlane noData{nullptr, 11, 11, 12};
  EXPECT_EQ(_boxFilter(&a.plane, &noData, 5, 1), -1);
  // 11 x 12 is the smallest plane an 11 x 11 window fits; every column takes the division form.
  EXPECT_EQ(_boxFilter(&a.plane, &b.plane, 5, 1), 0);
  EXPECT_EQ(Rows(b.plane), Reference(a.plane, 5));
}

// The widest window the vector interior takes (221 x 221), at its largest sums and on random
// bytes, against the scalar path.
TEST(BoxFilter, WidestVectorWindowEqualsScalar) {
  const int32_t W = 243, H = 230, r = 110;
  GuardPlane full(W, H), src(W, H, 5);
  for (int32_t y = 0; y < H; ++y) std::memset(&full.at(0, y), 255, W);
  Fill(&src.plane, 21);
  GuardPlane want(W, H);
  {
    test::ScopedScalar scalar;
    ASSERT_EQ(_boxFilter(&src.plane, &want.plane, r, 1), 0);
  }
  test::ForEachTarget([&](const std::string& target) {
    GuardPlane dst(W, H);
    ASSERT_EQ(_boxFilter(&full.plane, &dst.plane, r, 1), 0);
    EXPECT_EQ(Rows(dst.plane), Rows(full.plane)) << target;
    ASSERT_EQ(_boxFilter(&src.plane, &dst.plane, r, 1), 0);
    EXPECT_EQ(Rows(dst.plane), Rows(want.plane)) << target;
  });
}

// The 16-bit interior for every sum of every window it takes (2r + 1 columns, r + 1 to 2r + 1
// rows, r up to 7), against the 32-bit scalar rule.
TEST(BoxFilter, ShortInteriorEverySum) {
  for (int32_t r = 1; r <= 7; ++r) {
    for (int32_t h = r + 1; h <= 2 * r + 1; ++h) {
      const int32_t n = (2 * r + 1) * h;
      const uint32_t recip = static_cast<uint32_t>(2147483648.0f / static_cast<float>(n));
      const int32_t cols = (255 * n + 1 + 7) / 8 * 8;
      // Running sums whose window differences are 0, 1, ..., 255 n (then 255 n again).
      std::vector<uint16_t> s16(static_cast<size_t>(cols + 2 * r + 1), 0);
      std::vector<uint32_t> s32(s16.size(), 0);
      for (int32_t x = r; x < r + cols; ++x) {
        const uint32_t v = static_cast<uint32_t>(std::min(x - r, 255 * n));
        s32[x + r + 1] = s32[x - r] + v;
        s16[x + r + 1] = static_cast<uint16_t>(s32[x + r + 1]);
      }
      std::vector<uint8_t> want(static_cast<size_t>(r + cols));
      BoxInteriorRowScalar(s32.data(), want.data(), r, r + cols, r, recip);
      test::ForEachTarget([&](const std::string& target) {
        std::vector<uint8_t> got(want.size());
        BoxInterior(s16.data(), got.data(), r, r + cols, r, recip);
        ASSERT_EQ(got, want) << target << " r " << r << " rows " << h;
      });
    }
  }
}

// Windows whose sums would pass 2^32 in 32 bits still give exact means.
TEST(BoxFilter, HugeWindowKeepsExactSums) {
  const int32_t W = 4105, H = 4106;
  std::vector<uint8_t> src(static_cast<size_t>(W) * H, 255), dst(src.size(), 0);
  GrayPlane s{src.data(), W, W, H}, d{dst.data(), W, W, H};
  ASSERT_EQ(_boxFilter(&s, &d, 2052, 1), 0);
  EXPECT_EQ(dst, src);
}

TEST(VBlkSmooth, InPlaceEqualsIntoAnotherPlane) {
  GuardPlane src(57, 31, 3), ref(57, 31);
  Fill(&src.plane, 11);
  ASSERT_EQ(VBlkSmooth_opt(0, &src.plane, &ref.plane, 5, 1), 0);
  const int64_t live = MemLiveBlocks();
  ASSERT_EQ(VBlkSmooth_opt(0, &src.plane, &src.plane, 5, 1), 0);
  EXPECT_EQ(Rows(src.plane), Rows(ref.plane));
  EXPECT_EQ(MemLiveBlocks(), live);
  EXPECT_EQ(VBlkSmooth_opt(0, nullptr, nullptr, 5, 1), -1);
  // In place, the filter's own refusal comes after the copy, without a line of this function.
  test::LogCapture log(1);
  GuardPlane small(10, 12);
  EXPECT_EQ(VBlkSmooth_opt(0, &small.plane, &small.plane, 5, 1), 4);
  EXPECT_TRUE(log.lines().empty());
}

TEST(VBlkSmooth, FailedStepsLogAndLeaveThePlane) {
  GuardPlane p(21, 14);
  Fill(&p.plane, 5);
  const std::vector<uint8_t> before = Rows(p.plane);
  const int64_t live = MemLiveBlocks();
  {
    test::LogCapture log(1);
    test::AllocFailAt fail(1);  // the temporary plane: pitch 24 x 14 + 128
    EXPECT_EQ(VBlkSmooth_opt(0, &p.plane, &p.plane, 5, 1), -2);
    EXPECT_EQ(
        log.lines(),
        (std::vector<test::LogLine>{
            test::E("Error! Alloc 464 mem failed! Line = " + std::to_string(tarn::kTagGrayAlloc) +
                    ", res = -2\n"),
            test::E("Error! VBlkSmooth_opt, Line = " + std::to_string(tarn::kTagSmoothTmpAlloc) +
                    ", res = -2\n")}));
  }
  {
    test::LogCapture log(1);
    test::AllocFailAt fail(2);  // the window sums: W + 32 integers
    EXPECT_EQ(VBlkSmooth_opt(0, &p.plane, &p.plane, 5, 1), -2);
    EXPECT_EQ(
        log.lines(),
        (std::vector<test::LogLine>{test::E("Error! Alloc 53 mem failed! Line = " +
                                            std::to_string(tarn::kTagBoxSums) + ", res = -2\n")}));
  }
  {
    test::LogCapture log(0);
    test::AllocFailAt fail(1);
    EXPECT_EQ(VBlkSmooth_opt(0, &p.plane, &p.plane, 5, 1), -2);
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(Rows(p.plane), before);
  EXPECT_EQ(MemLiveBlocks(), live);
}

TEST(GrayPlaneOps, AllocFreeCopy) {
  EXPECT_EQ(_grayAlloc(nullptr, 4, 4), -1);
  EXPECT_EQ(_grayFree(nullptr), -1);
  GrayPlane g{};
  ASSERT_EQ(_grayAlloc(&g, 5, 3), 0);
  EXPECT_EQ(g.pitch, 8);
  EXPECT_EQ(g.width, 5);
  EXPECT_EQ(g.height, 3);
  std::memset(g.data, 1, 8 * 3 + 128);  // the slack is ours too
  {
    test::LogCapture log(1);
    uint8_t* held = g.data;
    EXPECT_EQ(_grayAlloc(&g, 5, 3), -2);  // already holds a buffer
    EXPECT_EQ(g.data, held);
    EXPECT_EQ(log.lines(), (std::vector<test::LogLine>{
                               test::E("Error! Alloc 152 mem failed! Line = " +
                                       std::to_string(tarn::kTagGrayAlloc) + ", res = -2\n")}));
  }
  GrayPlane other{};
  ASSERT_EQ(_grayAlloc(&other, 5, 4), 0);
  EXPECT_EQ(_grayCopy(&g, &other), 2);
  EXPECT_EQ(_grayCopy(nullptr, &other), -1);
  ASSERT_EQ(_grayFree(&other), 0);
  ASSERT_EQ(_grayAlloc(&other, 5, 3), 0);
  for (int i = 0; i < 24; ++i) g.data[i] = static_cast<uint8_t>(i);
  std::memset(other.data, 0xEE, 24);
  ASSERT_EQ(_grayCopy(&g, &other), 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(other.data[y * 8 + x], x < 5 ? y * 8 + x : 0xEE);
  ASSERT_EQ(_grayFree(&g), 0);
  EXPECT_EQ(g.data, nullptr);
  EXPECT_EQ(g.pitch | g.width | g.height, 0);
  _grayFree(&other);

  // Tight pitches copy in one block.
  uint8_t a[12], b[12] = {};
  for (int i = 0; i < 12; ++i) a[i] = static_cast<uint8_t>(i + 1);
  GrayPlane ga{a, 4, 4, 3}, gb{b, 4, 4, 3};
  ASSERT_EQ(_grayCopy(&ga, &gb), 0);
  EXPECT_EQ(std::memcmp(a, b, 12), 0);
}

// pitch x height + 128 must fit a positive 32-bit value; in 32 bits 65536 x 65536 + 128 would
// wrap to 128 and allocate far too little.
TEST(GrayPlaneOps, OversizedPlaneFailsWithoutARequest) {
  test::LogCapture log(1);
  test::AllocFailAt none(0);
  GrayPlane g{};
  EXPECT_EQ(_grayAlloc(&g, 65536, 65536), -2);
  EXPECT_EQ(_grayAlloc(&g, INT32_MAX, 1), -2);
  EXPECT_EQ(g.data, nullptr);
  EXPECT_EQ(MemRequests(), 0);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], test::E("Error! Alloc 128 mem failed! Line = " +
                                    std::to_string(tarn::kTagGrayAlloc) + ", res = -2\n"));
}

}  // namespace
}  // namespace tarn
