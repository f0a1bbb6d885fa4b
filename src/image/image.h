// The image record's operations: allocate, release, copy, views.
#ifndef TARN_IMAGE_IMAGE_H_
#define TARN_IMAGE_IMAGE_H_

#include <cstdint>

#include "include/tarn_portraitlowlighten.h"

namespace tarn {

// Fills the record (overwritten completely) and allocates its planes. 0; -1 size below 1 or odd
// 4:2:0 size; -2 a plane not obtained (planes before it stay for _imgFree); -4 unknown format.
int32_t _imgAlloc(ImageBuffer* img, int32_t width, int32_t height, uint32_t format);
// Releases every non-null plane and zeroes the record. Null is accepted. Returns 0.
int32_t _imgFree(ImageBuffer* img);
// Copies the pixels row by row. 2 sizes differ, -4 formats differ or no copy rule.
int32_t _imgCopy(const ImageBuffer* src, ImageBuffer* dst);
// Views borrow the parent's planes; coordinates are not checked.
ImageBuffer _imgRectView(const ImageBuffer* src, const FaceRect& rect);
ImageBuffer _imgOffsetView(const ImageBuffer* src, int64_t x, int64_t y);

// True for the codes of the PixelFormat table.
bool IsKnownFormat(uint32_t format);
// Planes a record of the format has (two for the 16-bit layers); 1 for codes outside the table.
int PlaneCount(uint32_t format);

// The 8-bit 4:2:0 layouts with interleaved chroma, the only ones the stages work in.
inline bool IsNv420(uint32_t format) { return format == NV12 || format == NV21; }

// Checks of a record that comes from the host, before anything is read or written through it.
// Every plane its format has is present (codes outside the table: plane 0).
bool PlanesPresent(const ImageBuffer& img);
// No plane's |pitch| is below the bytes (samples for the 16-bit formats) of its row, so rows
// never overlap. Codes outside the table pass: they are refused by their format.
bool PitchesHoldRows(const ImageBuffer& img);

// Row r of a plane (const or not), in 64-bit so large planes cannot overflow the offset.
template <class T>
inline T* Row(T* plane, int32_t pitch, int32_t r) {
  return plane + static_cast<int64_t>(r) * pitch;
}

}  // namespace tarn

#endif  // TARN_IMAGE_IMAGE_H_
