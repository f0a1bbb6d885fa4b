// Pieces of the resampler shared by its scalar and vector code and by the tests.
#ifndef TARN_PIPELINE_RESIZE_INTERNAL_H_
#define TARN_PIPELINE_RESIZE_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "include/tarn_portraitlowlighten.h"

namespace tarn {

// Widths from here on would make the 16-bit table entries inexact.
inline constexpr int32_t kResizeMaxWidth = 65535;

// Column taps of the 4:2:0 bilinear resampler: for each of dstLen destination columns (pairs
// for chroma) the left and right source index and the weight of the right one in 1/256.
void BuildResizeColumns(int32_t srcLen, int32_t dstLen, bool chroma, uint16_t* left,
                        uint16_t* right, uint16_t* weight);

// Row taps of destination row y; sy = float(srcLen) / float(dstLen).
struct ResizeRowTaps {
  int32_t top;
  int32_t bottom;
  int32_t weight;
};
ResizeRowTaps ResizeRowFor(float sy, int32_t srcLen, bool chroma, int32_t y);

// Leading columns whose left tap plus span stays below srcLen and whose right tap is the left
// one or the next: the vector passes may take these (span 15 for the luma pass, which loads
// 16 bytes at the left tap; 1 for the pair pass and the blended-row pass, which read the
// left sample and the next).
int32_t ResizeVectorColumns(const uint16_t* left, const uint16_t* right, int32_t n, int32_t srcLen,
                            int32_t span);

// Horizontal pass: out[x] = (256 - w) * src[left] + w * src[right].
// Reads src[0, srcLen) only; writes out[0, n). vecCols from ResizeVectorColumns.
void ResizeRowLumaScalar(const uint8_t* src, const uint16_t* left, const uint16_t* right,
                         const uint16_t* weight, int32_t n, uint16_t* out);
void ResizeRowLuma(const uint8_t* src, const uint16_t* left, const uint16_t* right,
                   const uint16_t* weight, int32_t n, int32_t vecCols, uint16_t* out);
// The same on byte pairs: reads src[0, 2 * srcPairs); writes out[0, 2 * n).
void ResizeRowPairsScalar(const uint8_t* src, const uint16_t* left, const uint16_t* right,
                          const uint16_t* weight, int32_t n, uint16_t* out);
void ResizeRowPairs(const uint8_t* src, const uint16_t* left, const uint16_t* right,
                    const uint16_t* weight, int32_t n, int32_t vecCols, uint16_t* out);

// Vertical pass: dst[x] = ((256 - wy) * top[x] + wy * bottom[x] + 32768) >> 16.
// Reads top/bottom[0, n); writes dst[0, n).
void ResizeVerticalScalar(const uint16_t* top, const uint16_t* bottom, int32_t wy, int32_t n,
                          uint8_t* dst);
void ResizeVertical(const uint16_t* top, const uint16_t* bottom, int32_t wy, int32_t n,
                    uint8_t* dst);

// Shrinking luma the other way round, which gives the same bytes since every intermediate is
// exact: first v[i] = (256 - wy) * top[i] + wy * bottom[i] over the source row, then
// dst[x] = ((256 - w) * v[left] + w * v[right] + 32768) >> 16 (one gather per output instead of
// two). Reads top/bottom[0, n), writes v[0, n).
void ResizeBlendRowsScalar(const uint8_t* top, const uint8_t* bottom, int32_t wy, int32_t n,
                           uint16_t* v);
void ResizeBlendRows(const uint8_t* top, const uint8_t* bottom, int32_t wy, int32_t n, uint16_t* v);
// Reads v[left[x], left[x] + 2) for x < vecCols (v holds one padding entry past the row; the
// vector form may read any entry below left[vecCols - 1] + 2), v[left], v[right] after;
// writes dst[0, n).
void ResizeColsLumaScalar(const uint16_t* v, const uint16_t* left, const uint16_t* right,
                          const uint16_t* weight, int32_t n, uint8_t* dst);
void ResizeColsLuma(const uint16_t* v, const uint16_t* left, const uint16_t* right,
                    const uint16_t* weight, int32_t n, int32_t vecCols, uint8_t* dst);
// Whether the shrinking order above runs (a vector target is on).
bool ResizeBlendFirstAvailable();

// The 4:2:0 bilinear resampler a band of destination rows at a time, so that a caller can
// hold only a strip of the destination: the bytes are those of the whole-image resample.
// One plane's state: its column table, its row buffers and the source rows they hold.
struct ResizePlaneRows {
  const uint8_t* src = nullptr;
  int32_t srcStride = 0, sw = 0, sh = 0, dh = 0, cols = 0, vecCols = 0;
  bool chroma = false, blendFirst = false;
  float sy = 0;
  uint16_t* table = nullptr;
  uint16_t *left = nullptr, *right = nullptr, *weight = nullptr;
  uint16_t* rows = nullptr;
  size_t rowLen = 0;
  uint16_t *bufTop = nullptr, *bufBottom = nullptr;
  int32_t prevTop = -1, prevBottom = -1;
  // When set, source row r is rowAt(rowCtx, r) instead of src + r * srcStride: rows are asked
  // for in increasing order of their first use, two at a time at most (top, then bottom).
  const uint8_t* (*rowAt)(void* ctx, int32_t r) = nullptr;
  void* rowCtx = nullptr;
};
// Sizes in samples (pairs for chroma). Requests the table, then the row scratch; -2 if either
// is refused (nothing kept).
int32_t ResizePlaneBegin(const uint8_t* src, int32_t srcStride, int32_t sw, int32_t sh, int32_t dw,
                         int32_t dh, bool chroma, ResizePlaneRows* st);
// Destination rows [y0, y1), row y0 written at dst. Rows are best taken in increasing order
// (the row buffers carry over), but any order gives the same bytes.
void ResizePlaneRowsRun(ResizePlaneRows* st, int32_t y0, int32_t y1, uint8_t* dst,
                        int32_t dstStride);
void ResizePlaneEnd(ResizePlaneRows* st);  // accepts a cleared or failed state

// Both planes of an NV12/NV21 image resampled to dw x dh. Begin refuses as the whole-image
// kernel does (3 a plane missing or an odd or too small size, 2 too wide, -2 scratch), taking
// the luma plane's scratch first, then the chroma plane's.
struct Resize420Rows {
  ResizePlaneRows luma, chroma;
};
int32_t Resize420RowsBegin(const ImageBuffer* src, int32_t dw, int32_t dh, Resize420Rows* rs);
// Destination luma rows [y0, y1) and chroma rows [y0 / 2, y1 / 2) (y0, y1 even) into strip,
// whose row 0 receives row y0 of each plane.
void Resize420RowsRun(Resize420Rows* rs, int32_t y0, int32_t y1, ImageBuffer* strip);
void Resize420RowsEnd(Resize420Rows* rs);

// The whole-image kernels _imgResize picks from; each expects the formats it is named for.
// NV12/NV21 bilinear: 3 a plane missing or an odd or too small size, 2 too wide, -2 scratch.
int32_t ResizeBilinear420(const ImageBuffer* src, ImageBuffer* dst);
// Packed pixels of bytesPerPixel (3 or 4) bytes; planes and sizes already checked.
void ResizePackedBilinear(const ImageBuffer* src, ImageBuffer* dst, int32_t bytesPerPixel);
// Nearest neighbour; planes and sizes already checked, except for NV21, which checks its own
// (-1 no image or plane, 2 too small or too wide, -4 not NV21, -2 scratch).
void ResizeRgb24Nearest(const ImageBuffer* src, ImageBuffer* dst);
void ResizeYuv444Nearest(const ImageBuffer* src, ImageBuffer* dst);
void ResizeYv12Nearest(const ImageBuffer* src, ImageBuffer* dst);
int32_t ResizeNv21Nearest(const ImageBuffer* src, ImageBuffer* dst);

}  // namespace tarn

#endif  // TARN_PIPELINE_RESIZE_INTERNAL_H_
