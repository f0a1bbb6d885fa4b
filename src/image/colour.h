// Colour arithmetic (full-range BT.601, JFIF coefficients) and the conversion kernels.
// Each routine has a scalar reference (*Scalar) and a dispatcher that runs the vector path
// unless ForceScalar() is on. Routines read and write only the row bytes of their images.
#ifndef TARN_IMAGE_COLOUR_H_
#define TARN_IMAGE_COLOUR_H_

#include <cmath>
#include <cstdint>

#include "include/tarn_portraitlowlighten.h"

namespace tarn {

// Float to byte: +0.5 in double, saturate, truncate (round half up of the float).
inline uint8_t StoreByte(float x) {
  double d = static_cast<double>(x) + 0.5;
  if (d < 0.0) d = 0.0;
  if (d > 255.0) d = 255.0;
  return static_cast<uint8_t>(d);
}

inline float LumaOf(float r, float g, float b) {
  return std::fma(b, 0.114f, std::fma(r, 0.299f, g * 0.587f));
}
inline float CbOf(float r, float g, float b) {
  return std::fma(b, 0.5f, std::fma(r, -0.16875f, g * -0.33126f)) + 128.0f;
}
inline float CrOf(float r, float g, float b) {
  return std::fma(b, -0.08131f, std::fma(r, 0.5f, g * -0.41869f)) + 128.0f;
}

// Inverse transform of one pixel, stored; out = {R, G, B}.
inline void InverseStore(uint8_t y8, uint8_t cb8, uint8_t cr8, uint8_t out[3]) {
  const float y = y8, u = static_cast<float>(cb8) - 128.0f, v = static_cast<float>(cr8) - 128.0f;
  out[0] = StoreByte(std::fma(v, 1.402f, y));
  out[1] = StoreByte(std::fma(v, -0.71414f, std::fma(u, -0.34413f, y)));
  out[2] = StoreByte(std::fma(u, 1.772f, y));
}

// ---- byte moves (format conversion) ----
// Whether the kernels write dst with streaming stores: planes this large are not kept by any
// cache for the next step anyway, and not reading every destination line first saves a third
// of the memory traffic. Smaller results stay in the cache.
bool StreamsDestination(const ImageBuffer* dst);
// Copies height rows of width bytes of plane 0.
void CopyLuma(const ImageBuffer* src, ImageBuffer* dst);
// Packed reorder from srcBytes (3 or 4) to dstBytes (3 or 4) per pixel; swap exchanges bytes
// 0 and 2; a 4-byte destination from a 3-byte source gets alpha 255, from a 4-byte source
// keeps the source's byte 3.
void ReorderScalar(const ImageBuffer* src, ImageBuffer* dst, int srcBytes, int dstBytes, bool swap);
void Reorder(const ImageBuffer* src, ImageBuffer* dst, int srcBytes, int dstBytes, bool swap);
// NV12 <-> NV21 (luma copied).
void ChromaSwapScalar(const ImageBuffer* src, ImageBuffer* dst);
void ChromaSwap(const ImageBuffer* src, ImageBuffer* dst);
// NV21 -> YV12.
void DeinterleaveScalar(const ImageBuffer* src, ImageBuffer* dst);
void Deinterleave(const ImageBuffer* src, ImageBuffer* dst);
// YV12 -> NV21.
void InterleaveScalar(const ImageBuffer* src, ImageBuffer* dst);
void Interleave(const ImageBuffer* src, ImageBuffer* dst);
// NV21 -> YUV444P.
void ExpandScalar(const ImageBuffer* src, ImageBuffer* dst);
void Expand(const ImageBuffer* src, ImageBuffer* dst);
// YUV444P -> NV21: luma copy; each 2x2 block's chroma is the mean ((a+b)+c)+d)*0.25, stored.
void Reduce444To420(const ImageBuffer* src, ImageBuffer* dst);

// ---- colour transforms ----
// BGR24 / BGRA32 (bytes per pixel 3 or 4, blue first) -> GRAY8.
void ColourToLumaScalar(const ImageBuffer* src, ImageBuffer* dst, int srcBytes);
void ColourToLuma(const ImageBuffer* src, ImageBuffer* dst, int srcBytes);
// BGRA32 -> YUV444P.
void ColourTo444Scalar(const ImageBuffer* src, ImageBuffer* dst);
void ColourTo444(const ImageBuffer* src, ImageBuffer* dst);
// BGR24 / BGRA32 / RGB24 -> NV21 or YV12, block by block with the store rule.
void ColourTo420Scalar(const ImageBuffer* src, ImageBuffer* dst);
void ColourTo420(const ImageBuffer* src, ImageBuffer* dst);
// RGB24 -> NV21 with the grouped evaluation in the first 8*floor(width/8) columns.
void Rgb24ToNv21Scalar(const ImageBuffer* src, ImageBuffer* dst);
void Rgb24ToNv21(const ImageBuffer* src, ImageBuffer* dst);
// NV21 -> RGB24 / BGR24.
void Nv21ToColourScalar(const ImageBuffer* src, ImageBuffer* dst);
void Nv21ToColour(const ImageBuffer* src, ImageBuffer* dst);
// YV12 -> RGB24 / BGR24 (the even part of an odd-sized source).
void Yv12ToColourScalar(const ImageBuffer* src, ImageBuffer* dst);
void Yv12ToColour(const ImageBuffer* src, ImageBuffer* dst);

// Row helpers of the scalar references (columns [x0, width)); the vector RGB24 -> NV21 also
// takes its columns beyond the grouped ones from Rgb24ToNv21Rows.
void ReorderRow(const uint8_t* s, uint8_t* d, int32_t x0, int32_t w, int srcBytes, int dstBytes,
                bool swap);
void LumaRow(const uint8_t* s, uint8_t* y, int32_t x0, int32_t w, int srcBytes);
void Yuv444Row(const uint8_t* s, uint8_t* y, uint8_t* u, uint8_t* v, int32_t x0, int32_t w);
// One pair of rows of RGB24 -> NV21, block columns j in [j0, width-1): grouped form below
// grouped (= 8*floor(width/8)), store rule beyond.
void Rgb24ToNv21Rows(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* vu,
                     int32_t j0, int32_t w);
// One pair of rows of NV21 -> colour, columns [x0, width) with width even; rgb: R first.
void Nv21ToColourRows(const uint8_t* y0, const uint8_t* y1, const uint8_t* vu, uint8_t* d0,
                      uint8_t* d1, int32_t x0, int32_t w, bool rgb);

}  // namespace tarn

#endif  // TARN_IMAGE_COLOUR_H_
