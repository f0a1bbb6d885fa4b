// Runs a test body once per vector target compiled in and supported by this CPU, then once
// more with the scalar references forced.
#ifndef TARN_TESTS_SUPPORT_TARGETS_H_
#define TARN_TESTS_SUPPORT_TARGETS_H_

#include <functional>
#include <string>

namespace tarn::test {

// name: the Highway target name, or "scalar" for the forced scalar run.
void ForEachTarget(const std::function<void(const std::string& name)>& body);

// Keeps the scalar references forced for one scope.
class ScopedScalar {
 public:
  ScopedScalar();
  ~ScopedScalar();
};

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_TARGETS_H_
