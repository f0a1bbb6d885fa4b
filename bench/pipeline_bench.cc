// The down-sampling path's own kernels on one thread, on 4000 x 3000 frames:
// - the 11 x 11 luma box mean against OpenCV blur on the same plane;
// - the rebuild's detail layer (16-bit signed difference, then saturating add back to bytes) on
//   both planes of an NV21 frame against OpenCV subtract / add with the same types.
// Prints the median of each and the ratios to OpenCV at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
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

namespace {

constexpr int kW = 4000, kH = 3000;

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

struct Frames {
  ImageBuffer src{}, base{}, dst{}, detail{};
  Frames() {
    tarn::_imgAlloc(&src, kW, kH, NV21);
    tarn::_imgAlloc(&base, kW, kH, NV21);
    tarn::_imgAlloc(&dst, kW, kH, NV21);
    tarn::_imgAlloc(&detail, kW, kH, NV21_S16);
    FillRandom(&src, 1);
    FillRandom(&base, 2);
    FillRandom(&dst, 3);
  }
  ~Frames() {
    for (ImageBuffer* img : {&src, &base, &dst, &detail}) tarn::_imgFree(img);
  }
};

Frames& F() {
  static Frames f;
  return f;
}

tarn::GrayPlane Luma(ImageBuffer& img) {
  return tarn::GrayPlane{img.plane[0], img.stride[0], img.width, img.height};
}

cv::Mat Plane(ImageBuffer& img, int p, int type, size_t sampleBytes) {
  const int rows = p == 0 ? img.height : img.height / 2;
  return cv::Mat(rows, img.width, type, img.plane[p],
                 static_cast<size_t>(img.stride[p]) * sampleBytes);
}

void BoxOurs(benchmark::State& state, bool scalar, bool inPlace) {
  tarn::SetForceScalar(scalar);
  tarn::GrayPlane src = Luma(F().src), dst = Luma(F().dst);
  for (auto _ : state) {
    const int64_t res = inPlace ? tarn::VBlkSmooth_opt(0, &dst, &dst, 5, 1)
                                : tarn::VBlkSmooth_opt(0, &src, &dst, 5, 1);
    if (res != 0) state.SkipWithError("box filter failed");
    benchmark::ClobberMemory();
  }
  tarn::SetForceScalar(false);
}

void BoxOpenCv(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat src = Plane(F().src, 0, CV_8UC1, 1);
  cv::Mat dst = Plane(F().dst, 0, CV_8UC1, 1);
  for (auto _ : state) {
    cv::blur(src, dst, cv::Size(11, 11));
    benchmark::ClobberMemory();
  }
}

void DetailOurs(benchmark::State& state, bool scalar) {
  tarn::SetForceScalar(scalar);
  Frames& f = F();
  for (auto _ : state) {
    if (tarn::_imgDetailDiff(&f.src, &f.base, &f.detail) != 0 ||
        tarn::_imgDetailAdd(&f.base, &f.detail, &f.dst) != 0)
      state.SkipWithError("detail kernels failed");
    benchmark::ClobberMemory();
  }
  tarn::SetForceScalar(false);
}

void DetailOpenCv(benchmark::State& state) {
  cv::setNumThreads(1);
  Frames& f = F();
  cv::Mat s[2], b[2], d[2], o[2];
  for (int p = 0; p < 2; ++p) {
    s[p] = Plane(f.src, p, CV_8UC1, 1);
    b[p] = Plane(f.base, p, CV_8UC1, 1);
    d[p] = Plane(f.detail, p, CV_16SC1, 2);
    o[p] = Plane(f.dst, p, CV_8UC1, 1);
  }
  for (auto _ : state) {
    for (int p = 0; p < 2; ++p) cv::subtract(s[p], b[p], d[p], cv::noArray(), CV_16S);
    for (int p = 0; p < 2; ++p) cv::add(d[p], b[p], o[p], cv::noArray(), CV_8U);
    benchmark::ClobberMemory();
  }
}


}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("box11/ours", [](benchmark::State& s) { BoxOurs(s, false, false); });
  benchmark::RegisterBenchmark("box11/ours_in_place",
                               [](benchmark::State& s) { BoxOurs(s, false, true); });
  benchmark::RegisterBenchmark("box11/ours_scalar",
                               [](benchmark::State& s) { BoxOurs(s, true, false); });
  benchmark::RegisterBenchmark("box11/opencv_blur", BoxOpenCv);
  benchmark::RegisterBenchmark("detail/ours", [](benchmark::State& s) { DetailOurs(s, false); });
  benchmark::RegisterBenchmark("detail/ours_scalar",
                               [](benchmark::State& s) { DetailOurs(s, true); });
  benchmark::RegisterBenchmark("detail/opencv_sub_add", DetailOpenCv);
  std::map<std::string, double> medians = tarn::bench::RunWithMedians(argc, argv);
  std::printf("\nmedian real time, ms (ratio to OpenCV)\n");
  const struct {
    const char* group;
    const char* peer;
    std::vector<const char*> rows;
  } groups[] = {{"box11", "opencv_blur", {"ours", "ours_in_place", "ours_scalar", "opencv_blur"}},
                {"detail", "opencv_sub_add", {"ours", "ours_scalar", "opencv_sub_add"}}};
  for (const auto& g : groups) {
    const double peer = medians[std::string(g.group) + "/" + g.peer];
    for (const char* who : g.rows) {
      const double t = medians[std::string(g.group) + "/" + who];
      std::printf("%-8s %-16s %8.3f  %.2fx\n", g.group, who, t / 1e6, peer > 0 ? t / peer : 0.0);
    }
  }
  benchmark::Shutdown();
  return 0;
}
