/*
 * Lays image planes against protected memory and lets tests fill and compare them. GuardImage
 * sizes each plane through RowBytes and PlaneRows, then has a GuardBuffer map it. FillRandom and
 * DiffImages walk the same row geometry, so the padding between rows is neither written nor
 * compared. Strides count 16-bit samples for the S16 formats and bytes otherwise, so these walks
 * scale them by bps.
 */
#include "tests/support/guard_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace tarn::test {

GuardBuffer::GuardBuffer(size_t bytes) : size_(bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t dataPages = (bytes + page - 1) / page;
  mapped_ = (dataPages + 1) * page;
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::abort();
  }
  base_ = static_cast<uint8_t*>(p);
  mprotect(base_ + dataPages * page, page, PROT_NONE);
  // Aligns the end, not the start, with the guard page, so data_ may have any alignment. With
  // 4096-byte pages, 5000 bytes take two data pages plus the guard, and data_ starts at offset
  // 8192 - 5000 = 3192.
  data_ = base_ + dataPages * page - bytes;
}

GuardBuffer::~GuardBuffer() {
  if (base_) munmap(base_, mapped_);
}

static int BytesPerSample(uint32_t format, int p) {
  switch (format) {
    case BGR24:
    case RGB24:
      return 3;
    case BGRA32:
    case RGBA32:
    case PACKED32:
      return 4;
    case NV12_S16:
    case NV21_S16:
      return 2;
    default:
      (void)p;
      return 1;
  }
}

size_t RowBytes(const ImageBuffer& img, int p) {
  const size_t w = static_cast<size_t>(img.width);
  if (img.format == YV12 && p > 0) return w / 2;
  return w * static_cast<size_t>(BytesPerSample(img.format, p));
}

int32_t PlaneRows(const ImageBuffer& img, int p) {
  switch (img.format) {
    case NV12:
    case NV21:
    case NV12_S16:
    case NV21_S16:
    case YV12:
      return p == 0 ? img.height : img.height / 2;
    default:
      return img.height;
  }
}

GuardImage::GuardImage(uint32_t format, int32_t width, int32_t height, int32_t pitchPad) {
  img.format = format;
  img.width = width;
  img.height = height;
  for (int p = 0; p < PlaneCount(format); ++p) {
    const size_t row = RowBytes(img, p);
    // pitchPad counts stride units, so it is doubled for 16-bit samples: NV12_S16 at width 6 with
    // pad 2 has 12 row bytes, a 16-byte pitch and a stride of 8.
    const int bps = BytesPerSample(format, p) == 2 ? 2 : 1;
    const size_t pitchBytes = row + static_cast<size_t>(pitchPad) * static_cast<size_t>(bps);
    const int32_t rows = PlaneRows(img, p);
    // The last row carries no padding, otherwise an overrun of it would land in accessible bytes
    // instead of the guard page.
    const size_t bytes = rows > 0 ? pitchBytes * static_cast<size_t>(rows - 1) + row : 1;
    planes.push_back(std::make_unique<GuardBuffer>(bytes == 0 ? 1 : bytes));
    img.plane[p] = planes.back()->data();
    img.stride[p] = static_cast<int32_t>(pitchBytes / static_cast<size_t>(bps));
  }
}

void FillRandom(ImageBuffer* img, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int p = 0; p < PlaneCount(img->format); ++p) {
    const size_t row = RowBytes(*img, p);
    const int bps = (img->format == NV12_S16 || img->format == NV21_S16) ? 2 : 1;
    for (int32_t r = 0; r < PlaneRows(*img, p); ++r) {
      uint8_t* d = img->plane[p] + static_cast<int64_t>(r) * img->stride[p] * bps;
      // Padding draws nothing from rng, so one seed gives equal pixels whatever the strides.
      for (size_t i = 0; i < row; ++i) d[i] = static_cast<uint8_t>(rng());
    }
  }
}

std::string DiffImages(const ImageBuffer& a, const ImageBuffer& b) {
  if (a.format != b.format || a.width != b.width || a.height != b.height) return "records differ";
  const int bps = (a.format == NV12_S16 || a.format == NV21_S16) ? 2 : 1;
  for (int p = 0; p < PlaneCount(a.format); ++p) {
    const size_t row = RowBytes(a, p);
    for (int32_t r = 0; r < PlaneRows(a, p); ++r) {
      const uint8_t* x = a.plane[p] + static_cast<int64_t>(r) * a.stride[p] * bps;
      const uint8_t* y = b.plane[p] + static_cast<int64_t>(r) * b.stride[p] * bps;
      if (std::memcmp(x, y, row) == 0) continue;  // large frames: look byte by byte only here
      for (size_t i = 0; i < row; ++i) {
        if (x[i] != y[i]) {
          char buf[128];
          std::snprintf(buf, sizeof buf, "plane %d row %d byte %zu: %u vs %u", p, r, i, x[i], y[i]);
          return buf;
        }
      }
    }
  }
  return "";
}

}  // namespace tarn::test
