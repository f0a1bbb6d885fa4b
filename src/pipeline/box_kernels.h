// Row steps of the box filter's running sums: the scalar references and the entries that take
// the vector path.
#ifndef TARN_PIPELINE_BOX_KERNELS_H_
#define TARN_PIPELINE_BOX_KERNELS_H_

#include <cstdint>

namespace tarn {

// Largest window side for the 32-bit interior arithmetic: 255 x 221^2 < 3 x 2^22.
constexpr int32_t kSplitMaxSide = 221;
// Largest window side whose sums fit 16 bits (255 x 15^2 < 2^16): the vector path then keeps the
// running sums modulo 2^16, their differences being the exact window sums.
constexpr int32_t kShortMaxSide = 15;
// The sums are kept as unsigned 32-bit values: a window sum is their wrapped difference, exact
// as long as the window itself stays below 2^32.
void BoxUpdateRowScalar(uint32_t* sums, const uint8_t* add, const uint8_t* remove, int32_t width);
void BoxInteriorRowScalar(const uint32_t* sums, uint8_t* out, int32_t x0, int32_t x1, int32_t r,
                          uint32_t recip);

// The same steps, on the vector path unless the scalar references are forced (the interior also
// takes the scalar rule for windows wider than kSplitMaxSide). The 16-bit forms are vector only.
void BoxUpdate(uint32_t* sums, const uint8_t* add, const uint8_t* remove, int32_t width);
void BoxUpdate(uint16_t* sums, const uint8_t* add, const uint8_t* remove, int32_t width);
void BoxInterior(const uint32_t* sums, uint8_t* out, int32_t x0, int32_t x1, int32_t r,
                 uint32_t recip);
void BoxInterior(const uint16_t* sums, uint8_t* out, int32_t x0, int32_t x1, int32_t r,
                 uint32_t recip);

}  // namespace tarn

#endif  // TARN_PIPELINE_BOX_KERNELS_H_
