// Format conversion, single thread: our kernels (vector and forced scalar) against libyuv and
// OpenCV on the same buffers. Prints the median times and ours/libyuv at the end.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>

#include "bench/median_reporter.h"
#include "src/base/simd.h"
#include "src/image/convert.h"
#include "src/image/image.h"

namespace {

using tarn::_imgAlloc;
using tarn::_imgConvert;

struct Frames {
  ImageBuffer nv21{}, nv12{}, rgb{}, bgr{}, gray{};
  // The other byte-moving pairs' records, and libyuv's full-size interleaved chroma.
  ImageBuffer yv12{}, yuv444{}, bgra{}, rgba{};
  std::unique_ptr<uint8_t[]> uv444;
};

Frames& FramesFor(int w, int h) {
  static std::map<std::pair<int, int>, Frames> cache;
  auto it = cache.find({w, h});
  if (it != cache.end()) return it->second;
  Frames& f = cache[{w, h}];
  // 4:2:0 records are allocated even and narrowed: a host's odd-sized frame (the last column
  // is left out of the conversion).
  for (auto [img, fmt] :
       {std::pair{&f.nv21, NV21}, std::pair{&f.nv12, NV12}, std::pair{&f.yv12, YV12}}) {
    _imgAlloc(img, (w + 1) & ~1, (h + 1) & ~1, fmt);
    img->width = w;
    img->height = h;
  }
  _imgAlloc(&f.rgb, w, h, RGB24);
  _imgAlloc(&f.bgr, w, h, BGR24);
  _imgAlloc(&f.gray, w, h, GRAY8);
  _imgAlloc(&f.yuv444, w, h, YUV444P);
  _imgAlloc(&f.bgra, w, h, BGRA32);
  _imgAlloc(&f.rgba, w, h, RGBA32);
  f.uv444.reset(new uint8_t[2 * static_cast<size_t>(w) * h]);
  std::mt19937 rng(7);
  for (ImageBuffer* img : {&f.yv12, &f.bgra, &f.yuv444}) {
    const int sub = img->format == YV12 ? h / 2 : img->format == YUV444P ? h : 0;
    const int rows[3] = {h, sub, sub};
    for (int p = 0; p < 3; ++p)
      for (int64_t i = 0; i < static_cast<int64_t>(img->stride[p]) * rows[p]; ++i)
        img->plane[p][i] = static_cast<uint8_t>(rng());
  }
  for (ImageBuffer* img : {&f.nv21, &f.rgb, &f.bgr}) {
    const int rows[2] = {h, img->format == NV21 ? h / 2 : 0};
    for (int p = 0; p < 2; ++p)
      for (int64_t i = 0; i < static_cast<int64_t>(img->stride[p]) * rows[p]; ++i)
        img->plane[p][i] = static_cast<uint8_t>(rng());
  }
  return f;
}

// The other pairs: ours converts src to dst; libyuv runs the same operation on
// the same records (BGRA32 is libyuv's ARGB, RGBA32 its ABGR, BGR24 its RGB24, RGB24 its RAW;
// YV12 holds V in plane 1). libyuv has no nearest 4:2:0 -> planar 4:4:4, so the expansion's
// peer is its nearest 2x chroma scale into one interleaved plane (the same bytes written).
struct Move {
  const char* op;
  ImageBuffer Frames::*src;
  ImageBuffer Frames::*dst;
  void (*peer)(Frames&, int, int);
};
constexpr Move kMoves[] = {
    {"NV21toYV12", &Frames::nv21, &Frames::yv12,
     [](Frames& f, int w, int h) {
       libyuv::NV21ToI420(f.nv21.plane[0], f.nv21.stride[0], f.nv21.plane[1], f.nv21.stride[1],
                          f.yv12.plane[0], f.yv12.stride[0], f.yv12.plane[2], f.yv12.stride[2],
                          f.yv12.plane[1], f.yv12.stride[1], w, h);
     }},
    {"YV12toNV21", &Frames::yv12, &Frames::nv21,
     [](Frames& f, int w, int h) {
       libyuv::I420ToNV21(f.yv12.plane[0], f.yv12.stride[0], f.yv12.plane[2], f.yv12.stride[2],
                          f.yv12.plane[1], f.yv12.stride[1], f.nv21.plane[0], f.nv21.stride[0],
                          f.nv21.plane[1], f.nv21.stride[1], w, h);
     }},
    {"NV21toYUV444P", &Frames::nv21, &Frames::yuv444,
     [](Frames& f, int w, int h) {
       libyuv::CopyPlane(f.nv21.plane[0], f.nv21.stride[0], f.yuv444.plane[0], f.yuv444.stride[0],
                         w, h);
       libyuv::UVScale(f.nv21.plane[1], f.nv21.stride[1], w / 2, h / 2, f.uv444.get(), 2 * w, w, h,
                       libyuv::kFilterNone);
     }},
    {"YUV444PtoNV21", &Frames::yuv444, &Frames::nv21,
     [](Frames& f, int w, int h) {
       libyuv::I444ToNV21(f.yuv444.plane[0], f.yuv444.stride[0], f.yuv444.plane[1],
                          f.yuv444.stride[1], f.yuv444.plane[2], f.yuv444.stride[2],
                          f.nv21.plane[0], f.nv21.stride[0], f.nv21.plane[1], f.nv21.stride[1], w,
                          h);
     }},
    {"BGR24toBGRA32", &Frames::bgr, &Frames::bgra,
     [](Frames& f, int w, int h) {
       libyuv::RGB24ToARGB(f.bgr.plane[0], f.bgr.stride[0], f.bgra.plane[0], f.bgra.stride[0], w,
                           h);
     }},
    {"BGR24toRGBA32", &Frames::bgr, &Frames::rgba,
     [](Frames& f, int w, int h) {  // the same swap and fill: R, G, B bytes to B, G, R, A
       libyuv::RAWToARGB(f.bgr.plane[0], f.bgr.stride[0], f.rgba.plane[0], f.rgba.stride[0], w, h);
     }},
    {"BGRA32toBGR24", &Frames::bgra, &Frames::bgr,
     [](Frames& f, int w, int h) {
       libyuv::ARGBToRGB24(f.bgra.plane[0], f.bgra.stride[0], f.bgr.plane[0], f.bgr.stride[0], w,
                           h);
     }},
    {"BGRA32toRGB24", &Frames::bgra, &Frames::rgb,
     [](Frames& f, int w, int h) {
       libyuv::ARGBToRAW(f.bgra.plane[0], f.bgra.stride[0], f.rgb.plane[0], f.rgb.stride[0], w, h);
     }},
    {"BGRA32toRGBA32", &Frames::bgra, &Frames::rgba,
     [](Frames& f, int w, int h) {
       libyuv::ARGBToABGR(f.bgra.plane[0], f.bgra.stride[0], f.rgba.plane[0], f.rgba.stride[0], w,
                          h);
     }},
    {"NV12toNV21", &Frames::nv12, &Frames::nv21,
     [](Frames& f, int w, int h) {  // the same swap the other way
       libyuv::NV21ToNV12(f.nv12.plane[0], f.nv12.stride[0], f.nv12.plane[1], f.nv12.stride[1],
                          f.nv21.plane[0], f.nv21.stride[0], f.nv21.plane[1], f.nv21.stride[1], w,
                          h);
     }},
    // Colour pairs without a case above.
    {"YV12toBGR24", &Frames::yv12, &Frames::bgr,
     [](Frames& f, int w, int h) {
       libyuv::I420ToRGB24Matrix(f.yv12.plane[0], f.yv12.stride[0], f.yv12.plane[2],
                                 f.yv12.stride[2], f.yv12.plane[1], f.yv12.stride[1],
                                 f.bgr.plane[0], f.bgr.stride[0], &libyuv::kYuvJPEGConstants, w, h);
     }},
    {"YV12toRGB24", &Frames::yv12, &Frames::rgb,
     [](Frames& f, int w, int h) {  // U and V exchanged with the mirrored constants: R first
       libyuv::I420ToRGB24Matrix(f.yv12.plane[0], f.yv12.stride[0], f.yv12.plane[1],
                                 f.yv12.stride[1], f.yv12.plane[2], f.yv12.stride[2],
                                 f.rgb.plane[0], f.rgb.stride[0], &libyuv::kYvuJPEGConstants, w, h);
     }},
    {"BGRA32toGRAY8", &Frames::bgra, &Frames::gray,
     [](Frames& f, int w, int h) {
       libyuv::ARGBToJ400(f.bgra.plane[0], f.bgra.stride[0], f.gray.plane[0], f.gray.stride[0], w,
                          h);
     }},
    {"BGRA32toYUV444P", &Frames::bgra, &Frames::yuv444,
     [](Frames& f, int w, int h) {  // this libyuv has 4:4:4 in video range only: the same work
       libyuv::ARGBToI444(f.bgra.plane[0], f.bgra.stride[0], f.yuv444.plane[0], f.yuv444.stride[0],
                          f.yuv444.plane[1], f.yuv444.stride[1], f.yuv444.plane[2],
                          f.yuv444.stride[2], w, h);
     }},
    // Colour to 4:2:0 (luma per pixel, chroma per 2x2 block): libyuv's J (full-range) calls,
    // I420 planes Y, U, V (YV12 holds V in plane 1). It has no blue-first full-range NV21, so
    // BGR24 to NV21 runs RAWToJNV21 on the red-first frame (the same work with R and B read the
    // other way round), and BGRA32 to NV21 ARGBToNV21 (limited range: other coefficients, the
    // same work).
    {"BGR24toNV21", &Frames::bgr, &Frames::nv21,
     [](Frames& f, int w, int h) {
       libyuv::RAWToJNV21(f.rgb.plane[0], f.rgb.stride[0], f.nv21.plane[0], f.nv21.stride[0],
                          f.nv21.plane[1], f.nv21.stride[1], w, h);
     }},
    {"BGR24toYV12", &Frames::bgr, &Frames::yv12,
     [](Frames& f, int w, int h) {
       libyuv::RGB24ToJ420(f.bgr.plane[0], f.bgr.stride[0], f.yv12.plane[0], f.yv12.stride[0],
                           f.yv12.plane[2], f.yv12.stride[2], f.yv12.plane[1], f.yv12.stride[1], w,
                           h);
     }},
    {"RGB24toYV12", &Frames::rgb, &Frames::yv12,
     [](Frames& f, int w, int h) {
       libyuv::RAWToJ420(f.rgb.plane[0], f.rgb.stride[0], f.yv12.plane[0], f.yv12.stride[0],
                         f.yv12.plane[2], f.yv12.stride[2], f.yv12.plane[1], f.yv12.stride[1], w,
                         h);
     }},
    {"BGRA32toNV21", &Frames::bgra, &Frames::nv21,
     [](Frames& f, int w, int h) {
       libyuv::ARGBToNV21(f.bgra.plane[0], f.bgra.stride[0], f.nv21.plane[0], f.nv21.stride[0],
                          f.nv21.plane[1], f.nv21.stride[1], w, h);
     }},
    {"BGRA32toYV12", &Frames::bgra, &Frames::yv12,
     [](Frames& f, int w, int h) {
       libyuv::ARGBToJ420(f.bgra.plane[0], f.bgra.stride[0], f.yv12.plane[0], f.yv12.stride[0],
                          f.yv12.plane[2], f.yv12.stride[2], f.yv12.plane[1], f.yv12.stride[1], w,
                          h);
     }},
};

enum Peer { kOurs, kOursScalar, kLibyuv, kOpenCV };
const char* kPeerNames[] = {"ours", "ours_scalar", "libyuv", "opencv"};

void Run(benchmark::State& state, const char* op, Peer peer) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Frames& f = FramesFor(w, h);
  tarn::SetForceScalar(peer == kOursScalar);
  const std::string o(op);
  for (auto _ : state) {
    if (o == "NV21toRGB24") {
      if (peer == kLibyuv) {  // libyuv RAW = R, G, B bytes; NV21 through the VU constants
        libyuv::NV12ToRGB24Matrix(f.nv21.plane[0], f.nv21.stride[0], f.nv21.plane[1],
                                  f.nv21.stride[1], f.rgb.plane[0], f.rgb.stride[0],
                                  &libyuv::kYvuJPEGConstants, w, h);
      } else if (peer == kOpenCV) {
        cv::Mat y(h * 3 / 2, w, CV_8UC1);  // OpenCV wants one contiguous block
        cv::Mat out(h, w, CV_8UC3, f.rgb.plane[0], static_cast<size_t>(f.rgb.stride[0]));
        state.PauseTiming();
        for (int r = 0; r < h; ++r)
          std::memcpy(y.ptr(r), f.nv21.plane[0] + r * f.nv21.stride[0], w);
        for (int r = 0; r < h / 2; ++r)
          std::memcpy(y.ptr(h + r), f.nv21.plane[1] + r * f.nv21.stride[1], w);
        state.ResumeTiming();
        cv::cvtColor(y, out, cv::COLOR_YUV2RGB_NV21);
      } else {
        _imgConvert(&f.nv21, &f.rgb);
      }
    } else if (o == "NV21toBGR24") {
      if (peer == kLibyuv) {  // libyuv RGB24 = B, G, R bytes
        libyuv::NV21ToRGB24Matrix(f.nv21.plane[0], f.nv21.stride[0], f.nv21.plane[1],
                                  f.nv21.stride[1], f.bgr.plane[0], f.bgr.stride[0],
                                  &libyuv::kYuvJPEGConstants, w, h);
      } else {
        _imgConvert(&f.nv21, &f.bgr);
      }
    } else if (o == "RGB24toNV21") {
      if (peer == kLibyuv) {
        libyuv::RAWToJNV21(f.rgb.plane[0], f.rgb.stride[0], f.nv21.plane[0], f.nv21.stride[0],
                           f.nv21.plane[1], f.nv21.stride[1], w, h);
      } else if (peer == kOpenCV) {
        cv::Mat in(h, w, CV_8UC3, f.rgb.plane[0], static_cast<size_t>(f.rgb.stride[0]));
        cv::Mat out;
        cv::cvtColor(in, out, cv::COLOR_RGB2YUV_I420);
        benchmark::DoNotOptimize(out.data);
      } else {
        _imgConvert(&f.rgb, &f.nv21);
      }
    } else if (o == "BGR24toGRAY8") {
      if (peer == kLibyuv) {  // libyuv RGB24 = B, G, R bytes; J400 = full-range luma
        libyuv::RGB24ToJ400(f.bgr.plane[0], f.bgr.stride[0], f.gray.plane[0], f.gray.stride[0], w,
                            h);
      } else {
        _imgConvert(&f.bgr, &f.gray);
      }
    } else if (o == "NV21toNV12") {
      if (peer == kLibyuv) {
        libyuv::NV21ToNV12(f.nv21.plane[0], f.nv21.stride[0], f.nv21.plane[1], f.nv21.stride[1],
                           f.nv12.plane[0], f.nv12.stride[0], f.nv12.plane[1], f.nv12.stride[1], w,
                           h);
      } else {
        _imgConvert(&f.nv21, &f.nv12);
      }
    } else if (o == "RGB24toBGR24inplace") {  // the same shuffle over its own rows
      if (peer == kLibyuv) {
        libyuv::RAWToRGB24(f.rgb.plane[0], f.rgb.stride[0], f.rgb.plane[0], f.rgb.stride[0], w, h);
      } else {
        ImageBuffer same = f.rgb;
        same.format = BGR24;
        _imgConvert(&f.rgb, &same);
      }
    } else if (o == "RGB24toBGR24") {
      if (peer == kLibyuv) {
        libyuv::RAWToRGB24(f.rgb.plane[0], f.rgb.stride[0], f.bgr.plane[0], f.bgr.stride[0], w, h);
      } else if (peer == kOpenCV) {
        cv::Mat in(h, w, CV_8UC3, f.rgb.plane[0], static_cast<size_t>(f.rgb.stride[0]));
        cv::Mat out(h, w, CV_8UC3, f.bgr.plane[0], static_cast<size_t>(f.bgr.stride[0]));
        cv::cvtColor(in, out, cv::COLOR_RGB2BGR);
      } else {
        _imgConvert(&f.rgb, &f.bgr);
      }
    } else {
      for (const Move& m : kMoves) {
        if (o != m.op) continue;
        if (peer == kLibyuv) {
          m.peer(f, w, h);
        } else {
          _imgConvert(&(f.*m.src), &(f.*m.dst));
        }
      }
    }
    benchmark::ClobberMemory();
  }
  tarn::SetForceScalar(false);
  state.SetItemsProcessed(state.iterations() * w * h);
}

