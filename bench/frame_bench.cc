// The whole frame call on one thread with an instant scripted network, against the composite
// of the peers' equivalent steps on the same buffers:
// - 4000 x 3000 NV21 (down-sampling path), luma smoothing off and on: libyuv NV12Scale down to
//   1024 x 1024, full-range NV21 -> RGB and back (NV21ToRAWMatrix with kYuvJPEGConstants,
//   RAWToJNV21), NV12Scale up twice, OpenCV subtract (CV_16S) + add for the detail layer on
//   both planes, and OpenCV blur 11 x 11 on the luma for the smoothing variant;
// - 1024 x 1024 NV21 (tune-net stage directly): the colour round trip alone.
// Prints the medians, their ratios and the peak extra memory of one call, and two shares of the
// frame: 'pass', the forward pass (packing, upload, run, download, de-quantisation: the
// stage's own timing line), and 'run', the instant network's own copy of its input to its
// output (timed inside the script). "Network excluded" is ours - pass; "with the wrapper" is
// ours - run, everything but the network itself.
//
// --host_loop runs what a camera host sees instead, outside the benchmark framework and with
// the C library's default settings: one initialised context, the frame call in a plain loop,
// at several frame sizes, with minor page faults, system time and heap calls per frame, the
// peers' composite timed the same way in the same run; then the design's per-shot pattern
// (create, faces, source, init with the bundled model, frame, uninit, destroy) part by part.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "include/tarn_portraitlowlighten.h"
#include "platform/kdnn/kdnn_test.h"
#include "platform/log/tarn_log_test.h"
#include "src/base/mem.h"
#include "tests/api/shot.h"

// ---- heap calls: this program's own malloc family counts the calls into the C library's heap
// (not with the address sanitizer, which owns the allocator)
#if defined(__SANITIZE_ADDRESS__)
#define TARN_BENCH_HEAP 0
#else
#define TARN_BENCH_HEAP 1
#endif

