#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/image/colour.h"
#include "src/image/convert.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/targets.h"

namespace tarn {
namespace {

// BGRA32 -> YUV444P into destinations large enough to be streamed (8 MiB and more), vector
// against scalar on every target, each plane ending at a guard page: tight and padded pitches
// (rows starting at every alignment), a width with a partial last block, and chroma planes
// one byte off the luma's alignment (the rows that cannot stream).
TEST(Colour444, LargeFramesMatchScalar) {
  constexpr int32_t kRows = 1400;  // 4000 x 1400: 5.3 MiB of luma + 2.7 MiB counted chroma
  struct Case {
    int32_t w, pad;
    bool shifted;  // chroma planes start one byte later (and the image is one column narrower)
  };
  const Case cases[] = {{4000, 0, false}, {4000, 2, false}, {4000, 13, false},
                        {4001, 0, false}, {4000, 0, true},  {4001, 13, true}};
  for (const Case& c : cases) {
    test::GuardImage src(BGRA32, c.w, kRows, c.pad), vec(YUV444P, c.w, kRows, c.pad),
        ref(YUV444P, c.w, kRows, c.pad);
    test::FillRandom(&src.img, static_cast<uint32_t>(c.w + c.pad));
    ImageBuffer s = src.img, v = vec.img, r = ref.img;
    if (c.shifted) {
      s.width = v.width = r.width = c.w - 1;
      for (ImageBuffer* d : {&v, &r}) ++d->plane[1], ++d->plane[2];
    }
    ASSERT_TRUE(StreamsDestination(&v));
    for (auto& plane : ref.planes) std::memset(plane->data(), 0x5A, plane->size());
    {
      test::ScopedScalar scalar;
      ColourTo444(&s, &r);
    }
    test::ForEachTarget([&](const std::string& target) {
      if (target == "scalar") return;
      SCOPED_TRACE(testing::Message()
                   << target << " " << c.w << " pad " << c.pad << (c.shifted ? " shifted" : ""));
      for (auto& plane : vec.planes) std::memset(plane->data(), 0x5A, plane->size());
      ColourTo444(&s, &v);
      for (size_t p = 0; p < vec.planes.size(); ++p)
        ASSERT_EQ(std::memcmp(vec.planes[p]->data(), ref.planes[p]->data(), vec.planes[p]->size()),
                  0)
            << "plane " << p << ": " << test::DiffImages(v, r);
    });
  }
}

}  // namespace
}  // namespace tarn
