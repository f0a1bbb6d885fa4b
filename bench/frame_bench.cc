// The whole frame call on one thread with an instant scripted network, against the composite
// of the peers' equivalent steps on the same buffers:
// - 4000 x 3000 NV21 (down-sampling path), luma smoothing off and on: libyuv NV12Scale down to
//   1024 x 1024, full-range NV21 -> RGB and back (NV21ToRAWMatrix with kYuvJPEGConstants,
//   RAWToJNV21), NV12Scale up twice, OpenCV subtract (CV_16S) + add for the detail layer on
//   both planes, and OpenCV blur 11 x 11 on the luma for the smoothing variant;
// - 1024 x 1024 NV21 (tune-net stage directly): the colour round trip alone.
// Prints the medians, their ratios, the network's share (the forward pass, packing included,
// from the stage's own timing line) and the peak extra heap of one call.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "include/tarn_portraitlowlighten.h"
#include "platform/kdnn/kdnn_test.h"
#include "platform/log/tarn_log_test.h"
#include "tests/api/shot.h"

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

constexpr int kNet = 1024;

int32_t InstantNet(const void* in, int32_t, int32_t count, uint8_t* out, void*) {
  std::memcpy(out, in, static_cast<size_t>(count));
  return 0;
}

// The forward pass's own time, from the tune-net stage's timing line.
double g_netMs = 0;
void Sink(int, const char*, const char* text, void*) {
  float ms = 0;
  if (std::sscanf(text, "VLowLightTuneNet_NetForward End! time = %f", &ms) == 1) g_netMs += ms;
}

