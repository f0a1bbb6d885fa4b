// Scene light analysis: face and whole-image luma decide enhancement, model and stage.
#include "src/analysis/scene_light.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "src/analysis/luma_sum.h"
#include "src/base/log.h"
#include "src/base/log_formats.h"
#include "src/image/image.h"

namespace tarn {
namespace {

constexpr const char* kName = "_setParam";
constexpr int32_t kMaxFaces = 3;
constexpr int kHistMax = 220;  // brighter samples are highlights, not skin

// Grid step of a region side: the step grows with the side so at most about 256 samples are read.
int32_t GridStep(int32_t side) { return std::max<int32_t>(1, side / 256); }

// Even, then clamped into [0, limit]; in 64-bit so host rectangles near the int32 limits
// cannot overflow.
int64_t EvenClamp(int64_t v, int64_t limit) {
  v = v / 2 * 2;
  if (v < 0) v = 0;
  return std::min(v, limit);
}

// 15 % of a half-size, in single precision, truncated toward zero.
int64_t Shrink(int64_t half) { return static_cast<int64_t>(static_cast<float>(half) * 0.15f); }

// Mean luma of one face view with the brightest 5 % of its samples (<= 220) cut off; false when
// no sample is 220 or below.
bool FaceMean(const ImageBuffer& view, float* mean) {
  uint32_t hist[256] = {};
  const int32_t sx = GridStep(view.width), sy = GridStep(view.height);
  for (int64_t y = 0; y < static_cast<int64_t>(view.height) - sy + 1; y += sy) {
    const uint8_t* row = Row(view.plane[0], view.stride[0], static_cast<int32_t>(y));
    for (int64_t x = 0; x < static_cast<int64_t>(view.width) - sx + 1; x += sx) ++hist[row[x]];
  }
  uint32_t n = 0;
  for (int l = 0; l <= kHistMax; ++l) n += hist[l];
  if (n == 0) return false;
  uint32_t running = 0;
  int64_t sum = 0;
  for (int l = 0; l <= kHistMax; ++l) {
    running += hist[l];
    if (static_cast<float>(running) / static_cast<float>(n) >= 0.95f) break;
    sum += static_cast<int64_t>(l) * hist[l];
  }
  *mean = static_cast<float>(sum) / static_cast<float>(n);
  return true;
}

}  // namespace

void _getMeanLuma(const ImageBuffer* img, float* light) {
  if (!img || !light || !img->plane[0] || img->width < 1 || img->height < 1 ||
      !IsNv420(img->format))
    return;
  const int32_t w = img->width, h = img->height;
  const int32_t sx = GridStep(w), sy = GridStep(h);
  uint64_t sum = 0;
  int64_t count = 0;
  for (int64_t y = 0; y < static_cast<int64_t>(h) - sy + 1; y += sy) {
    const uint8_t* row = Row(img->plane[0], img->stride[0], static_cast<int32_t>(y));
    if (sx == 1) {
      sum += LumaRowSum(row, w);
      count += w;
    } else {
      for (int64_t x = 0; x < static_cast<int64_t>(w) - sx + 1; x += sx) {
        sum += row[x];
        ++count;
      }
    }
  }
  *light = count > 0 ? static_cast<float>(sum) / static_cast<float>(count) : 255.0f;
}

int32_t _setParam(SceneShot* ctx, const ImageBuffer* img) {
  const TimeStamp start = Now();
  if (!ctx || !img) return -1;
  if (img->width < 1 || img->height < 1) return 2;
  if (!ctx->pFaceInfo || !ctx->lightParam) return -1;
  TARN_LOGI("%s Start!\n", kName);

  const FaceInfo& faces = *ctx->pFaceInfo;
  const int32_t w = img->width, h = img->height;
  if (faces.lFaceNum <= 0) ctx->bOpen = 0;
  if (std::min(w, h) < 1024) ctx->bOpen = 0;

  ctx->bDownSampling = (w == 1024 && h == 1024) ? 0 : 1;
  ctx->lResizeMode = 1;
  ctx->lReducedWidth = 1024;
  ctx->lReducedHeight = 1024;
  ctx->fFaceLight = 255.0f;
  ctx->fFullLight = 255.0f;

  if (faces.prtFace && faces.plFaceAngle && img->plane[0] && IsNv420(img->format)) {
    const LightParam& lp = *ctx->lightParam;
    float fullLight = 255.0f;
    _getMeanLuma(img, &fullLight);

    float faceLight = 255.0f;
    bool validFace = false;
    bool off = false;
    if (faces.lFaceNum >= 1) {
      const int32_t n = std::min(faces.lFaceNum, kMaxFaces);
      float faceMean[kMaxFaces] = {255.0f, 255.0f, 255.0f};
      float faceRatio[kMaxFaces] = {0.0f, 0.0f, 0.0f};
      // Image area in 64-bit: w x h exceeds int32 for huge frames.
      const float imageArea = static_cast<float>(static_cast<int64_t>(w) * h);
      // Only luma is read, so the face views are taken of the luma plane alone: a host record
      // without chroma planes never has its absent pointers moved.
      ImageBuffer luma = *img;
      luma.format = GRAY8;

      for (int32_t i = 0; i < n; ++i) {
        const FaceRect& r = faces.prtFace[i];
        if (r.left < 0 || r.right > w || r.top < 0 || r.bottom > h) {
          TARN_LOGE(TARN_FMT_RECT_OUT_OF_RANGE, r.left, r.right, r.top, r.bottom);
        }
        if (r.left >= r.right || r.top >= r.bottom) {
          faceMean[i] = 255.0f;
          TARN_LOGE(TARN_FMT_RECT_ERROR, r.left, r.right, r.top, r.bottom);
          continue;
        }
        // 64-bit: left + right of host rectangles may exceed int32.
        int64_t left = r.left, top = r.top, right = r.right, bottom = r.bottom;
        const int64_t dx = Shrink(right - (left + right) / 2);
        const int64_t dy = Shrink(bottom - (top + bottom) / 2);
        left += dx;
        right -= dx;
        top += dy;
        bottom -= dy;
        left = EvenClamp(left, w);
        right = EvenClamp(right, w);
        top = EvenClamp(top, h);
        bottom = EvenClamp(bottom, h);
        if (left >= right || top >= bottom) {
          faceMean[i] = 255.0f;
          continue;
        }
        const FaceRect box{static_cast<int32_t>(left), static_cast<int32_t>(top),
                           static_cast<int32_t>(right), static_cast<int32_t>(bottom)};
        TARN_LOGD(TARN_FMT_FACE_BOX, i, box.left, box.top, box.right, box.bottom);
        const ImageBuffer view = _imgRectView(&luma, box);
        if (view.width < 1 || view.height < 1) {
          faceMean[i] = 255.0f;
          continue;
        }
        faceRatio[i] =
            static_cast<float>(static_cast<int64_t>(view.width) * view.height) / imageArea;
        if (FaceMean(view, &faceMean[i])) {
          validFace = true;
        } else {
          faceMean[i] = 255.0f;
        }
        // Detail for tuning reports (level 4 only): what each measured face contributed.
        TARN_LOGD(TARN_FMT_FACE_DETAIL, i, faceMean[i], faceRatio[i]);
      }

      int32_t numCalc = 0;
      bool decided = false;
      for (int32_t i = 0; i < n; ++i) {
        if (faceRatio[i] < 0.125f) continue;
        if (faceMean[i] <= lp.fModelOffLightValue) {
          faceLight = faceMean[i];
          off = true;
          decided = true;
          TARN_LOGI(TARN_FMT_FACE_OFF, i, faceMean[i], lp.fModelOffLightValue);
          break;
        }
        faceLight = std::min(faceLight, faceMean[i]);
        ++numCalc;
      }
      if (!decided) {
        for (int32_t i = 0; i < n; ++i) {
          if (faceRatio[i] < 0.05f || faceRatio[i] >= 0.125f) continue;
          if (numCalc == 0) {
            faceLight = faceMean[i];
          } else {
            // The face's half is rounded first, then one fused step.
            faceLight = std::fma(faceLight, 0.5f, faceMean[i] * 0.5f);
          }
          ++numCalc;
        }
        if (numCalc >= 1) {
          if (!(faceLight > lp.fModelOffLightValue)) {
            off = true;
            TARN_LOGI(
                "lFaceNumCalc > 0, fFaceLight = %f,  less than fOffValue = %f, bOpen = False \n",
                faceLight, lp.fModelOffLightValue);
          }
        } else {
          float total = 0.0f;
          for (int32_t i = 0; i < n; ++i) total += faceMean[i];
          faceLight = total / static_cast<float>(n);
          if (!(faceLight > lp.fModelOffLightValue)) {
            off = true;
            TARN_LOGI(
                "lFaceNumCalc = 0, fFaceLight = %f, less than fOffValue = %f, bOpen = False \n",
                faceLight, lp.fModelOffLightValue);
          }
        }
      }
    }

    TARN_LOGI(TARN_FMT_FACE_LIGHT, faceLight, fullLight);
    if (!validFace) {
      off = true;
      TARN_LOGI(TARN_FMT_NO_VALID_FACE);
    }
    if (fullLight < lp.fModelOffLightBKValue) {
      off = true;
      TARN_LOGI("fBackgroudLight = %f, less than fOffValueBK = %f, bOpen = False \n", fullLight,
                lp.fModelOffLightBKValue);
    }
    ctx->fFaceLight = faceLight;
    ctx->fFullLight = fullLight;
    if (faceLight < lp.fModelSwitchLightValue ||
        (faceLight < lp.fModelSwitchLightValue2 && fullLight < lp.fModelSwitchLightBKValue)) {
      ctx->lModelSelect = 1;
    }
    if (off) ctx->bOpen = 0;
  }

  TARN_LOGI("%s End! time = %.2fms\n", kName, ElapsedMs(start));
  return 0;
}

}  // namespace tarn