namespace {
int64_t g_heapCalls = 0;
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
inline void Add(void*) { ++g_heapCalls; }
inline void Sub(void* p) {
  if (p) ++g_heapCalls;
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
  void* p = __libc_realloc(old, n);
  Add(p);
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

// The instant network's own time, summed over its runs.
double g_runMs = 0;

int32_t InstantNet(const void* in, int32_t, int32_t count, uint8_t* out, void*) {
  const auto t0 = std::chrono::steady_clock::now();
  std::memcpy(out, in, static_cast<size_t>(count));
  g_runMs +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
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
  double runMs = 0;
  int64_t peakBytes = -1;
};
std::map<std::string, Result> g_results;

// A context with one face over the frame's middle and the frame as the source, initialised
// with metadata written into dir (the instant network scripted beforehand); null if the
// initialisation failed.
LowLightEnContext* OpenContext(Frame& in, int smooth, const std::string& dir) {
  const std::string xml = tarn::test::WriteXml(dir, tarn::test::XmlOptions{0, smooth, 0});
  LowLightEnContext* ctx = nullptr;
  tarnPortraitLowLightEnCreate(&ctx);
  FaceRect r{in.w / 4, in.h / 4, in.w * 3 / 4, in.h * 3 / 4};
  int32_t angle = 0;
  FaceInfo faces{&r, 1, &angle};
  tarnPortraitLowLightEnSetParam(ctx, PARAM_FACEINFO, &faces);
  tarnPortraitLowLightEnSetParam(ctx, PARAM_IMGSRC, &in.img);
  InitParam ip{xml.c_str(), dir.c_str()};
  if (tarnPortraitLowLightEnInit(ctx, &ip) != 0) {
    tarnPortraitLowLightEnDestroy(ctx);
    return nullptr;
  }
  return ctx;
}

void Ours(benchmark::State& state, const std::string& key, int w, int h, int smooth) {
  kdnnTestReset();
  kdnnTestSetScript(InstantNet, nullptr);
  kdnnTestSetShape(1, kNet, kNet, 3);
  Frame in(w, h), out(w, h);
  tarn::test::TempDir dir;
  LowLightEnContext* ctx = OpenContext(in, smooth, dir.path());
  if (!ctx) {
    state.SkipWithError("init failed");
    return;
  }
  tarnPortraitLowLightEnSetLogLevel(3);
  tarnLogSetSink(&Sink, nullptr);
  KdnnRecord before{};
  kdnnTestGetRecord(&before);

  // One call with the library's blocks counted (heap and mapped), outside the timed loop.
  const int64_t live = tarn::MemLiveBytes();
  tarn::MemResetPeak();
  int32_t res = tarnPortraitLowLightEnProcess(ctx, &in.img, &out.img);
  const int64_t peak = tarn::MemPeakBytes() - live;

  g_netMs = 0;
  g_runMs = 0;
  for (auto _ : state) {
    res |= tarnPortraitLowLightEnProcess(ctx, &in.img, &out.img);
    benchmark::DoNotOptimize(out.y.data());
  }
  const double iterations = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  const double netMs = g_netMs / iterations, runMs = g_runMs / iterations;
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
  rr.runMs = runMs;
  rr.peakBytes = peak;
  state.counters["net_ms"] = netMs;
  state.counters["run_ms"] = runMs;
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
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

// One composite frame of the peers on buffers made once.
class PeerRun {
 public:
  PeerRun(int w, int h, bool smooth)
      : w_(w),
        h_(h),
        smooth_(smooth),
        b_(w, h),
        inY_(h, w, CV_8UC1, b_.in.y.data()),
        inUV_(h / 2, w, CV_8UC1, b_.in.uv.data()),
        sY_(h, w, CV_8UC1, b_.smoothY.data()),
        bY_(h, w, CV_8UC1, b_.upBase.y.data()),
        bUV_(h / 2, w, CV_8UC1, b_.upBase.uv.data()),
        eY_(h, w, CV_8UC1, b_.upEnh.y.data()),
        eUV_(h / 2, w, CV_8UC1, b_.upEnh.uv.data()),
        oY_(h, w, CV_8UC1, b_.out.y.data()),
        oUV_(h / 2, w, CV_8UC1, b_.out.uv.data()) {}
  void Run() {
    const int w = w_, h = h_;
    const uint8_t* downY = b_.in.y.data();
    if (smooth_) {
      cv::blur(inY_, sY_, cv::Size(11, 11));
      downY = b_.smoothY.data();
    }
    libyuv::NV12Scale(downY, w, b_.in.uv.data(), w, w, h, b_.small.y.data(), kNet,
                      b_.small.uv.data(), kNet, kNet, kNet, libyuv::kFilterBilinear);
    ColourRoundTrip(b_.small, b_.enhanced, b_.rgb);
    libyuv::NV12Scale(b_.small.y.data(), kNet, b_.small.uv.data(), kNet, kNet, kNet,
                      b_.upBase.y.data(), w, b_.upBase.uv.data(), w, w, h, libyuv::kFilterBilinear);
    libyuv::NV12Scale(b_.enhanced.y.data(), kNet, b_.enhanced.uv.data(), kNet, kNet, kNet,
                      b_.upEnh.y.data(), w, b_.upEnh.uv.data(), w, w, h, libyuv::kFilterBilinear);
    cv::subtract(inY_, bY_, b_.detailY, cv::noArray(), CV_16S);
    cv::subtract(inUV_, bUV_, b_.detailUV, cv::noArray(), CV_16S);
    cv::add(b_.detailY, eY_, oY_, cv::noArray(), CV_8U);
    cv::add(b_.detailUV, eUV_, oUV_, cv::noArray(), CV_8U);
    benchmark::DoNotOptimize(b_.out.y.data());
  }

 private:
  int w_, h_;
  bool smooth_;
  PeerBuffers b_;
  const cv::Mat inY_, inUV_, sY_, bY_, bUV_, eY_, eUV_;
  cv::Mat oY_, oUV_;
};

void Peer(benchmark::State& state, int w, int h, bool smooth) {
  cv::setNumThreads(1);
  PeerRun run(w, h, smooth);
  for (auto _ : state) run.Run();
}

void PeerNet(benchmark::State& state) {
  Frame in(kNet, kNet), out(kNet, kNet);
  std::vector<uint8_t> rgb(size_t(kNet) * kNet * 3);
  for (auto _ : state) {
    ColourRoundTrip(in, out, rgb);
    benchmark::DoNotOptimize(out.y.data());
  }
}

// ---- host loop: the public API in a plain loop, as a camera process calls it ----

using Clock = std::chrono::steady_clock;
double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Usage {
  double userMs, sysMs;
  int64_t minorFaults;
};
Usage GetUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(ru.ru_utime), ms(ru.ru_stime), static_cast<int64_t>(ru.ru_minflt)};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

constexpr int kRounds = 9;

// A context initialised once with the instant network; the frame call in rounds, each round
// followed by the peers' composite on the same size so both see the same machine.
void HostLoopRow(const char* name, int w, int h, int smooth) {
  kdnnTestReset();
  kdnnTestSetScript(InstantNet, nullptr);
  kdnnTestSetShape(1, kNet, kNet, 3);
  Frame in(w, h), out(w, h);
  const bool square = w == kNet && h == kNet;
  std::unique_ptr<PeerRun> peer;
  Frame pin(kNet, kNet), pout(kNet, kNet);
  std::vector<uint8_t> rgb(size_t(kNet) * kNet * 3);
  if (!square) peer = std::make_unique<PeerRun>(w, h, smooth != 0);
  tarn::test::TempDir dir;
  LowLightEnContext* ctx = OpenContext(in, smooth, dir.path());
  if (!ctx) {
    std::printf("%-12s init failed\n", name);
    return;
  }
  // Frames per round: about a tenth of a second of ours, from the two warm-up calls (a round
  // of a few milliseconds is mostly its first, cold frame and the timer's noise).
  int32_t res = 0;
  const Clock::time_point w0 = Clock::now();
  for (int i = 0; i < 2; ++i) res |= tarnPortraitLowLightEnProcess(ctx, &in.img, &out.img);
  const double warmMs = MsSince(w0) / 2;
  const int frames = std::clamp(static_cast<int>(100.0 / std::max(warmMs, 1e-3)), 2, 200);
  std::vector<double> ours, peers;
  Usage total{0, 0, 0};
  int64_t heapCalls = 0, requests = 0, mapped = 0;
  const int64_t live = tarn::MemLiveBlocks();
  g_runMs = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Usage u0 = GetUsage();
    const int64_t h0 = g_heapCalls, q0 = tarn::MemRequests(), m0 = tarn::MemMappedRequests();
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < frames; ++i) res |= tarnPortraitLowLightEnProcess(ctx, &in.img, &out.img);
    ours.push_back(MsSince(t0) / frames);
    const Usage u1 = GetUsage();
    heapCalls += g_heapCalls - h0;
    requests += tarn::MemRequests() - q0;
    mapped += tarn::MemMappedRequests() - m0;
    total.userMs += u1.userMs - u0.userMs;
    total.sysMs += u1.sysMs - u0.sysMs;
    total.minorFaults += u1.minorFaults - u0.minorFaults;
    const Clock::time_point p0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
      if (peer) {
        peer->Run();
      } else {
        ColourRoundTrip(pin, pout, rgb);
        benchmark::DoNotOptimize(pout.y.data());
      }
    }
    peers.push_back(MsSince(p0) / frames);
  }
  const bool leak = tarn::MemLiveBlocks() != live;
  tarnPortraitLowLightEnUnInit(ctx);
  tarnPortraitLowLightEnDestroy(ctx);
  const double n = double(kRounds) * frames;
  const double t = Median(ours), p = Median(peers), run = g_runMs / n;
  std::printf(
      "%-12s %9.2f %9.2f %7.2f %6.2f %7.2f %9.0f %8.2f %8.2f %6.1f%% %7.1f %7.1f %7.1f  "
      "%016llx%s\n",
      name, t, p, t / p, run, (t - run) / p, double(total.minorFaults) / n, total.userMs / n,
      total.sysMs / n, 100 * total.sysMs / (total.userMs + total.sysMs), double(heapCalls) / n,
      double(requests) / n, double(mapped) / n, static_cast<unsigned long long>(Checksum(out)),
      res != 0 ? "  (frame failed)"
      : leak   ? "  (blocks left)"
               : "");
}

