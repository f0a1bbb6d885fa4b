// The down-sampling path's own kernels on one thread, on frames 3000 rows high and 4000, 4001
// (a host frame of odd width: its even view, 4000 wide at a pitch of 4001) and 4032 wide:
// - the 11 x 11 luma box mean against OpenCV blur on the same plane;
// - the rebuild's detail layer (16-bit signed difference, then saturating add back to bytes) on
//   both planes of an NV21 frame against OpenCV subtract / add with the same types;
// - the tune-net stage's quarter turn of an RGB24 image (1000, 1009 and 1024 square) against
//   OpenCV rotate.
// Prints the median of each and the ratios to OpenCV at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "src/base/simd.h"
#include "src/image/image.h"
#include "src/pipeline/box_smooth.h"
#include "src/pipeline/rebuild.h"
#include "src/pipeline/tune_net.h"

namespace {

// Even, so the half-height chroma plane of an NV21 frame comes out at exactly 1500 rows.
constexpr int kH = 3000;
const int kWidths[] = {4000, 4001, 4032};

// Fills both planes of an 8-bit NV21 image; the fixed seed gives the same bytes on every run. An
// interleaved chroma row holds as many bytes as a luma row, so both planes loop to the image
// width, and the pitch bytes beyond it are left untouched.
void FillRandom(ImageBuffer* img, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int p = 0; p < 2; ++p) {
    const int rows = p == 0 ? img->height : img->height / 2;
    for (int r = 0; r < rows; ++r) {
      uint8_t* d = img->plane[p] + static_cast<ptrdiff_t>(r) * img->stride[p];
      for (int i = 0; i < img->width; ++i) d[i] = static_cast<uint8_t>(rng() >> 5);
    }
  }
}

// An odd width stands for a host frame's even view: one pixel fewer, at the host's pitch.
void AllocView(ImageBuffer* img, int w, uint32_t format) {
  // Rounds an odd width up to the next even one: 4001 gives 4002, while 4000 stays 4000.
  tarn::_imgAlloc(img, (w + 1) / 2 * 2, kH, format);
  // For 4001 the 4002-wide allocation is relabelled as 4000 wide at a pitch of 4001. Pitch and
  // width both shrink, so the rows still fit in the allocated planes.
  if (w % 2) {
    img->width = w - 1;
    img->stride[0] = img->stride[1] = w;
  }
}

// Owns its four images and frees them in the destructor, so it must not be copied: both copies
// would free the same planes. The detail image is left unfilled because the difference step writes
// it before the add reads it; dst is filled because the in-place box run reads it.
struct Frames {
  ImageBuffer src{}, base{}, dst{}, detail{};
  explicit Frames(int w) {
    AllocView(&src, w, NV21);
    AllocView(&base, w, NV21);
    AllocView(&dst, w, NV21);
    AllocView(&detail, w, NV21_S16);
    FillRandom(&src, 1);
    FillRandom(&base, 2);
    FillRandom(&dst, 3);
  }
  ~Frames() {
    for (ImageBuffer* img : {&src, &base, &dst, &detail}) tarn::_imgFree(img);
  }
};

// One set of images per size, made on first use and kept for every run.
template <class Images>
Images& Cached(int size) {
  // Each image type gets its own map, so equal sizes of different types cannot collide. Nothing
  // locks the map, so benchmarks must stay on one thread.
  static std::map<int, std::unique_ptr<Images>> made;
  std::unique_ptr<Images>& p = made[size];
  if (!p) p = std::make_unique<Images>(size);
  return *p;
}

Frames& F(int w) { return Cached<Frames>(w); }

// The luma of an odd-width frame is a plane of its own width.
tarn::GrayPlane Luma(ImageBuffer& img, int w) {
  // Takes the caller's width, not the image's: for 4001 the image says 4000, but the box filter is
  // to cover all 4001 columns of the pitch.
  return tarn::GrayPlane{img.plane[0], img.stride[0], w, img.height};
}

// Wraps a plane without copying it. The image pitch counts samples while OpenCV's step counts
// bytes, so a 16-bit plane at pitch 4001 gets a step of 8002.
cv::Mat Plane(ImageBuffer& img, int p, int type, size_t sampleBytes) {
  const int rows = p == 0 ? img.height : img.height / 2;
  return cv::Mat(rows, img.width, type, img.plane[p],
                 static_cast<size_t>(img.stride[p]) * sampleBytes);
}

