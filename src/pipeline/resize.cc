#include "src/pipeline/resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "src/base/log.h"
#include "src/base/mem.h"
#include "src/image/image.h"
#include "src/pipeline/resize_internal.h"

namespace tarn {
namespace {

// Results of the kernels that _imgResize passes on, so an unwritten destination is never
// taken for success.
constexpr int32_t kBadImage = 3;  // a plane missing or an odd size (4:2:0 bilinear)

// trunc(float(i) * s), kept inside the source even where float rounding of huge sizes would
// step past its end.
inline int32_t NearestIndex(int32_t i, float s, int32_t srcLen) {
  const int32_t k = static_cast<int32_t>(static_cast<float>(i) * s);
  return std::min(k, srcLen - 1);
}

// ---- bilinear 4:2:0 ----

}  // namespace

// Scratch: the column table, then the two row buffers (or, shrinking luma, the blended row).
int32_t ResizePlaneBegin(const uint8_t* src, int32_t srcStride, int32_t sw, int32_t sh, int32_t dw,
                         int32_t dh, bool chroma, ResizePlaneRows* st) {
  *st = ResizePlaneRows{};
  st->src = src;
  st->srcStride = srcStride;
  st->sw = sw;
  st->sh = sh;
  st->dh = dh;
  st->chroma = chroma;
  st->sy = static_cast<float>(sh) / static_cast<float>(dh);
  const size_t cols = static_cast<size_t>(dw);
  st->table = static_cast<uint16_t*>(MemAlloc(3 * sizeof(uint16_t) * cols));
  if (st->table == nullptr) return -2;
  st->left = st->table;
  st->right = st->table + cols;
  st->weight = st->table + 2 * cols;
  BuildResizeColumns(sw, dw, chroma, st->left, st->right, st->weight);
  st->cols = dw;
  if (!chroma && dw < sw && ResizeBlendFirstAvailable()) {
    // Shrinking luma rows: blend the two source rows first, then one gather per output. One
    // padding entry lets the last column's pair read stay inside the block.
    st->blendFirst = true;
    st->rows = static_cast<uint16_t*>(MemAlloc(sizeof(uint16_t) * (static_cast<size_t>(sw) + 2)));
    if (st->rows == nullptr) {
      ResizePlaneEnd(st);
      return -2;
    }
    st->rows[sw] = 0;
    // With the padding entry v[left + 1] exists for every left below sw.
    st->vecCols = ResizeVectorColumns(st->left, st->right, dw, sw + 1, 1);
    return 0;
  }
  st->rowLen = chroma ? 2 * cols : cols;
  st->rows = static_cast<uint16_t*>(MemAlloc(2 * sizeof(uint16_t) * st->rowLen));
  if (st->rows == nullptr) {
    ResizePlaneEnd(st);
    return -2;
  }
  st->vecCols = ResizeVectorColumns(st->left, st->right, dw, sw, chroma ? 1 : 15);
  st->bufTop = st->rows;
  st->bufBottom = st->rows + st->rowLen;
  st->prevTop = -1;
  st->prevBottom = -1;
  return 0;
}

void ResizePlaneRowsRun(ResizePlaneRows* st, int32_t y0, int32_t y1, uint8_t* dst,
                        int32_t dstStride) {
  const uint8_t* src = st->src;
  const int32_t srcStride = st->srcStride, sh = st->sh, dh = st->dh, dw = st->cols;
  const bool chroma = st->chroma;
  const float sy = st->sy;
  auto srcRow = [&](int32_t r) {
    return st->rowAt ? st->rowAt(st->rowCtx, r) : Row(src, srcStride, r);
  };
  if (st->blendFirst) {
    for (int32_t y = y0; y < y1; ++y) {
      const ResizeRowTaps t = ResizeRowFor(sy, sh, false, y);
      const uint8_t* top = srcRow(t.top);
      ResizeBlendRows(top, srcRow(t.bottom), t.weight, st->sw, st->rows);
      ResizeColsLuma(st->rows, st->left, st->right, st->weight, dw, st->vecCols,
                     Row(dst, dstStride, y - y0));
    }
    return;
  }
  auto horizontal = [&](int32_t r, uint16_t* out) {
    const uint8_t* s = srcRow(r);
    if (chroma) {
      ResizeRowPairs(s, st->left, st->right, st->weight, dw, st->vecCols, out);
    } else {
      ResizeRowLuma(s, st->left, st->right, st->weight, dw, st->vecCols, out);
    }
  };
  const size_t srcBytes = static_cast<size_t>(chroma ? 2 * st->sw : st->sw);
  for (int32_t y = y0; y < y1; ++y) {
    const ResizeRowTaps t = ResizeRowFor(sy, sh, chroma, y);
    if (t.top == st->prevTop && t.bottom == st->prevBottom) {
      // both buffers hold these rows already
    } else if (t.top == st->prevBottom) {
      std::swap(st->bufTop, st->bufBottom);
      horizontal(t.bottom, st->bufBottom);
    } else {
      horizontal(t.top, st->bufTop);
      horizontal(t.bottom, st->bufBottom);
    }
    st->prevTop = t.top;
    st->prevBottom = t.bottom;
    // Rows a step apart defeat the hardware prefetcher when shrinking: ask for the next
    // destination row's new source rows while this one is finished.
    if (y + 1 < dh && !st->rowAt) {
      const ResizeRowTaps n = ResizeRowFor(sy, sh, chroma, y + 1);
      if (n.bottom != t.bottom) {
        for (int32_t r : {n.top, n.bottom}) {
          if (r == t.top || r == t.bottom) continue;
          const uint8_t* s = Row(src, srcStride, r);
          for (size_t i = 0; i < srcBytes; i += 64) __builtin_prefetch(s + i);
        }
      }
    }
    ResizeVertical(st->bufTop, st->bufBottom, t.weight, static_cast<int32_t>(st->rowLen),
                   Row(dst, dstStride, y - y0));
  }
}

void ResizePlaneEnd(ResizePlaneRows* st) {
  MemFree(st->rows);
  MemFree(st->table);
  *st = ResizePlaneRows{};
}

namespace {

// One plane: luma (bytes) or chroma (byte pairs); sizes in samples (pairs).
int32_t ResizePlaneBilinear(const uint8_t* src, int32_t srcStride, int32_t sw, int32_t sh,
                            uint8_t* dst, int32_t dstStride, int32_t dw, int32_t dh, bool chroma) {
  ResizePlaneRows st;
  const int32_t res = ResizePlaneBegin(src, srcStride, sw, sh, dw, dh, chroma, &st);
  if (res != 0) return res;
  ResizePlaneRowsRun(&st, 0, dh, dst, dstStride);
  ResizePlaneEnd(&st);
  return 0;
}

// The kernel's own refusals, before any scratch is requested.
int32_t Check420(const ImageBuffer* src, int32_t dw, int32_t dh) {
  const int32_t sw = src->width, sh = src->height;
  if (src->plane[0] == nullptr || src->plane[1] == nullptr) return kBadImage;
  if (sw < 2 || sh < 2 || dw < 2 || dh < 2 || (sw | sh | dw | dh) & 1) return kBadImage;
  if (sw > kResizeMaxWidth || dw > kResizeMaxWidth) return 2;
  return 0;
}

int32_t ResizeBilinear420(const ImageBuffer* src, ImageBuffer* dst) {
  const int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  if (dst->plane[0] == nullptr || dst->plane[1] == nullptr) return kBadImage;
  int32_t res = Check420(src, dw, dh);
  if (res != 0) return res;
  res = ResizePlaneBilinear(src->plane[0], src->stride[0], sw, sh, dst->plane[0], dst->stride[0],
                            dw, dh, false);
  if (res != 0) return res;
  return ResizePlaneBilinear(src->plane[1], src->stride[1], sw / 2, sh / 2, dst->plane[1],
                             dst->stride[1], dw / 2, dh / 2, true);
}

// ---- packed bilinear (corners aligned) ----

template <int kBytes>
void ResizePackedBilinear(const ImageBuffer* src, ImageBuffer* dst) {
  const int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  const float sx = static_cast<float>(sw) / static_cast<float>(dw);
  const float sy = static_cast<float>(sh) / static_cast<float>(dh);
  for (int32_t j = 0; j < dh; ++j) {
    const float py = sy * static_cast<float>(j);
    const int32_t t = std::min(static_cast<int32_t>(py), sh - 1);
    const float g = py - static_cast<float>(t);
    const float h = 1.0f - g;
    const int32_t t1 = std::min(t + 1, sh - 1);
    const uint8_t* r0 = Row(src->plane[0], src->stride[0], t);
    const uint8_t* r1 = Row(src->plane[0], src->stride[0], t1);
    uint8_t* out = Row(dst->plane[0], dst->stride[0], j);
    for (int32_t k = 0; k < dw; ++k) {
      const float px = sx * static_cast<float>(k);
      const int32_t f = std::min(static_cast<int32_t>(px), sw - 1);
      const float o = px - static_cast<float>(f);
      const float i = 1.0f - o;
      const int32_t f1 = std::min(f + 1, sw - 1);
      for (int c = 0; c < kBytes; ++c) {
        const float a = r0[kBytes * static_cast<ptrdiff_t>(f1) + c];
        const float b = r0[kBytes * static_cast<ptrdiff_t>(f) + c];
        const float cc = r1[kBytes * static_cast<ptrdiff_t>(f) + c];
        const float e = r1[kBytes * static_cast<ptrdiff_t>(f1) + c];
        float v = std::fma(o * e, g, std::fma(i * cc, g, std::fma(i * b, h, h * (o * a))));
        v = v + 0.5f;
        v = std::min(std::max(v, 0.0f), 255.0f);
        out[kBytes * static_cast<ptrdiff_t>(k) + c] = static_cast<uint8_t>(v);
      }
    }
  }
}

// ---- nearest neighbour (corners aligned) ----

// One plane of kBytes per sample.
template <int kBytes>
void ResizePlaneNearest(const uint8_t* src, int32_t srcStride, int32_t sw, int32_t sh, uint8_t* dst,
                        int32_t dstStride, int32_t dw, int32_t dh, float sx, float sy) {
  for (int32_t y = 0; y < dh; ++y) {
    const uint8_t* s = Row(src, srcStride, NearestIndex(y, sy, sh));
    uint8_t* d = Row(dst, dstStride, y);
    for (int32_t x = 0; x < dw; ++x) {
      std::memcpy(d + kBytes * static_cast<ptrdiff_t>(x),
                  s + kBytes * static_cast<ptrdiff_t>(NearestIndex(x, sx, sw)), kBytes);
    }
  }
}

inline float Scale(int32_t s, int32_t d) { return static_cast<float>(s) / static_cast<float>(d); }

void ResizeYuv444Nearest(const ImageBuffer* src, ImageBuffer* dst) {
  const float sx = Scale(src->width, dst->width), sy = Scale(src->height, dst->height);
  for (int p = 0; p < 3; ++p) {
    ResizePlaneNearest<1>(src->plane[p], src->stride[p], src->width, src->height, dst->plane[p],
                          dst->stride[p], dst->width, dst->height, sx, sy);
  }
}

void ResizeYv12Nearest(const ImageBuffer* src, ImageBuffer* dst) {
  const int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  ResizePlaneNearest<1>(src->plane[0], src->stride[0], sw, sh, dst->plane[0], dst->stride[0], dw,
                        dh, Scale(sw, dw), Scale(sh, dh));
  // A source without chroma samples has nothing to give.
  if (dw < 2 || dh < 2 || sw < 2 || sh < 2) return;
  const float sx = Scale(sw >> 1, dw >> 1), sy = Scale(sh >> 1, dh >> 1);
  for (int p = 1; p < 3; ++p) {
    ResizePlaneNearest<1>(src->plane[p], src->stride[p], sw >> 1, sh >> 1, dst->plane[p],
                          dst->stride[p], dw >> 1, dh >> 1, sx, sy);
  }
}

int32_t ResizeNv21Nearest(const ImageBuffer* src, ImageBuffer* dst) {
  if (src == nullptr || dst == nullptr) return -1;
  if (dst->width < 1 || dst->height < 1) return 2;
  if (src->format != NV21 || dst->format != NV21) return -4;
  const int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  if (src->plane[0] == nullptr || src->plane[1] == nullptr || dst->plane[0] == nullptr ||
      dst->plane[1] == nullptr) {
    return -1;
  }
  // A source without a chroma pair, or one too wide for 16-bit indices, is not resampled.
  if (sw < 2 || sh < 2 || sw > kResizeMaxWidth) return 2;

  const uint8_t* sy0 = src->plane[0];
  const uint8_t* suv = src->plane[1];
  uint8_t* dy0 = dst->plane[0];
  uint8_t* duv = dst->plane[1];
  const int32_t ss0 = src->stride[0], ss1 = src->stride[1];
  const int32_t ds0 = dst->stride[0], ds1 = dst->stride[1];

  if (static_cast<int64_t>(dw) == 4 * static_cast<int64_t>(sw) &&
      static_cast<int64_t>(dh) == 4 * static_cast<int64_t>(sh) && (sw & 1) == 0 && (sh & 1) == 0 &&
      dh < (1 << 24)) {
    // Exact 4x: every sample (pair) becomes a 4 x 4 block.
    for (int32_t r = 0; r < sh; ++r) {
      const uint8_t* s = Row(sy0, ss0, r);
      uint8_t* d = Row(dy0, ds0, 4 * r);
      for (int32_t x = 0; x < sw; ++x) std::memset(d + 4 * x, s[x], 4);
      for (int k = 1; k < 4; ++k) std::memcpy(Row(dy0, ds0, 4 * r + k), d, static_cast<size_t>(dw));
    }
    for (int32_t r = 0; r < sh / 2; ++r) {
      const uint8_t* s = Row(suv, ss1, r);
      uint8_t* d = Row(duv, ds1, 4 * r);
      for (int32_t x = 0; x < sw / 2; ++x) {
        for (int k = 0; k < 4; ++k) {
          d[8 * x + 2 * k] = s[2 * x];
          d[8 * x + 2 * k + 1] = s[2 * x + 1];
        }
      }
      for (int k = 1; k < 4; ++k) std::memcpy(Row(duv, ds1, 4 * r + k), d, static_cast<size_t>(dw));
    }
    return 0;
  }

  uint16_t* table = static_cast<uint16_t*>(MemAlloc(4 * static_cast<size_t>(dw)));
  if (table == nullptr) {
    LogAllocFail(static_cast<int>(2 * static_cast<int64_t>(dw)), 433);
    return -2;
  }
  const float sx = Scale(sw, dw), sy = Scale(sh, dh);
  uint16_t* colY = table;
  uint16_t* colUV = table + dw;
  const int32_t pairs = dw / 2;
  for (int32_t x = 0; x < dw; ++x) colY[x] = static_cast<uint16_t>(NearestIndex(x, sx, sw));
  for (int32_t x = 0; x < pairs; ++x) {
    colUV[x] = static_cast<uint16_t>(NearestIndex(x, sx, sw / 2));
  }

  int32_t prev = -1;
  for (int32_t y = 0; y < dh; ++y) {
    const int32_t r = NearestIndex(y, sy, sh);
    uint8_t* d = Row(dy0, ds0, y);
    if (r == prev) {
      std::memcpy(d, Row(dy0, ds0, y - 1), static_cast<size_t>(dw));
    } else {
      const uint8_t* s = Row(sy0, ss0, r);
      for (int32_t x = 0; x < dw; ++x) d[x] = s[colY[x]];
    }
    prev = r;
  }
  prev = -1;
  for (int32_t y = 0; y < dh / 2; ++y) {
    const int32_t r = NearestIndex(y, sy, sh / 2);
    uint8_t* d = Row(duv, ds1, y);
    if (r == prev) {
      std::memcpy(d, Row(duv, ds1, y - 1), 2 * static_cast<size_t>(pairs));
    } else {
      const uint8_t* s = Row(suv, ss1, r);
      for (int32_t x = 0; x < pairs; ++x) {
        d[2 * x] = s[2 * colUV[x]];
        d[2 * x + 1] = s[2 * colUV[x] + 1];
      }
    }
    prev = r;
  }
  MemFree(table);
  return 0;
}

bool HasPlanes(const ImageBuffer* img, int n) {
  for (int p = 0; p < n; ++p) {
    if (img->plane[p] == nullptr) return false;
  }
  return true;
}

// The packed and planar kernels without refusals of their own still need real planes and
// sizes to read from.
bool Usable(const ImageBuffer* src, const ImageBuffer* dst, int planes) {
  return HasPlanes(src, planes) && HasPlanes(dst, planes) && src->width >= 1 && src->height >= 1 &&
         dst->width >= 1 && dst->height >= 1;
}

}  // namespace

void BuildResizeColumns(int32_t srcLen, int32_t dstLen, bool chroma, uint16_t* left,
                        uint16_t* right, uint16_t* weight) {
  const float sx = static_cast<float>(srcLen) / static_cast<float>(dstLen);
  const float last = static_cast<float>(srcLen - 1);
  for (int32_t x = 0; x < dstLen; ++x) {
    const float c = (static_cast<float>(x) + 0.5f) * sx;
    const float u = c - 0.5f;
    int32_t l, r;
    if (chroma) {
      l = static_cast<int32_t>(u);
      r = std::min(static_cast<int32_t>(c + 0.5f), srcLen - 1);
    } else {
      l = static_cast<int32_t>(std::max(u, 0.0f));
      r = static_cast<int32_t>(std::min(c + 0.5f, last));
    }
    left[x] = static_cast<uint16_t>(l);
    right[x] = static_cast<uint16_t>(r);
    weight[x] = static_cast<uint16_t>(std::fabs((u - static_cast<float>(l)) * 256.0f));
  }
}

ResizeRowTaps ResizeRowFor(float sy, int32_t srcLen, bool chroma, int32_t y) {
  const float c = (static_cast<float>(y) + 0.5f) * sy;
  const float v = c - 0.5f;
  ResizeRowTaps t;
  if (chroma) {
    t.top = std::min(static_cast<int32_t>(v), srcLen - 1);
    t.bottom = std::min(static_cast<int32_t>(c + 0.5f), srcLen - 1);
  } else {
    const float last = static_cast<float>(srcLen - 1);
    t.top = static_cast<int32_t>(std::min(std::max(v, 0.0f), last));
    t.bottom = static_cast<int32_t>(std::min(std::max(c + 0.5f, 0.0f), last));
  }
  t.weight = static_cast<int32_t>(std::fabs((v - static_cast<float>(t.top)) * 256.0f));
  return t;
}

int32_t ResizeVectorColumns(const uint16_t* left, const uint16_t* right, int32_t n, int32_t srcLen,
                            int32_t span) {
  int32_t x = 0;
  while (x < n && left[x] + span < srcLen && right[x] - left[x] >= 0 && right[x] - left[x] <= 1) {
    ++x;
  }
  return x;
}

int32_t Resize420RowsBegin(const ImageBuffer* src, int32_t dw, int32_t dh, Resize420Rows* rs) {
  *rs = Resize420Rows{};
  int32_t res = Check420(src, dw, dh);
  if (res != 0) return res;
  res = ResizePlaneBegin(src->plane[0], src->stride[0], src->width, src->height, dw, dh, false,
                         &rs->luma);
  if (res != 0) return res;
  res = ResizePlaneBegin(src->plane[1], src->stride[1], src->width / 2, src->height / 2, dw / 2,
                         dh / 2, true, &rs->chroma);
  if (res != 0) ResizePlaneEnd(&rs->luma);
  return res;
}

void Resize420RowsRun(Resize420Rows* rs, int32_t y0, int32_t y1, ImageBuffer* strip) {
  ResizePlaneRowsRun(&rs->luma, y0, y1, strip->plane[0], strip->stride[0]);
  ResizePlaneRowsRun(&rs->chroma, y0 / 2, y1 / 2, strip->plane[1], strip->stride[1]);
}

void Resize420RowsEnd(Resize420Rows* rs) {
  ResizePlaneEnd(&rs->luma);
  ResizePlaneEnd(&rs->chroma);
}

int32_t _imgResize(const ImageBuffer* src, ImageBuffer* dst, int32_t mode) {
  if (src == nullptr || dst == nullptr) return -1;
  if (src->format != dst->format) return -4;
  const uint32_t fmt = src->format;
  if (mode == 1) {
    switch (fmt) {
      case NV12:
      case NV21:
        return ResizeBilinear420(src, dst);
      case BGR24:
      case RGB24:
        if (!Usable(src, dst, 1)) return -1;
        ResizePackedBilinear<3>(src, dst);
        return 0;
      case BGRA32:
        if (!Usable(src, dst, 1)) return -1;
        ResizePackedBilinear<4>(src, dst);
        return 0;
      default:
        return 2;
    }
  }
  if (mode == 0) {
    switch (fmt) {
      case BGR24:
      case RGB24: {
        if (!Usable(src, dst, 1)) return -1;
        ResizePlaneNearest<3>(src->plane[0], src->stride[0], src->width, src->height, dst->plane[0],
                              dst->stride[0], dst->width, dst->height,
                              Scale(src->width, dst->width), Scale(src->height, dst->height));
        return 0;
      }
      case NV21:
        return ResizeNv21Nearest(src, dst);
      case YUV444P:
        if (!Usable(src, dst, 3)) return -1;
        ResizeYuv444Nearest(src, dst);
        return 0;
      case YV12:
        if (!Usable(src, dst, 3)) return -1;
        ResizeYv12Nearest(src, dst);
        return 0;
      default:
        return 2;
    }
  }
  return 2;
}

}  // namespace tarn
