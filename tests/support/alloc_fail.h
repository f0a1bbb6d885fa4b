// Makes the N-th heap request of the library fail for one scope.
#ifndef TARN_TESTS_SUPPORT_ALLOC_FAIL_H_
#define TARN_TESTS_SUPPORT_ALLOC_FAIL_H_

#include <cstdint>

#include "src/base/mem.h"

namespace tarn::test {

class AllocFailAt {
 public:
  explicit AllocFailAt(int64_t n) { MemFailAt(n); }
  ~AllocFailAt() { MemFailAt(0); }
  AllocFailAt(const AllocFailAt&) = delete;
  AllocFailAt& operator=(const AllocFailAt&) = delete;
};

// Counts the heap requests a callable makes (with nothing failing).
template <class F>
int64_t CountAllocs(F&& f) {
  MemFailAt(0);
  f();
  const int64_t n = MemRequests();
  MemFailAt(0);
  return n;
}

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_ALLOC_FAIL_H_
