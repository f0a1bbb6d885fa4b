// One forward pass: pack the RGB image into the input tensor, run, de-quantise the result.
#include <cstring>

#include "src/base/log.h"
#include "src/base/mem.h"
#include "src/inference/forward_kernels.h"
#include "src/inference/net_task.h"

namespace tarn {

// ---- scalar rules of the element conversions (the vector paths are in forward_hwy.cc) ----

void BytesToUnitFloatScalar(const uint8_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i] / 255.0);
}

namespace {

// One de-quantised byte. q - z wraps like the vector lanes do (no signed overflow for any
// zero point); NaN and values at or below 0 give 0, values from 255 up give 255.
inline uint8_t DequantOne(uint8_t q, int32_t z, float s) {
  const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(q) - static_cast<uint32_t>(z));
  const float p = (static_cast<float>(v) * s) * 255.0f;
  if (!(p > 0.0f)) return 0;
  if (p >= 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int32_t>(p));
}

}  // namespace

void DequantizeScalar(const uint8_t* q, uint8_t* out, size_t n, int32_t zeroPoint, float scale) {
  for (size_t i = 0; i < n; ++i) out[i] = DequantOne(q[i], zeroPoint, scale);
}

bool DequantIsShift(int32_t zeroPoint, float scale, int32_t* shift) {
  uint8_t t[256];
  for (int i = 0; i < 256; ++i) t[i] = DequantOne(static_cast<uint8_t>(i), zeroPoint, scale);
  const int32_t c = t[255] < 255 ? t[255] - 255 : t[0];
  for (int32_t i = 0; i < 256; ++i) {
    const int32_t want = i + c < 0 ? 0 : (i + c > 255 ? 255 : i + c);
    if (t[i] != want) return false;
  }
  *shift = c;
  return true;
}

// ---- the pass ----

namespace {

struct WorkBuffer {
  explicit WorkBuffer(size_t bytes)
      : p(bytes > 0 ? static_cast<uint8_t*>(MemAlloc(bytes)) : nullptr) {}
  ~WorkBuffer() { MemFree(p); }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  uint8_t* p;
};

size_t ElementCount(kdnnTensor t) {
  const int32_t h = kdnnTensorGetHeight(t), w = kdnnTensorGetWidth(t), d = kdnnTensorGetChannel(t);
  if (h < 1 || w < 1 || d < 1) return 0;
  return static_cast<size_t>(h) * static_cast<size_t>(w) * static_cast<size_t>(d);
}

// Element rows of a 2 x 2 space-to-depth of an image 2*w2 pixels wide that fit n bytes (two
// image rows make one element row of 12*w2 bytes), at most h2.
int64_t PackedRows(size_t n, int64_t w2, int64_t h2) {
  const int64_t fit = static_cast<int64_t>(n / static_cast<size_t>(12 * w2));
  return fit < h2 ? fit : h2;
}

// Packs `rows` element rows of the image into `packed`; reads and writes rows * 12 * w2 bytes.
void PackSpaceToDepth(const uint8_t* src, uint8_t* packed, int64_t rows, int64_t w2) {
  const size_t rowBytes = static_cast<size_t>(12 * w2);
  const size_t half = static_cast<size_t>(6 * w2);
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* r0 = src + static_cast<size_t>(y) * rowBytes;
    const uint8_t* r1 = r0 + half;
    uint8_t* e = packed + static_cast<size_t>(y) * rowBytes;
    for (int64_t x = 0; x < w2; ++x, e += 12) {
      std::memcpy(e, r0 + 6 * x, 6);
      std::memcpy(e + 6, r1 + 6 * x, 6);
    }
  }
}

// Inverse of the packing for a tensor of h x w elements of d bytes: row 2y + r of the image
// takes the r-th k bytes of each element, k = 2 * (d / 4). Writes h * w * 2k <= n bytes.
size_t UnpackSpaceToDepth(const uint8_t* q, uint8_t* out, int64_t h, int64_t w, int64_t d) {
  const int64_t k = 2 * (d / 4);
  uint8_t* o = out;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t r = 0; r < 2; ++r)
      for (int64_t x = 0; x < w; ++x, o += k)
        std::memcpy(o, q + (y * w + x) * d + r * k, static_cast<size_t>(k));
  return static_cast<size_t>(o - out);
}

}  // namespace

uint8_t* NetImageInput(const NetTask* task, int32_t device, int32_t space2depth, int64_t bytes) {
  if (!task || !task->inputHostTensor || space2depth == 1) return nullptr;
  if (device != 0 && device != 2 && device != 3) return nullptr;
  if (bytes < 1 || ElementCount(task->inputHostTensor) != static_cast<size_t>(bytes))
    return nullptr;
  return static_cast<uint8_t*>(kdnnTensorGetHostBuffer(task->inputHostTensor));
}

