// Box mean over a (2r + 1)^2 window clipped at the edges, by running sums.
#ifndef TARN_PIPELINE_BOX_SMOOTH_H_
#define TARN_PIPELINE_BOX_SMOOTH_H_

#include <cstdint>

namespace tarn {

struct GrayPlane {
  uint8_t* data;
  int32_t pitch;
  int32_t width;
  int32_t height;
};

// The mode flag is part of the interface and is checked (0 or 1, else 4), but no mode changes
// the result: both give the same bytes. The handle is not used either.
int64_t VBlkSmooth_opt(uint64_t handle, GrayPlane* src, GrayPlane* dst, int64_t radius,
                       int32_t flag);
int32_t _boxFilter(const GrayPlane* src, GrayPlane* dst, int64_t radius, int32_t flag);
int32_t _grayAlloc(GrayPlane* plane, int32_t width, int32_t height);
int32_t _grayFree(GrayPlane* plane);
int32_t _grayCopy(const GrayPlane* src, GrayPlane* dst);

}  // namespace tarn

#endif  // TARN_PIPELINE_BOX_SMOOTH_H_