// The design's pattern: a fresh context per shot, the bundled model loaded by every init and
// run single-threaded by the stand-in.
void PerShot(int w, int h) {
  kdnnTestReset();
  setenv("TARN_KDNN_THREADS", "1", 1);
  Frame in(w, h), out(w, h);
  const std::string folder = TARN_MODELS_DIR;
  const std::string xml = folder + "/lowlight_metadata.xml";
  FaceRect r{w / 4, h / 4, w * 3 / 4, h * 3 / 4};
  int32_t angle = 0;
  FaceInfo faces{&r, 1, &angle};
  InitParam ip{xml.c_str(), folder.c_str()};
  const char* parts[] = {"create", "faces", "source", "init", "frame", "uninit", "destroy", "shot"};
  constexpr int kParts = 8;
  std::vector<double> ms[kParts];
  double sysMs = 0;
  int64_t faults = 0;
  int32_t res = 0;
  const int shots = kRounds;
  for (int s = 0; s < shots; ++s) {
    const Usage u0 = GetUsage();
    Clock::time_point t = Clock::now(), start = t;
    auto lap = [&](int part) {
      ms[part].push_back(MsSince(t));
      t = Clock::now();
    };
    LowLightEnContext* ctx = nullptr;
    res |= tarnPortraitLowLightEnCreate(&ctx);
    lap(0);
    res |= tarnPortraitLowLightEnSetParam(ctx, PARAM_FACEINFO, &faces);
    lap(1);
    res |= tarnPortraitLowLightEnSetParam(ctx, PARAM_IMGSRC, &in.img);
    lap(2);
    res |= tarnPortraitLowLightEnInit(ctx, &ip);
    lap(3);
    res |= tarnPortraitLowLightEnProcess(ctx, &in.img, &out.img);
    lap(4);
    res |= tarnPortraitLowLightEnUnInit(ctx);
    lap(5);
    res |= tarnPortraitLowLightEnDestroy(ctx);
    lap(6);
    ms[7].push_back(MsSince(start));
    const Usage u1 = GetUsage();
    sysMs += u1.sysMs - u0.sysMs;
    faults += u1.minorFaults - u0.minorFaults;
  }
  KdnnRecord rec{};
  kdnnTestGetRecord(&rec);
  std::printf("\nper shot, %d x %d NV21, bundled model, median of %d shots, ms:\n", w, h, shots);
  for (int i = 0; i < kParts; ++i) std::printf("  %-8s %9.2f\n", parts[i], Median(ms[i]));
  std::printf("  minor faults per shot %.0f, system time per shot %.2f ms%s\n",
              double(faults) / shots, sysMs / shots,
              res != 0        ? "  (a call failed)"
              : rec.runs == 0 ? "  (the network did not run)"
                              : "");
  unsetenv("TARN_KDNN_THREADS");
}