// A frame with texture in both planes, so the peers' kernels cannot take short cuts.
struct Frame {
  Frame(int w, int h) : w(w), h(h), y(size_t(w) * h), uv(size_t(w) * (h / 2)) {
    std::mt19937 rng(static_cast<uint32_t>(w * 31 + h));
    for (size_t i = 0; i < y.size(); ++i) {
      y[i] = static_cast<uint8_t>(30 + (i * 7 + i / w * 3) % 150 + (rng() & 15));
    }
    for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(100 + (rng() % 56));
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

// FNV-1a over both planes: the same figure before and after a change means the same bytes.
uint64_t Checksum(const Frame& f) {
  uint64_t hsh = 1469598103934665603ull;
  for (const std::vector<uint8_t>* v : {&f.y, &f.uv}) {
    for (uint8_t b : *v) hsh = (hsh ^ b) * 1099511628211ull;
  }
  return hsh;
}

struct Result {
  uint64_t checksum = 0;
  double netMs = 0;
  int64_t peakBytes = -1;
};
std::map<std::string, Result> g_results;

void Ours(benchmark::State& state, const std::string& key, int w, int h, int smooth) {
  kdnnTestReset();
  kdnnTestSetScript(InstantNet, nullptr);
  kdnnTestSetShape(1, kNet, kNet, 3);
  Frame in(w, h), out(w, h);
  tarn::test::TempDir dir;
  const std::string xml = tarn::test::WriteXml(dir.path(), tarn::test::XmlOptions{0, smooth, 0});
  const std::string& folder = dir.path();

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
    tarnPortraitLowLightEnDestroy(ctx);
    return;
  }
  tarnPortraitLowLightEnSetLogLevel(3);
  tarnLogSetSink(&Sink, nullptr);
  KdnnRecord before{};
  kdnnTestGetRecord(&before);

  // One call with the heap counted, outside the timed loop.
  g_cur = 0;
  g_peak = 0;
  g_track = true;
  int32_t res = tarnPortraitLowLightEnProcess(ctx, &in.img, &out.img);
  g_track = false;
  const int64_t peak = g_peak;

  g_netMs = 0;
  for (auto _ : state) {
    res |= tarnPortraitLowLightEnProcess(ctx, &in.img, &out.img);
    benchmark::DoNotOptimize(out.y.data());
  }
  const double netMs = g_netMs / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  tarnLogSetSink(nullptr, nullptr);
  tarnPortraitLowLightEnSetLogLevel(1);
  KdnnRecord after{};
  kdnnTestGetRecord(&after);
  tarnPortraitLowLightEnUnInit(ctx);
  tarnPortraitLowLightEnDestroy(ctx);
  if (res != 0) state.SkipWithError("process failed");
  if (after.runs <= before.runs) state.SkipWithError("the network did not run");
  Result& rr = g_results[key];
  rr.checksum = Checksum(out);
  rr.netMs = netMs;
  if (TARN_BENCH_HEAP) rr.peakBytes = peak;
  state.counters["net_ms"] = netMs;
  if (TARN_BENCH_HEAP) state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
}

// The peers' steps for the down-sampling path, on buffers of the same sizes.
struct PeerBuffers {
  PeerBuffers(int w, int h)
      : in(w, h),
        out(w, h),
        smoothY(size_t(w) * h),
        small(kNet, kNet),
        enhanced(kNet, kNet),
        upBase(w, h),
        upEnh(w, h),
        rgb(size_t(kNet) * kNet * 3),
        detailY(h, w, CV_16SC1),
        detailUV(h / 2, w, CV_16SC1) {}
  Frame in, out;
  std::vector<uint8_t> smoothY;
  Frame small, enhanced, upBase, upEnh;
  std::vector<uint8_t> rgb;
  cv::Mat detailY, detailUV;
};

void ColourRoundTrip(const Frame& src, Frame& dst, std::vector<uint8_t>& rgb) {
  NV21ToRAWMatrix(src.y.data(), kNet, src.uv.data(), kNet, rgb.data(), 3 * kNet,
                  &libyuv::kYuvJPEGConstants, kNet, kNet);
  libyuv::RAWToJNV21(rgb.data(), 3 * kNet, dst.y.data(), kNet, dst.uv.data(), kNet, kNet, kNet);
}

void Peer(benchmark::State& state, int w, int h, bool smooth) {
  cv::setNumThreads(1);
  PeerBuffers b(w, h);
  const cv::Mat inY(h, w, CV_8UC1, b.in.y.data()), inUV(h / 2, w, CV_8UC1, b.in.uv.data());
  const cv::Mat sY(h, w, CV_8UC1, b.smoothY.data());
  const cv::Mat bY(h, w, CV_8UC1, b.upBase.y.data()), bUV(h / 2, w, CV_8UC1, b.upBase.uv.data());
  const cv::Mat eY(h, w, CV_8UC1, b.upEnh.y.data()), eUV(h / 2, w, CV_8UC1, b.upEnh.uv.data());
  cv::Mat oY(h, w, CV_8UC1, b.out.y.data()), oUV(h / 2, w, CV_8UC1, b.out.uv.data());
  for (auto _ : state) {
    const uint8_t* downY = b.in.y.data();
    if (smooth) {
      cv::blur(inY, sY, cv::Size(11, 11));
      downY = b.smoothY.data();
    }
    libyuv::NV12Scale(downY, w, b.in.uv.data(), w, w, h, b.small.y.data(), kNet, b.small.uv.data(),
                      kNet, kNet, kNet, libyuv::kFilterBilinear);
    ColourRoundTrip(b.small, b.enhanced, b.rgb);
    libyuv::NV12Scale(b.small.y.data(), kNet, b.small.uv.data(), kNet, kNet, kNet,
                      b.upBase.y.data(), w, b.upBase.uv.data(), w, w, h, libyuv::kFilterBilinear);
    libyuv::NV12Scale(b.enhanced.y.data(), kNet, b.enhanced.uv.data(), kNet, kNet, kNet,
                      b.upEnh.y.data(), w, b.upEnh.uv.data(), w, w, h, libyuv::kFilterBilinear);
    cv::subtract(inY, bY, b.detailY, cv::noArray(), CV_16S);
    cv::subtract(inUV, bUV, b.detailUV, cv::noArray(), CV_16S);
    cv::add(b.detailY, eY, oY, cv::noArray(), CV_8U);
    cv::add(b.detailUV, eUV, oUV, cv::noArray(), CV_8U);
    benchmark::DoNotOptimize(b.out.y.data());
  }
}

void PeerNet(benchmark::State& state) {
  Frame in(kNet, kNet), out(kNet, kNet);
  std::vector<uint8_t> rgb(size_t(kNet) * kNet * 3);
  for (auto _ : state) {
    ColourRoundTrip(in, out, rgb);
    benchmark::DoNotOptimize(out.y.data());
  }
}


}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* name;
    int w, h, smooth;
  } ours[] = {{"12mp", 4000, 3000, 0}, {"12mp_smooth", 4000, 3000, 1}, {"1mp", kNet, kNet, 0}};
  for (const auto& o : ours) {
    const int w = o.w, h = o.h, s = o.smooth;
    const std::string key = std::string("ours/") + o.name;
    benchmark::RegisterBenchmark(key.c_str(), [=](benchmark::State& st) { Ours(st, key, w, h, s); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("peer/12mp",
                               [](benchmark::State& st) { Peer(st, 4000, 3000, false); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("peer/12mp_smooth",
                               [](benchmark::State& st) { Peer(st, 4000, 3000, true); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("peer/1mp", PeerNet)->Unit(benchmark::kMillisecond)->UseRealTime();

  std::map<std::string, double> medians = tarn::bench::RunWithMedians(argc, argv);

  std::printf(
      "\nmedian real time per frame, ms; 'net' is the forward pass (packing included) inside "
      "ours\n%-12s %9s %9s %7s %9s %9s %12s  %s\n",
      "frame", "ours", "peer", "ratio", "net", "ours-net", "peak heap MB", "output FNV-1a");
  for (const auto& o : ours) {
    const double t = medians[std::string("ours/") + o.name];
    const double p = medians[std::string("peer/") + o.name];
    if (t <= 0) continue;
    const Result& r = g_results[std::string("ours/") + o.name];
    std::printf("%-12s %9.2f %9.2f %7.2f %9.2f %9.2f %12.2f  %016llx\n", o.name, t, p,
                p > 0 ? t / p : 0.0, r.netMs, t - r.netMs,
                r.peakBytes >= 0 ? static_cast<double>(r.peakBytes) / (1 << 20) : -1.0,
                static_cast<unsigned long long>(r.checksum));
  }
  benchmark::Shutdown();
  return 0;
}
