// The forward pass's element conversions: the scalar rules (forward.cc) and their vector
// dispatchers (forward_hwy.cc).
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

// True when the rule above gives every byte moved by one constant and clamped to 0..255 (the
// usual scale of 1/255 with a zero point of 0 leaves every byte unchanged); sets *shift.
bool DequantIsShift(int32_t zeroPoint, float scale, int32_t* shift);

}  // namespace tarn

#endif  // TARN_INFERENCE_FORWARD_KERNELS_H_