uint8_t* NetImageOutput(const NetTask* task, int32_t space2depth, int64_t bytes) {
  // The output host tensor has the input's shape and at least a byte per element. A packed
  // result is unpacked from the output tensor, whose memory this may be.
  if (!task || !task->outputHostTensor || space2depth == 1 || bytes < 1 ||
      ElementCount(task->outputHostTensor) < static_cast<size_t>(bytes))
    return nullptr;
  return static_cast<uint8_t*>(kdnnTensorGetHostBuffer(task->outputHostTensor));
}

int32_t NetForwardProcess(NetTask* task, const uint8_t* input, uint8_t* output, int32_t device,
                          int32_t space2depth, int32_t inh, int32_t inw) {
  return NetForwardRun(task, input, output, nullptr, device, space2depth, inh, inw);
}

int32_t NetForwardRun(NetTask* task, const uint8_t* input, uint8_t* output, const uint8_t** result,
                      int32_t device, int32_t space2depth, int32_t inh, int32_t inw) {
  if (!task || !input || !output) return -1;

  const int32_t H = kdnnTensorGetHeight(task->inputHostTensor);
  const int32_t W = kdnnTensorGetWidth(task->inputHostTensor);
  const int32_t D = kdnnTensorGetChannel(task->inputHostTensor);
  const size_t n = ElementCount(task->inputHostTensor);
  // The result is read in the input's shape: an output tensor with fewer elements would be
  // read past its end.
  if (ElementCount(task->outputTensor) < n) {
    TARN_LOGE("NetForwardProcess output tensor has fewer elements than the input tensor \n");
    return 2;
  }

  // The tensor is filled from the input directly, and the output unpacked and de-quantised in
  // its own bytes: every read of the input happens before the first write of the output, so
  // the two may still be the same buffer, and no full-image copy is needed. Only a packed
  // input for a float tensor goes through a work buffer (released on every return, and when
  // an exception from the library unwinds the pass).
  void* host = kdnnTensorGetHostBuffer(task->inputHostTensor);
  const bool byteDevice = device == 0 || device == 2 || device == 3;
  const uint8_t* tensorIn = input;
  WorkBuffer packedBuf(0);
  if (space2depth == 1) {
    const int64_t w2 = inw / 2, h2 = inh / 2;
    const int64_t rows = inh >= 2 && inw >= 2 ? PackedRows(n, w2, h2) : 0;
    if (inh >= 2 && inw >= 2 && rows < h2)
      TARN_LOGE(
          "NetForwardProcess image %dx%d larger than the input tensor, %d of %d rows "
          "packed \n",
          inw, inh, static_cast<int>(2 * rows), static_cast<int>(2 * h2));
    uint8_t* packed = nullptr;
    if (byteDevice) {
      packed = static_cast<uint8_t*>(host);
    } else if (device == 1) {
      packedBuf.p = static_cast<uint8_t*>(MemAlloc(n > 0 ? n : 1));
      if (!packedBuf.p) return -2;  // the caller reports it
      packed = packedBuf.p;
    }
    if (packed) {
      const size_t bytes = rows > 0 ? static_cast<size_t>(rows * 12 * w2) : 0;
      PackSpaceToDepth(input, packed, rows, w2);
      std::memset(packed + bytes, 0, n - bytes);
    }
    tensorIn = packed;
  }

  if (byteDevice) {
    if (tensorIn != host) std::memcpy(host, tensorIn, n);
  } else if (device == 1) {
    BytesToUnitFloat(tensorIn, static_cast<float*>(host), n);
  }  // any other device: the host tensor keeps what it held

  int32_t res = kdnnTensorUpload(task->inputTensor, task->inputHostTensor);
  if (res != 0) {
    TARN_LOGE("Upload tensor wrong!");
    return res;
  }
  res = kdnnSessionRun(task->session);
  if (res != 0) {
    TARN_LOGE("Session run wrong!");
    return res;
  }
  if (task->outputHostTensor) {
    res = kdnnTensorDownload(task->outputTensor, task->outputHostTensor);
    if (res != 0) {
      TARN_LOGE("Tensor download wrong!");
      return res;
    }
  }
  int32_t zeroPoint = 0;
  res = kdnnTensorGetZeroPoint(task->outputTensor, &zeroPoint);
  if (res != 0) {
    TARN_LOGE("GetZeroPoint wrong!");
    return res;
  }
  float scale = 1.0f;
  res = kdnnTensorGetScale(task->outputTensor, &scale);
  if (res != 0) {
    TARN_LOGE("TensorGetScale wrong!");
    return res;
  }

  const uint8_t* q = static_cast<const uint8_t*>(kdnnTensorGetHostBuffer(task->outputTensor));
  int32_t shift = 0;
  if (result && space2depth != 1 && DequantIsShift(zeroPoint, scale, &shift) && shift == 0) {
    *result = q;  // the result as the library left it: no copy
    return 0;
  }
  if (result) *result = output;
  if (space2depth == 1) {
    const size_t written = UnpackSpaceToDepth(q, output, H, W, D);
    // Channel counts not divisible by 4 leave a tail the unpacking does not reach.
    std::memset(output + written, 0, n - written);
    q = output;  // de-quantised in place
  }
  Dequantize(q, output, n, zeroPoint, scale);
  return 0;
}

}  // namespace tarn
