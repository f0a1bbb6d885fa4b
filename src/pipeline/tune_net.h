// The stage around the network: to RGB, quarter turn, forward pass, turn back, fusion, back.
#ifndef TARN_PIPELINE_TUNE_NET_H_
#define TARN_PIPELINE_TUNE_NET_H_

#include <cstdint>

#include "include/tarn_portraitlowlighten.h"

namespace tarn {

int64_t VLowLightTuneNet(uint64_t handle, const ImageBuffer* src, LowLightEnContext* ctx,
                         ImageBuffer* dst);
int64_t _getFaceAngle(const FaceInfo* faces, int64_t* angle);
int64_t _imgRotate(const ImageBuffer* src, ImageBuffer* dst, int64_t angle);
int64_t _highLightFusion(const ImageBuffer* rgbIn, const ImageBuffer* src, ImageBuffer* rgbOut);

extern const int32_t HighLightFusionWeight[256];

}  // namespace tarn

#endif  // TARN_PIPELINE_TUNE_NET_H_
