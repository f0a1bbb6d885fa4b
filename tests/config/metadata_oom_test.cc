// Out of memory inside the XML reader: std::bad_alloc reaches the caller and the document is
// released on the way. The XML library allocates with operator new, so this program replaces
// the global operator new/delete family (malloc-backed) with one that can fail the N-th call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "src/config/metadata.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_failAt{0};
std::atomic<int64_t> g_calls{0};
std::atomic<int64_t> g_live{0};  // blocks from new not yet deleted, while armed
constexpr int64_t kMaxRecorded = 4096;
std::size_t g_sizes[kMaxRecorded];  // size of each request while armed

void* Allocate(std::size_t n) {
  if (g_armed.load(std::memory_order_relaxed)) {
    const int64_t call = ++g_calls;
    if (call <= kMaxRecorded) g_sizes[call - 1] = n;
    if (call == g_failAt.load()) return nullptr;
  }
  void* p = std::malloc(n != 0 ? n : 1);
  if (p != nullptr && g_armed.load(std::memory_order_relaxed)) ++g_live;
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  if (g_armed.load(std::memory_order_relaxed)) --g_live;
  std::free(p);
}

// Counts (and fails) the requests of one call; blocks made outside are not counted.
struct Arm {
  explicit Arm(int64_t failAt) {
    g_calls = 0;
    g_live = 0;
    g_failAt = failAt;
    g_armed = true;
  }
  ~Arm() { g_armed = false; }
};

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace tarn {
namespace {

const char kFile[] = R"(<?xml version="1.0"?>
<PortraitLowLightEnhance>
  <PortraitLowLightEnhanceXmlVersion>V1</PortraitLowLightEnhanceXmlVersion>
  <Platform>1</Platform>
  <ModelPath>
    <PortraitLowLightEnhanceHighISOModel use="1" device="3">high.bin</PortraitLowLightEnhanceHighISOModel>
    <PortraitLowLightEnhancelowISOModel use="1">low.bin</PortraitLowLightEnhancelowISOModel>
  </ModelPath>
  <LightParam><ModelOffLightValue>0.5</ModelOffLightValue></LightParam>
</PortraitLowLightEnhance>
)";

// The XML library's error report formats into a 1000-byte block and then copies it; when the
// copy cannot be allocated, that block is lost inside the library (tinyxml2 9.0,
// XMLDocument::SetError). Not ours to release, so that one request is not failed.
bool IsErrorReportCopy(const std::size_t* sizes, int64_t call) {
  return call >= 2 && sizes[call - 2] == 1000;
}

// Fails each request of the reader in turn, for a good file and for one that does not parse.
void FailEachRequest(const std::string& path, int32_t okResult) {
  test::LogCapture quiet(0);  // the sink would allocate
  int64_t total = 0;
  {
    LowLightMetadata m{};
    Arm arm(0);
    ASSERT_EQ(ParseXmlMetadata(path.c_str(), "/models", &m), okResult);
    total = g_calls.load();
  }
  ASSERT_GT(total, 0);
  ASSERT_LE(total, kMaxRecorded);
  std::size_t sizes[kMaxRecorded];
  std::memcpy(sizes, g_sizes, sizeof sizes);
  int64_t failed = 0;
  for (int64_t failAt = 1; failAt <= total + 1; ++failAt) {
    if (failAt <= total && IsErrorReportCopy(sizes, failAt)) continue;
    LowLightMetadata m{};
    bool threw = false;
    int32_t res = -100;
    int64_t live = 0;
    {
      Arm arm(failAt);
      try {
        res = ParseXmlMetadata(path.c_str(), "/models", &m);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      live = g_live.load();
    }
    ASSERT_EQ(live, 0) << "request " << failAt << " of " << total << " left blocks behind";
    if (failAt <= total) {
      EXPECT_TRUE(threw) << "request " << failAt << " of " << total;
      ++failed;
    } else {
      EXPECT_FALSE(threw);
      EXPECT_EQ(res, okResult);
    }
  }
  EXPECT_GT(failed, 0);
}

TEST(ParseXmlMetadataOom, GoodFileReleasesDocument) {
  test::TempDir dir;
  FailEachRequest(dir.Write("meta.xml", kFile), 0);
}

TEST(ParseXmlMetadataOom, BadFileReleasesDocument) {
  test::TempDir dir;
  FailEachRequest(dir.Write("bad.xml", "<Root><Platform>1</Platform><Open>"), 18);
}

}  // namespace
}  // namespace tarn