// With inPlace, each iteration smooths the previous iteration's output, so the content changes
// over the run while the amount of data stays the same.
void BoxOurs(benchmark::State& state, int w, bool scalar, bool inPlace) {
  tarn::SetForceScalar(scalar);
  tarn::GrayPlane src = Luma(F(w).src, w), dst = Luma(F(w).dst, w);
  for (auto _ : state) {
    const int64_t res = inPlace ? tarn::VBlkSmooth_opt(0, &dst, &dst, 5, 1)
                                : tarn::VBlkSmooth_opt(0, &src, &dst, 5, 1);
    if (res != 0) state.SkipWithError("box filter failed");
    benchmark::ClobberMemory();
  }
  // The scalar switch outlives this call, and repetitions are interleaved at random, so leaving it
  // on would slow whichever benchmark runs next.
  tarn::SetForceScalar(false);
}

void BoxOpenCv(benchmark::State& state, int w) {
  cv::setNumThreads(1);
  const tarn::GrayPlane s = Luma(F(w).src, w), d = Luma(F(w).dst, w);
  const cv::Mat src(s.height, s.width, CV_8UC1, s.data, static_cast<size_t>(s.pitch));
  // Size and type already match the result, so cv::blur writes into the shared plane instead of
  // allocating a new one.
  cv::Mat dst(d.height, d.width, CV_8UC1, d.data, static_cast<size_t>(d.pitch));
  for (auto _ : state) {
    cv::blur(src, dst, cv::Size(11, 11));
    benchmark::ClobberMemory();
  }
}

void DetailOurs(benchmark::State& state, int w, bool scalar) {
  tarn::SetForceScalar(scalar);
  Frames& f = F(w);
  for (auto _ : state) {
    if (tarn::_imgDetailDiff(&f.src, &f.base, &f.detail) != 0 ||
        tarn::_imgDetailAdd(&f.base, &f.detail, &f.dst) != 0)
      state.SkipWithError("detail kernels failed");
    benchmark::ClobberMemory();
  }
  tarn::SetForceScalar(false);
}

void DetailOpenCv(benchmark::State& state, int w) {
  cv::setNumThreads(1);
  Frames& f = F(w);
  cv::Mat s[2], b[2], d[2], o[2];
  // The headers are built before the timed loop, so the loop measures the arithmetic alone.
  for (int p = 0; p < 2; ++p) {
    s[p] = Plane(f.src, p, CV_8UC1, 1);
    b[p] = Plane(f.base, p, CV_8UC1, 1);
    d[p] = Plane(f.detail, p, CV_16SC1, 2);
    o[p] = Plane(f.dst, p, CV_8UC1, 1);
  }
  for (auto _ : state) {
    // The explicit 16-bit depth keeps negative differences; an 8-bit result would clamp them to 0.
    for (int p = 0; p < 2; ++p) cv::subtract(s[p], b[p], d[p], cv::noArray(), CV_16S);
    // Adding back the same base restores the source: 10 - 200 = -190, then -190 + 200 = 10.
    for (int p = 0; p < 2; ++p) cv::add(d[p], b[p], o[p], cv::noArray(), CV_8U);
    benchmark::ClobberMemory();
  }
}

// Source and destination of a quarter turn, packed (pitch 3 x width) as the stage's images.
struct Turned {
  ImageBuffer src{}, dst{};
  explicit Turned(int n) {
    tarn::_imgAlloc(&src, n, n, RGB24);
    tarn::_imgAlloc(&dst, n, n, RGB24);
    std::mt19937 rng(4);
    // Three bytes per pixel make a row 3 x n bytes. The destination needs no content, since the
    // turn overwrites it.
    for (int r = 0; r < n; ++r) {
      uint8_t* d = src.plane[0] + static_cast<ptrdiff_t>(r) * src.stride[0];
      for (int i = 0; i < 3 * n; ++i) d[i] = static_cast<uint8_t>(rng() >> 5);
    }
  }
  ~Turned() {
    tarn::_imgFree(&src);
    tarn::_imgFree(&dst);
  }
};

Turned& T(int n) { return Cached<Turned>(n); }

void RotateOurs(benchmark::State& state, int n, bool scalar) {
  tarn::SetForceScalar(scalar);
  Turned& t = T(n);
  for (auto _ : state) {
    if (tarn::_imgRotate(&t.src, &t.dst, 90) != 0) state.SkipWithError("rotation failed");
    benchmark::ClobberMemory();
  }
  tarn::SetForceScalar(false);
}

