// Vector row sum of luma bytes. Integer only: any split between vector steps and the tail
// gives the same sum, so every target (the emulated baseline too) runs the vector path.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "src/analysis/luma_sum_hwy.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "src/analysis/luma_sum.h"
#include "src/base/simd.h"

HWY_BEFORE_NAMESPACE();
namespace tarn {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Reads row[0..n) only: full vectors while they fit, then byte by byte.
uint64_t LumaRowSumVec(const uint8_t* row, int64_t n) {
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<uint64_t, decltype(d8)> d64;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d8));
  auto acc = hn::Zero(d64);
  int64_t x = 0;
  for (; x + lanes <= n; x += lanes) acc = hn::Add(acc, hn::SumsOf8(hn::LoadU(d8, row + x)));
  uint64_t sum = hn::GetLane(hn::SumOfLanes(d64, acc));
  for (; x < n; ++x) sum += row[x];
  return sum;
}

}  // namespace HWY_NAMESPACE
}  // namespace tarn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarn {

HWY_EXPORT(LumaRowSumVec);

uint64_t LumaRowSum(const uint8_t* row, int64_t n) {
  if (ForceScalar()) return LumaRowSumScalar(row, n);
  return HWY_DYNAMIC_DISPATCH(LumaRowSumVec)(row, n);
}

}  // namespace tarn
#endif  // HWY_ONCE
