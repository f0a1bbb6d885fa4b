// The tune-net stage: NV12/NV21 -> RGB24, quarter turn, network, turn back, fusion, back.
#include "src/pipeline/tune_net.h"

#include <new>

#include "src/base/log.h"
#include "src/base/log_formats.h"
#include "src/base/tags.h"
#include "src/image/convert.h"
#include "src/image/image.h"
#include "src/inference/net_task.h"

namespace tarn {
namespace {

constexpr const char* kStage = "VLowLightTuneNet";

struct WorkImages {
  ImageBuffer nv21In{}, rgbIn{}, rgbOut{}, rotIn{}, rotOut{}, nv21Out{};
  ~WorkImages() {
    _imgFree(&nv21In);
    _imgFree(&rgbIn);
    _imgFree(&rgbOut);
    _imgFree(&rotIn);
    _imgFree(&rotOut);
    _imgFree(&nv21Out);
  }
};

// RGB24 work images are packed (pitch 3 x width): the forward pass reads and writes them as
// packed bytes, and every other step addresses them through the pitch, so both views agree for
// any width. _imgAlloc's block (its pitch x height) holds the packed rows.
int32_t AllocPackedRgb(ImageBuffer* img, int32_t width, int32_t height) {
  const int32_t res = _imgAlloc(img, width, height, RGB24);
  if (res == 0) img->stride[0] = 3 * width;
  return res;
}

int64_t Fail(int line, int64_t res) {
  LogStepFail(kStage, line, static_cast<long>(res));
  return res;
}

// Bytes the network reads and writes: the input tensor's elements.
int64_t TensorBytes(const NetTask* task) {
  const kdnnTensor t = task->inputHostTensor;
  return static_cast<int64_t>(kdnnTensorGetHeight(t)) * kdnnTensorGetWidth(t) *
         kdnnTensorGetChannel(t);
}

// A record over memory the stage does not own (a tensor's): never released.
ImageBuffer TensorImage(uint8_t* mem, int32_t width, int32_t height) {
  ImageBuffer img{};
  img.format = RGB24;
  img.width = width;
  img.height = height;
  img.plane[0] = mem;
  img.stride[0] = 3 * width;
  return img;
}

const ModelInfo* PickModel(const TuneNetShot* ctx) {
  return ctx->lModelSelect != 0 ? &ctx->metadata->lowIsoModel : &ctx->metadata->highIsoModel;
}

int64_t RunStage(const ImageBuffer* src, const TuneNetShot* ctx, ImageBuffer* dst, WorkImages& wk) {
  const int32_t w = src->width, h = src->height;
  int64_t res;
  // The angle cannot fail here (the faces were checked) and the model is only read: knowing
  // both first lets the image the network reads be written straight into its input tensor, and
  // its result be read straight from the output tensor, instead of through work images and
  // copies of them. The work images that tensor memory stands in for are not allocated.
  int64_t angle = 0;
  const int64_t angleRes = _getFaceAngle(ctx->pFaceInfo, &angle);
  const bool turned = angleRes == 0 && angle != 0;
  const ModelInfo* model = PickModel(ctx);
  NetTask* task = ctx->pNetTask;
  const int64_t imageBytes = 3 * int64_t{w} * h;
  uint8_t* tensorIn = NetImageInput(task, model->device, model->space2depth, imageBytes);
  uint8_t* tensorOut = NetImageOutput(task, model->space2depth, imageBytes);
  // A result turned back is only read, so it may stay in the session's output; unturned, the
  // fusion writes it in place, so it must then be in memory of ours (the output host tensor).
  const bool fusion = ctx->metadata->lightParam.bEnableHightLightFusion >= 1;
  const bool resultReadOnly = turned || !fusion;

  ImageBuffer* rgbIn = &wk.rgbIn;
  ImageBuffer* rgbOut = &wk.rgbOut;
  ImageBuffer* rotIn = &wk.rotIn;
  ImageBuffer* rotOut = &wk.rotOut;
  // The network's images (the turned ones, or the unturned when there is no turn) become views
  // of the tensors where they fit.
  ImageBuffer netInView{}, netOutView{};
  ImageBuffer*& netIn = turned ? rotIn : rgbIn;
  ImageBuffer*& netOut = turned ? rotOut : rgbOut;
  const int32_t netW = turned && angle != 180 ? h : w, netH = turned && angle != 180 ? w : h;
  if (tensorIn) {
    netInView = TensorImage(tensorIn, netW, netH);
    netIn = &netInView;
  }
  if (tensorOut) {
    netOutView = TensorImage(tensorOut, netW, netH);
    netOut = &netOutView;
  }
  // Turned, the unturned images live on one side of the pass each: the input before it, in the
  // output host tensor that the pass then overwrites (unless the fusion reads it afterwards),
  // and the result after it, in the input host tensor whose image the network has read.
  ImageBuffer rgbInView{}, rgbOutView{};
  if (turned && tensorOut && !fusion) {
    rgbInView = TensorImage(tensorOut, w, h);
    rgbIn = &rgbInView;
  }
  if (turned && tensorIn) {
    rgbOutView = TensorImage(tensorIn, w, h);
    rgbOut = &rgbOutView;
  }

  if (src->format == NV12) {
    if ((res = _imgAlloc(&wk.nv21In, w, h, NV21)) != 0) return Fail(kTagTuneNv21InAlloc, res);
    if ((res = _imgConvert(src, &wk.nv21In)) != 0) return Fail(kTagTuneNv21InConvert, res);
    if (rgbIn == &wk.rgbIn && (res = AllocPackedRgb(rgbIn, w, h)) != 0)
      return Fail(kTagTuneRgbInAllocNv, res);
    if ((res = _imgConvert(&wk.nv21In, rgbIn)) != 0) return Fail(kTagTuneRgbInConvertNv, res);
  } else {
    if (rgbIn == &wk.rgbIn && (res = AllocPackedRgb(rgbIn, w, h)) != 0)
      return Fail(kTagTuneRgbInAlloc, res);
    if ((res = _imgConvert(src, rgbIn)) != 0) return Fail(kTagTuneRgbInConvert, res);
  }
  if (rgbOut == &wk.rgbOut && (res = AllocPackedRgb(rgbOut, w, h)) != 0)
    return Fail(kTagTuneRgbOutAlloc, res);

  if (angleRes != 0) {
    Fail(kTagTuneFaceAngle, angleRes);
    return -1;
  }
  TARN_LOGI(TARN_FMT_FACE_ANGLE, static_cast<int>(angle));

  if (turned) {
    if (angle == 90 || angle == 270) {
      if (rotIn == &wk.rotIn && (res = AllocPackedRgb(rotIn, h, w)) != 0)
        return Fail(kTagTuneRotInAllocSwap, res);
      if (rotOut == &wk.rotOut && (res = AllocPackedRgb(rotOut, h, w)) != 0)
        return Fail(kTagTuneRotOutAllocSwap, res);
    } else {
      if (rotIn == &wk.rotIn && (res = AllocPackedRgb(rotIn, w, h)) != 0)
        return Fail(kTagTuneRotInAlloc, res);
      if (rotOut == &wk.rotOut && (res = AllocPackedRgb(rotOut, w, h)) != 0)
        return Fail(kTagTuneRotOutAlloc, res);
    }
    if ((res = _imgRotate(rgbIn, rotIn, angle)) != 0) return Fail(kTagTuneRotateIn, res);
  }

  const TimeStamp start = Now();
  if (ctx->lModelSelect != 0) {
    TARN_LOGI(TARN_FMT_PICK_LOW_ISO, static_cast<double>(ctx->fFaceLight),
              static_cast<double>(ctx->fFullLight));
  } else {
    TARN_LOGI(TARN_FMT_PICK_HIGH_ISO, static_cast<double>(ctx->fFaceLight),
              static_cast<double>(ctx->fFullLight));
  }

  // The pass reads and writes as many bytes as its tensor holds: a tensor that is not exactly
  // the image would read past it or leave part of the result unwritten.
  if (task && task->inputHostTensor && TensorBytes(task) != imageBytes) {
    res = 2;
  } else {
    const uint8_t* result = nullptr;
    res = NetForwardRun(task, netIn->plane[0], netOut->plane[0],
                        netOut == &netOutView && resultReadOnly ? &result : nullptr, model->device,
                        model->space2depth, model->inh, model->inw);
    // Left in the output tensor as the library gave it: read from there.
    if (res == 0 && result) netOut->plane[0] = const_cast<uint8_t*>(result);
    if (LogLevel() >= 3) {
      TARN_LOGI("%s_NetForward End! time = %.2fms \n", kStage,
                static_cast<double>(ElapsedMs(start)));
    }
  }
  if (res != 0) {
    TARN_LOGE("NetForwardProcess error.. res = %d \n", static_cast<int>(res));
    return res;
  }

  if (turned && (res = _imgRotate(rotOut, rgbOut, 360 - angle)) != 0)
    return Fail(kTagTuneRotateBack, res);
  if (fusion && (res = _highLightFusion(rgbIn, src, rgbOut)) != 0) return Fail(kTagTuneFusion, res);

  if (dst->format == NV12) {
    if ((res = _imgAlloc(&wk.nv21Out, w, h, NV21)) != 0) return Fail(kTagTuneNv21OutAlloc, res);
    if ((res = _imgConvert(rgbOut, &wk.nv21Out)) != 0) return Fail(kTagTuneNv21OutConvert, res);
    if ((res = _imgConvert(&wk.nv21Out, dst)) != 0) return Fail(kTagTuneNv12OutConvert, res);
  } else {
    if ((res = _imgConvert(rgbOut, dst)) != 0) return Fail(kTagTuneOutConvert, res);
  }
  return 0;
}

// Only the sign and the size matter; |dx| x |dy| < 2^64 always fits unsigned 64-bit.
struct Area {
  bool positive;
  uint64_t value;
};

Area RectArea(const FaceRect& r) {
  const int64_t dx = int64_t{r.right} - r.left, dy = int64_t{r.bottom} - r.top;
  const bool positive = (dx > 0 && dy > 0) || (dx < 0 && dy < 0);
  const uint64_t ax = static_cast<uint64_t>(dx < 0 ? -dx : dx);
  const uint64_t ay = static_cast<uint64_t>(dy < 0 ? -dy : dy);
  return {positive, ax * ay};
}

// trunc(a x 0.75) exactly, as a double product gives it for every area of 32 bits.
uint64_t ThreeQuarters(uint64_t a) { return a - (a / 4 + (a % 4 != 0 ? 1 : 0)); }

// trunc(v x 0.6) with a single-precision product.
int64_t Blend(int64_t v) { return static_cast<int64_t>(static_cast<float>(v) * 0.6f); }

int64_t QuarterTurn(int64_t a) {
  if (a >= 46 && a <= 135) return 90;
  if (a >= 136 && a <= 225) return 180;
  if (a >= 226 && a <= 314) return 270;
  return 0;
}

}  // namespace

int64_t _getFaceAngle(const FaceInfo* faces, int64_t* angle) {
  if (!faces || !angle || !faces->prtFace || !faces->plFaceAngle) return -1;
  // Angles and rectangles come from the host: 64-bit arithmetic keeps every step defined.
  int64_t a = faces->plFaceAngle[0];
  if (faces->lFaceNum >= 2) {
    const Area a0 = RectArea(faces->prtFace[0]), a1 = RectArea(faces->prtFace[1]);
    if (a0.positive && a1.positive && a1.value >= ThreeQuarters(a0.value)) {
      const int64_t b = faces->plFaceAngle[1];
      const int64_t d = a - b;
      const int64_t ad = d < 0 ? -d : d;
      if (ad <= 179) {
        a = b + Blend(d);
      } else if (ad > 180 && a > b) {
        a = b - Blend(b - a + 360);
        if (a < 0) a += 360;
      } else if (ad > 180) {
        a = b + Blend(d + 360);
        if (a > 360) a -= 360;
      }
    }
  }
  *angle = QuarterTurn(a);
  return 0;
}

int64_t VLowLightTuneNet(uint64_t handle, const ImageBuffer* src, const TuneNetShot* ctx,
                         ImageBuffer* dst) {
  (void)handle;
  if (!ctx || !src || !dst || !ctx->metadata) return -1;
  if (!ctx->pFaceInfo || !ctx->pFaceInfo->prtFace || !ctx->pFaceInfo->plFaceAngle) return -1;
  if (!src->plane[0] || !dst->plane[0]) return -1;
  if (src->width < 1 || src->height < 1 || dst->width != src->width || dst->height != src->height)
    return 2;
  if (!IsNv420(src->format) || dst->format != src->format) return -4;

  WorkImages wk;
  try {
    return RunStage(src, ctx, dst, wk);
  } catch (const std::bad_alloc&) {
    TARN_LOGE("NetForward bad_alloc! \n");
    return -2;
  }
}

}  // namespace tarn
