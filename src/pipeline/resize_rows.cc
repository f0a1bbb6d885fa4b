// The 4:2:0 bilinear resampler's taps and its per-plane row bands.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "src/base/mem.h"
#include "src/image/image.h"
#include "src/pipeline/resize_internal.h"

namespace tarn {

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

// The row kernels' scalar references; their vector paths are in resize_hwy.cc.

void ResizeRowLumaScalar(const uint8_t* src, const uint16_t* left, const uint16_t* right,
                         const uint16_t* weight, int32_t n, uint16_t* out) {
  for (int32_t x = 0; x < n; ++x) {
    const uint32_t w = weight[x];
    out[x] = static_cast<uint16_t>((256 - w) * src[left[x]] + w * src[right[x]]);
  }
}

void ResizeRowPairsScalar(const uint8_t* src, const uint16_t* left, const uint16_t* right,
                          const uint16_t* weight, int32_t n, uint16_t* out) {
  for (int32_t x = 0; x < n; ++x) {
    const uint32_t w = weight[x];
    const uint8_t* a = src + 2 * left[x];
    const uint8_t* b = src + 2 * right[x];
    out[2 * x] = static_cast<uint16_t>((256 - w) * a[0] + w * b[0]);
    out[2 * x + 1] = static_cast<uint16_t>((256 - w) * a[1] + w * b[1]);
  }
}

void ResizeVerticalScalar(const uint16_t* top, const uint16_t* bottom, int32_t wy, int32_t n,
                          uint8_t* dst) {
  const uint32_t b = static_cast<uint32_t>(wy);
  const uint32_t a = 256 - b;
  for (int32_t x = 0; x < n; ++x) {
    dst[x] = static_cast<uint8_t>((a * top[x] + b * bottom[x] + 32768) >> 16);
  }
}

void ResizeBlendRowsScalar(const uint8_t* top, const uint8_t* bottom, int32_t wy, int32_t n,
                           uint16_t* v) {
  const uint32_t b = static_cast<uint32_t>(wy);
  for (int32_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>((256 - b) * top[i] + b * bottom[i]);
}

void ResizeColsLumaScalar(const uint16_t* v, const uint16_t* left, const uint16_t* right,
                          const uint16_t* weight, int32_t n, uint8_t* dst) {
  for (int32_t x = 0; x < n; ++x) {
    const uint32_t w = weight[x];
    dst[x] = static_cast<uint8_t>(((256 - w) * v[left[x]] + w * v[right[x]] + 32768) >> 16);
  }
}

}  // namespace tarn
