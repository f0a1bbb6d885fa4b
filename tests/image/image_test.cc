/*
 * Tests the life of an `ImageBuffer`: allocation of its planes, release, copying, and views into
 * it. `_imgAlloc` fills a record with pitches and blocks, `_imgFree` releases them and zeroes the
 * record, and the views return a second record whose pointers lead into the first one's planes.
 * The tests pin down the result codes and also what is left in the record after a failure, since
 * callers must still be able to free it. Refused blocks are simulated with `AllocFailAt`, and the
 * resulting messages are read back through `LogCapture`.
 */
#include "src/image/image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "src/base/tags.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/log_capture.h"

namespace tarn {
namespace {

// One expected outcome of `_imgAlloc`. `stride` counts samples for the 16-bit formats and bytes
// otherwise, while `bytes` is the size in bytes that must be writable.
struct AllocCase {
  uint32_t format;
  int32_t w, h;
  int32_t res;
  int32_t stride[3];
  int64_t bytes[3];  // -1: plane stays null
};

class ImgAllocTest : public ::testing::TestWithParam<AllocCase> {};

TEST_P(ImgAllocTest, PitchesAndBlocks) {
  const AllocCase& c = GetParam();
  ImageBuffer img;
  // Starting from garbage proves that `_imgAlloc` sets the fields itself, the unused fourth plane
  // included, and does not rely on a zeroed record.
  std::memset(&img, 0xAB, sizeof img);
  ASSERT_EQ(_imgAlloc(&img, c.w, c.h, c.format), c.res);
  EXPECT_EQ(img.reserved, 0);
  EXPECT_EQ(img.plane[3], nullptr);
  EXPECT_EQ(img.stride[3], 0);
  if (c.res == 0) {
    EXPECT_EQ(img.format, c.format);
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
    // The plane count every check of a host record uses is the number of planes allocated.
    int planes = 0;
    // Adds 1 for each entry that is not -1, giving the number of planes expected to exist.
    for (int64_t b : c.bytes) planes += b >= 0;
    EXPECT_EQ(PlaneCount(c.format), planes);
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(img.stride[p], c.stride[p]) << "plane " << p;
      if (c.bytes[p] < 0) {
        EXPECT_EQ(img.plane[p], nullptr);
      } else {
        ASSERT_NE(img.plane[p], nullptr);
        // The whole block is ours to write.
        std::memset(img.plane[p], 0x5A, static_cast<size_t>(c.bytes[p]));
      }
    }
  }
  // The whole record must be zero after the free, so a surviving size, format or pointer fails the
  // comparison.
  _imgFree(&img);
  const ImageBuffer zero{};
  EXPECT_EQ(std::memcmp(&img, &zero, sizeof img), 0);
}

// Pitches round up to a multiple of 4, as in BGR24 with 5 pixels, 15 to 16; YUV444P rounds to 8,
// so 9 gives 16. GRAY8, NV12, NV21 and YV12 blocks are 128 bytes longer than pitch times rows:
// NV21 at 6 x 4 takes 8 * 4 + 128 = 160 for luma and 8 * 2 + 128 = 144 for chroma. The 16-bit
// formats double the byte count instead: 8 * 4 * 2 = 64.
INSTANTIATE_TEST_SUITE_P(Formats, ImgAllocTest,
                         ::testing::Values(AllocCase{BGR24, 1, 1, 0, {4, 0, 0}, {4, -1, -1}},
                                           AllocCase{BGR24, 4, 2, 0, {12, 0, 0}, {24, -1, -1}},
                                           AllocCase{RGB24, 5, 3, 0, {16, 0, 0}, {48, -1, -1}},
                                           AllocCase{BGRA32, 3, 2, 0, {12, 0, 0}, {24, -1, -1}},
                                           AllocCase{RGBA32, 3, 2, 0, {12, 0, 0}, {24, -1, -1}},
                                           AllocCase{PACKED32, 3, 2, 0, {12, 0, 0}, {24, -1, -1}},
                                           AllocCase{GRAY8, 5, 3, 0, {8, 0, 0}, {152, -1, -1}},
                                           AllocCase{NV21, 6, 4, 0, {8, 8, 0}, {160, 144, -1}},
                                           AllocCase{NV12, 6, 4, 0, {8, 8, 0}, {160, 144, -1}},
                                           AllocCase{YV12, 10, 4, 0, {12, 8, 8}, {176, 144, 144}},
                                           AllocCase{YUV444P, 9, 1, 0, {16, 16, 16}, {16, 16, 16}},
                                           AllocCase{NV21_S16, 6, 4, 0, {8, 8, 0}, {64, 32, -1}},
                                           AllocCase{NV12_S16, 6, 4, 0, {8, 8, 0}, {64, 32, -1}}));

// What a refused call leaves behind depends on the reason. A size of zero or below gives -1 and a
// zeroed record, whereas an odd size or an unknown format leaves the request recorded with null
// planes.
TEST(ImgAlloc, RefusalsKeepTheRecordAsDescribed) {
  ImageBuffer img;
  const ImageBuffer zero{};
  EXPECT_EQ(_imgAlloc(&img, 0, 4, NV21), -1);
  EXPECT_EQ(std::memcmp(&img, &zero, sizeof img), 0);
  EXPECT_EQ(_imgAlloc(&img, 4, -3, BGR24), -1);
  EXPECT_EQ(std::memcmp(&img, &zero, sizeof img), 0);
  // One odd width and one odd height: the semi-planar formats need both even, because a chroma
  // pair covers 2 x 2 pixels.
  for (auto [w, h] : {std::pair{5, 4}, std::pair{6, 3}}) {
    for (uint32_t f : {NV21, NV12, NV21_S16, NV12_S16}) {
      EXPECT_EQ(_imgAlloc(&img, w, h, f), -1);
      EXPECT_EQ(img.format, f);
      EXPECT_EQ(img.width, w);
      EXPECT_EQ(img.height, h);
      EXPECT_EQ(img.plane[0], nullptr);
      EXPECT_EQ(img.plane[1], nullptr);
    }
  }
  EXPECT_EQ(_imgAlloc(&img, 4, 4, 3), -4);
  EXPECT_EQ(img.format, 3u);
  EXPECT_EQ(img.width, 4);
  EXPECT_EQ(img.plane[0], nullptr);
  EXPECT_EQ(_imgAlloc(nullptr, 4, 4, NV21), -1);
}

// Sizes whose byte counts do not fit 32 bits fail like a refused block: no wrap to a small
// positive size.
TEST(ImgAlloc, ByteCountsBeyond32BitsFailWithTheirLine) {
  // The sizes sit at or beyond the limit. GRAY8 at 65536 x 32768 needs 2^31 bytes, one more than a
  // signed 32-bit integer holds. BGR24 at 65536 x 65536 needs 3 * 2^32, which would wrap to 0.
  // `line` is the tag expected after "Line = " in the message.
  struct Case {
    uint32_t format;
    int32_t w, h;
    int line;
  } cases[] = {
      {BGR24, 65536, 65536, kTagAllocRgb},     {RGB24, 0x7fffffff, 1, kTagAllocRgb},
      {BGRA32, 0x40000000, 2, kTagAllocRgba},  {GRAY8, 65536, 32768, kTagAllocGray},
      {NV21, 65536, 32768, kTagAllocSemiLuma}, {YUV444P, 65536, 32768, kTagAllocFull0},
      {YV12, 65536, 32768, kTagAllocPlanar0},
  };
  for (const auto& c : cases) {
    test::LogCapture log(1);
    ImageBuffer img{};
    EXPECT_EQ(_imgAlloc(&img, c.w, c.h, c.format), -2) << c.format;
    EXPECT_EQ(img.plane[0], nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string& t = log.lines()[0].text;
    EXPECT_NE(t.find("Line = " + std::to_string(c.line) + ", res = -2\n"), std::string::npos) << t;
    EXPECT_EQ(t.rfind("Error! Alloc ", 0), 0u);
    _imgFree(&img);
  }
  // The 16-bit formats return the same code but stand apart from the table, since they log no line
  // to compare.
  ImageBuffer s16{};
  EXPECT_EQ(_imgAlloc(&s16, 65536, 32768, NV21_S16), -2);
  _imgFree(&s16);
}

// `fail` is the number of the block request that is refused, counted from 1, and `planesKept` is
// how many earlier planes must survive. A third refusal for YV12 therefore leaves two.
TEST(ImgAlloc, FailedPlaneLogsItsCountAndKeepsEarlierPlanes) {
  struct Case {
    uint32_t format;
    int fail;
    std::string line;
    int planesKept;
  } cases[] = {
      {NV21, 1,
       "Error! Alloc 160 mem failed! Line = " + std::to_string(tarn::kTagAllocSemiLuma) +
           ", res = -2\n",
       0},
      {NV21, 2,
       "Error! Alloc 144 mem failed! Line = " + std::to_string(tarn::kTagAllocSemiChroma) +
           ", res = -2\n",
       1},
      {YV12, 3,
       "Error! Alloc 144 mem failed! Line = " + std::to_string(tarn::kTagAllocPlanar2) +
           ", res = -2\n",
       2},
      {YUV444P, 2,
       "Error! Alloc 32 mem failed! Line = " + std::to_string(tarn::kTagAllocFull1) +
           ", res = -2\n",
       1},
      {BGR24, 1,
       "Error! Alloc 80 mem failed! Line = " + std::to_string(tarn::kTagAllocRgb) + ", res = -2\n",
       0},
      {GRAY8, 1,
       "Error! Alloc 160 mem failed! Line = " + std::to_string(tarn::kTagAllocGray) +
           ", res = -2\n",
       0},
      {BGRA32, 1,
       "Error! Alloc 96 mem failed! Line = " + std::to_string(tarn::kTagAllocRgba) + ", res = -2\n",
       0},
  };
  for (const auto& c : cases) {
    // The widths lead to the byte counts in the messages. YV12 at 10 has 5 chroma samples, pitch
    // 8, so 8 * 2 + 128 = 144; YUV444P at 8 gives 8 * 4 = 32; BGR24 at 6 gives 18 rounded to 20,
    // times 4 rows, 80.
    const int w = c.format == YV12 ? 10 : (c.format == YUV444P ? 8 : 6);
    test::LogCapture log(1);
    ImageBuffer img{};
    {
      // The inner block confines the refusal to the `_imgAlloc` call.
      test::AllocFailAt fail(c.fail);
      EXPECT_EQ(_imgAlloc(&img, w, 4, c.format), -2);
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], test::E(c.line));
    // After -2 the record still owns the planes allocated before the failure, so the caller has to
    // pass it to `_imgFree`.
    for (int p = 0; p < 3; ++p) EXPECT_EQ(img.plane[p] != nullptr, p < c.planesKept) << p;
    _imgFree(&img);
  }
  // The 16-bit formats request both blocks and log nothing.
  test::LogCapture log(1);
  ImageBuffer img{};
  {
    // Here the first request fails and the second still succeeds, leaving plane 0 null and plane 1
    // set. Cleanup therefore cannot stop at the first null plane.
    test::AllocFailAt fail(1);
    EXPECT_EQ(_imgAlloc(&img, 6, 4, NV12_S16), -2);
  }
  EXPECT_EQ(img.plane[0], nullptr);
  EXPECT_NE(img.plane[1], nullptr);
  EXPECT_TRUE(log.lines().empty());
  _imgFree(&img);
}

// Freeing is repeatable: a null record and an already zeroed one both return 0, and the second
// free finds no pointers because the first cleared them.
TEST(ImgFree, NullAndZeroedRecords) {
  EXPECT_EQ(_imgFree(nullptr), 0);
  ImageBuffer img{};
  EXPECT_EQ(_imgFree(&img), 0);
  ASSERT_EQ(_imgAlloc(&img, 4, 4, NV21), 0);
  EXPECT_EQ(_imgFree(&img), 0);
  EXPECT_EQ(_imgFree(&img), 0);
}

// Sizes are compared before formats: `a` and `b` differ in both and give 2. With equal sizes,
// differing formats give -4, as NV21 to NV12 is a conversion and not a copy, and so does a format
// that cannot be copied, even when both sides are GRAY8.
TEST(ImgCopy, CodesInOrder) {
  ImageBuffer a{}, b{};
  ASSERT_EQ(_imgAlloc(&a, 8, 4, NV21), 0);
  ASSERT_EQ(_imgAlloc(&b, 8, 6, BGR24), 0);
  EXPECT_EQ(_imgCopy(&a, &b), 2);  // heights differ, formats too
  ImageBuffer c{};
  ASSERT_EQ(_imgAlloc(&c, 6, 4, NV21), 0);
  EXPECT_EQ(_imgCopy(&a, &c), 2);
  ImageBuffer d{};
  ASSERT_EQ(_imgAlloc(&d, 8, 4, NV12), 0);
  EXPECT_EQ(_imgCopy(&a, &d), -4);
  ImageBuffer g1{}, g2{};
  ASSERT_EQ(_imgAlloc(&g1, 8, 4, GRAY8), 0);
  ASSERT_EQ(_imgAlloc(&g2, 8, 4, GRAY8), 0);
  EXPECT_EQ(_imgCopy(&g1, &g2), -4);
  // Same plane[0]: nothing copied.
  std::memset(a.plane[0], 7, 8);
  ImageBuffer alias = a;
  EXPECT_EQ(_imgCopy(&a, &alias), 0);
  // `alias` is left out because it shares the planes of `a`, which would otherwise be freed twice.
  for (ImageBuffer* i : {&a, &b, &c, &d, &g1, &g2}) _imgFree(i);
}

TEST(ImgCopy, RowsOnlyPaddingUntouched) {
  ImageBuffer src{};
  ASSERT_EQ(_imgAlloc(&src, 6, 4, NV21), 0);  // pitch 8
  uint8_t y[16 * 4], uv[16 * 2];
  std::memset(y, 0xEE, sizeof y);
  std::memset(uv, 0xEE, sizeof uv);
  // The destination is built by hand to give it a pitch of 16 against the source's 8. Copying
  // whole pitches, or using one pitch for both sides, would disturb the 0xEE bytes or misplace the
  // rows.
  ImageBuffer dst{};
  dst.format = NV21;
  dst.width = 6;
  dst.height = 4;
  dst.plane[0] = y;
  dst.plane[1] = uv;
  dst.stride[0] = dst.stride[1] = 16;
  for (int r = 0; r < 4; ++r)
    for (int x = 0; x < 6; ++x) src.plane[0][r * 8 + x] = static_cast<uint8_t>(r * 10 + x);
  // Chroma values start at 100 while luma ends at 35, so mixed-up planes cannot pass.
  for (int r = 0; r < 2; ++r)
    for (int x = 0; x < 6; ++x) src.plane[1][r * 8 + x] = static_cast<uint8_t>(100 + r * 10 + x);
  ASSERT_EQ(_imgCopy(&src, &dst), 0);
  for (int r = 0; r < 4; ++r)
    for (int x = 0; x < 16; ++x)
      EXPECT_EQ(y[r * 16 + x], x < 6 ? r * 10 + x : 0xEE) << r << "," << x;
  for (int r = 0; r < 2; ++r)
    for (int x = 0; x < 16; ++x)
      EXPECT_EQ(uv[r * 16 + x], x < 6 ? 100 + r * 10 + x : 0xEE) << r << "," << x;
  // Only `src` owns heap blocks; the planes of `dst` are the local arrays.
  _imgFree(&src);
}

TEST(ImgViews, PointerMoves) {
  ImageBuffer img{};
  ASSERT_EQ(_imgAlloc(&img, 16, 16, NV21), 0);
  // The rectangle reads as left, top, right, bottom, so 4, 6, 10, 12 is 6 x 6. Chroma moves down
  // by half the rows, 3, but across by the full 4 bytes, since two pixels share one pair of two
  // bytes. The view owns nothing and is valid only until `img` is freed.
  ImageBuffer v = _imgRectView(&img, FaceRect{4, 6, 10, 12});
  EXPECT_EQ(v.plane[0], img.plane[0] + 6 * img.stride[0] + 4);
  EXPECT_EQ(v.plane[1], img.plane[1] + 3 * img.stride[1] + 4);
  EXPECT_EQ(v.width, 6);
  EXPECT_EQ(v.height, 6);
  EXPECT_EQ(v.stride[0], img.stride[0]);
  _imgFree(&img);

  ASSERT_EQ(_imgAlloc(&img, 8, 100, NV21), 0);
  // Skipping 40 of 100 rows leaves a height of 60; chroma skips 20.
  ImageBuffer o = _imgOffsetView(&img, 0, 40);
  EXPECT_EQ(o.height, 60);
  EXPECT_EQ(o.width, 8);
  EXPECT_EQ(o.plane[0], img.plane[0] + 40 * img.stride[0]);
  EXPECT_EQ(o.plane[1], img.plane[1] + 20 * img.stride[1]);
  _imgFree(&img);

  // BGR24 moves by 4 * 100 + 2 * 3 = 406 and BGRA32 by 4 * 100 + 2 * 4 = 408. YV12 halves both
  // coordinates for chroma: 2 * 50 + 1 = 101 and 2 * 40 + 1 = 81. For YUV444P and RGBA32 the
  // pointers stay put, although width and height still shrink to the rectangle.
  struct Case {
    uint32_t format;
    int64_t move0, move1, move2;  // for rect (2, 4, 6, 8) with strides 100/50/40
  } cases[] = {{BGR24, 406, 0, 0},   {RGB24, 406, 0, 0}, {BGRA32, 408, 0, 0}, {GRAY8, 402, 0, 0},
               {YV12, 402, 101, 81}, {YUV444P, 0, 0, 0}, {RGBA32, 0, 0, 0}};
  // Only pointer distances are compared, so the planes can share one block; starting at 1000 keeps
  // each moved pointer inside the array.
  alignas(8) static uint8_t mem[4096];
  for (const auto& c : cases) {
    ImageBuffer r{};
    r.format = c.format;
    r.width = r.height = 10;
    r.plane[0] = r.plane[1] = r.plane[2] = mem + 1000;
    r.stride[0] = 100;
    r.stride[1] = 50;
    r.stride[2] = 40;
    ImageBuffer rv = _imgRectView(&r, FaceRect{2, 4, 6, 8});
    EXPECT_EQ(rv.plane[0] - r.plane[0], c.move0) << c.format;
    EXPECT_EQ(rv.plane[1] - r.plane[1], c.move1) << c.format;
    EXPECT_EQ(rv.plane[2] - r.plane[2], c.move2) << c.format;
    EXPECT_EQ(rv.width, 4);
    EXPECT_EQ(rv.height, 4);
  }
  ImageBuffer s{};
  s.format = NV21_S16;
  s.width = s.height = 10;
  s.plane[0] = s.plane[1] = mem + 1000;
  s.stride[0] = s.stride[1] = 12;
  ImageBuffer sv = _imgOffsetView(&s, 2, 4);
  // Strides of the 16-bit formats count samples while `plane` is a byte pointer, hence the factor
  // 2: luma moves 2 * (48 + 2) = 100 bytes and chroma, at half the rows, 2 * (24 + 2) = 52.
  EXPECT_EQ(sv.plane[0] - s.plane[0], 2 * (4 * 12 + 2));
  EXPECT_EQ(sv.plane[1] - s.plane[1], 2 * (2 * 12 + 2));
}

}  // namespace
}  // namespace tarn
