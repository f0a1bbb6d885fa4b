// The frame call on one thread with an instant scripted network: time per frame, the
// network's share (from the stage's own timing line) and the peak extra heap per call.
// Peer: libyuv doing the geometry work of the down-sampling path (reduce, two enlargements)
// and the colour round trip of the tune-net stage, at the same sizes.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "include/tarn_portraitlowlighten.h"
#include "platform/kdnn/kdnn_test.h"
#include "platform/log/tarn_log_test.h"
#include "platform/sysprop/sysprop.h"

// ---- heap tracking: this program's own malloc family, counting usable bytes while on ----
// (not with the address sanitizer, which owns the allocator)
#if defined(__SANITIZE_ADDRESS__)
#define TARN_BENCH_HEAP 0
#else
#define TARN_BENCH_HEAP 1
#endif

namespace {
bool g_track = false;
int64_t g_cur = 0;
int64_t g_peak = 0;
}  // namespace

#if TARN_BENCH_HEAP
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
inline void Add(void* p) {
  if (!g_track || !p) return;
  g_cur += static_cast<int64_t>(malloc_usable_size(p));
  g_peak = std::max(g_peak, g_cur);
}
inline void Sub(void* p) {
  if (g_track && p) g_cur -= static_cast<int64_t>(malloc_usable_size(p));
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  Add(p);
  return p;
}
void* calloc(size_t n, size_t s) {
  void* p = __libc_calloc(n, s);
  Add(p);
  return p;
}
void* realloc(void* old, size_t n) {
  Sub(old);
  void* p = __libc_realloc(old, n);
  Add(p ? p : (n ? old : nullptr));
  return p;
}
void free(void* p) {
  Sub(p);
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  Add(p);
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif  // TARN_BENCH_HEAP

namespace {

int32_t InstantNet(const void* in, int32_t, int32_t count, uint8_t* out, void*) {
  std::memcpy(out, in, static_cast<size_t>(count));
  return 0;
}

// The network's own time, from the tune-net stage's timing line.
double g_netMs = 0;
void Sink(int, const char*, const char* text, void*) {
  float ms = 0;
  if (std::sscanf(text, "VLowLightTuneNet_NetForward End! time = %f", &ms) == 1) g_netMs += ms;
}

struct Frame {
  Frame(int w, int h) : w(w), h(h), y(size_t(w) * h), uv(size_t(w) * h / 2) {
    for (size_t i = 0; i < y.size(); ++i)
      y[i] = static_cast<uint8_t>(40 + (i * 7 + i / w * 3) % 160);
    std::fill(uv.begin(), uv.end(), 128);
    img.format = NV21;
    img.width = w;
    img.height = h;
    img.plane[0] = y.data();
    img.plane[1] = uv.data();
    img.stride[0] = img.stride[1] = w;
  }
  int w, h;
  std::vector<uint8_t> y, uv;
  ImageBuffer img{};
};

std::string WriteXml() {
  char dir[] = "/tmp/tarn_bench_XXXXXX";
  if (!mkdtemp(dir)) return "";
  const std::string path = std::string(dir) + "/meta.xml";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return "";
  std::fputs(
      "<r><ModelPath><PortraitLowLightEnhanceHighISOModel use=\"1\">h.kdnn"
      "</PortraitLowLightEnhanceHighISOModel><PortraitLowLightEnhancelowISOModel use=\"1\">"
      "l.kdnn</PortraitLowLightEnhancelowISOModel></ModelPath></r>\n",
      f);
  std::fclose(f);
  return path;
}

void BM_Process(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  kdnnTestReset();
  kdnnTestSetScript(InstantNet, nullptr);
  Frame in(w, h), out(w, h);
  const std::string xml = WriteXml();
  const std::string folder = xml.substr(0, xml.rfind('/'));

  LowLightEnContext* ctx = nullptr;
  tarnPortraitLowLightEnCreate(&ctx);
  FaceRect r{w / 4, h / 4, w * 3 / 4, h * 3 / 4};
  int32_t angle = 0;
  FaceInfo faces{&r, 1, &angle};
  tarnPortraitLowLightEnSetParam(ctx, PARAM_FACEINFO, &faces);
  tarnPortraitLowLightEnSetParam(ctx, PARAM_IMGSRC, &in.img);
  InitParam ip{xml.c_str(), folder.c_str()};
  if (tarnPortraitLowLightEnInit(ctx, &ip) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  tarnPortraitLowLightEnSetLogLevel(3);
  tarnLogSetSink(&Sink, nullptr);
  g_netMs = 0;
  int64_t peak = 0;
  int32_t res = 0;
  for (auto _ : state) {
    g_cur = 0;
    g_peak = 0;
    g_track = true;
    res |= tarnPortraitLowLightEnProcess(ctx, &in.img, &out.img);
    g_track = false;
    peak = std::max(peak, g_peak);
    benchmark::DoNotOptimize(out.y.data());
  }
  tarnLogSetSink(nullptr, nullptr);
  tarnPortraitLowLightEnSetLogLevel(1);
  tarnPortraitLowLightEnUnInit(ctx);
  tarnPortraitLowLightEnDestroy(ctx);
  if (res != 0) state.SkipWithError("process failed");
  state.counters["net_ms"] = benchmark::Counter(g_netMs / static_cast<double>(state.iterations()));
  if (TARN_BENCH_HEAP) {
    state.counters["peak_heap_MB"] = benchmark::Counter(static_cast<double>(peak) / (1 << 20));
  }
  state.counters["Mpix/s"] =
      benchmark::Counter(double(w) * h * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Process)
    ->Args({4000, 3000})
    ->Args({1024, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Peer: the same resampling and colour work with libyuv (no difference layer, no network).
void BM_PeerLibyuv(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Frame in(w, h), out(w, h);
  Frame small(1024, 1024), enhanced(1024, 1024);
  std::vector<uint8_t> rgb(1024u * 1024u * 3u);
  const bool resample = !(w == 1024 && h == 1024);
  for (auto _ : state) {
    if (resample) {
      libyuv::NV12Scale(in.y.data(), w, in.uv.data(), w, w, h, small.y.data(), 1024,
                        small.uv.data(), 1024, 1024, 1024, libyuv::kFilterBilinear);
    }
    libyuv::NV21ToRGB24(small.y.data(), 1024, small.uv.data(), 1024, rgb.data(), 3072, 1024, 1024);
    libyuv::RGB24ToJ420(rgb.data(), 3072, enhanced.y.data(), 1024, enhanced.uv.data(), 512,
                        enhanced.uv.data() + 512 * 512, 512, 1024, 1024);
    if (resample) {
      for (int k = 0; k < 2; ++k) {
        libyuv::NV12Scale(small.y.data(), 1024, small.uv.data(), 1024, 1024, 1024, out.y.data(), w,
                          out.uv.data(), w, w, h, libyuv::kFilterBilinear);
      }
    }
    benchmark::DoNotOptimize(out.y.data());
  }
  state.counters["Mpix/s"] =
      benchmark::Counter(double(w) * h * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PeerLibyuv)
    ->Args({4000, 3000})
    ->Args({1024, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