void RotateOpenCv(benchmark::State& state, int n) {
  cv::setNumThreads(1);
  Turned& t = T(n);
  // The image is square, so a quarter turn keeps its dimensions and OpenCV can reuse the
  // destination buffer.
  const cv::Mat src(n, n, CV_8UC3, t.src.plane[0], static_cast<size_t>(t.src.stride[0]));
  cv::Mat dst(n, n, CV_8UC3, t.dst.plane[0], static_cast<size_t>(t.dst.stride[0]));
  for (auto _ : state) {
    cv::rotate(src, dst, cv::ROTATE_90_CLOCKWISE);
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  using Fn = std::function<void(benchmark::State&, int)>;
  const int kTurnSizes[] = {1000, 1009, 1024};
  // The turn flag picks the size list: the three square sizes for rotation, the three frame widths
  // for the rest.
  const struct {
    const char* name;
    Fn fn;
    bool turn;
  } runs[] = {
      {"box11/ours", [](benchmark::State& s, int w) { BoxOurs(s, w, false, false); }, false},
      {"box11/ours_in_place", [](benchmark::State& s, int w) { BoxOurs(s, w, false, true); },
       false},
      {"box11/ours_scalar", [](benchmark::State& s, int w) { BoxOurs(s, w, true, false); }, false},
      {"box11/opencv_blur", BoxOpenCv, false},
      {"detail/ours", [](benchmark::State& s, int w) { DetailOurs(s, w, false); }, false},
      {"detail/ours_scalar", [](benchmark::State& s, int w) { DetailOurs(s, w, true); }, false},
      {"detail/opencv_sub_add", DetailOpenCv, false},
      {"rotate90/ours", [](benchmark::State& s, int n) { RotateOurs(s, n, false); }, true},
      {"rotate90/ours_scalar", [](benchmark::State& s, int n) { RotateOurs(s, n, true); }, true},
      {"rotate90/opencv_rotate", RotateOpenCv, true},
  };
  for (const auto& r : runs)
    for (int size : r.turn ? std::vector<int>(std::begin(kTurnSizes), std::end(kTurnSizes))
                           : std::vector<int>(std::begin(kWidths), std::end(kWidths))) {
      // The benchmarks run after this loop has ended, so the lambda holds its own copies of the
      // function and the size.
      const Fn fn = r.fn;
      // The name, such as "box11/ours/4000", is also the key under which the median is looked up
      // below. No time unit is set, so times arrive in nanoseconds, the library's default.
      benchmark::RegisterBenchmark((std::string(r.name) + "/" + std::to_string(size)).c_str(),
                                   [fn, size](benchmark::State& s) { fn(s, size); });
    }
  std::map<std::string, double> medians = tarn::bench::RunWithMedians(argc, argv);
  std::printf("\nmedian real time, ms (ratio to OpenCV)\n");
  // Group, peer and row names must match the registered ones; a mismatch prints zeros instead of
  // failing.
  const struct {
    const char* group;
    const char* peer;
    std::vector<const char*> rows;
  } groups[] = {{"box11", "opencv_blur", {"ours", "ours_in_place", "ours_scalar", "opencv_blur"}},
                {"detail", "opencv_sub_add", {"ours", "ours_scalar", "opencv_sub_add"}}};
  for (int w : kWidths) {
    const std::string suffix = "/" + std::to_string(w);
    for (const auto& g : groups) {
      // A benchmark filtered out on the command line has no median, so the lookup yields 0 and the
      // ratio is printed as 0.00x.
      const double peer = medians[std::string(g.group) + "/" + g.peer + suffix];
      for (const char* who : g.rows) {
        const double t = medians[std::string(g.group) + "/" + who + suffix];
        // Dividing by 1e6 turns nanoseconds into milliseconds: 3,000,000 against a peer of
        // 6,000,000 prints 3.000 and 0.50x, so below 1 is faster than OpenCV.
        std::printf("%-8s %5d %-16s %8.3f  %.2fx\n", g.group, w, who, t / 1e6,
                    peer > 0 ? t / peer : 0.0);
      }
    }
  }
  // Rotation has its own loop because its sizes are not the frame widths.
  for (int n : kTurnSizes) {
    const std::string suffix = "/" + std::to_string(n);
    const double peer = medians["rotate90/opencv_rotate" + suffix];
    for (const char* who : {"ours", "ours_scalar", "opencv_rotate"}) {
      const double t = medians[std::string("rotate90/") + who + suffix];
      std::printf("%-8s %5d %-16s %8.3f  %.2fx\n", "rotate90", n, who, t / 1e6,
                  peer > 0 ? t / peer : 0.0);
    }
  }
  benchmark::Shutdown();
  return 0;
}
