// Scene light analysis: enhancement on or off, model choice, enhancement stage.
#ifndef TARN_ANALYSIS_SCENE_LIGHT_H_
#define TARN_ANALYSIS_SCENE_LIGHT_H_

#include <cstdint>

#include "include/tarn_portraitlowlighten.h"

namespace tarn {

// -1 null context/image or no face record; 2 size below 1; 0 otherwise.
int32_t _setParam(LowLightEnContext* ctx, const ImageBuffer* img);
// Mean sampled luma of an NV12/NV21 image; light unchanged when it cannot be measured.
void _getMeanLuma(const ImageBuffer* img, float* light);

}  // namespace tarn

#endif  // TARN_ANALYSIS_SCENE_LIGHT_H_
