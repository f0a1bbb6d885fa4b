#include "src/image/image.h"

#include <cstring>

#include "src/base/log.h"
#include "src/base/mem.h"
#include "src/base/tags.h"

namespace tarn {
namespace {

// Sizes in 64-bit: a byte count that does not fit a positive 32-bit value counts as not positive.
bool FitsPositive32(int64_t bytes) { return bytes > 0 && bytes <= INT32_MAX; }

// Requests one plane; logs and returns false on failure. The logged count is the 32-bit value
// the request asked for (what the plane size reads as in 32 bits).
bool AllocPlane(ImageBuffer* img, int p, int64_t bytes, int line) {
  if (FitsPositive32(bytes)) {
    img->plane[p] = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(bytes)));
    if (img->plane[p]) return true;
  }
  LogAllocFail(static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(bytes))), line);
  return false;
}

// A pitch too large for the record is stored as 0; its plane request fails anyway.
int32_t Pitch32(int64_t p) { return p <= INT32_MAX ? static_cast<int32_t>(p) : 0; }

bool IsEven(int32_t v) { return (v & 1) == 0; }

// pitch x rows where that may pass 2^63 (packed pitches are up to 4 x 2^31): beyond 2^40 the
// result keeps only the low 32 bits (the count the failure line shows) above bit 40.
int64_t Area(int64_t pitch, int64_t rows) {
  if (pitch <= (int64_t{1} << 40) / rows) return pitch * rows;
  const uint64_t low = (static_cast<uint64_t>(pitch) * static_cast<uint64_t>(rows)) & 0xFFFFFFFFu;
  return static_cast<int64_t>(low) | (int64_t{1} << 40);
}

void CopyRows(const uint8_t* src, int64_t srcPitch, uint8_t* dst, int64_t dstPitch, int64_t rows,
              size_t bytes) {
  for (int64_t r = 0; r < rows; ++r) std::memcpy(dst + r * dstPitch, src + r * srcPitch, bytes);
}

}  // namespace

bool IsKnownFormat(uint32_t format) {
  switch (format) {
    case BGR24:
    case RGB24:
    case BGRA32:
    case RGBA32:
    case GRAY8:
    case NV12:
    case NV21:
    case YUV444P:
    case YV12:
    case PACKED32:
    case NV21_S16:
    case NV12_S16:
      return true;
    default:
      return false;
  }
}

namespace {

// Row length of plane p in pitch units; -1 for codes outside the table.
int64_t RowUnits(uint32_t format, int64_t w, int p) {
  switch (format) {
    case BGR24:
    case RGB24:
      return 3 * w;
    case BGRA32:
    case RGBA32:
    case PACKED32:
      return 4 * w;
    case YV12:
      return p == 0 ? w : w / 2;
    case GRAY8:
    case NV12:
    case NV21:
    case YUV444P:
    case NV21_S16:
    case NV12_S16:
      return w;
    default:
      return -1;
  }
}

}  // namespace

int PlaneCount(uint32_t format) {
  switch (format) {
    case NV12:
    case NV21:
    case NV21_S16:
    case NV12_S16:
      return 2;
    case YUV444P:
    case YV12:
      return 3;
    default:
      return 1;
  }
}

bool PlanesPresent(const ImageBuffer& img) {
  const int n = IsKnownFormat(img.format) ? PlaneCount(img.format) : 1;
  for (int p = 0; p < n; ++p) {
    if (!img.plane[p]) return false;
  }
  return true;
}

bool PitchesHoldRows(const ImageBuffer& img) {
  if (!IsKnownFormat(img.format)) return true;
  for (int p = 0; p < PlaneCount(img.format); ++p) {
    const int64_t pitch = img.stride[p];
    if ((pitch < 0 ? -pitch : pitch) < RowUnits(img.format, img.width, p)) return false;
  }
  return true;
}

