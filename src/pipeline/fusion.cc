// Highlight fusion: toward white, the unprocessed image takes over from the network's result.
#include "src/pipeline/fusion.h"

#include <cmath>

#include "src/image/image.h"
#include "src/pipeline/tune_net.h"

namespace tarn {

// Weight of the network's pixel by luma (255: the network's pixel alone).
const int32_t HighLightFusionWeight[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 16
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 32
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 48
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 64
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 80
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 96
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 112
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 128
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 144
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 160
    255, 255, 255, 255, 255, 255, 255, 254, 254, 253, 253, 252, 251, 251, 250, 249,  // 176
    248, 247, 246, 245, 244, 243, 242, 240, 238, 236, 233, 231, 228, 225, 223, 220,  // 192
    217, 214, 211, 208, 205, 201, 198, 195, 191, 187, 183, 179, 175, 171, 167, 163,  // 208
    158, 154, 149, 145, 140, 134, 128, 123, 117, 112, 106, 101, 95,  90,  84,  79,   // 224
    73,  68,  63,  58,  52,  48,  43,  37,  32,  27,  22,  18,  13,  8,   3,   0,    // 240
};

void FusionRowScalar(const uint8_t* p, const uint8_t* luma, uint8_t* r, int64_t from,
                     int64_t width) {
  const int32_t* T = HighLightFusionWeight;
  for (int64_t x = from; x < width; ++x) {
    uint8_t* px = r + 3 * x;
    const float r0 = px[0], r1 = px[1], r2 = px[2];
    const float y = std::fma(r2, kLumaB, std::fma(r0, kLumaR, r1 * kLumaG));
    const float s = luma[x];
    const float m = y > s ? y : s;
    const float c = m < 0.0f ? 0.0f : (m > 255.0f ? 255.0f : m);
    const int32_t t = static_cast<int32_t>(c);
    const int32_t t1 = t + 1 >= 255 ? 255 : t + 1;
    const float f = m - static_cast<float>(t);
    const float w = std::fma(static_cast<float>(T[t]), f, (1.0f - f) * static_cast<float>(T[t1]));
    const float rk[3] = {r0, r1, r2};
    for (int k = 0; k < 3; ++k) {
      const float pk = p[3 * x + k];
      float v = std::fma(std::fma(pk, 255.0f - w, w * rk[k]), kInv255, 0.5f);
      v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
      px[k] = static_cast<uint8_t>(static_cast<int32_t>(v));
    }
  }
}

int64_t _highLightFusion(const ImageBuffer* rgbIn, const ImageBuffer* src, ImageBuffer* rgbOut) {
  if (!rgbIn || !src || !rgbOut || !rgbIn->plane[0] || !src->plane[0] || !rgbOut->plane[0])
    return -1;
  if (rgbIn->width < 1 || rgbIn->height < 1) return 2;
  if (rgbOut->width != rgbIn->width || rgbOut->height != rgbIn->height) return 2;
  if (src->width != rgbIn->width || src->height != rgbIn->height) return 2;
  if (!IsNv420(src->format) || rgbIn->format != RGB24 || rgbOut->format != RGB24) return -4;
  HighLightFusionRows(rgbIn->plane[0], rgbIn->stride[0], src->plane[0], src->stride[0],
                      rgbOut->plane[0], rgbOut->stride[0], rgbIn->width, rgbIn->height);
  return 0;
}

}  // namespace tarn
