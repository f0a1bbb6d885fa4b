// Resampling into the destination's size.
#ifndef TARN_PIPELINE_RESIZE_H_
#define TARN_PIPELINE_RESIZE_H_

#include <cstdint>

#include "include/tarn_portraitlowlighten.h"

namespace tarn {

// mode 1 bilinear, 0 nearest. -4 formats differ; 2 mode or format not handled; 0 otherwise.
int32_t _imgResize(const ImageBuffer* src, ImageBuffer* dst, int32_t mode);

}  // namespace tarn

#endif  // TARN_PIPELINE_RESIZE_H_
