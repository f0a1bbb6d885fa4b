#include "src/pipeline/down_sampling.h"

#include "src/base/log.h"
#include "src/base/tags.h"
#include "src/image/image.h"
#include "src/pipeline/box_rows.h"
#include "src/pipeline/box_smooth.h"
#include "src/pipeline/rebuild.h"
#include "src/pipeline/resize.h"
#include "src/pipeline/resize_internal.h"
#include "src/pipeline/tune_net.h"

namespace tarn {
namespace {

constexpr const char* kStage = "VLowLightDownSampling_Simplified";
constexpr int64_t kSmoothRadius = 5;

// Frames above this many luma bytes are smoothed while they are reduced (below it the
// whole-plane copy costs little and is kept).
constexpr int64_t kStreamMinLuma = 64 * 1024;
// Smoothed luma rows kept at a time: the reduction asks for two neighbouring rows per output
// row, in increasing order.
constexpr int32_t kRingRows = 8;

// The smoothed luma plane row by row, from a ring of the last rows the filter made.
struct SmoothedLuma {
  BoxRows box;
  GrayPlane ring;
};

const uint8_t* SmoothedRow(void* ctx, int32_t r) {
  auto* s = static_cast<SmoothedLuma*>(ctx);
  if (r < s->box.next - kRingRows) BoxRowsRewind(&s->box);  // never asked for; kept correct
  while (s->box.next <= r) {
    BoxRowsNext(&s->box, s->ring.data + (s->box.next % kRingRows) * s->ring.pitch);
  }
  return s->ring.data + (r % kRingRows) * s->ring.pitch;
}

// The smoothing and the reduction in one pass over the frame: the box filter reads the
// source's luma and hands its rows straight to the bilinear reduction, the chroma plane is
// reduced from the source (the copy's chroma would be the source's). The bytes are those of
// smoothing a full copy and reducing it; no full-size copy is made. The ring stands for the
// smoothed copy (kTagDownSmoothAlloc), the filter's own checks and sums give kTagDownSmooth, the
// reduction's scratch kTagDownSmoothResize.
int64_t SmoothAndReduce(uint64_t handle, const ImageBuffer* src, ImageBuffer* reduced) {
  (void)handle;
  SmoothedLuma sl{};
  Resize420Rows rs{};
  int64_t res = _grayAlloc(&sl.ring, src->width, kRingRows);
  if (res != 0) {
    LogStepFail(kStage, kTagDownSmoothAlloc, static_cast<long>(res));
  } else {
    const GrayPlane luma{src->plane[0], src->stride[0], src->width, src->height};
    if ((res = BoxRowsBegin(&luma, kSmoothRadius, 1, &sl.box)) != 0) {
      LogStepFail(kStage, kTagDownSmooth, static_cast<long>(res));
    } else if ((res = Resize420RowsBegin(src, reduced->width, reduced->height, &rs)) != 0) {
      LogStepFail(kStage, kTagDownSmoothResize, static_cast<long>(res));
    } else {
      rs.luma.rowAt = SmoothedRow;
      rs.luma.rowCtx = &sl;
      Resize420RowsRun(&rs, 0, reduced->height, reduced);
    }
  }
  Resize420RowsEnd(&rs);
  BoxRowsEnd(&sl.box);
  _grayFree(&sl.ring);
  return res;
}

// Reduce (optionally from a luma-smoothed copy), keep the reduced base, enhance in place.
int64_t ReduceAndEnhance(uint64_t handle, const ImageBuffer* src, const DownSamplingShot* ctx,
                         ImageBuffer* smoothed, ImageBuffer* reduced, ImageBuffer* reducedBase) {
  int64_t res = _imgAlloc(reduced, ctx->lReducedWidth, ctx->lReducedHeight, src->format);
  if (res != 0) {
    LogStepFail(kStage, kTagDownReducedAlloc, static_cast<long>(res));
    return res;
  }
  const bool stream = ctx->metadata->lightParam.bEnableYSmooth >= 1 && ctx->lResizeMode == 1 &&
                      int64_t{src->width} * src->height > kStreamMinLuma && (src->width & 1) == 0 &&
                      (src->height & 1) == 0;
  if (stream) {
    if ((res = SmoothAndReduce(handle, src, reduced)) != 0) return res;
  } else if (ctx->metadata->lightParam.bEnableYSmooth >= 1) {
    if ((res = _imgAlloc(smoothed, src->width, src->height, src->format)) != 0) {
      LogStepFail(kStage, kTagDownSmoothAlloc, static_cast<long>(res));
      return res;
    }
    if ((res = _imgCopy(src, smoothed)) != 0) {
      LogStepFail(kStage, kTagDownSmoothCopy, static_cast<long>(res));
      return res;
    }
    GrayPlane luma{smoothed->plane[0], smoothed->stride[0], smoothed->width, smoothed->height};
    if ((res = VBlkSmooth_opt(handle, &luma, &luma, kSmoothRadius, 1)) != 0) {
      LogStepFail(kStage, kTagDownSmooth, static_cast<long>(res));
      return res;
    }
    if ((res = _imgResize(smoothed, reduced, ctx->lResizeMode)) != 0) {
      LogStepFail(kStage, kTagDownSmoothResize, static_cast<long>(res));
      return res;
    }
  } else if ((res = _imgResize(src, reduced, ctx->lResizeMode)) != 0) {
    LogStepFail(kStage, kTagDownResize, static_cast<long>(res));
    return res;
  }
  if ((res = _imgAlloc(reducedBase, reduced->width, reduced->height, reduced->format)) != 0) {
    LogStepFail(kStage, kTagDownBaseAlloc, static_cast<long>(res));
    return res;
  }
  if ((res = _imgCopy(reduced, reducedBase)) != 0) {
    LogStepFail(kStage, kTagDownBaseCopy, static_cast<long>(res));
    return res;
  }
  if ((res = VLowLightTuneNet(handle, reduced, ctx, reduced)) != 0) {
    LogStepFail(kStage, kTagDownTuneNet, static_cast<long>(res));
    return res;
  }
  return 0;
}

}  // namespace

int64_t VLowLightDownSampling_Simplified(uint64_t handle, const ImageBuffer* src,
                                         const DownSamplingShot* ctx, ImageBuffer* dst) {
  if (!ctx || !src || !dst || !ctx->metadata) return -1;
  if (!src->plane[0] || !dst->plane[0]) return -1;
  if (src->width < 1 || src->height < 1) return 2;
  if (dst->width != src->width || dst->height != src->height) return 2;
  if (!IsNv420(src->format) || dst->format != src->format) return -4;
  if (ctx->lReducedWidth < 1 || ctx->lReducedHeight < 1) return 2;

  ImageBuffer reduced{};
  ImageBuffer reducedBase{};
  ImageBuffer smoothed{};
  int64_t res = ReduceAndEnhance(handle, src, ctx, &smoothed, &reduced, &reducedBase);
  if (res == 0) {
    res = VLowLight_ImgRebuild(handle, src, &reducedBase, &reduced, src->height, 0,
                               ctx->lResizeMode, dst);
    if (res != 0) LogStepFail(kStage, kTagDownRebuild, static_cast<long>(res));
  }
  _imgFree(&smoothed);
  _imgFree(&reduced);
  _imgFree(&reducedBase);
  return res;
}

}  // namespace tarn
