// Scalar colour routines: the references for the vector kernels in colour_hwy.cc.
#include "src/image/colour.h"

#include <cmath>
#include <cstring>

#include "src/image/image.h"

namespace tarn {
namespace {

// Grouped-form luma and chroma: each step one fused multiply-add, truncated and limited.
inline float GroupedChroma(float r, float g, float b, float cr, float cg, float cb) {
  return std::fma(b, cb, std::fma(g, cg, std::fma(r, cr, 128.0f)));
}
inline uint8_t Limit255(float t) {
  if (!(t > 0.0f)) return 0;
  const int32_t v = static_cast<int32_t>(t);
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

}  // namespace

void LumaRow(const uint8_t* s, uint8_t* y, int32_t x0, int32_t w, int srcBytes) {
  for (int32_t x = x0; x < w; ++x) {
    const uint8_t* p = s + static_cast<int64_t>(x) * srcBytes;
    y[x] = StoreByte(LumaOf(p[2], p[1], p[0]));
  }
}

void Yuv444Row(const uint8_t* s, uint8_t* y, uint8_t* u, uint8_t* v, int32_t x0, int32_t w) {
  for (int32_t x = x0; x < w; ++x) {
    const uint8_t* p = s + static_cast<int64_t>(x) * 4;
    const float r = p[2], g = p[1], b = p[0];
    y[x] = StoreByte(LumaOf(r, g, b));
    u[x] = StoreByte(CbOf(r, g, b));
    v[x] = StoreByte(CrOf(r, g, b));
  }
}

void ColourToLumaScalar(const ImageBuffer* src, ImageBuffer* dst, int srcBytes) {
  const int32_t w = src->width, h = src->height;
  if (w < 1 || h < 1) return;
  for (int32_t r = 0; r < h; ++r)
    LumaRow(Row(src->plane[0], src->stride[0], r), Row(dst->plane[0], dst->stride[0], r), 0, w,
            srcBytes);
}

void ColourTo444Scalar(const ImageBuffer* src, ImageBuffer* dst) {
  const int32_t w = src->width, h = src->height;
  if (w < 1 || h < 1) return;
  for (int32_t r = 0; r < h; ++r)
    Yuv444Row(Row(src->plane[0], src->stride[0], r), Row(dst->plane[0], dst->stride[0], r),
              Row(dst->plane[1], dst->stride[1], r), Row(dst->plane[2], dst->stride[2], r), 0, w);
}

void ColourTo420Scalar(const ImageBuffer* src, ImageBuffer* dst) {
  const int32_t w = src->width, h = src->height;
  if (w < 2 || h < 2) return;
  const int bpp = src->format == BGRA32 ? 4 : 3;
  const bool rgb = src->format == RGB24;
  const bool nv21 = dst->format == NV21;
  for (int32_t i = 0; i < h - 1; i += 2) {
    const uint8_t* s[2] = {Row(src->plane[0], src->stride[0], i),
                           Row(src->plane[0], src->stride[0], i + 1)};
    uint8_t* y[2] = {Row(dst->plane[0], dst->stride[0], i),
                     Row(dst->plane[0], dst->stride[0], i + 1)};
    uint8_t* c1 = Row(dst->plane[1], dst->stride[1], i / 2);
    uint8_t* c2 = nv21 ? nullptr : Row(dst->plane[2], dst->stride[2], i / 2);
    for (int32_t j = 0; j < w - 1; j += 2) {
      float cb[4], cr[4];
      for (int k = 0; k < 4; ++k) {
        const int row = k / 2;
        const int32_t x = j + (k & 1);
        const uint8_t* p = s[row] + static_cast<int64_t>(x) * bpp;
        const float r = rgb ? p[0] : p[2], g = p[1], b = rgb ? p[2] : p[0];
        y[row][x] = StoreByte(LumaOf(r, g, b));
        cb[k] = CbOf(r, g, b);
        cr[k] = CrOf(r, g, b);
      }
      const uint8_t vCb = StoreByte((((cb[0] + cb[1]) + cb[2]) + cb[3]) * 0.25f);
      const uint8_t vCr = StoreByte((((cr[0] + cr[1]) + cr[2]) + cr[3]) * 0.25f);
      if (nv21) {
        c1[j] = vCr;
        c1[j + 1] = vCb;
      } else {
        c1[j / 2] = vCr;
        c2[j / 2] = vCb;
      }
    }
  }
}

void Rgb24ToNv21Rows(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* vu,
                     int32_t j0, int32_t w) {
  const int32_t grouped = w / 8 * 8;
  const uint8_t* s[2] = {s0, s1};
  uint8_t* y[2] = {y0, y1};
  for (int32_t j = j0; j < w - 1; j += 2) {
    float cb[4], cr[4];
    const bool g = j < grouped;
    for (int k = 0; k < 4; ++k) {
      const int row = k / 2;
      const int32_t x = j + (k & 1);
      const uint8_t* p = s[row] + static_cast<int64_t>(x) * 3;
      const float r = p[0], gg = p[1], b = p[2];
      if (g) {
        y[row][x] = Limit255(std::fma(b, 0.114f, std::fma(gg, 0.587f, std::fma(r, 0.299f, 0.5f))));
        cb[k] = GroupedChroma(r, gg, b, -0.16875f, -0.33126f, 0.5f);
        cr[k] = GroupedChroma(r, gg, b, 0.5f, -0.41869f, -0.08131f);
      } else {
        y[row][x] = StoreByte(LumaOf(r, gg, b));
        cb[k] = CbOf(r, gg, b);
        cr[k] = CrOf(r, gg, b);
      }
    }
    if (g) {
      vu[j] = Limit255(std::fma(0.25f, (cr[0] + cr[1]) + (cr[2] + cr[3]), 0.5f));
      vu[j + 1] = Limit255(std::fma(0.25f, (cb[0] + cb[1]) + (cb[2] + cb[3]), 0.5f));
    } else {
      vu[j] = StoreByte((((cr[0] + cr[1]) + cr[2]) + cr[3]) * 0.25f);
      vu[j + 1] = StoreByte((((cb[0] + cb[1]) + cb[2]) + cb[3]) * 0.25f);
    }
  }
}

void Rgb24ToNv21Scalar(const ImageBuffer* src, ImageBuffer* dst) {
  const int32_t w = src->width, h = src->height;
  if (w < 2 || h < 2) return;
  for (int32_t i = 0; i < h - 1; i += 2)
    Rgb24ToNv21Rows(
        Row(src->plane[0], src->stride[0], i), Row(src->plane[0], src->stride[0], i + 1),
        Row(dst->plane[0], dst->stride[0], i), Row(dst->plane[0], dst->stride[0], i + 1),
        Row(dst->plane[1], dst->stride[1], i / 2), 0, w);
}

void Nv21ToColourRows(const uint8_t* y0, const uint8_t* y1, const uint8_t* vu, uint8_t* d0,
                      uint8_t* d1, int32_t x0, int32_t w, bool rgb) {
  const uint8_t* y[2] = {y0, y1};
  uint8_t* d[2] = {d0, d1};
  const int ir = rgb ? 0 : 2, ib = rgb ? 2 : 0;
  for (int32_t x = x0; x < w; ++x) {
    const int32_t j = x & ~1;
    for (int row = 0; row < 2; ++row) {
      uint8_t c[3];
      InverseStore(y[row][x], vu[j + 1], vu[j], c);
      uint8_t* o = d[row] + static_cast<int64_t>(x) * 3;
      o[ir] = c[0];
      o[1] = c[1];
      o[ib] = c[2];
    }
  }
}

void Nv21ToColourScalar(const ImageBuffer* src, ImageBuffer* dst) {
  const int32_t w = src->width, h = src->height;
  if ((w & 1) || (h & 1) || h < 2) return;
  const bool rgb = dst->format == RGB24;
  for (int32_t i = 0; i < h; i += 2)
    Nv21ToColourRows(
        Row(src->plane[0], src->stride[0], i), Row(src->plane[0], src->stride[0], i + 1),
        Row(src->plane[1], src->stride[1], i / 2), Row(dst->plane[0], dst->stride[0], i),
        Row(dst->plane[0], dst->stride[0], i + 1), 0, w, rgb);
}

void Yv12ToColourScalar(const ImageBuffer* src, ImageBuffer* dst) {
  const int32_t w = src->width, h = src->height;
  if (w < 2 || h < 2) return;
  const int ir = dst->format == RGB24 ? 0 : 2, ib = 2 - ir;
  for (int32_t i = 0; i < h - 1; i += 2) {
    const uint8_t* vr = Row(src->plane[1], src->stride[1], i / 2);
    const uint8_t* ub = Row(src->plane[2], src->stride[2], i / 2);
    for (int32_t j = 0; j < w - 1; j += 2) {
      for (int k = 0; k < 4; ++k) {
        const int32_t r = i + k / 2, x = j + (k & 1);
        uint8_t c[3];
        InverseStore(Row(src->plane[0], src->stride[0], r)[x], ub[j / 2], vr[j / 2], c);
        uint8_t* o = Row(dst->plane[0], dst->stride[0], r) + static_cast<int64_t>(x) * 3;
        o[ir] = c[0];
        o[1] = c[1];
        o[ib] = c[2];
      }
    }
  }
}

}  // namespace tarn
