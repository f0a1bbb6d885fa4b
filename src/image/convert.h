// Conversion between pixel formats.
#ifndef TARN_IMAGE_CONVERT_H_
#define TARN_IMAGE_CONVERT_H_

#include <cstdint>

#include "include/tarn_portraitlowlighten.h"

namespace tarn {

// 0 done; 2 sizes differ; -4 no routine for the pair; _imgCopy's result for equal formats.
int32_t _imgConvert(const ImageBuffer* src, ImageBuffer* dst);

// The scalar reference of the YUV444P -> NV21 reduction (the vector one is Reduce444To420).
void Reduce444To420Scalar(const ImageBuffer* src, ImageBuffer* dst);

}  // namespace tarn

#endif  // TARN_IMAGE_CONVERT_H_
