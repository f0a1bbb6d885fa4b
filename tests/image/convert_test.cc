/*
 * Checks `_imgConvert` from three sides: its result codes and refusals, exact bytes on tiny
 * hand-computed images, and agreement of the vector paths with the scalar path. The small tests
 * build a `SmallImage` filled with a marker byte, convert, and then look both for the expected
 * bytes and for markers that must survive. The comparison tests convert one random source twice,
 * once under the current target and once with the scalar path forced, into destinations that start
 * out identical. The format lists at the top drive these loops, so a newly supported pair has to
 * be entered in `kConverted` or the pair test fails.
 */
#include "src/image/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "src/image/image.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/targets.h"

namespace tarn {
namespace {

using test::GuardImage;

// A small image over caller-owned bytes, each plane filled with `fill`.
struct SmallImage {
  // Planes beyond `pitches.size()` keep a null pointer and a zero stride. The pointers in `img`
  // lead into this object's own vectors, so a copied `SmallImage` would still point at the bytes
  // of the original; the tests therefore pass it by pointer.
  SmallImage(uint32_t format, int32_t w, int32_t h, const std::vector<int32_t>& pitches,
             uint8_t fill = 0xEE) {
    img.format = format;
    img.width = w;
    img.height = h;
    for (size_t p = 0; p < pitches.size(); ++p) {
      // Chroma planes get `h` rows as well, more than a subsampled format uses. The surplus rows
      // keep `fill` and reveal a conversion that writes too many chroma rows.
      bytes[p].assign(static_cast<size_t>(pitches[p]) * static_cast<size_t>(h), fill);
      img.plane[p] = bytes[p].data();
      img.stride[p] = pitches[p];
    }
  }
  uint8_t* row(int p, int r) { return img.plane[p] + r * img.stride[p]; }
  ImageBuffer img{};
  std::vector<uint8_t> bytes[3];
};

// Pitches in bytes, one per plane. Only GRAY8, the 8-bit YUV formats and the packed ones are
// named; the default serves the two 16-bit formats, whose samples take two bytes. YV12 chroma has
// slack: a width of 4 gives a pitch of 3 for 2 samples.
std::vector<int32_t> PitchesFor(uint32_t format, int32_t w) {
  switch (format) {
    case BGR24:
    case RGB24:
      return {3 * w};
    case BGRA32:
    case RGBA32:
    case PACKED32:
      return {4 * w};
    case GRAY8:
      return {w};
    case NV12:
    case NV21:
      return {w, w};
    case YUV444P:
      return {w, w, w};
    case YV12:
      return {w, w / 2 + 1, w / 2 + 1};
    default:
      return {2 * w, 2 * w};
  }
}

// Twelve formats make 144 ordered pairs: 12 of a format with itself, 26 listed in `kConverted`,
// and 106 that must be refused.
constexpr uint32_t kFormats[] = {BGR24, RGB24,   BGRA32, RGBA32,   GRAY8,    NV12,
                                 NV21,  YUV444P, YV12,   PACKED32, NV21_S16, NV12_S16};

struct PairCase {
  uint32_t src, dst;
};
// Pairs are directed, source first, and the reverse is not implied: GRAY8 and RGBA32 appear only
// as destinations. A format paired with itself is left out because the pair test judges those
// separately.
constexpr PairCase kConverted[] = {
    {BGR24, RGB24},    {BGR24, BGRA32},  {BGR24, RGBA32}, {BGR24, GRAY8}, {BGR24, NV21},
    {BGR24, YV12},     {RGB24, BGR24},   {RGB24, NV21},   {RGB24, YV12},  {BGRA32, BGR24},
    {BGRA32, RGB24},   {BGRA32, RGBA32}, {BGRA32, GRAY8}, {BGRA32, NV21}, {BGRA32, YV12},
    {BGRA32, YUV444P}, {NV12, NV21},     {NV21, NV12},    {NV21, BGR24},  {NV21, RGB24},
    {NV21, YV12},      {NV21, YUV444P},  {YUV444P, NV21}, {YV12, BGR24},  {YV12, RGB24},
    {YV12, NV21},
};

bool Converted(uint32_t s, uint32_t d) {
  for (const PairCase& c : kConverted)
    if (c.src == s && c.dst == d) return true;
  return false;
}

TEST(ImgConvert, EveryPairOfFormats) {
  for (uint32_t s : kFormats) {
    for (uint32_t d : kFormats) {
      SCOPED_TRACE(testing::Message() << s << " -> " << d);
      SmallImage src(s, 4, 4, PitchesFor(s, 4), 0x55);
      SmallImage dst(d, 4, 4, PitchesFor(d, 4));
      const int32_t res = _imgConvert(&src.img, &dst.img);
      if (s == d) {
        // Equal formats amount to a plain copy, and that is refused for GRAY8, PACKED32 and both
        // 16-bit formats.
        const bool copies = s != GRAY8 && s != PACKED32 && s != NV21_S16 && s != NV12_S16;
        EXPECT_EQ(res, copies ? 0 : -4);
      } else if (Converted(s, d)) {
        EXPECT_EQ(res, 0);
      } else {
        EXPECT_EQ(res, -4);
        // A refusal must come before the first write. Planes the destination format lacks have
        // empty vectors, so the inner loop skips them.
        for (int p = 0; p < 3; ++p)
          for (uint8_t b : dst.bytes[p]) ASSERT_EQ(b, 0xEE) << "refused pair wrote plane " << p;
      }
    }
  }
}

// Images `b` and `d` differ from `a` in height or width alone. Image `c` differs in height and
// also forms the unsupported pair NV21 to GRAY8, so getting 2 and not -4 proves that sizes are
// compared before formats.
TEST(ImgConvert, SizeMismatchComesFirst) {
  SmallImage a(NV21, 640, 480, {640, 640});
  SmallImage b(NV21, 640, 478, {640, 640});
  SmallImage c(GRAY8, 640, 478, {640});
  SmallImage d(NV21, 638, 480, {640, 640});
  EXPECT_EQ(_imgConvert(&a.img, &b.img), 2);
  EXPECT_EQ(_imgConvert(&a.img, &c.img), 2);
  EXPECT_EQ(_imgConvert(&a.img, &d.img), 2);
  // The same size with a wider pitch is no mismatch. Rows are 640 bytes in a pitch of 648, so in
  // the last row byte 639 is copied and byte 640 keeps its zero.
  SmallImage e(NV21, 640, 480, {648, 648}, 0);
  std::memset(a.bytes[0].data(), 7, a.bytes[0].size());
  EXPECT_EQ(_imgConvert(&a.img, &e.img), 0);
  EXPECT_EQ(e.row(0, 479)[639], 7);
  EXPECT_EQ(e.row(0, 479)[640], 0);
}

// One pixel with distinct channel values shows where each channel lands. A source without alpha
// yields 255, while BGRA32 to RGBA32 carries the 40 across.
TEST(ImgConvert, PackedReorders) {
  SmallImage bgr(BGR24, 1, 1, {3});
  bgr.row(0, 0)[0] = 10, bgr.row(0, 0)[1] = 20, bgr.row(0, 0)[2] = 30;
  SmallImage bgra(BGRA32, 1, 1, {4});
  bgra.row(0, 0)[0] = 10, bgra.row(0, 0)[1] = 20, bgra.row(0, 0)[2] = 30, bgra.row(0, 0)[3] = 40;
  struct Case {
    SmallImage* src;
    uint32_t dst;
    std::vector<uint8_t> want;
  } cases[] = {
      {&bgr, RGB24, {30, 20, 10}},       {&bgr, BGRA32, {10, 20, 30, 255}},
      {&bgr, RGBA32, {30, 20, 10, 255}}, {&bgra, BGR24, {10, 20, 30}},
      {&bgra, RGB24, {30, 20, 10}},      {&bgra, RGBA32, {30, 20, 10, 40}},
  };
  for (const Case& c : cases) {
    SmallImage out(c.dst, 1, 1, PitchesFor(c.dst, 1));
    ASSERT_EQ(_imgConvert(&c.src->img, &out.img), 0);
    // The destination is exactly one pixel long, so comparing the whole vector checks each of its
    // bytes.
    EXPECT_EQ(out.bytes[0], c.want) << c.src->img.format << " -> " << c.dst;
  }
  bgr.row(0, 0)[0] = 10;
  // RGB24 as a source is missing from the table above, so the way back is tested here: 10, 20, 30
  // becomes 30, 20, 10 and then 10, 20, 30 again.
  SmallImage rgb(RGB24, 1, 1, {3});
  ASSERT_EQ(_imgConvert(&bgr.img, &rgb.img), 0);
  ASSERT_EQ(_imgConvert(&rgb.img, &bgr.img), 0);
  EXPECT_EQ(bgr.bytes[0], (std::vector<uint8_t>{10, 20, 30}));
}

// Two RGB24 pixels fill 6 bytes of a pitch of 8. Source bytes count up from 1, so the first pixel
// 1, 2, 3, 4 turns into 3, 2, 1 and the second row starts with 11, 10, 9. A store that runs past
// the sixth byte would overwrite a 0xEE.
TEST(ImgConvert, DropAlphaLeavesPitchPadding) {
  SmallImage src(BGRA32, 2, 2, {8}, 0);
  for (int i = 0; i < 16; ++i) src.bytes[0][static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  SmallImage dst(RGB24, 2, 2, {8}, 0xEE);
  ASSERT_EQ(_imgConvert(&src.img, &dst.img), 0);
  EXPECT_EQ(dst.bytes[0], (std::vector<uint8_t>{3, 2, 1, 7, 6, 5, 0xEE, 0xEE, 11, 10, 9, 15, 14, 13,
                                                0xEE, 0xEE}));
}

TEST(ImgConvert, ChromaMoves) {
  // A 4 x 2 image has a single chroma row of two pairs. NV12 stores Cb first, so 90, 200 must come
  // out of NV21 as 200, 90; the last four expected bytes are the unused second row of the test's
  // plane.
  SmallImage nv12(NV12, 4, 2, {4, 4});
  const uint8_t luma[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(nv12.row(0, 0), luma, 4);
  std::memcpy(nv12.row(0, 1), luma + 4, 4);
  const uint8_t uv[4] = {90, 200, 80, 210};
  std::memcpy(nv12.row(1, 0), uv, 4);
  SmallImage nv21(NV21, 4, 2, {4, 4});
  ASSERT_EQ(_imgConvert(&nv12.img, &nv21.img), 0);
  EXPECT_EQ(nv21.bytes[1], (std::vector<uint8_t>{200, 90, 210, 80, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(std::memcmp(nv21.row(0, 1), luma + 4, 4), 0);

  // YV12 keeps Cr in plane 1 and Cb in plane 2, so plane 1 receives the first byte of each NV21
  // pair.
  SmallImage yv12(YV12, 4, 2, {4, 2, 2});
  ASSERT_EQ(_imgConvert(&nv21.img, &yv12.img), 0);
  EXPECT_EQ(yv12.row(1, 0)[0], 200);
  EXPECT_EQ(yv12.row(1, 0)[1], 210);
  EXPECT_EQ(yv12.row(2, 0)[0], 90);
  EXPECT_EQ(yv12.row(2, 0)[1], 80);
  SmallImage back(NV21, 4, 2, {4, 4});
  ASSERT_EQ(_imgConvert(&yv12.img, &back.img), 0);
  EXPECT_EQ(test::DiffImages(back.img, nv21.img), "");

  // YUV444P has the opposite plane order to YV12: Cb is plane 1 and Cr plane 2. Each chroma sample
  // is repeated over its 2 x 2 block, which is why both rows are expected to be equal.
  SmallImage yuv(YUV444P, 4, 2, {4, 4, 4});
  ASSERT_EQ(_imgConvert(&nv21.img, &yuv.img), 0);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(std::vector<uint8_t>(yuv.row(1, r), yuv.row(1, r) + 4),
              (std::vector<uint8_t>{90, 90, 80, 80}));
    EXPECT_EQ(std::vector<uint8_t>(yuv.row(2, r), yuv.row(2, r) + 4),
              (std::vector<uint8_t>{200, 200, 210, 210}));
  }
}

// Chroma rows number half the height rounded down, so a height of 1 has none. Luma is still
// converted, the call succeeds, and both chroma planes keep their fill.
TEST(ImgConvert, SingleRowWritesNoChroma) {
  SmallImage nv21(NV21, 6, 1, {6, 6}, 9);
  SmallImage yv12(YV12, 6, 1, {6, 3, 3});
  ASSERT_EQ(_imgConvert(&nv21.img, &yv12.img), 0);
  EXPECT_EQ(std::vector<uint8_t>(yv12.row(0, 0), yv12.row(0, 0) + 6), std::vector<uint8_t>(6, 9));
  EXPECT_EQ(yv12.bytes[1], std::vector<uint8_t>(3, 0xEE));
  EXPECT_EQ(yv12.bytes[2], std::vector<uint8_t>(3, 0xEE));
}

TEST(ImgConvert, Yuv444ReductionIsRoundedBlockMean) {
  // Cb blocks (1,2,2,2) -> 1.75 -> 2; (1,1,1,2) -> 1.25 -> 1; Cr (1,2,1,2) -> 1.5 -> 2 (half up);
  // (0,0,0,1) -> 0.25 -> 0. Column 4 (odd width) is never paired.
  SmallImage src(YUV444P, 5, 2, {5, 5, 5});
  // `u` goes into plane 1 and `v` into plane 2. The 50 in column 4 differs clearly from the other
  // samples, so it would stand out if the odd column were averaged in.
  const uint8_t u[2][5] = {{1, 2, 1, 1, 50}, {2, 2, 1, 2, 50}};
  const uint8_t v[2][5] = {{1, 2, 0, 0, 50}, {1, 2, 0, 1, 50}};
  for (int r = 0; r < 2; ++r) {
    std::memcpy(src.row(1, r), u[r], 5);
    std::memcpy(src.row(2, r), v[r], 5);
    for (int x = 0; x < 5; ++x) src.row(0, r)[x] = static_cast<uint8_t>(10 * r + x);
  }
  // NV21 wants Cr before Cb, hence 2, 2, 0, 1. The means agree with (sum + 2) / 4: the first Cb
  // block sums to 7 and gives 2, the second sums to 5 and gives 1. Two pairs take 4 bytes, so the
  // last 2 of the pitch stay 0xEE, while luma keeps its fifth column: 10 * 1 + 4 = 14.
  SmallImage dst(NV21, 5, 2, {6, 6});
  ASSERT_EQ(_imgConvert(&src.img, &dst.img), 0);
  EXPECT_EQ(std::vector<uint8_t>(dst.row(1, 0), dst.row(1, 0) + 6),
            (std::vector<uint8_t>{2, 2, 0, 1, 0xEE, 0xEE}));
  EXPECT_EQ(dst.row(0, 1)[4], 14);
}

// A null plane that the format needs still returns 0, so the result code does not tell a caller
// that nothing was converted. Luma stays untouched too, which means the planes are checked before
// the first one is written.
TEST(ImgConvert, MissingPlaneWritesNothing) {
  SmallImage src(NV21, 4, 2, {4, 4}, 3);
  SmallImage dst(YV12, 4, 2, {4, 2, 2});
  dst.img.plane[2] = nullptr;
  EXPECT_EQ(_imgConvert(&src.img, &dst.img), 0);
  EXPECT_EQ(dst.bytes[0], std::vector<uint8_t>(8, 0xEE));
}

// Vector path against the scalar reference on every routine and every target: random images,
// odd and even sizes, padded pitches, planes that end at a guard page. The destinations start
// with the same bytes, so the whole plane (padding included) must agree.
TEST(ImgConvert, VectorMatchesScalarOnGuardedImages) {
  std::vector<int32_t> widths;
  for (int32_t w = 1; w <= 40; ++w) widths.push_back(w);
  // Up to three of the widest vectors (64 bytes) plus one, and the common 12 MP widths.
  for (int32_t w :
       {47, 63, 64, 65, 66, 95, 127, 128, 129, 130, 191, 192, 193, 200, 3968, 4000, 4001, 4032})
    widths.push_back(w);
  const int32_t heights[] = {1, 2, 3, 4, 7};
  const int32_t pads[] = {0, 13};
  test::ForEachTarget([&](const std::string& target) {
    // The scalar target would only be compared with itself.
    if (target == "scalar") return;
    // Restarting the seed inside the callback gives each target the same sequence of images, while
    // the increment per case varies the content.
    uint32_t seed = 1;
    for (const PairCase& c : kConverted) {
      for (int32_t w : widths) {
        for (int32_t h : heights) {
          for (int32_t pad : pads) {
            // Padding only shifts where the next row starts, and a single row has no next one.
            if (pad && h == 1) continue;
            if (w > 256 && h != 2 && h != 3) continue;  // wide rows: one even and one odd height
            SCOPED_TRACE(testing::Message() << target << " " << c.src << "->" << c.dst << " " << w
                                            << "x" << h << " pad " << pad);
            GuardImage src(c.src, w, h, pad);
            test::FillRandom(&src.img, ++seed);
            GuardImage vec(c.dst, w, h, pad), ref(c.dst, w, h, pad);
            for (size_t p = 0; p < vec.planes.size(); ++p) {
              std::memset(vec.planes[p]->data(), 0x5A, vec.planes[p]->size());
              std::memset(ref.planes[p]->data(), 0x5A, ref.planes[p]->size());
            }
            ASSERT_EQ(_imgConvert(&src.img, &vec.img), 0);
            {
              // The scalar path is forced for this block only, so that the next case's `vec`
              // conversion uses the vector target again.
              test::ScopedScalar scalar;
              ASSERT_EQ(_imgConvert(&src.img, &ref.img), 0);
            }
            // The whole allocation is compared, not just the pixels, so a stray write into padding
            // fails here. `DiffImages` only supplies the message.
            for (size_t p = 0; p < vec.planes.size(); ++p)
              ASSERT_EQ(
                  std::memcmp(vec.planes[p]->data(), ref.planes[p]->data(), vec.planes[p]->size()),
                  0)
                  << "plane " << p << ": " << test::DiffImages(vec.img, ref.img);
          }
        }
      }
    }
  });
}

// RGB24 <-> BGR24 in place (the same plane read as one order and written as the other) gives
// the bytes of the conversion into another buffer, on every target, tight and padded rows.
TEST(ImgConvert, ColourOrderSwapInPlace) {
  test::ForEachTarget([&](const std::string& target) {
    for (int32_t w : {1, 4, 5, 16, 17, 20, 21, 4000, 4001}) {
      for (int32_t pad : {0, 5}) {
        SCOPED_TRACE(testing::Message() << target << " " << w << " pad " << pad);
        GuardImage src(RGB24, w, 3, pad), want(BGR24, w, 3, pad);
        test::FillRandom(&src.img, static_cast<uint32_t>(w + pad));
        // The reference has to be made first, since the conversion in place overwrites `src`.
        ASSERT_EQ(_imgConvert(&src.img, &want.img), 0);
        // Copying the record copies plane pointers, not pixels, so `asBgr` names the same memory
        // under the other channel order.
        ImageBuffer asBgr = src.img;
        asBgr.format = BGR24;
        ASSERT_EQ(_imgConvert(&src.img, &asBgr), 0);
        ASSERT_EQ(test::DiffImages(asBgr, want.img), "");
      }
    }
  });
}

// Random row bytes, eight per step (splitmix64): these frames are too large for a byte-wise
// generator.
void FillLarge(ImageBuffer* img, uint64_t seed) {
  for (int p = 0; p < test::PlaneCount(img->format); ++p) {
    const size_t bytes = test::RowBytes(*img, p);
    for (int32_t r = 0; r < test::PlaneRows(*img, p); ++r) {
      uint8_t* row = img->plane[p] + static_cast<int64_t>(r) * img->stride[p];
      for (size_t i = 0; i < bytes; i += 8) {
        // `seed` runs on across rows and planes, so they do not repeat one another.
        uint64_t z = (seed += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        // The last step of a row copies only what is left, because the plane may end at a guard
        // page: a row of 4001 bytes takes 500 full steps and then 1 byte.
        std::memcpy(row + i, &z, std::min<size_t>(8, bytes - i));
      }
    }
  }
}

// Frames of 8 MiB and more take the streaming stores (where the target has them): contiguous
// planes (one long row), padded even pitches (a head before every aligned row) and odd pitches
// or plane addresses (no aligned chroma pair or pixel) against the scalar reference, guard page
// at each plane's end; the RGB24 <-> BGR24 swap in place as well, which must not stream.
TEST(ImgConvert, LargeFramesMatchScalar) {
  // The heights lift each destination past 8 MiB (8,388,608 bytes), some only just: NV21 at 4000 x
  // 1400 takes 8,400,000, and so does BGR24 at 4000 x 700. Smaller heights would still pass but no
  // longer reach the streaming stores.
  struct Large {
    uint32_t from, to;
    int32_t h;
  };
  const Large cases[] = {{NV21, NV12, 1400},   {NV12, NV21, 1400},    {NV21, YV12, 1700},
                         {YV12, NV21, 1400},   {NV21, YUV444P, 1400}, {RGB24, BGR24, 700},
                         {BGR24, BGRA32, 600}, {BGR24, RGBA32, 600},  {BGRA32, RGBA32, 600},
                         {BGRA32, BGR24, 700}, {BGRA32, RGB24, 700},  {YUV444P, NV21, 1400}};
  for (const Large& c : cases) {
    for (auto [w, pad] :
         {std::pair{4000, 0}, std::pair{4000, 2}, std::pair{4000, 13}, std::pair{4001, 0}}) {
      GuardImage src(c.from, w, c.h, pad), vec(c.to, w, c.h, pad), ref(c.to, w, c.h, pad);
      FillLarge(&src.img, static_cast<uint64_t>(pad + 1));
      // The reference does not depend on the target, so it is computed once per size and reused
      // for each one.
      for (auto& plane : ref.planes) std::memset(plane->data(), 0x5A, plane->size());
      {
        test::ScopedScalar scalar;
        ASSERT_EQ(_imgConvert(&src.img, &ref.img), 0);
      }
      test::ForEachTarget([&](const std::string& target) {
        if (target == "scalar") return;
        SCOPED_TRACE(testing::Message()
                     << target << " " << c.from << "->" << c.to << " " << w << " pad " << pad);
        // Without the refill, correct bytes left by the previous target could hide ones this
        // target failed to write.
        for (auto& plane : vec.planes) std::memset(plane->data(), 0x5A, plane->size());
        ASSERT_EQ(_imgConvert(&src.img, &vec.img), 0);
        ASSERT_EQ(test::DiffImages(vec.img, ref.img), "");
        if (c.from == RGB24) {
          // The swap in place works on a copy because `src` is still needed for the remaining
          // targets. `ref` can serve as the expected result since the only RGB24 source in the
          // list converts to BGR24.
          GuardImage copy(RGB24, w, c.h, pad);
          ASSERT_EQ(_imgCopy(&src.img, &copy.img), 0);
          ImageBuffer same = copy.img;
          same.format = BGR24;
          ASSERT_EQ(_imgConvert(&copy.img, &same), 0);
          ASSERT_EQ(test::DiffImages(same, ref.img), "");
        }
      });
    }
  }
}

}  // namespace
}  // namespace tarn
