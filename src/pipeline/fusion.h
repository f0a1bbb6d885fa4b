// Highlight fusion rows: the constants both paths share, the scalar reference and the entry
// that takes the vector path.
#ifndef TARN_PIPELINE_FUSION_H_
#define TARN_PIPELINE_FUSION_H_

#include <cstdint>

namespace tarn {

inline constexpr float kLumaR = 0.299f, kLumaG = 0.587f, kLumaB = 0.114f;
inline constexpr float kInv255 = 0.003921569f;

// The rule for pixels [from, width) of one row (the vector path's tail): reads 3 x width bytes
// of p, width bytes of luma, and reads and rewrites 3 x width bytes of r.
void FusionRowScalar(const uint8_t* p, const uint8_t* luma, uint8_t* r, int64_t from,
                     int64_t width);
// Every row of the images, addressed through the pitches; vector path unless it is forced off.
void HighLightFusionRows(const uint8_t* p, int64_t pPitch, const uint8_t* luma, int64_t lPitch,
                         uint8_t* r, int64_t rPitch, int64_t width, int64_t height);

}  // namespace tarn

#endif  // TARN_PIPELINE_FUSION_H_
