// The forward pass's element conversions: the scalar rules and their vector dispatchers.
#ifndef TARN_INFERENCE_FORWARD_KERNELS_H_
#define TARN_INFERENCE_FORWARD_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace tarn {

// dst[i] = src[i] / 255 in double, rounded to float. Reads n bytes, writes n floats.
void BytesToUnitFloatScalar(const uint8_t* src, float* dst, size_t n);
void BytesToUnitFloat(const uint8_t* src, float* dst, size_t n);

// out[i] = clamp(trunc((float(q[i] - z) * s) * 255), 0, 255). Reads n bytes, writes n bytes.
void DequantizeScalar(const uint8_t* q, uint8_t* out, size_t n, int32_t zeroPoint, float scale);
void Dequantize(const uint8_t* q, uint8_t* out, size_t n, int32_t zeroPoint, float scale);

}  // namespace tarn

#endif  // TARN_INFERENCE_FORWARD_KERNELS_H_
