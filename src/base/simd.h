// Switch between the vector kernels and their scalar references (tests and benchmarks compare
// both in one run). Off by default: the vector path runs wherever the CPU has one.
#ifndef TARN_BASE_SIMD_H_
#define TARN_BASE_SIMD_H_

namespace tarn {

void SetForceScalar(bool on);
bool ForceScalar();

}  // namespace tarn

#endif  // TARN_BASE_SIMD_H_
