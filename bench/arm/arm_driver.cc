// One call of our code or of a peer's on a fixed frame, between two calls of tarn_arm_mark, so
// that an emulator's execution trace can count exactly that call's instructions.
// Usage: arm_driver <op> <ours|peer> <width> <height>
// It prints the guest address of tarn_arm_mark and its executable mappings to stderr first.
#include <libyuv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "include/tarn_portraitlowlighten.h"
#include "platform/kdnn/kdnn_test.h"
#include "src/analysis/luma_sum.h"
#include "src/image/convert.h"
#include "src/image/image.h"
#include "src/inference/forward_kernels.h"
#include "src/pipeline/box_smooth.h"
#include "src/pipeline/rebuild.h"
#include "src/pipeline/resize.h"
#include "src/pipeline/tune_net.h"
#include "tests/api/shot.h"

extern "C" __attribute__((noinline, used)) void tarn_arm_mark(int phase) {
  asm volatile("" : : "r"(phase) : "memory");
}

namespace {

constexpr int kNet = 1024;
constexpr int kNoSuchOp = 100;

int32_t InstantNet(const void* in, int32_t, int32_t count, uint8_t* out, void*) {
  std::memcpy(out, in, static_cast<size_t>(count));
  return 0;
}

// Random bytes in [lo, lo + span): one 64 KiB tile repeated, since every loop iteration of the
// set-up costs a line of the trace.
void Fill(uint8_t* p, size_t n, uint32_t seed, int lo, int span) {
  static uint8_t tile[1 << 16];
  std::mt19937 rng(seed);
  for (uint8_t& t : tile) t = static_cast<uint8_t>(lo + static_cast<int>(rng() % span));
  for (size_t i = 0; i < n; i += sizeof tile)
    std::memcpy(p + i, tile, std::min(sizeof tile, n - i));
}

// Textured planes, so no kernel can take a short cut.
struct Nv21 {
  Nv21(int w, int h) : y(size_t(w) * h), uv(size_t(w) * (h / 2)) {
    Fill(y.data(), y.size(), static_cast<uint32_t>(w * 31 + h), 30, 166);
    Fill(uv.data(), uv.size(), static_cast<uint32_t>(w * 17 + h), 100, 56);
    img.format = NV21;
    img.width = w;
    img.height = h;
    img.plane[0] = y.data();
    img.plane[1] = uv.data();
    img.stride[0] = img.stride[1] = w;
  }
  std::vector<uint8_t> y, uv;
  ImageBuffer img{};
};

ImageBuffer Alloc(int w, int h, int32_t format, uint32_t seed) {
  ImageBuffer b{};
  // 4:2:0 records are allocated even and narrowed (a host's odd-sized frame).
  if (tarn::_imgAlloc(&b, (w + 1) & ~1, (h + 1) & ~1, format) != 0) std::exit(2);
  b.width = w;
  b.height = h;
  for (int p = 0; p < 3 && b.plane[p]; ++p) {
    const int64_t rows = (p == 0 || format == YUV444P) ? h : (h + 1) / 2;
    Fill(b.plane[p], static_cast<size_t>(rows * b.stride[p]), seed + p, 0, 256);
  }
  return b;
}

void PrintMaps() {
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return;
  char line[512];
  while (std::fgets(line, sizeof line, f)) std::fprintf(stderr, "map %s", line);
  std::fclose(f);
}

// The peers' steps of the down-sampling path (as in the whole-frame benchmark).
void PeerFrame(int w, int h, bool smooth) {
  cv::setNumThreads(1);
  Nv21 in(w, h), out(w, h), small(kNet, kNet), enhanced(kNet, kNet), upBase(w, h), upEnh(w, h);
  std::vector<uint8_t> smoothY(size_t(w) * h), rgb(size_t(kNet) * kNet * 3);
  cv::Mat detailY(h, w, CV_16SC1), detailUV(h / 2, w, CV_16SC1);
  const cv::Mat inY(h, w, CV_8UC1, in.y.data()), inUV(h / 2, w, CV_8UC1, in.uv.data());
  const cv::Mat sY(h, w, CV_8UC1, smoothY.data());
  const cv::Mat bY(h, w, CV_8UC1, upBase.y.data()), bUV(h / 2, w, CV_8UC1, upBase.uv.data());
  const cv::Mat eY(h, w, CV_8UC1, upEnh.y.data()), eUV(h / 2, w, CV_8UC1, upEnh.uv.data());
  cv::Mat oY(h, w, CV_8UC1, out.y.data()), oUV(h / 2, w, CV_8UC1, out.uv.data());
  tarn_arm_mark(1);
  const uint8_t* downY = in.y.data();
  if (smooth) {
    cv::blur(inY, sY, cv::Size(11, 11));
    downY = smoothY.data();
  }
  libyuv::NV12Scale(downY, w, in.uv.data(), w, w, h, small.y.data(), kNet, small.uv.data(), kNet,
                    kNet, kNet, libyuv::kFilterBilinear);
  NV21ToRAWMatrix(small.y.data(), kNet, small.uv.data(), kNet, rgb.data(), 3 * kNet,
                  &libyuv::kYuvJPEGConstants, kNet, kNet);
  libyuv::RAWToJNV21(rgb.data(), 3 * kNet, enhanced.y.data(), kNet, enhanced.uv.data(), kNet, kNet,
                     kNet);
  libyuv::NV12Scale(small.y.data(), kNet, small.uv.data(), kNet, kNet, kNet, upBase.y.data(), w,
                    upBase.uv.data(), w, w, h, libyuv::kFilterBilinear);
  libyuv::NV12Scale(enhanced.y.data(), kNet, enhanced.uv.data(), kNet, kNet, kNet, upEnh.y.data(),
                    w, upEnh.uv.data(), w, w, h, libyuv::kFilterBilinear);
  cv::subtract(inY, bY, detailY, cv::noArray(), CV_16S);
  cv::subtract(inUV, bUV, detailUV, cv::noArray(), CV_16S);
  cv::add(detailY, eY, oY, cv::noArray(), CV_8U);
  cv::add(detailUV, eUV, oUV, cv::noArray(), CV_8U);
  tarn_arm_mark(0);
}

// One fresh-context shot through the public functions; only the frame call is counted.
int OurFrame(int w, int h, bool smooth) {
  kdnnTestReset();
  kdnnTestSetScript(InstantNet, nullptr);
  kdnnTestSetShape(1, kNet, kNet, 3);
  Nv21 in(w, h), out(w, h);
  tarn::test::TempDir dir;
  tarn::test::Shot shot;
  shot.SetFace(w, h, 0);
  shot.SetSource(in.img);
  int res =
      shot.Init(tarn::test::WriteXml(dir.path(), tarn::test::XmlOptions{0, smooth, 0}), dir.path());
  if (res == 0) {
    tarn_arm_mark(1);
    res = shot.Process(in.img, &out.img);
    tarn_arm_mark(0);
    // Outside the marks, so not counted: the same figure on every CPU and build means the
    // same bytes.
    uint64_t hsh = 1469598103934665603ull;
    for (const std::vector<uint8_t>* v : {&out.y, &out.uv}) {
      for (uint8_t b : *v) hsh = (hsh ^ b) * 1099511628211ull;
    }
    std::fprintf(stderr, "output FNV-1a %016llx\n", static_cast<unsigned long long>(hsh));
  }
  return res;
}

// A conversion of ours (through the format conversion entry) or the peer's row functions.
int Convert(const std::string& op, bool ours, int w, int h) {
  struct Case {
    const char* name;
    int32_t from, to;
  };
  static const Case kCases[] = {{"nv21_rgb24", NV21, RGB24},     {"nv21_bgr24", NV21, BGR24},
                                {"rgb24_nv21", RGB24, NV21},     {"bgr24_gray", BGR24, GRAY8},
                                {"nv21_nv12", NV21, NV12},       {"rgb24_bgr24", RGB24, BGR24},
                                {"bgra_yuv444", BGRA32, YUV444P}};
  const Case* c = nullptr;
  for (const Case& k : kCases)
    if (op == k.name) c = &k;
  if (!c) return kNoSuchOp;
  ImageBuffer s = Alloc(w, h, c->from, 7), d = Alloc(w, h, c->to, 8);
  uint8_t* const sy = s.plane[0];
  uint8_t* const suv = s.plane[1];
  uint8_t* const dy = d.plane[0];
  uint8_t* const duv = d.plane[1];
  const int ss = s.stride[0], ds = d.stride[0];
  int res = 0;
  tarn_arm_mark(1);
  if (ours) {
    res = tarn::_imgConvert(&s, &d);
  } else if (op == "nv21_rgb24") {  // libyuv RAW = R, G, B bytes; NV21 through the VU constants
    res = libyuv::NV12ToRGB24Matrix(sy, ss, suv, s.stride[1], dy, ds, &libyuv::kYvuJPEGConstants, w,
                                    h);
  } else if (op == "nv21_bgr24") {
    res = libyuv::NV21ToRGB24Matrix(sy, ss, suv, s.stride[1], dy, ds, &libyuv::kYuvJPEGConstants, w,
                                    h);
  } else if (op == "rgb24_nv21") {
    res = libyuv::RAWToJNV21(sy, ss, dy, ds, duv, d.stride[1], w, h);
  } else if (op == "bgr24_gray") {
    res = libyuv::RGB24ToJ400(sy, ss, dy, ds, w, h);
  } else if (op == "nv21_nv12") {
    res = libyuv::NV21ToNV12(sy, ss, suv, s.stride[1], dy, ds, duv, d.stride[1], w, h);
  } else if (op == "rgb24_bgr24") {
    res = libyuv::RAWToRGB24(sy, ss, dy, ds, w, h);
  } else if (op == "bgra_yuv444") {  // libyuv ARGB = B, G, R, A bytes; its constants are BT.601
    res = libyuv::ARGBToI444(sy, ss, dy, ds, duv, d.stride[1], d.plane[2], d.stride[2], w, h);
  }
  tarn_arm_mark(0);
  tarn::_imgFree(&s);
  tarn::_imgFree(&d);
  return res;
}

cv::Mat Plane(const ImageBuffer& img, int p, int type, size_t sampleBytes) {
  const int rows = p == 0 ? img.height : img.height / 2;
  return cv::Mat(rows, img.width, type, img.plane[p],
                 static_cast<size_t>(img.stride[p]) * sampleBytes);
}

// Kernels of ours without a peer call, for our NEON against SVE only: the tune-net stage's
// quarter turn and highlight fusion (RGB24), the forward pass' byte-to-float and
// de-quantisation (three bytes a pixel), and the analysis' luma sum.
int OwnKernel(const std::string& op, int w, int h) {
  const size_t n = size_t(w) * h * 3;
  if (op == "rotate90" || op == "fusion") {
    const bool fusion = op == "fusion";
    ImageBuffer s = Alloc(w, h, RGB24, 7), d = Alloc(fusion ? w : h, fusion ? h : w, RGB24, 8);
    ImageBuffer luma = Alloc(w, h, NV21, 9);
    int64_t res = 0;
    tarn_arm_mark(1);
    res = fusion ? tarn::_highLightFusion(&s, &luma, &d) : tarn::_imgRotate(&s, &d, 90);
    tarn_arm_mark(0);
    for (ImageBuffer* img : {&s, &d, &luma}) tarn::_imgFree(img);
    return res == 0 ? 0 : 4;
  }
  if (op == "bytes_float" || op == "dequant") {
    std::vector<uint8_t> q(n), out(n);
    std::vector<float> f(n);
    Fill(q.data(), n, 7, 0, 256);
    tarn_arm_mark(1);
    if (op == "dequant")
      tarn::Dequantize(q.data(), out.data(), n, 3, 0.0041f);  // a scale without a short cut
    else
      tarn::BytesToUnitFloat(q.data(), f.data(), n);
    tarn_arm_mark(0);
    return out[n / 2] == 1 && f[n / 2] < 0 ? 4 : 0;  // keeps the results alive
  }
  if (op == "luma_sum") {
    ImageBuffer s = Alloc(w, h, GRAY8, 7);
    uint64_t sum = 0;
    tarn_arm_mark(1);
    for (int y = 0; y < h; ++y) sum += tarn::LumaRowSum(s.plane[0] + int64_t{y} * s.stride[0], w);
    tarn_arm_mark(0);
    tarn::_imgFree(&s);
    return sum == 0 ? 4 : 0;
  }
  return kNoSuchOp;
}

// The down-sampling path's own kernels, each against the peer call of the same step:
// resize_down / resize_up: NV21 between width x height and the network's 1024 x 1024 (bilinear);
// box11: the 11 x 11 luma box mean; detail_diff / detail_add: the rebuild's 16-bit detail layer
// on both planes (difference from the base, then saturating sum with it).
int Kernel(const std::string& op, bool ours, int w, int h) {
  const bool down = op == "resize_down";
  if (down || op == "resize_up") {
    ImageBuffer s = Alloc(down ? w : kNet, down ? h : kNet, NV21, 7);
    ImageBuffer d = Alloc(down ? kNet : w, down ? kNet : h, NV21, 8);
    int res = 0;
    tarn_arm_mark(1);
    if (ours)
      res = tarn::_imgResize(&s, &d, 1);
    else
      res = libyuv::NV12Scale(s.plane[0], s.stride[0], s.plane[1], s.stride[1], s.width, s.height,
                              d.plane[0], d.stride[0], d.plane[1], d.stride[1], d.width, d.height,
                              libyuv::kFilterBilinear);
    tarn_arm_mark(0);
    tarn::_imgFree(&s);
    tarn::_imgFree(&d);
    return res;
  }
  if (op == "box11") {
    cv::setNumThreads(1);
    ImageBuffer s = Alloc(w, h, GRAY8, 7), d = Alloc(w, h, GRAY8, 8);
    tarn::GrayPlane src{s.plane[0], s.stride[0], w, h}, dst{d.plane[0], d.stride[0], w, h};
    const cv::Mat sm(h, w, CV_8UC1, s.plane[0], static_cast<size_t>(s.stride[0]));
    cv::Mat dm(h, w, CV_8UC1, d.plane[0], static_cast<size_t>(d.stride[0]));
    int64_t res = 0;
    tarn_arm_mark(1);
    if (ours)
      res = tarn::VBlkSmooth_opt(0, &src, &dst, 5, 1);
    else
      cv::blur(sm, dm, cv::Size(11, 11));
    tarn_arm_mark(0);
    tarn::_imgFree(&s);
    tarn::_imgFree(&d);
    return res == 0 ? 0 : 4;
  }
  if (op != "detail_diff" && op != "detail_add") return OwnKernel(op, w, h);
  cv::setNumThreads(1);
  ImageBuffer src = Alloc(w, h, NV21, 7), base = Alloc(w, h, NV21, 8), dst = Alloc(w, h, NV21, 9);
  ImageBuffer detail{};
  if (tarn::_imgAlloc(&detail, w, h, NV21_S16) != 0) std::exit(2);
  // The sum reads the difference of these very frames, made before the mark.
  const bool diff = op == "detail_diff";
  int res = diff ? 0 : tarn::_imgDetailDiff(&src, &base, &detail);
  tarn_arm_mark(1);
  if (ours) {
    res |= diff ? tarn::_imgDetailDiff(&src, &base, &detail)
                : tarn::_imgDetailAdd(&base, &detail, &dst);
  } else {
    for (int p = 0; p < 2; ++p) {
      cv::Mat dm = Plane(detail, p, CV_16SC1, 2), om = Plane(dst, p, CV_8UC1, 1);
      if (diff)
        cv::subtract(Plane(src, p, CV_8UC1, 1), Plane(base, p, CV_8UC1, 1), dm, cv::noArray(),
                     CV_16S);
      else
        cv::add(dm, Plane(base, p, CV_8UC1, 1), om, cv::noArray(), CV_8U);
    }
  }
  tarn_arm_mark(0);
  for (ImageBuffer* img : {&src, &base, &dst, &detail}) tarn::_imgFree(img);
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <op> <ours|peer> <width> <height>\n", argv[0]);
    return 1;
  }
  const std::string op = argv[1];
  const bool ours = std::strcmp(argv[2], "ours") == 0;
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  std::fprintf(stderr, "mark %p\n", reinterpret_cast<void*>(&tarn_arm_mark));
  PrintMaps();
  if (op == "frame" || op == "frame_smooth") {
    const bool smooth = op == "frame_smooth";
    if (ours) return OurFrame(w, h, smooth) == 0 ? 0 : 3;
    PeerFrame(w, h, smooth);
    return 0;
  }
  int res = Convert(op, ours, w, h);
  if (res == kNoSuchOp) res = Kernel(op, ours, w, h);
  if (res == kNoSuchOp) std::fprintf(stderr, "unknown operation %s\n", op.c_str());
  return res;
}
