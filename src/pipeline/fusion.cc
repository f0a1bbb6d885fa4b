// Highlight fusion: toward white, the unprocessed image takes over from the network's result.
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

// Defined beside its vector kernels.
void HighLightFusionRows(const uint8_t* p, int64_t pPitch, const uint8_t* luma, int64_t lPitch,
                         uint8_t* r, int64_t rPitch, int64_t width, int64_t height);

int64_t _highLightFusion(const ImageBuffer* rgbIn, const ImageBuffer* src, ImageBuffer* rgbOut) {
  if (!rgbIn || !src || !rgbOut || !rgbIn->plane[0] || !src->plane[0] || !rgbOut->plane[0])
    return -1;
  if (rgbIn->width < 1 || rgbIn->height < 1) return 2;
  if (rgbOut->width != rgbIn->width || rgbOut->height != rgbIn->height) return 2;
  if (src->width != rgbIn->width || src->height != rgbIn->height) return 2;
  if ((src->format != NV12 && src->format != NV21) || rgbIn->format != RGB24 ||
      rgbOut->format != RGB24)
    return -4;
  HighLightFusionRows(rgbIn->plane[0], rgbIn->stride[0], src->plane[0], src->stride[0],
                      rgbOut->plane[0], rgbOut->stride[0], rgbIn->width, rgbIn->height);
  return 0;
}

}  // namespace tarn