struct OpPeers {
  const char* op;
  bool opencv;
};
constexpr OpPeers kOps[] = {
    {"NV21toRGB24", true},          {"NV21toBGR24", false},   {"RGB24toNV21", true},
    {"BGR24toGRAY8", false},        {"NV21toNV12", false},    {"RGB24toBGR24", true},
    {"RGB24toBGR24inplace", false}, {"NV21toYV12", false},    {"YV12toNV21", false},
    {"NV21toYUV444P", false},       {"YUV444PtoNV21", false}, {"BGR24toBGRA32", false},
    {"BGR24toRGBA32", false},       {"BGRA32toBGR24", false}, {"BGRA32toRGB24", false},
    {"BGRA32toRGBA32", false},      {"NV12toNV21", false},    {"YV12toBGR24", false},
    {"YV12toRGB24", false},         {"BGRA32toGRAY8", false}, {"BGRA32toYUV444P", false},
    {"BGR24toNV21", false},         {"BGR24toYV12", false},   {"RGB24toYV12", false},
    {"BGRA32toNV21", false},        {"BGRA32toYV12", false}};

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
#if HWY_ARCH_X86
  // TARN_BENCH_AVX2=1 runs our kernels on the AVX2 target, to compare it on a CPU with AVX-512.
  if (const char* e = std::getenv("TARN_BENCH_AVX2"); e != nullptr && e[0] == '1')
    hwy::SetSupportedTargetsForTest(HWY_AVX2);
