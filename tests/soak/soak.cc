// Soak: 10 000 frames of varying formats and sizes through whole shots (create, faces, source,
// init, frames, uninit, destroy), first on one thread, then on several threads with one
// context each, with the scripted network. Fails when the resident set grows by more than a
// small bound after warm-up, when a heap block, net or tensor is left over, or when a frame
// breaks the rules (input written, a failed or unenhanced output without the input).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "include/tarn_portraitlowlighten.h"
#include "platform/kdnn/kdnn_test.h"
#include "platform/sysprop/sysprop.h"
#include "src/api/context.h"
#include "src/base/mem.h"
#include "tests/support/temp_dir.h"

namespace {

// Under AddressSanitizer freed blocks wait in its quarantine (hundreds of MiB), so the resident
// set says nothing there; the sanitizer run is a quarter as long and checks blocks, not RSS.
#if defined(__SANITIZE_ADDRESS__)
#define TARN_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_SOAK_ASAN 1
#endif
#endif
#ifdef TARN_SOAK_ASAN
constexpr int kScale = 4;
constexpr bool kCheckRss = false;
#else
constexpr int kScale = 1;
constexpr bool kCheckRss = true;
#endif

constexpr int kFramesSingle = 4000 / kScale;
constexpr int kThreads = 4;
constexpr int kFramesPerThread = 1500 / kScale;  // 10 000 frames in all (2 500 under ASan)
// Frames before the resident set is taken as the base: enough for every frame kind to have
// met the heap.
constexpr int kWarmupSingle = 1000 / kScale;
constexpr int kWarmup = 300 / kScale;  // per thread
constexpr int64_t kRssBoundBytes = int64_t{16} << 20;

std::atomic<int> g_failures{0};
std::atomic<int> g_thinRefused{0};

void Fail(const char* what) {
  std::fprintf(stderr, "soak: %s\n", what);
  g_failures.fetch_add(1);
}

int64_t RssBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long size = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) : -1;
}

