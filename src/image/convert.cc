// Format conversion: the pair dispatcher and the scalar byte-moving routines.
#include "src/image/convert.h"

#include <cstring>

#include "src/image/colour.h"
#include "src/image/image.h"

namespace tarn {
namespace {

// A routine with a missing plane, or a width or height below 1, writes nothing.
bool Usable(const ImageBuffer* src, const ImageBuffer* dst) {
  // Only the source size is tested, because _imgConvert has already rejected pairs whose widths or
  // heights differ.
  if (src->width < 1 || src->height < 1) return false;
  // The plane count comes from the format, so a null pointer in a slot the format doesn't use is
  // no obstacle.
  for (int p = 0; p < PlaneCount(src->format); ++p)
    if (!src->plane[p]) return false;
  for (int p = 0; p < PlaneCount(dst->format); ++p)
    if (!dst->plane[p]) return false;
  return true;
}

enum Routine {
  kNone,
  kReorder,
  kChromaSwap,
  kDeinterleave,
  kInterleave,
  kExpand,
  kReduce,
  kLuma,
  k444,
  k420,
  kRgbNv21,
  kNv21Colour,
  kYv12Colour,
};

// One supported direction. srcBytes is read for kReorder and kLuma, dstBytes and swap for kReorder
// alone; the other rows hold zeros there.
struct Pair {
  uint32_t src, dst;
  Routine routine;
  int srcBytes, dstBytes;
  bool swap;
};

// Each row covers one direction only: BGRA32 to GRAY8 is listed, GRAY8 to BGRA32 is not and yields
// -4. Keep every source and destination pair unique, since the lookup keeps the last match.
constexpr Pair kPairs[] = {
    {BGR24, RGB24, kReorder, 3, 3, true},     {BGR24, BGRA32, kReorder, 3, 4, false},
    {BGR24, RGBA32, kReorder, 3, 4, true},    {BGR24, GRAY8, kLuma, 3, 0, false},
    {BGR24, NV21, k420, 0, 0, false},         {BGR24, YV12, k420, 0, 0, false},
    {RGB24, BGR24, kReorder, 3, 3, true},     {RGB24, NV21, kRgbNv21, 0, 0, false},
    {RGB24, YV12, k420, 0, 0, false},         {BGRA32, BGR24, kReorder, 4, 3, false},
    {BGRA32, RGB24, kReorder, 4, 3, true},    {BGRA32, RGBA32, kReorder, 4, 4, true},
    {BGRA32, GRAY8, kLuma, 4, 0, false},      {BGRA32, NV21, k420, 0, 0, false},
    {BGRA32, YV12, k420, 0, 0, false},        {BGRA32, YUV444P, k444, 0, 0, false},
    {NV12, NV21, kChromaSwap, 0, 0, false},   {NV21, NV12, kChromaSwap, 0, 0, false},
    {NV21, BGR24, kNv21Colour, 0, 0, false},  {NV21, RGB24, kNv21Colour, 0, 0, false},
    {NV21, YV12, kDeinterleave, 0, 0, false}, {NV21, YUV444P, kExpand, 0, 0, false},
    {YUV444P, NV21, kReduce, 0, 0, false},    {YV12, BGR24, kYv12Colour, 0, 0, false},
    {YV12, RGB24, kYv12Colour, 0, 0, false},  {YV12, NV21, kInterleave, 0, 0, false},
};

}  // namespace

// Sizes the destination by stride, so row padding counts. With both strides 3840 and height 2160,
// 8294400 + 4147200 = 12441600 bytes passes the 8388608 limit; with 1920 and 1080 the total is
// 3110400 and it doesn't.
bool StreamsDestination(const ImageBuffer* dst) {
  constexpr int64_t kStreamBytes = int64_t{8} << 20;
  const int64_t luma = static_cast<int64_t>(dst->stride[0]) * dst->height;
  const int64_t chroma = static_cast<int64_t>(dst->stride[1]) * (dst->height / 2);
  return luma + chroma >= kStreamBytes;
}

// Copies width bytes per row, so destination padding stays untouched unless neither image has
// padding and one memcpy covers the plane.
void CopyLuma(const ImageBuffer* src, ImageBuffer* dst) {
  if (src->stride[0] == src->width && dst->stride[0] == src->width) {  // one block
    std::memcpy(dst->plane[0], src->plane[0],
                static_cast<size_t>(src->width) * static_cast<size_t>(src->height));
    return;
  }
  for (int32_t r = 0; r < src->height; ++r)
    std::memcpy(Row(dst->plane[0], dst->stride[0], r), Row(src->plane[0], src->stride[0], r),
                static_cast<size_t>(src->width));
}

// Handles pixels x0 to w - 1, so a caller can finish a row whose start is already done. At x = 16
// from 3 to 4 bytes, it reads at offset 48 and writes at 64.
void ReorderRow(const uint8_t* s, uint8_t* d, int32_t x0, int32_t w, int srcBytes, int dstBytes,
                bool swap) {
  for (int32_t x = x0; x < w; ++x) {
    const uint8_t* p = s + static_cast<int64_t>(x) * srcBytes;
    uint8_t* q = d + static_cast<int64_t>(x) * dstBytes;
    // All three bytes are loaded before any store, so a swap still works if p and q are the same
    // pixel.
    const uint8_t b0 = p[0], b1 = p[1], b2 = p[2];
    q[0] = swap ? b2 : b0;
    q[1] = b1;
    q[2] = swap ? b0 : b2;
    // A fourth byte is copied if the source has one, otherwise set to 255; a 3-byte destination
    // drops it.
    if (dstBytes == 4) q[3] = srcBytes == 4 ? p[3] : 255;
  }
}

void ReorderScalar(const ImageBuffer* src, ImageBuffer* dst, int srcBytes, int dstBytes,
                   bool swap) {
  for (int32_t r = 0; r < src->height; ++r)
    ReorderRow(Row(src->plane[0], src->stride[0], r), Row(dst->plane[0], dst->stride[0], r), 0,
               src->width, srcBytes, dstBytes, swap);
}

// Exchanging the two bytes of a pair is its own inverse, so the same code serves NV12 to NV21 and
// back.
void ChromaSwapScalar(const ImageBuffer* src, ImageBuffer* dst) {
  CopyLuma(src, dst);
  if (src->width < 2 || src->height < 2) return;
  // Only whole pairs are handled: width 5 gives 2 pairs, so chroma bytes 0 to 3 are written.
  const int32_t pairs = src->width / 2;
  for (int32_t j = 0; j < src->height / 2; ++j) {
    const uint8_t* s = Row(src->plane[1], src->stride[1], j);
    uint8_t* d = Row(dst->plane[1], dst->stride[1], j);
    for (int32_t k = 0; k < pairs; ++k) {
      const uint8_t a = s[2 * k], b = s[2 * k + 1];
      d[2 * k] = b;
      d[2 * k + 1] = a;
    }
  }
}

// The first byte of each source pair goes to plane 1 and the second to plane 2, the order
// InterleaveScalar reads them back in.
void DeinterleaveScalar(const ImageBuffer* src, ImageBuffer* dst) {
  CopyLuma(src, dst);
  if (src->width < 2 || src->height < 2) return;
  const int32_t pairs = src->width / 2;
  for (int32_t j = 0; j < src->height / 2; ++j) {
    const uint8_t* s = Row(src->plane[1], src->stride[1], j);
    uint8_t* v = Row(dst->plane[1], dst->stride[1], j);
    uint8_t* u = Row(dst->plane[2], dst->stride[2], j);
    for (int32_t k = 0; k < pairs; ++k) {
      v[k] = s[2 * k];
      u[k] = s[2 * k + 1];
    }
  }
}

void InterleaveScalar(const ImageBuffer* src, ImageBuffer* dst) {
  CopyLuma(src, dst);
  if (src->width < 2 || src->height < 2) return;
  const int32_t pairs = src->width / 2;
  for (int32_t j = 0; j < src->height / 2; ++j) {
    const uint8_t* v = Row(src->plane[1], src->stride[1], j);
    const uint8_t* u = Row(src->plane[2], src->stride[2], j);
    uint8_t* d = Row(dst->plane[1], dst->stride[1], j);
    for (int32_t k = 0; k < pairs; ++k) {
      d[2 * k] = v[k];
      d[2 * k + 1] = u[k];
    }
  }
}

// Repeats each chroma pair over a 2x2 block of pixels without blending. Destination plane 1 takes
// the pair's second byte and plane 2 its first.
void ExpandScalar(const ImageBuffer* src, ImageBuffer* dst) {
  CopyLuma(src, dst);
  if (src->width < 2) return;
  // An odd height's last row has no chroma row of its own (the plane holds height/2 rows), so
  // it gets no chroma rather than a read past the plane.
  for (int32_t r = 0; r < src->height / 2 * 2; ++r) {
    const uint8_t* s = Row(src->plane[1], src->stride[1], r / 2);
    uint8_t* u = Row(dst->plane[1], dst->stride[1], r);
    uint8_t* v = Row(dst->plane[2], dst->stride[2], r);
    // x is both the column and the pair's byte offset, as two columns share two bytes. With width
    // 5 it takes 0 and 2, so column 4 gets no chroma.
    for (int32_t x = 0; x < src->width - 1; x += 2) {
      const uint8_t cr = s[x], cb = s[x + 1];
      u[x] = u[x + 1] = cb;
      v[x] = v[x + 1] = cr;
    }
  }
}

// Averages each 2x2 block of both chroma planes into one pair. The loop bounds skip an odd last
// row or column, and make sizes below 2 write luma only.
void Reduce444To420Scalar(const ImageBuffer* src, ImageBuffer* dst) {
  CopyLuma(src, dst);
  const int32_t w = src->width, h = src->height;
  for (int32_t i = 0; i < h - 1; i += 2) {
    const uint8_t* u0 = Row(src->plane[1], src->stride[1], i);
    const uint8_t* u1 = Row(src->plane[1], src->stride[1], i + 1);
    const uint8_t* v0 = Row(src->plane[2], src->stride[2], i);
    const uint8_t* v1 = Row(src->plane[2], src->stride[2], i + 1);
    uint8_t* d = Row(dst->plane[1], dst->stride[1], i / 2);
    for (int32_t j = 0; j < w - 1; j += 2) {
      // Four bytes total at most 1020, which a float holds exactly, as it does the quarter.
      // Samples 10, 10, 11, 11 give 10.5, and StoreByte alone settles the final byte.
      const float cr = ((static_cast<float>(v0[j]) + v0[j + 1]) + v1[j]) + v1[j + 1];
      const float cb = ((static_cast<float>(u0[j]) + u0[j + 1]) + u1[j]) + u1[j + 1];
      d[j] = StoreByte(cr * 0.25f);
      d[j + 1] = StoreByte(cb * 0.25f);
    }
  }
}

// Returns -1 for a null image, 2 for differing sizes, -4 for an unlisted pair, and _imgCopy's
// result when the formats match. Otherwise it returns 0, even when Usable fails and dst is left as
// it was.
int32_t _imgConvert(const ImageBuffer* src, ImageBuffer* dst) {
  if (src == nullptr || dst == nullptr) return -1;
  if (src->width != dst->width || src->height != dst->height) return 2;
  // Must come before the lookup, since kPairs has no same-format rows and would answer -4.
  if (src->format == dst->format) return _imgCopy(src, dst);
  const Pair* pair = nullptr;
  for (const Pair& p : kPairs)
    if (p.src == src->format && p.dst == dst->format) pair = &p;
  if (pair == nullptr) return -4;
  if (!Usable(src, dst)) return 0;
  // Only Reorder and ColourToLuma receive layout values from the table; the other routines get
  // just the two images.
  switch (pair->routine) {
    case kReorder:
      Reorder(src, dst, pair->srcBytes, pair->dstBytes, pair->swap);
      break;
    case kChromaSwap:
      ChromaSwap(src, dst);
      break;
    case kDeinterleave:
      Deinterleave(src, dst);
      break;
    case kInterleave:
      Interleave(src, dst);
      break;
    case kExpand:
      Expand(src, dst);
      break;
    case kReduce:
      Reduce444To420(src, dst);
      break;
    case kLuma:
      ColourToLuma(src, dst, pair->srcBytes);
      break;
    case k444:
      ColourTo444(src, dst);
      break;
    case k420:
      ColourTo420(src, dst);
      break;
    case kRgbNv21:
      Rgb24ToNv21(src, dst);
      break;
    case kNv21Colour:
      Nv21ToColour(src, dst);
      break;
    case kYv12Colour:
      Yv12ToColour(src, dst);
      break;
    case kNone:
      break;
  }
  return 0;
}

}  // namespace tarn