int32_t _imgAlloc(ImageBuffer* img, int32_t width, int32_t height, uint32_t format) {
  if (!img) return -1;
  std::memset(img, 0, sizeof(*img));
  if (width < 1 || height < 1) return -1;
  img->format = format;
  img->width = width;
  img->height = height;
  if (!IsKnownFormat(format)) return -4;
  const bool sub420 = format == NV12 || format == NV21 || format == NV21_S16 || format == NV12_S16;
  if (sub420 && (!IsEven(width) || !IsEven(height))) return -1;

  const int64_t w = width, h = height;
  switch (format) {
    case BGR24:
    case RGB24: {
      const int64_t pitch = (3 * w + 3) & ~int64_t{3};
      img->stride[0] = Pitch32(pitch);
      return AllocPlane(img, 0, Area(pitch, h), kTagAllocRgb) ? 0 : -2;
    }
    case BGRA32:
    case RGBA32:
    case PACKED32: {
      const int64_t pitch = 4 * w;
      img->stride[0] = Pitch32(pitch);
      return AllocPlane(img, 0, Area(pitch, h), kTagAllocRgba) ? 0 : -2;
    }
    case GRAY8: {
      const int64_t pitch = (w + 3) & ~int64_t{3};
      img->stride[0] = Pitch32(pitch);
      return AllocPlane(img, 0, pitch * h + 128, kTagAllocGray) ? 0 : -2;
    }
    case NV12:
    case NV21: {
      const int64_t pitch = (w + 3) & ~int64_t{3};
      img->stride[0] = img->stride[1] = Pitch32(pitch);
      if (!AllocPlane(img, 0, pitch * h + 128, kTagAllocSemiLuma)) return -2;
      return AllocPlane(img, 1, (pitch * h) / 2 + 128, kTagAllocSemiChroma) ? 0 : -2;
    }
    case YUV444P: {
      const int64_t pitch = (w + 7) & ~int64_t{7};
      img->stride[0] = img->stride[1] = img->stride[2] = Pitch32(pitch);
      if (!AllocPlane(img, 0, pitch * h, kTagAllocFull0)) return -2;
      if (!AllocPlane(img, 1, pitch * h, kTagAllocFull1)) return -2;
      return AllocPlane(img, 2, pitch * h, kTagAllocFull2) ? 0 : -2;
    }
    case YV12: {
      const int64_t pitch0 = (w + 3) & ~int64_t{3};
      const int64_t pitch1 = ((w >> 1) + 3) & ~int64_t{3};
      img->stride[0] = Pitch32(pitch0);
      img->stride[1] = img->stride[2] = Pitch32(pitch1);
      if (!AllocPlane(img, 0, pitch0 * h + 128, kTagAllocPlanar0)) return -2;
      if (!AllocPlane(img, 1, (pitch1 * h) / 2 + 128, kTagAllocPlanar1)) return -2;
      return AllocPlane(img, 2, (pitch1 * h) / 2 + 128, kTagAllocPlanar2) ? 0 : -2;
    }
    case NV21_S16:
    case NV12_S16: {
      const int64_t pitch = (w + 3) & ~int64_t{3};
      img->stride[0] = img->stride[1] = Pitch32(pitch);
      const int64_t b0 = 2 * pitch * h, b1 = 2 * ((pitch * h) / 2);
      // Both blocks are requested whatever the first result; no line of their own.
      img->plane[0] =
          FitsPositive32(b0) ? static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(b0))) : nullptr;
      img->plane[1] =
          FitsPositive32(b1) ? static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(b1))) : nullptr;
      return (img->plane[0] && img->plane[1]) ? 0 : -2;
    }
    default:
      return -4;
  }
}

int32_t _imgFree(ImageBuffer* img) {
  if (!img) return 0;
  for (int p = 0; p < 4; ++p) MemFree(img->plane[p]);
  std::memset(img, 0, sizeof(*img));
  return 0;
}