int32_t Net(const void* in, int32_t, int32_t count, uint8_t* out, void*) {
  const auto* s = static_cast<const uint8_t*>(in);
  for (int32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(s[i] > 235 ? 255 : s[i] + 20);
  return 0;
}

// A host image in plain heap memory, tight or padded rows.
struct HostImage {
  ImageBuffer img{};
  std::vector<std::vector<uint8_t>> planes;

  HostImage(uint32_t format, int32_t w, int32_t h, int32_t pad, std::mt19937& rng) {
    img.format = format;
    img.width = w;
    img.height = h;
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    auto add = [&](size_t rowBytes, int32_t rows, uint8_t lo, uint8_t span) {
      const size_t pitch = rowBytes + static_cast<size_t>(pad);
      planes.emplace_back(pitch * static_cast<size_t>(rows));
      std::vector<uint8_t>& p = planes.back();
      for (auto& b : p) b = static_cast<uint8_t>(lo + rng() % span);
      img.plane[planes.size() - 1] = p.data();
      img.stride[planes.size() - 1] = static_cast<int32_t>(pitch);
    };
    switch (format) {
      case NV12:
      case NV21:
        add(w, h, 30, 150);
        add(2 * cw, ch, 118, 20);
        break;
      case BGR24:
      case RGB24:
        add(3 * static_cast<size_t>(w), h, 30, 150);
        break;
      case YUV444P:
        add(w, h, 30, 150);
        add(w, h, 118, 20);
        add(w, h, 118, 20);
        break;
      case YV12:
        add(w, h, 30, 150);
        add(cw, ch, 118, 20);
        add(cw, ch, 118, 20);
        break;
      default:
        add(4 * static_cast<size_t>(w), h, 30, 150);
        break;
    }
  }
  // Row bytes of the even part of every plane, the part the call must keep or enhance.
  std::vector<uint8_t> EvenRows() const {
    std::vector<uint8_t> out;
    const int32_t ew = img.width / 2 * 2, eh = img.height / 2 * 2;
    auto rows = [&](int p, size_t bytes, int32_t n) {
      for (int32_t r = 0; r < n; ++r) {
        const uint8_t* d = img.plane[p] + static_cast<int64_t>(r) * img.stride[p];
        out.insert(out.end(), d, d + bytes);
      }
    };
    switch (img.format) {
      case NV12:
      case NV21:
        rows(0, ew, eh);
        rows(1, ew, eh / 2);
        break;
      case BGR24:
      case RGB24:
        rows(0, 3 * static_cast<size_t>(ew), eh);
        break;
      case YUV444P:
        for (int p = 0; p < 3; ++p) rows(p, ew, eh);
        break;
      case YV12:
        rows(0, ew, eh);
        rows(1, ew / 2, eh / 2);
        rows(2, ew / 2, eh / 2);
        break;
      default:
        rows(0, 4 * static_cast<size_t>(ew), eh);
        break;
    }
    return out;
  }
};

std::string XmlPath(const std::string& dir, int smooth, int fusion) {
  return dir + "/meta_" + std::to_string(smooth) + std::to_string(fusion) + ".xml";
}

std::string WriteXml(const std::string& dir, int smooth, int fusion) {
  const std::string path = XmlPath(dir, smooth, fusion);
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return "";
  std::fprintf(f,
               "<PortraitLowLightEnhance><Platform>1</Platform><NoProcess>0</NoProcess>"
               "<ModelPath><PortraitLowLightEnhanceHighISOModel use=\"1\">high.kdnn"
               "</PortraitLowLightEnhanceHighISOModel>"
               "<PortraitLowLightEnhancelowISOModel use=\"1\">low.kdnn"
               "</PortraitLowLightEnhancelowISOModel></ModelPath><LightParam>"
               "<ModelSwitchLightValue>0</ModelSwitchLightValue>"
               "<ModelSwitchLightValue2>0</ModelSwitchLightValue2>"
               "<ModelSwitchLightBKValue>0</ModelSwitchLightBKValue>"
               "<ModelOffLightValue>0</ModelOffLightValue>"
               "<ModelOffLightBKValue>0</ModelOffLightBKValue>"
               "<EnableHightLightFusion>%d</EnableHightLightFusion>"
               "<EnableYSmooth>%d</EnableYSmooth></LightParam></PortraitLowLightEnhance>",
               fusion, smooth);
  std::fclose(f);
  return path;
}

std::string g_dir;

// Runs `frames` frames in shots of 1 to 40 frames; one shot in eight enhances (a source of
// 1024 x 1024 or more given; every frame then costs one pass of the 1024 x 1024 network), the
// others are judged on their small frames and left unchanged.
void RunFrames(uint32_t seed, int frames) {
  static constexpr uint32_t kFormats[] = {NV21,  NV12,    NV21, NV12,  BGR24,
                                          RGB24, YUV444P, YV12, BGRA32};
  std::mt19937 rng(seed);
  int frame = 0;
  while (frame < frames) {
    LowLightEnContext* ctx = nullptr;
    if (tarnPortraitLowLightEnCreate(&ctx) != 0) {
      Fail("create");
      return;
    }
    const bool enhance = rng() % 8 == 0;
    FaceRect face{256, 256, 768, 768};
    int32_t angle = static_cast<int32_t>(rng() % 4) * 90;
    FaceInfo fi{&face, 1, &angle};
    tarnPortraitLowLightEnSetParam(ctx, PARAM_FACEINFO, &fi);
    std::vector<HostImage> keep;
    if (enhance) {
      keep.emplace_back(rng() % 2 ? NV21 : NV12, 1024 + 256 * static_cast<int32_t>(rng() % 2), 1024,
                        0, rng);
      tarnPortraitLowLightEnSetParam(ctx, PARAM_IMGSRC, &keep.back().img);
      const std::string xml =
          XmlPath(g_dir, static_cast<int>(rng() % 2), static_cast<int>(rng() % 2));
      InitParam p{xml.c_str(), g_dir.c_str()};
      if (tarnPortraitLowLightEnInit(ctx, &p) != 0) Fail("init");
    }
    const int shot = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < shot && frame < frames; ++k, ++frame) {
      const uint32_t f = kFormats[rng() % (sizeof kFormats / sizeof kFormats[0])];
      int32_t w, h;
      const uint32_t pick = rng() % 100;
      if (pick < 2) {
        w = h = 1024;
      } else if (pick < 4) {
        w = 1280;
        h = 960;
      } else {
        w = 2 + static_cast<int32_t>(rng() % 200);
        h = 2 + static_cast<int32_t>(rng() % 200);
      }
      HostImage in(f, w, h, static_cast<int32_t>(rng() % 3) * 8, rng);
      HostImage out(f, w, h, 0, rng);
      const std::vector<uint8_t> before = in.EvenRows();
      const int32_t res = tarnPortraitLowLightEnProcess(ctx, &in.img, &out.img);
      if (in.EvenRows() != before) Fail("input written");
      const bool kept = res != 0 || ctx->bOpen == 0;
      if (kept && out.EvenRows() != before) Fail("output lost the input");
      // Only a shot without a network may fail (its forward pass has nothing to run), and a
      // four-byte frame, which the working layout cannot be turned back into.
      // The luma smoothing's 11 x 11 window does not fit a frame thinner than that: 4.
      const bool thin = std::min(w / 2 * 2, h / 2 * 2) < 11;
      if (res == 4 && thin) g_thinRefused.fetch_add(1);
      if (res != 0 && f != BGRA32 && enhance && !(res == 4 && thin)) {
        std::fprintf(stderr, "soak: frame %u %dx%d: %d\n", f, w, h, res);
        Fail("frame failed");
      }
      if (res == 0 && f == BGRA32 && ctx->bOpen == 1) Fail("BGRA32 output reported as enhanced");
    }
    tarnPortraitLowLightEnUnInit(ctx);
    tarnPortraitLowLightEnDestroy(ctx);
  }
}

