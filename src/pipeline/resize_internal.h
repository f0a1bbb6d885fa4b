// Pieces of the resampler shared by its scalar and vector code and by the tests.
#ifndef TARN_PIPELINE_RESIZE_INTERNAL_H_
#define TARN_PIPELINE_RESIZE_INTERNAL_H_

#include <cstdint>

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
// Reads v[left[x], left[x] + 2) for x < vecCols (v holds one padding entry past the row),
// v[left], v[right] after; writes dst[0, n).
void ResizeColsLumaScalar(const uint16_t* v, const uint16_t* left, const uint16_t* right,
                          const uint16_t* weight, int32_t n, uint8_t* dst);
void ResizeColsLuma(const uint16_t* v, const uint16_t* left, const uint16_t* right,
                    const uint16_t* weight, int32_t n, int32_t vecCols, uint8_t* dst);
// Whether the shrinking order above runs (a vector target is on).
bool ResizeBlendFirstAvailable();

}  // namespace tarn

#endif  // TARN_PIPELINE_RESIZE_INTERNAL_H_