int32_t _imgCopy(const ImageBuffer* src, ImageBuffer* dst) {
  if (!src || !dst) return -1;
  if (src->width != dst->width) return 2;
  if (src->height != dst->height) return 2;
  if (src->format != dst->format) return -4;
  if (src->plane[0] == dst->plane[0]) return 0;
  const int64_t w = src->width, h = src->height;
  if (h <= 0 || w <= 0) {
    switch (src->format) {
      case BGR24:
      case RGB24:
      case BGRA32:
      case RGBA32:
      case NV12:
      case NV21:
      case YUV444P:
      case YV12:
        return 0;
      default:
        return -4;
    }
  }
  switch (src->format) {
    case BGR24:
    case RGB24:
      CopyRows(src->plane[0], src->stride[0], dst->plane[0], dst->stride[0], h,
               static_cast<size_t>(3 * w));
      return 0;
    case BGRA32:
    case RGBA32:
      CopyRows(src->plane[0], src->stride[0], dst->plane[0], dst->stride[0], h,
               static_cast<size_t>(4 * w));
      return 0;
    case NV12:
    case NV21:
      CopyRows(src->plane[0], src->stride[0], dst->plane[0], dst->stride[0], h,
               static_cast<size_t>(w));
      CopyRows(src->plane[1], src->stride[1], dst->plane[1], dst->stride[1], h / 2,
               static_cast<size_t>(w));
      return 0;
    case YUV444P:
      for (int p = 0; p < 3; ++p)
        CopyRows(src->plane[p], src->stride[p], dst->plane[p], dst->stride[p], h,
                 static_cast<size_t>(w));
      return 0;
    case YV12:
      CopyRows(src->plane[0], src->stride[0], dst->plane[0], dst->stride[0], h,
               static_cast<size_t>(w));
      for (int p = 1; p < 3; ++p)
        CopyRows(src->plane[p], src->stride[p], dst->plane[p], dst->stride[p], h / 2,
                 static_cast<size_t>(w / 2));
      return 0;
    default:
      return -4;
  }
}

namespace {
// A missing plane stays missing: moving a null pointer is undefined.
uint8_t* Move(uint8_t* p, int64_t bytes) { return p ? p + bytes : nullptr; }
}  // namespace

ImageBuffer _imgRectView(const ImageBuffer* src, const FaceRect& rect) {
  ImageBuffer v = *src;
  // Pointer moves in 64-bit: the same bytes as the 32-bit rule for every view inside an image.
  const int64_t left = rect.left, top = rect.top;
  switch (src->format) {
    case BGR24:
    case RGB24:
      v.plane[0] = Move(src->plane[0], top * src->stride[0] + 3 * left);
      break;
    case BGRA32:
      v.plane[0] = Move(src->plane[0], top * src->stride[0] + 4 * left);
      break;
    case GRAY8:
      v.plane[0] = Move(src->plane[0], top * src->stride[0] + left);
      break;
    case NV12:
    case NV21:
      v.plane[0] = Move(src->plane[0], top * src->stride[0] + left);
      v.plane[1] = Move(src->plane[1], (top / 2) * src->stride[1] + left);
      break;
    case YV12:
      v.plane[0] = Move(src->plane[0], top * src->stride[0] + left);
      v.plane[1] = Move(src->plane[1], (top / 2) * src->stride[1] + left / 2);
      v.plane[2] = Move(src->plane[2], (top / 2) * src->stride[2] + left / 2);
      break;
    default:
      break;
  }
  v.width = static_cast<int32_t>(static_cast<int64_t>(rect.right) - rect.left);
  v.height = static_cast<int32_t>(static_cast<int64_t>(rect.bottom) - rect.top);
  return v;
}

ImageBuffer _imgOffsetView(const ImageBuffer* src, int64_t x, int64_t y) {
  ImageBuffer v = *src;
  switch (src->format) {
    case BGR24:
    case RGB24:
      v.plane[0] = Move(src->plane[0], y * src->stride[0] + 3 * x);
      break;
    case BGRA32:
      v.plane[0] = Move(src->plane[0], y * src->stride[0] + 4 * x);
      break;
    case NV12:
    case NV21:
      v.plane[0] = Move(src->plane[0], y * src->stride[0] + x);
      v.plane[1] = Move(src->plane[1], (y / 2) * src->stride[1] + x);
      break;
    case NV21_S16:
      v.plane[0] = Move(src->plane[0], 2 * (y * src->stride[0] + x));
      v.plane[1] = Move(src->plane[1], 2 * ((y / 2) * src->stride[1] + x));
      break;
    default:
      break;
  }
  v.width = static_cast<int32_t>(src->width - x);
  v.height = static_cast<int32_t>(src->height - y);
  return v;
}

}  // namespace tarn
