// An image allocated by _imgAlloc (expected to succeed) and released at scope end.
#ifndef TARN_TESTS_SUPPORT_ALLOCATED_IMAGE_H_
#define TARN_TESTS_SUPPORT_ALLOCATED_IMAGE_H_

#include <gtest/gtest.h>

#include <cstdint>

#include "src/image/image.h"

namespace tarn::test {

struct Img {
  Img(uint32_t format, int32_t w, int32_t h) { EXPECT_EQ(_imgAlloc(&img, w, h, format), 0); }
  ~Img() { _imgFree(&img); }
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  ImageBuffer img{};
};

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_ALLOCATED_IMAGE_H_
