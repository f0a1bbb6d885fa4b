#include "src/base/simd.h"

#include <atomic>

namespace tarn {
namespace {
std::atomic<bool> g_forceScalar{false};
}

void SetForceScalar(bool on) { g_forceScalar.store(on, std::memory_order_relaxed); }
bool ForceScalar() { return g_forceScalar.load(std::memory_order_relaxed); }

}  // namespace tarn
