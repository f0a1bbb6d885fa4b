#include "tests/support/targets.h"

// The kernels that compile Highway's AVX3_DL target are run on it too (the list of generated
// targets comes from this file's own compile flags).
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif
#include <hwy/targets.h>

#include "src/base/simd.h"

namespace tarn::test {

void ForEachTarget(const std::function<void(const std::string& name)>& body) {
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    body(hwy::TargetName(target));
  }
  hwy::SetSupportedTargetsForTest(0);
  ScopedScalar scalar;
  body("scalar");
}

ScopedScalar::ScopedScalar() { SetForceScalar(true); }
ScopedScalar::~ScopedScalar() { SetForceScalar(false); }

}  // namespace tarn::test
