#include "src/pipeline/down_sampling.h"

#include "src/api/context.h"
#include "src/base/log.h"
#include "src/image/image.h"
#include "src/pipeline/box_smooth.h"
#include "src/pipeline/rebuild.h"
#include "src/pipeline/resize.h"
#include "src/pipeline/tune_net.h"

namespace tarn {
namespace {

constexpr const char* kStage = "VLowLightDownSampling_Simplified";
constexpr int64_t kSmoothRadius = 5;

// Reduce (optionally from a luma-smoothed copy), keep the reduced base, enhance in place.
int64_t ReduceAndEnhance(uint64_t handle, const ImageBuffer* src, LowLightEnContext* ctx,
                         ImageBuffer* smoothed, ImageBuffer* reduced, ImageBuffer* reducedBase) {
  int64_t res = _imgAlloc(reduced, ctx->lReducedWidth, ctx->lReducedHeight, src->format);
  if (res != 0) {
    LogStepFail(kStage, 437, static_cast<long>(res));
    return res;
  }
  if (ctx->metadata.lightParam.bEnableYSmooth >= 1) {
    if ((res = _imgAlloc(smoothed, src->width, src->height, src->format)) != 0) {
      LogStepFail(kStage, 442, static_cast<long>(res));
      return res;
    }
    if ((res = _imgCopy(src, smoothed)) != 0) {
      LogStepFail(kStage, 443, static_cast<long>(res));
      return res;
    }
    GrayPlane luma{smoothed->plane[0], smoothed->stride[0], smoothed->width, smoothed->height};
    if ((res = VBlkSmooth_opt(handle, &luma, &luma, kSmoothRadius, 1)) != 0) {
      LogStepFail(kStage, 448, static_cast<long>(res));
      return res;
    }
    if ((res = _imgResize(smoothed, reduced, ctx->lResizeMode)) != 0) {
      LogStepFail(kStage, 449, static_cast<long>(res));
      return res;
    }
  } else if ((res = _imgResize(src, reduced, ctx->lResizeMode)) != 0) {
    LogStepFail(kStage, 452, static_cast<long>(res));
    return res;
  }
  if ((res = _imgAlloc(reducedBase, reduced->width, reduced->height, reduced->format)) != 0) {
    LogStepFail(kStage, 455, static_cast<long>(res));
    return res;
  }
  if ((res = _imgCopy(reduced, reducedBase)) != 0) {
    LogStepFail(kStage, 456, static_cast<long>(res));
    return res;
  }
  if ((res = VLowLightTuneNet(handle, reduced, ctx, reduced)) != 0) {
    LogStepFail(kStage, 458, static_cast<long>(res));
    return res;
  }
  return 0;
}

}  // namespace

int64_t VLowLightDownSampling_Simplified(uint64_t handle, const ImageBuffer* src,
                                         LowLightEnContext* ctx, ImageBuffer* dst) {
  if (!ctx || !src || !dst) return -1;
  if (!src->plane[0] || !dst->plane[0]) return -1;
  if (src->width < 1 || src->height < 1) return 2;
  if (dst->width != src->width || dst->height != src->height) return 2;
  if ((src->format != NV12 && src->format != NV21) || dst->format != src->format) return -4;
  if (ctx->lReducedWidth < 1 || ctx->lReducedHeight < 1) return 2;

  ImageBuffer reduced{};
  ImageBuffer reducedBase{};
  ImageBuffer smoothed{};
  int64_t res = ReduceAndEnhance(handle, src, ctx, &smoothed, &reduced, &reducedBase);
  if (res == 0) {
    res = VLowLight_ImgRebuild(handle, src, &reducedBase, &reduced, src->height, 0,
                               ctx->lResizeMode, dst);
    if (res != 0) LogStepFail(kStage, 460, static_cast<long>(res));
  }
  _imgFree(&smoothed);
  _imgFree(&reduced);
  _imgFree(&reducedBase);
  return res;
}

}  // namespace tarn