// Each row in a child forked before any frame ran, so every row starts from the C library's
// initial heap state (its mapping threshold not yet raised by an earlier row's release) with
// the host's and the peers' buffers mapped, not on the heap the frame's blocks come from.
template <class F>
void InFreshProcess(F&& f) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    f();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

int HostLoop() {
  cv::setNumThreads(1);
  tarnPortraitLowLightEnSetLogLevel(1);
  std::printf(
      "host loop: one context, the frame call in a plain loop, default C library settings; "
      "median of %d rounds, ms per frame; peer = the peers' composite (1024 x 1024: the colour "
      "round trip); faults, user/sys ms, heap calls (the C library's malloc family), the "
      "library's requests and mapped blocks: per frame; run = the instant network's own copy "
      "(mean), run-x = (ours - run) / peer, the frame with the wrapper but not the network\n"
      "%-12s %9s %9s %7s %6s %7s %9s %8s %8s %7s %7s %7s %7s  %s\n",
      kRounds, "frame", "ours", "peer", "ratio", "run", "run-x", "minflt", "user", "sys", "sys%",
      "heap", "req", "mapped", "output FNV-1a");
  const struct {
    const char* name;
    int w, h, smooth;
  } rows[] = {{"4000x3000", 4000, 3000, 0}, {"4000x3000s", 4000, 3000, 1},
              {"4001x3000", 4001, 3000, 0}, {"4032x3000", 4032, 3000, 0},
              {"3968x3000", 3968, 3000, 0}, {"1920x1080", 1920, 1080, 0},
              {"1024x1024", kNet, kNet, 0}};
  for (const auto& r : rows) InFreshProcess([&] { HostLoopRow(r.name, r.w, r.h, r.smooth); });
  InFreshProcess([] { PerShot(4000, 3000); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--host_loop") == 0) return HostLoop();
  }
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
      "\nmedian real time per frame, ms; inside ours, 'pass' is the forward pass (packing, "
      "upload, run, download, de-quantisation) and 'run' the instant network's own copy: "
      "ours-pass is the frame with the network excluded, ours-run the frame with the wrapper "
      "but not the network; the ratios are to peer\n%-12s %9s %9s %7s %9s %9s %7s %9s %7s "
      "%8s  %s\n",
      "frame", "ours", "peer", "ratio", "pass", "ours-pass", "ratio", "ours-run", "ratio",
      "peak MB", "output FNV-1a");
  for (const auto& o : ours) {
    const double t = medians[std::string("ours/") + o.name];
    const double p = medians[std::string("peer/") + o.name];
    if (t <= 0) continue;
    const Result& r = g_results[std::string("ours/") + o.name];
    const auto ratio = [p](double v) { return p > 0 ? v / p : 0.0; };
    std::printf("%-12s %9.2f %9.2f %7.2f %9.2f %9.2f %7.2f %9.2f %7.2f %8.2f  %016llx\n", o.name, t,
                p, ratio(t), r.netMs, t - r.netMs, ratio(t - r.netMs), t - r.runMs,
                ratio(t - r.runMs),
                r.peakBytes >= 0 ? static_cast<double>(r.peakBytes) / (1 << 20) : -1.0,
                static_cast<unsigned long long>(r.checksum));
  }
  benchmark::Shutdown();
  return 0;
}
