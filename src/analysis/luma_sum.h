// Row sums of luma bytes for the whole-image light: a vector kernel and its scalar reference.
#ifndef TARN_ANALYSIS_LUMA_SUM_H_
#define TARN_ANALYSIS_LUMA_SUM_H_

#include <cstdint>

namespace tarn {

// Sum of row[0..n); reads exactly those n bytes. n >= 0.
uint64_t LumaRowSumScalar(const uint8_t* row, int64_t n);
// Same sum; vector path unless the scalar references are forced.
uint64_t LumaRowSum(const uint8_t* row, int64_t n);

}  // namespace tarn

#endif  // TARN_ANALYSIS_LUMA_SUM_H_