#endif
  // 4000 is the commonest 12 MP width; 4001 leaves a partial vector (and an odd column) in
  // every row. NV21 and NV12 sources of odd width are not converted (nothing is written) and OpenCV
  // refuses odd 4:2:0 sizes, so those skip 4001.
  const std::pair<int, int> sizes[] = {{1024, 1024}, {4000, 3000}, {4001, 3000}};
  const auto runsAt = [](const OpPeers& op, Peer peer, int w) {
    return w % 2 == 0 || (std::strncmp(op.op, "NV", 2) != 0 && peer != kOpenCV);
  };
  for (const OpPeers& op : kOps) {
    for (Peer peer : {kOurs, kOursScalar, kLibyuv, kOpenCV}) {
      if (peer == kOpenCV && !op.opencv) continue;
      const std::string name = std::string(op.op) + "_" + kPeerNames[peer];
      auto* b = benchmark::RegisterBenchmark(name.c_str(), Run, op.op, peer);
      for (auto s : sizes)
        if (runsAt(op, peer, s.first)) b->Args({s.first, s.second});
      b->Unit(benchmark::kMicrosecond);
    }
  }
  const std::map<std::string, double> medians = tarn::bench::RunWithMedians(argc, argv);
  std::printf("\n%-19s %-11s %12s %12s %12s %12s %8s\n", "op", "size", "ours us", "scalar us",
              "libyuv us", "opencv us", "ours/yuv");
  for (const OpPeers& op : kOps) {
    for (auto s : sizes) {
      const std::string args = std::to_string(s.first) + "/" + std::to_string(s.second);
      auto get = [&](Peer p) {
        auto it = medians.find(std::string(op.op) + "_" + kPeerNames[p] + "/" + args);
        return it == medians.end() ? -1.0 : it->second;
      };
      const double ours = get(kOurs), yuv = get(kLibyuv);
      if (ours < 0) continue;
      std::printf("%-19s %4dx%-6d %12.1f %12.1f %12.1f %12.1f %8.2f\n", op.op, s.first, s.second,
                  ours, get(kOursScalar), yuv, get(kOpenCV), yuv > 0 ? ours / yuv : -1.0);
    }
  }
  return 0;
}
