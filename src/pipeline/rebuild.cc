#include "src/pipeline/rebuild.h"

#include "src/base/log.h"
#include "src/image/image.h"
#include "src/pipeline/resize.h"

namespace tarn {
namespace {

constexpr const char* kStage = "VLowLight_ImgRebuild";

bool Is420(uint32_t f) { return f == NV12 || f == NV21; }

bool SameShape(const ImageBuffer* a, const ImageBuffer* b) {
  return a->width == b->width && a->height == b->height && a->format == b->format;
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
  if (!Is420(src->format)) return 2;
  // The window must lie inside the working image, or the kernels would leave it.
  if (firstRow < 0 || workHeight > INT32_MAX || firstRow > workHeight - src->height) return 2;

  ImageBuffer work{};
  ImageBuffer detail{};
  int64_t res = _imgAlloc(&work, src->width, static_cast<int32_t>(workHeight), src->format);
  if (res != 0) {
    LogStepFail(kStage, 772, static_cast<long>(res));
  } else {
    ImageBuffer window = _imgOffsetView(&work, 0, firstRow);
    window.width = src->width;
    window.height = src->height;
    const bool nv21 = src->format == NV21;
    res = _imgAlloc(&detail, src->width, src->height, nv21 ? NV21_S16 : NV12_S16);
    if (res != 0) {
      LogStepFail(kStage, nv21 ? 777 : 781, static_cast<long>(res));
    } else if ((res = _imgResize(base, &work, mode)) != 0) {
      LogStepFail(kStage, 783, static_cast<long>(res));
    } else if ((res = _imgDetailDiff(src, &window, &detail)) != 0) {
      LogStepFail(kStage, 784, static_cast<long>(res));
    } else if ((res = _imgResize(enhanced, &work, mode)) != 0) {  // over the enlarged base
      LogStepFail(kStage, 785, static_cast<long>(res));
    } else if ((res = _imgDetailAdd(&window, &detail, dst)) != 0) {
      LogStepFail(kStage, 786, static_cast<long>(res));
    }
  }
  _imgFree(&work);
  _imgFree(&detail);
  return res;
}

}  // namespace tarn
