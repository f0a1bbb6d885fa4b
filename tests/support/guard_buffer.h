// Buffers whose last byte lies right before an inaccessible page, so any over-read or
// over-write of a kernel crashes the test.
#ifndef TARN_TESTS_SUPPORT_GUARD_BUFFER_H_
#define TARN_TESTS_SUPPORT_GUARD_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "include/tarn_portraitlowlighten.h"
#include "src/image/image.h"

namespace tarn::test {

class GuardBuffer {
 public:
  explicit GuardBuffer(size_t bytes);
  ~GuardBuffer();
  GuardBuffer(const GuardBuffer&) = delete;
  GuardBuffer& operator=(const GuardBuffer&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* base_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// An image whose planes each end exactly at a guard page: the last row holds only its own
// bytes (width x bytes per sample), earlier rows are `pitch` apart. pitch 0 means tight.
// Owns its planes; the record is `img`.
struct GuardImage {
  GuardImage(uint32_t format, int32_t width, int32_t height, int32_t pitchPad = 0);
  ImageBuffer img{};
  std::vector<std::unique_ptr<GuardBuffer>> planes;
};

// Fills every plane row (only its row bytes) with random bytes from seed.
void FillRandom(ImageBuffer* img, uint32_t seed);
// Row bytes of plane p for the format (what a kernel may touch), and its number of rows.
size_t RowBytes(const ImageBuffer& img, int p);
int32_t PlaneRows(const ImageBuffer& img, int p);
using tarn::PlaneCount;
// Compares the row bytes of every plane; returns the first difference as text, or "".
std::string DiffImages(const ImageBuffer& a, const ImageBuffer& b);

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_GUARD_BUFFER_H_
