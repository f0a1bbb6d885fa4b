#include "src/base/mem.h"

#include <atomic>
#include <cstdlib>

namespace tarn {
namespace {
std::atomic<int64_t> g_failAt{0};
std::atomic<int64_t> g_requests{0};
std::atomic<int64_t> g_live{0};

bool ShouldFail() {
  const int64_t n = g_requests.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t at = g_failAt.load(std::memory_order_relaxed);
  return at > 0 && n == at;
}
}  // namespace

void* MemAlloc(size_t bytes) {
  if (ShouldFail()) return nullptr;
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p) g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* MemCalloc(size_t count, size_t size) {
  if (ShouldFail()) return nullptr;
  void* p = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (p) g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void MemFree(void* p) {
  if (!p) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

void MemFailAt(int64_t n) {
  g_requests.store(0, std::memory_order_relaxed);
  g_failAt.store(n, std::memory_order_relaxed);
}

int64_t MemRequests() { return g_requests.load(std::memory_order_relaxed); }
int64_t MemLiveBlocks() { return g_live.load(std::memory_order_relaxed); }

}  // namespace tarn
