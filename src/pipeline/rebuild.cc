#include "src/pipeline/rebuild.h"

#include <algorithm>

#include "src/base/log.h"
#include "src/base/tags.h"
#include "src/image/image.h"
#include "src/pipeline/resize.h"
#include "src/pipeline/resize_internal.h"

namespace tarn {
namespace {

constexpr const char* kStage = "VLowLight_ImgRebuild";

bool SameShape(const ImageBuffer* a, const ImageBuffer* b) {
  return a->width == b->width && a->height == b->height && a->format == b->format;
}

// Bytes of luma per strip: the strip's working rows, its detail rows and the resamplers' row
// buffers stay in the second-level cache.
constexpr int64_t kStripLumaBytes = 32 * 1024;

// Rows [y0, y1) of an 8-bit 4:2:0 image (y0 even), as an image of its own.
ImageBuffer Rows(const ImageBuffer* img, int32_t y0, int32_t y1) {
  ImageBuffer v = *img;
  v.plane[0] += static_cast<int64_t>(y0) * img->stride[0];
  v.plane[1] += static_cast<int64_t>(y0 / 2) * img->stride[1];
  v.height = y1 - y0;
  return v;
}

// The bilinear rebuild a strip of rows at a time: the working image W and the detail layer D
// are held for one strip only, and each strip goes through the same steps as the whole frame
// (enlarged base, difference, enlarged enhanced image over it, sum). The enlargements produce
// exactly the rows of the whole-image resample of the working height, so the bytes are those
// of the whole-frame rebuild. Small frames take one strip, W and D then being the whole-frame
// images; sizes that _imgAlloc refuses are requested as they are, so it refuses them as before.
int64_t RebuildStrips(const ImageBuffer* src, const ImageBuffer* base, const ImageBuffer* enhanced,
                      int64_t workHeight, int64_t firstRow, ImageBuffer* dst) {
  const int32_t w = src->width, h = src->height;
  const int64_t budgetRows = std::max<int64_t>(2, kStripLumaBytes / w / 2 * 2);
  const int64_t workRows = (workHeight & 1) ? workHeight : std::min(workHeight, budgetRows);
  const int32_t stripRows = static_cast<int32_t>((h & 1) ? h : std::min<int64_t>(h, budgetRows));

  ImageBuffer work{};
  ImageBuffer detail{};
  Resize420Rows upBase{};
  Resize420Rows upEnhanced{};
  const bool nv21 = src->format == NV21;
  int64_t res = _imgAlloc(&work, w, static_cast<int32_t>(workRows), src->format);
  if (res != 0) {
    LogStepFail(kStage, kTagRebuildWork, static_cast<long>(res));
  } else if ((res = _imgAlloc(&detail, w, stripRows, nv21 ? NV21_S16 : NV12_S16)) != 0) {
    LogStepFail(kStage, nv21 ? kTagRebuildDetailNv21 : kTagRebuildDetailNv12,
                static_cast<long>(res));
  } else if (base->format != src->format) {  // as _imgResize refuses it
    res = -4;
    LogStepFail(kStage, kTagRebuildBaseResize, static_cast<long>(res));
  } else if ((res = Resize420RowsBegin(base, w, static_cast<int32_t>(workHeight), &upBase)) != 0) {
    LogStepFail(kStage, kTagRebuildBaseResize, static_cast<long>(res));
  } else if ((res = Resize420RowsBegin(enhanced, w, static_cast<int32_t>(workHeight),
                                       &upEnhanced)) != 0) {
    LogStepFail(kStage, kTagRebuildEnhResize, static_cast<long>(res));
  } else {
    const int32_t first = static_cast<int32_t>(firstRow);
    const int32_t rows = h / 2 * 2;  // an odd last row belongs to no chroma row
    for (int32_t y0 = 0; y0 < rows && res == 0; y0 += stripRows) {
      const int32_t y1 = std::min(rows, y0 + stripRows);
      // W and D hold the strip from their first row on.
      ImageBuffer window = Rows(&work, 0, y1 - y0);
      ImageBuffer d = detail;
      d.height = y1 - y0;
      const ImageBuffer s = Rows(src, y0, y1);
      ImageBuffer out = Rows(dst, y0, y1);
      Resize420RowsRun(&upBase, first + y0, first + y1, &window);
      if ((res = _imgDetailDiff(&s, &window, &d)) != 0) {
        LogStepFail(kStage, kTagRebuildDetailDiff, static_cast<long>(res));
        break;
      }
      Resize420RowsRun(&upEnhanced, first + y0, first + y1, &window);  // over the enlarged base
      if ((res = _imgDetailAdd(&window, &d, &out)) != 0)
        LogStepFail(kStage, kTagRebuildDetailAdd, static_cast<long>(res));
    }
  }
  Resize420RowsEnd(&upBase);
  Resize420RowsEnd(&upEnhanced);
  _imgFree(&work);
  _imgFree(&detail);
  return res;
}

}  // namespace

int64_t VLowLight_ImgRebuild(uint64_t /*handle*/, const ImageBuffer* src, const ImageBuffer* base,
                             const ImageBuffer* enhanced, int64_t workHeight, int64_t firstRow,
                             int32_t mode, ImageBuffer* dst) {
  if (!src || !base || !enhanced || !dst) return -1;
  if (!src->plane[0] || !base->plane[0] || !enhanced->plane[0] || !dst->plane[0]) return -1;
  if (src->width < 1 || src->height < 1) return 2;
  if (base->width < 1 || base->height < 1) return 2;
  if (!SameShape(base, enhanced)) return 2;
  if (!SameShape(src, dst)) return 2;
  if (!IsNv420(src->format)) return 2;
  // The window must lie inside the working image, or the kernels would leave it.
  if (firstRow < 0 || workHeight > INT32_MAX || firstRow > workHeight - src->height) return 2;
  // The bilinear mode, the one the pipeline uses, goes strip by strip; the other modes (and an
  // odd first row, whose chroma rows the strips would not line up with) enlarge whole images.
  if (mode == 1 && (firstRow & 1) == 0) {
    return RebuildStrips(src, base, enhanced, workHeight, firstRow, dst);
  }

  ImageBuffer work{};
  ImageBuffer detail{};
  int64_t res = _imgAlloc(&work, src->width, static_cast<int32_t>(workHeight), src->format);
  if (res != 0) {
    LogStepFail(kStage, kTagRebuildWork, static_cast<long>(res));
  } else {
    ImageBuffer window = _imgOffsetView(&work, 0, firstRow);
    window.width = src->width;
    window.height = src->height;
    const bool nv21 = src->format == NV21;
    res = _imgAlloc(&detail, src->width, src->height, nv21 ? NV21_S16 : NV12_S16);
    if (res != 0) {
      LogStepFail(kStage, nv21 ? kTagRebuildDetailNv21 : kTagRebuildDetailNv12,
                  static_cast<long>(res));
    } else if ((res = _imgResize(base, &work, mode)) != 0) {
      LogStepFail(kStage, kTagRebuildBaseResize, static_cast<long>(res));
    } else if ((res = _imgDetailDiff(src, &window, &detail)) != 0) {
      LogStepFail(kStage, kTagRebuildDetailDiff, static_cast<long>(res));
    } else if ((res = _imgResize(enhanced, &work, mode)) != 0) {  // over the enlarged base
      LogStepFail(kStage, kTagRebuildEnhResize, static_cast<long>(res));
    } else if ((res = _imgDetailAdd(&window, &detail, dst)) != 0) {
      LogStepFail(kStage, kTagRebuildDetailAdd, static_cast<long>(res));
    }
  }
  _imgFree(&work);
  _imgFree(&detail);
  return res;
}

void DetailDiffRowScalar(const uint8_t* src, const uint8_t* base, int16_t* detail, int32_t width) {
  for (int32_t x = 0; x < width; ++x) detail[x] = static_cast<int16_t>(src[x] - base[x]);
}

void DetailAddRowScalar(const uint8_t* base, const int16_t* detail, uint8_t* dst, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    const int32_t v = detail[x] + base[x];
    dst[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
}

namespace {

// 16-bit layers count their pitches in samples.
const int16_t* Samples(const ImageBuffer* img, int p) {
  return reinterpret_cast<const int16_t*>(img->plane[p]);
}
int16_t* Samples(ImageBuffer* img, int p) { return reinterpret_cast<int16_t*>(img->plane[p]); }

}  // namespace

int32_t _imgDetailDiff(const ImageBuffer* src, const ImageBuffer* base, ImageBuffer* detail) {
  if (!src || !base || !detail) return -1;
  if (!IsNv420(src->format)) return -4;
  if (detail->format != NV21_S16 && detail->format != NV12_S16) return -1;
  if (src->height < 2) return 0;
  const int32_t w = src->width;
  const int32_t rows = src->height / 2;
  if (w < 1) return 0;
  for (int p = 0; p < 2; ++p) {
    if (!src->plane[p] || !base->plane[p] || !detail->plane[p]) return -1;
  }
  auto row = [&](int p, int32_t y) {
    DetailDiffRows(Row(src->plane[p], src->stride[p], y), Row(base->plane[p], base->stride[p], y),
                   Row(Samples(detail, p), detail->stride[p], y), w);
  };
  for (int32_t i = 0; i < rows; ++i) {
    row(0, 2 * i);
    row(0, 2 * i + 1);
    row(1, i);
  }
  return 0;
}

int32_t _imgDetailAdd(const ImageBuffer* base, const ImageBuffer* detail, ImageBuffer* dst) {
  if (!base || !detail || !dst) return -1;
  if (!IsNv420(base->format)) return -4;
  if (base->height < 2) return 0;
  const int32_t w = base->width;
  const int32_t rows = base->height / 2;
  if (w < 1) return 0;
  for (int p = 0; p < 2; ++p) {
    if (!base->plane[p] || !detail->plane[p] || !dst->plane[p]) return -1;
  }
  auto row = [&](int p, int32_t y) {
    DetailAddRows(Row(base->plane[p], base->stride[p], y),
                  Row(Samples(detail, p), detail->stride[p], y),
                  Row(dst->plane[p], dst->stride[p], y), w);
  };
  for (int32_t i = 0; i < rows; ++i) {
    row(0, 2 * i);
    row(0, 2 * i + 1);
    row(1, i);
  }
  return 0;
}

}  // namespace tarn
