// Frames of other sizes: reduce, enhance the small image, rebuild at full resolution.
#ifndef TARN_PIPELINE_DOWN_SAMPLING_H_
#define TARN_PIPELINE_DOWN_SAMPLING_H_

#include <cstdint>

#include "include/tarn_portraitlowlighten.h"

namespace tarn {

int64_t VLowLightDownSampling_Simplified(uint64_t handle, const ImageBuffer* src,
                                         LowLightEnContext* ctx, ImageBuffer* dst);

}  // namespace tarn

#endif  // TARN_PIPELINE_DOWN_SAMPLING_H_