// Waits until every thread has passed its warm-up.
class Gate {
 public:
  explicit Gate(int n) : n_(n) {}
  void Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void WaitAll() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }
  void Pass() {  // arrive and wait
    Arrive();
    WaitAll();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

bool CheckRss(const char* phase, int64_t base, int64_t end) {
  const double mb = 1.0 / (1 << 20);
  std::printf("soak %s: RSS after warm-up %.1f MiB, at end %.1f MiB (growth %+.1f MiB, %s %.0f)\n",
              phase, base * mb, end * mb, (end - base) * mb,
              kCheckRss ? "bound" : "not checked under the sanitizer, bound", kRssBoundBytes * mb);
  return !kCheckRss || end - base <= kRssBoundBytes;
}

}  // namespace

int main() {
  const tarn::test::TempDir temp("tarn_soak");
  g_dir = temp.path();
  tarnSyspropClear();
  tarnPortraitLowLightEnSetLogLevel(0);
  kdnnTestReset();
  kdnnTestSetScript(Net, nullptr);
  for (int smooth : {0, 1})
    for (int fusion : {0, 1})
      if (WriteXml(g_dir, smooth, fusion).empty()) return 2;
  const int64_t rssStart = RssBytes();
  const int64_t liveStart = tarn::MemLiveBlocks();
  std::printf("soak: RSS at start %.1f MiB\n", rssStart / double(1 << 20));
  bool ok = true;

  // One thread, one context at a time.
  RunFrames(1, kWarmupSingle);
  const int64_t single0 = RssBytes();
  // In steps, so a steady climb (a leak) shows apart from a plateau (the heap's working set).
  constexpr int kStep = 1000 / kScale;
  for (int done = kWarmupSingle, step = 0; done < kFramesSingle; done += kStep, ++step) {
    RunFrames(static_cast<uint32_t>(2 + step), std::min(kStep, kFramesSingle - done));
    std::printf("soak one thread: %d frames, RSS %.1f MiB\n", std::min(done + kStep, kFramesSingle),
                RssBytes() / double(1 << 20));
  }
  const int64_t single1 = RssBytes();
  ok = CheckRss("one thread", single0, single1) && ok;
  if (tarn::MemLiveBlocks() != liveStart) {
    Fail("heap blocks left after the single-thread run");
  }

  // Several threads, one context each.
  Gate warm(kThreads + 1), go(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RunFrames(100 + t, kWarmup);
      warm.Arrive();
      go.Pass();
      RunFrames(200 + t, kFramesPerThread - kWarmup);
    });
  }
  warm.Arrive();
  warm.WaitAll();
  const int64_t multi0 = RssBytes();
  go.Pass();
  for (auto& th : threads) th.join();
  const int64_t multi1 = RssBytes();
  ok = CheckRss("threads", multi0, multi1) && ok;

  const int64_t liveEnd = tarn::MemLiveBlocks();
  KdnnRecord rec{};
  kdnnTestGetRecord(&rec);
  std::printf(
      "soak: %d frames, RSS at start %.1f MiB, at end %.1f MiB; heap blocks %lld -> %lld; "
      "nets %d/%d, tensors %d/%d, runs %d, thin frames refused by the smoothing %d\n",
      kFramesSingle + kThreads * kFramesPerThread, rssStart / double(1 << 20),
      multi1 / double(1 << 20), static_cast<long long>(liveStart), static_cast<long long>(liveEnd),
      rec.netCreated, rec.netDestroyed, rec.tensorsCreated, rec.tensorsDestroyed, rec.runs,
      g_thinRefused.load());
  if (liveEnd != liveStart) Fail("heap blocks leaked");
  if (rec.netCreated != rec.netDestroyed) Fail("nets leaked");
  if (rec.tensorsCreated != rec.tensorsDestroyed) Fail("tensors leaked");
  if (rec.runs == 0) Fail("the network never ran");
  if (!ok) Fail("resident set grew");
  return g_failures.load() == 0 ? 0 : 1;
}
