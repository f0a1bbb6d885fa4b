// Full-resolution rebuild: clamp(source - up(base) + up(enhanced), 0, 255).
#ifndef TARN_PIPELINE_REBUILD_H_
#define TARN_PIPELINE_REBUILD_H_

#include <cstdint>

#include "include/tarn_portraitlowlighten.h"

namespace tarn {

int64_t VLowLight_ImgRebuild(uint64_t handle, const ImageBuffer* src, const ImageBuffer* base,
                             const ImageBuffer* enhanced, int64_t workHeight, int64_t firstRow,
                             int32_t mode, ImageBuffer* dst);
int32_t _imgDetailDiff(const ImageBuffer* src, const ImageBuffer* base, ImageBuffer* detail);
int32_t _imgDetailAdd(const ImageBuffer* base, const ImageBuffer* detail, ImageBuffer* dst);

}  // namespace tarn

#endif  // TARN_PIPELINE_REBUILD_H_
