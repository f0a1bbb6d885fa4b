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

// One row of the detail layer: detail = src - base over width samples (reads width bytes of
// each source, writes width samples), and dst = clamp(base + detail, 0, 255) (dst may be base).
// The scalar references, and the entries that take the vector path unless it is forced off.
void DetailDiffRowScalar(const uint8_t* src, const uint8_t* base, int16_t* detail, int32_t width);
void DetailAddRowScalar(const uint8_t* base, const int16_t* detail, uint8_t* dst, int32_t width);
void DetailDiffRows(const uint8_t* src, const uint8_t* base, int16_t* detail, int32_t width);
void DetailAddRows(const uint8_t* base, const int16_t* detail, uint8_t* dst, int32_t width);

}  // namespace tarn

#endif  // TARN_PIPELINE_REBUILD_H_
