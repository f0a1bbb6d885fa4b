// Initialisation: dump switch, metadata file, light analysis of the source image, network.
#include <cstring>
#include <new>

#include "include/tarn_portraitlowlighten.h"
#include "src/analysis/scene_light.h"
#include "src/api/context.h"
#include "src/api/guard.h"
#include "src/api/sysprop.h"
#include "src/base/log.h"
#include "src/base/tags.h"
#include "src/config/metadata.h"
#include "src/image/convert.h"
#include "src/image/image.h"
#include "src/inference/net_task.h"

namespace {

constexpr const char* kInit = "tarnPortraitLowLightEnInit";
constexpr const char* kDumpProperty = "camera.tarn.portraitlowlighten.in.dumpProcess";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when the text's leading decimal integer (blanks, optional sign, digits) is exactly 1.
// Text without digits reads as 0; long digit runs cannot overflow anything here.
bool LeadingIntegerIsOne(const char* s) {
  while (IsBlank(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  int64_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (value <= 1) value = value * 10 + (*s - '0');  // past 1 the exact value does not matter
  }
  return !negative && value == 1;
}

// Drops the network of an earlier initialisation the host did not uninitialise.
void ReleaseNetwork(LowLightEnContext* ctx) {
  tarn::NetTaskRelease(ctx->pNetTask);
  ctx->pNetTask = nullptr;
  ctx->bModelLoaded = 0;
}

// The tune-net stage feeds 1024 x 1024 x 3 bytes, or 512 x 512 x 12 after space-to-depth; a
// network taking anything else could only fail every frame, or give a black one.
bool FedShape(const tarn::NetTask* task, int32_t space2depth) {
  const int32_t side = space2depth == 1 ? 512 : 1024;
  const int32_t channels = space2depth == 1 ? 12 : 3;
  int32_t s[4];
  tarn::NetTaskInputShape(task, s);
  if (s[0] == 1 && s[1] == side && s[2] == side && s[3] == channels) return true;
  TARN_LOGE("network input %dx%dx%dx%d, expected 1x%dx%dx%d \n", s[0], s[1], s[2], s[3], side, side,
            channels);
  return false;
}

int32_t Init(LowLightEnContext* hHandle, const InitParam* pParam) {
  const tarn::TimeStamp start = tarn::Now();
  if (!hHandle || !pParam) return TARN_LOWLIGHT_ERR_INVALID;
  TARN_LOGI("%s Start!\n", kInit);
  if (hHandle->bEnableSetParamImgSrc == 0) {
    TARN_LOGI("bEnanbleSetParamImgSrc is False");
    return TARN_LOWLIGHT_ERR_INVALID;
  }

  int32_t res = 0;
  ImageBuffer converted{};  // the analysis image when the source needs converting
  const ImageBuffer& src = hHandle->ImgSrc;

  {
    char value[1024];
    std::memset(value, 0, sizeof value);
    __system_property_get(kDumpProperty, value);
    if (value[0] != '\0') hHandle->bDumpProcess = LeadingIntegerIsOne(value) ? 1 : 0;
  }

  do {
    try {
      res = tarn::ParseXmlMetadata(pParam->xmlPath, pParam->modelFolderPath, &hHandle->metadata);
    } catch (const std::bad_alloc&) {
      TARN_LOGE("ParseXmlMetadata bad_alloc! \n");
      res = TARN_LOWLIGHT_ERR_NO_MEMORY;
    } catch (...) {
      TARN_LOGE("ParseXmlMetadata exception! \n");
      res = TARN_LOWLIGHT_ERR_XML_FILE;  // the file could not be read
    }
    if (res != 0) break;

    if (hHandle->metadata.bNoProcess != 0) {
      // Processing off means no network: one left from an earlier initialisation goes too.
      ReleaseNetwork(hHandle);
      res = TARN_LOWLIGHT_OK;
      break;
    }

    if (hHandle->bEnableSetParamImgSrc != 1) {
      TARN_LOGE("bEnableSetParamImgSrc is False \n");
      res = TARN_LOWLIGHT_ERR_MISMATCH;
      break;
    }
    if (!tarn::PlanesPresent(src)) {
      TARN_LOGE("ImgSrc data null! \n");
      res = TARN_LOWLIGHT_ERR_INVALID;
      break;
    }
    if (src.width < 1 || src.height < 1) {
      TARN_LOGE("ImgSrc w h wrong! \n");
      res = TARN_LOWLIGHT_ERR_MISMATCH;
      break;
    }
    if (!tarn::PitchesHoldRows(src)) {
      TARN_LOGE("ImgSrc pitch wrong! \n");
      res = TARN_LOWLIGHT_ERR_MISMATCH;
      break;
    }

    ImageBuffer even = src;
    even.width = src.width / 2 * 2;
    even.height = src.height / 2 * 2;
    const ImageBuffer* analysed = &even;
    if (!tarn::IsNv420(src.format)) {
      res = tarn::_imgAlloc(&converted, even.width, even.height, NV21);
      if (res != 0) {
        tarn::LogStepFail(kInit, tarn::kTagInitAlloc, res);
        break;
      }
      res = tarn::_imgConvert(&even, &converted);
      if (res != 0) {
        tarn::LogStepFail(kInit, tarn::kTagInitConvert, res);
        break;
      }
      analysed = &converted;
    }

    res = tarn::AnalyseScene(hHandle, analysed);
    if (res != 0) {
      tarn::LogStepFail(kInit, tarn::kTagInitAnalyse, res);
      break;
    }

    TARN_LOGI("Load choose one model! \n");
    const tarn::LowLightMetadata& meta = hHandle->metadata;
    const tarn::ModelInfo* model = nullptr;
    if (meta.highIsoModel.modelOn != 0 && hHandle->lModelSelect == 0) {
      model = &meta.highIsoModel;
    } else if (meta.lowIsoModel.modelOn != 0 && hHandle->lModelSelect == 1) {
      model = &meta.lowIsoModel;
    } else {
      TARN_LOGE("loadmodel case wrong! \n");
      res = TARN_LOWLIGHT_ERR_MISMATCH;
      break;
    }

    // Released only now, so that every earlier failure leaves the loaded network as it was.
    ReleaseNetwork(hHandle);
    const tarn::NetTaskParam netParam{model};
    try {
      hHandle->pNetTask = tarn::tarnLoadNetTaskCreate(&netParam);
    } catch (const std::bad_alloc&) {
      TARN_LOGE("NetTask bad_alloc! \n");
      res = TARN_LOWLIGHT_ERR_NO_MEMORY;
      break;
    } catch (...) {
      hHandle->pNetTask = nullptr;  // creation failed; it released what it had made
    }
    if (hHandle->pNetTask && !FedShape(hHandle->pNetTask, model->space2depth))
      ReleaseNetwork(hHandle);
    if (!hHandle->pNetTask) {
      TARN_LOGE("loadkdnnmodel case wrong! \n");
      res = TARN_LOWLIGHT_ERR_INVALID;
      break;
    }
    hHandle->bModelLoaded = 1;
    res = TARN_LOWLIGHT_OK;
  } while (false);

  // Only failures after the first checks turn enhancement off; NoProcess is a success.
  if (res != 0) hHandle->bOpen = 0;
  // Harmless when nothing was allocated: the record starts zeroed.
  tarn::_imgFree(&converted);
  TARN_LOGI("%s End! time = %.2fms \n", kInit, tarn::ElapsedMs(start));
  return res;
}

}  // namespace

extern "C" TARN_EXPORT int32_t tarnPortraitLowLightEnInit(LowLightEnContext* hHandle,
                                                          const InitParam* pParam) {
  return tarn::Guarded(kInit, -1, [&] { return Init(hHandle, pParam); });
}
