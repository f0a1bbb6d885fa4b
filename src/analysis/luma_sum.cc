// The scalar reference of the luma row sum; its vector path is in luma_sum_hwy.cc.
#include "src/analysis/luma_sum.h"

namespace tarn {

uint64_t LumaRowSumScalar(const uint8_t* row, int64_t n) {
  uint64_t sum = 0;
  for (int64_t x = 0; x < n; ++x) sum += row[x];
  return sum;
}

}  // namespace tarn
