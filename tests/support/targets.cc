#include "tests/support/targets.h"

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
