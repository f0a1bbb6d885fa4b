// One shot driven through the public functions, with the scripted network, a metadata file in
// a temporary folder and frames of neutral colour (so colour round trips are exact).
#ifndef TARN_TESTS_API_SHOT_H_
#define TARN_TESTS_API_SHOT_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "include/tarn_portraitlowlighten.h"
#include "platform/kdnn/kdnn_test.h"
#include "platform/sysprop/sysprop.h"
#include "tests/api/fifo.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/temp_dir.h"

namespace tarn::test {

inline constexpr char kDumpProp[] = "camera.tarn.portraitlowlighten.in.dumpProcess";

// The network scripts: NHWC bytes of one 1024 x 1024 RGB image in, quantised bytes out (the
// stand-in's default zero point 0 and scale 1/255 de-quantise every byte to itself).
inline int32_t IdentityNet(const void* in, int32_t, int32_t count, uint8_t* out, void*) {
  const auto* s = static_cast<const uint8_t*>(in);
  for (int32_t i = 0; i < count; ++i) out[i] = s[i];
  return 0;
}
inline int32_t BrightenNet(const void* in, int32_t, int32_t count, uint8_t* out, void*) {
  const auto* s = static_cast<const uint8_t*>(in);
  for (int32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(s[i] > 235 ? 255 : s[i] + 20);
  return 0;
}
// +20 on the upper half of the network's input only: shows how the frame was turned.
inline int32_t TopHalfNet(const void* in, int32_t, int32_t count, uint8_t* out, void*) {
  const auto* s = static_cast<const uint8_t*>(in);
  const int32_t half = count / 2;
  for (int32_t i = 0; i < count; ++i) {
    const int v = s[i] + (i < half ? 20 : 0);
    out[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
  return 0;
}
// A curve: the change depends on the value, so smoothing before the reduction shows.
inline int32_t SquareNet(const void* in, int32_t, int32_t count, uint8_t* out, void*) {
  const auto* s = static_cast<const uint8_t*>(in);
  for (int32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(s[i] * s[i] / 255);
  return 0;
}

struct XmlOptions {
  int fusion = 0;
  int smooth = 0;
  int noProcess = 0;
  int space2depth = 0;
};

inline std::string WriteXml(const std::string& dir, const XmlOptions& o) {
  const std::string path = dir + "/meta.xml";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return "";
  std::fprintf(f,
               "<PortraitLowLightEnhance>\n"
               " <Platform>1</Platform>\n <NoProcess>%d</NoProcess>\n"
               " <ModelPath>\n"
               "  <PortraitLowLightEnhanceHighISOModel use=\"1\" space2depth=\"%d\">high.kdnn"
               "</PortraitLowLightEnhanceHighISOModel>\n"
               "  <PortraitLowLightEnhancelowISOModel use=\"1\" space2depth=\"%d\">low.kdnn"
               "</PortraitLowLightEnhancelowISOModel>\n"
               " </ModelPath>\n"
               " <LightParam>\n"
               "  <ModelSwitchLightValue>0</ModelSwitchLightValue>\n"
               "  <ModelSwitchLightValue2>0</ModelSwitchLightValue2>\n"
               "  <ModelSwitchLightBKValue>0</ModelSwitchLightBKValue>\n"
               "  <ModelOffLightValue>0</ModelOffLightValue>\n"
               "  <ModelOffLightBKValue>0</ModelOffLightBKValue>\n"
               "  <EnableHightLightFusion>%d</EnableHightLightFusion>\n"
               "  <EnableYSmooth>%d</EnableYSmooth>\n"
               " </LightParam>\n"
               "</PortraitLowLightEnhance>\n",
               o.noProcess, o.space2depth, o.space2depth, o.fusion, o.smooth);
  std::fclose(f);
  return path;
}

// Luma in [lo, hi] from the seed; chroma neutral; packed formats grey with opaque alpha.
inline void FillGrey(ImageBuffer* img, uint32_t seed, int lo = 16, int hi = 200) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  const int planes = PlaneCount(img->format);
  for (int p = 0; p < planes; ++p) {
    const size_t row = RowBytes(*img, p);
    for (int32_t r = 0; r < PlaneRows(*img, p); ++r) {
      uint8_t* d = img->plane[p] + static_cast<int64_t>(r) * img->stride[p];
      switch (img->format) {
        case BGR24:
        case RGB24:
          for (size_t i = 0; i + 2 < row; i += 3) d[i] = d[i + 1] = d[i + 2] = uint8_t(dist(rng));
          break;
        case BGRA32:
        case RGBA32:
          for (size_t i = 0; i + 3 < row; i += 4) {
            d[i] = d[i + 1] = d[i + 2] = uint8_t(dist(rng));
            d[i + 3] = 255;
          }
          break;
        default:
          for (size_t i = 0; i < row; ++i) d[i] = p == 0 ? uint8_t(dist(rng)) : 128;
      }
    }
  }
}

// Every plane's row bytes, for "untouched" and "equal" checks.
using Pixels = std::vector<std::vector<uint8_t>>;
inline Pixels Snapshot(const ImageBuffer& img) {
  Pixels s;
  for (int p = 0; p < PlaneCount(img.format); ++p) {
    for (int32_t r = 0; r < PlaneRows(img, p); ++r) {
      const uint8_t* d = img.plane[p] + static_cast<int64_t>(r) * img.stride[p];
      s.emplace_back(d, d + RowBytes(img, p));
    }
  }
  return s;
}

// The input with the grey samples at (x, y) mapped by f inside the even area; chroma, alpha
// and the odd remainder as `rest` holds them (the input, or the output's earlier contents).
inline Pixels Expected(const ImageBuffer& in, const Pixels& rest,
                       const std::function<int(int x, int y, int v)>& f) {
  Pixels e = rest;
  const int32_t ew = in.width / 2 * 2, eh = in.height / 2 * 2;
  const Pixels src = Snapshot(in);
  // Luma / grey rows come first in the snapshot.
  for (int32_t y = 0; y < eh; ++y) {
    const std::vector<uint8_t>& s = src[y];
    std::vector<uint8_t>& d = e[y];
    for (int32_t x = 0; x < ew; ++x) {
      switch (in.format) {
        case BGR24:
        case RGB24:
          d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = uint8_t(f(x, y, s[3 * x]));
          break;
        default:
          d[x] = uint8_t(f(x, y, s[x]));
      }
    }
  }
  // Chroma inside the even area comes from the frame (neutral in, neutral out).
  size_t row = in.height;
  for (int p = 1; p < PlaneCount(in.format); ++p) {
    for (int32_t r = 0; r < PlaneRows(in, p); ++r, ++row) {
      const bool inside = (in.format == YUV444P) ? r < eh : r < eh / 2;
      const size_t bytes = (in.format == YV12) ? ew / 2 : ew;
      if (inside) std::copy(src[row].begin(), src[row].begin() + bytes, e[row].begin());
    }
  }
  return e;
}

inline int Brighten20(int, int, int v) { return v > 235 ? 255 : v + 20; }

// A context with its faces (one large face with the given angle) and optional source image.
class Shot {
 public:
  Shot() { tarnPortraitLowLightEnCreate(&ctx); }
  ~Shot() {
    tarnPortraitLowLightEnUnInit(ctx);
    tarnPortraitLowLightEnDestroy(ctx);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;

  // A face over the middle of a w x h frame: large enough to decide the face light.
  int32_t SetFace(int32_t w, int32_t h, int32_t angle) {
    FaceRect r{w / 4, h / 4, w * 3 / 4, h * 3 / 4};
    FaceInfo fi{&r, 1, &angle};
    return tarnPortraitLowLightEnSetParam(ctx, PARAM_FACEINFO, &fi);
  }
  int32_t SetSource(const ImageBuffer& src) {
    return tarnPortraitLowLightEnSetParam(ctx, PARAM_IMGSRC, &src);
  }
  int32_t Init(const std::string& xml, const std::string& folder) {
    InitParam p{xml.c_str(), folder.c_str()};
    return tarnPortraitLowLightEnInit(ctx, &p);
  }
  int32_t Process(const ImageBuffer& in, ImageBuffer* out) {
    return tarnPortraitLowLightEnProcess(ctx, &in, out);
  }

  LowLightEnContext* ctx = nullptr;
};

}  // namespace tarn::test

#endif  // TARN_TESTS_API_SHOT_H_
