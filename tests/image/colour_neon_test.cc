#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "src/image/convert.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/targets.h"

namespace tarn {
namespace {

// The float rule's luma written out independently of the library.
uint8_t LumaByte(int r8, int g8, int b8) {
  const float r = static_cast<float>(r8), g = static_cast<float>(g8), b = static_cast<float>(b8);
  const double d = static_cast<double>(std::fma(b, 0.114f, std::fma(r, 0.299f, g * 0.587f))) + 0.5;
  return static_cast<uint8_t>(d > 255 ? 255 : d);
}

ImageBuffer Packed(uint32_t format, int32_t w, int32_t h, int bpp, std::vector<uint8_t>& bytes) {
  bytes.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(bpp), 0xEE);
  ImageBuffer img{};
  img.format = format;
  img.width = w;
  img.height = h;
  img.plane[0] = bytes.data();
  img.stride[0] = bpp * w;
  return img;
}

// Rows in which every 16-pixel block from the lead-th on holds a pixel whose exact luma is a
// half (74, 4, 9: 25.5, which the float rules store as 25, not 26), so that more blocks than one
// row's list of pending blocks holds need the float rule, the list filling at each position inside
// a group of blocks; the other pixels are random. Luma from BGR24 and BGRA32 against the rule
// above, and RGB24 to NV21 (where every chunk then holds a luma half) against the scalar routine.
TEST(ColourHalfRuns, BlocksFullOfHalves) {
  constexpr int32_t kBlocks = 24, w = 16 * kBlocks + 7, h = 2;
  std::mt19937 rng(21);
  for (int lead = 0; lead < 4; ++lead) {
    SCOPED_TRACE(lead);
    std::vector<uint8_t> rgb(static_cast<size_t>(3 * w * h));
    for (auto& v : rgb) v = static_cast<uint8_t>(rng());
    for (int32_t r = 0; r < h; ++r)
      for (int32_t b = lead; b < kBlocks; ++b) {
        uint8_t* p = rgb.data() + 3 * (r * w + 16 * b + (5 * b + r) % 16);
        p[0] = 74, p[1] = 4, p[2] = 9;
      }
    std::vector<uint8_t> bgrBytes, bgraBytes, rgbBytes, want(static_cast<size_t>(w * h));
    ImageBuffer bgr = Packed(BGR24, w, h, 3, bgrBytes), bgra = Packed(BGRA32, w, h, 4, bgraBytes);
    ImageBuffer rgbImg = Packed(RGB24, w, h, 3, rgbBytes);
    for (int32_t i = 0; i < w * h; ++i) {
      const uint8_t* c = rgb.data() + 3 * i;
      for (int k = 0; k < 3; ++k) {
        bgrBytes[3 * i + k] = c[2 - k];
        bgraBytes[4 * i + k] = c[2 - k];
        rgbBytes[3 * i + k] = c[k];
      }
      bgraBytes[4 * i + 3] = c[1];
      want[static_cast<size_t>(i)] = LumaByte(c[0], c[1], c[2]);
    }
    std::vector<uint8_t> nvRef(static_cast<size_t>(w * h + w * h / 2), 0xEE);
    ImageBuffer nvImg{};
    nvImg.format = NV21;
    nvImg.width = w;
    nvImg.height = h;
    nvImg.stride[0] = nvImg.stride[1] = w;
    nvImg.plane[0] = nvRef.data();
    nvImg.plane[1] = nvRef.data() + w * h;
    {
      test::ScopedScalar scalar;
      ASSERT_EQ(_imgConvert(&rgbImg, &nvImg), 0);
    }
    test::ForEachTarget([&](const std::string& name) {
      SCOPED_TRACE(name);
      for (const ImageBuffer* src : {&bgr, &bgra}) {
        std::vector<uint8_t> grayBytes;
        ImageBuffer gray = Packed(GRAY8, w, h, 1, grayBytes);
        ASSERT_EQ(_imgConvert(src, &gray), 0);
        for (int32_t i = 0; i < w * h; ++i)
          ASSERT_EQ(grayBytes[static_cast<size_t>(i)], want[static_cast<size_t>(i)])
              << "format " << src->format << " pixel " << i;
      }
      std::vector<uint8_t> nv(nvRef.size(), 0xEE);
      ImageBuffer out = nvImg;
      out.plane[0] = nv.data();
      out.plane[1] = nv.data() + w * h;
      ASSERT_EQ(_imgConvert(&rgbImg, &out), 0);
      ASSERT_TRUE(nv == nvRef);
    });
  }
}

// RGB24 to NV21 where a chunk (16 columns of a pair of rows) holds a luma half (74, 4, 9) in only
// one of its two rows, the upper or the lower by turns, and in rows wider than one run of the
// integer loop (256 chunks), so that the last chunk of a run and the first of the next hold
// one: only that row's luma is computed again, and the chunks of both runs are redone. Every
// other chunk is random. Vector against scalar on every target, planes against guard pages.
TEST(ColourHalfRuns, Rgb24ToNv21HalfInOneRow) {
  constexpr int32_t kChunks = 260, w = 16 * kChunks + 5, h = 6;
  test::GuardImage rgb(RGB24, w, h);
  test::FillRandom(&rgb.img, 5);
  for (int32_t i = 0; i < h; i += 2)
    for (int32_t c = 0; c < kChunks; ++c) {
      if (c % 5 == 4) continue;  // some chunks without a half
      const int32_t row = i + (c + i / 2) % 2;
      uint8_t* p = rgb.img.plane[0] + row * rgb.img.stride[0] + 3 * (16 * c + (7 * c) % 16);
      p[0] = 74, p[1] = 4, p[2] = 9;
    }
  test::GuardImage ref(NV21, w, h);
  {
    test::ScopedScalar scalar;
    ASSERT_EQ(_imgConvert(&rgb.img, &ref.img), 0);
  }
  test::ForEachTarget([&](const std::string& name) {
    test::GuardImage nv(NV21, w, h);
    ASSERT_EQ(_imgConvert(&rgb.img, &nv.img), 0);
    ASSERT_EQ(test::DiffImages(nv.img, ref.img), "") << name;
  });
}

}  // namespace
}  // namespace tarn
