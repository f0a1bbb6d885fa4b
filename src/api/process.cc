// The frame call: working layout, analysis when no source image was given, one enhancement
// stage, conversion back, optional raw dumps.
#include <new>

#include "include/tarn_portraitlowlighten.h"
#include "src/analysis/scene_light.h"
#include "src/api/context.h"
#include "src/api/dump.h"
#include "src/api/guard.h"
#include "src/base/log.h"
#include "src/base/tags.h"
#include "src/image/convert.h"
#include "src/image/image.h"
#include "src/pipeline/down_sampling.h"
#include "src/pipeline/tune_net.h"

namespace {

constexpr const char* kProcess = "tarnPortraitLowLightEnProcess";
// The network behind the tune-net stage covers exactly this many pixels.
constexpr int32_t kNetSide = 1024;

ImageBuffer EvenView(const ImageBuffer& img) {
  ImageBuffer v = img;
  v.width = img.width / 2 * 2;
  v.height = img.height / 2 * 2;
  return v;
}

// A stage's result; an exception from the inference library below it counts as its failure.
template <class F>
int32_t Stage(F&& run) {
  try {
    return static_cast<int32_t>(run());
  } catch (const std::bad_alloc&) {
    return TARN_LOWLIGHT_ERR_NO_MEMORY;
  } catch (...) {
    return TARN_LOWLIGHT_ERR_INVALID;
  }
}

int32_t Process(LowLightEnContext* hHandle, const ImageBuffer* pInput, ImageBuffer* pOutput) {
  const tarn::TimeStamp start = tarn::Now();
  if (!hHandle || !pInput || !pOutput) return TARN_LOWLIGHT_ERR_INVALID;
  if (!tarn::PlanesPresent(*pInput) || !tarn::PlanesPresent(*pOutput))
    return TARN_LOWLIGHT_ERR_INVALID;
  if (pInput->height < 1 || pInput->width < 1) return TARN_LOWLIGHT_ERR_MISMATCH;
  if (pOutput->width != pInput->width || pOutput->height != pInput->height)
    return TARN_LOWLIGHT_ERR_MISMATCH;
  if (pOutput->format != pInput->format) return TARN_LOWLIGHT_ERR_FORMAT;
  if (!tarn::PitchesHoldRows(*pInput) || !tarn::PitchesHoldRows(*pOutput))
    return TARN_LOWLIGHT_ERR_MISMATCH;

  const VersionInfo* version = tarnPortraitLowLightEnGetVersion();
  TARN_LOGI("%s Start! width=%d, height=%d, %s, %s.\n", kProcess, pInput->width, pInput->height,
            version->pcVersion, version->pcBuildDate);

  char basePath[tarn::kDumpPathSize] = {};
  char fileName[tarn::kDumpPathSize] = {};
  if (hHandle->bDumpProcess) tarn::_vgetBasePath(basePath);

  ImageBuffer evenIn = EvenView(*pInput);
  ImageBuffer evenOut = EvenView(*pOutput);
  ImageBuffer workIn{};
  ImageBuffer workOut{};
  int32_t res = 0;
  int line = 0;
  // The down-sampling path writes every sample of the working output, so the copy of the input
  // into it waits until something needs the output to hold the input: a dump of it, the other
  // stage, or an end without a result.
  bool inputPending = false;

  if (tarn::IsNv420(pInput->format)) {
    workIn = evenIn;
    workOut = evenOut;
  } else {
    // The output holds the input from here on, should the call end early.
    tarn::_imgCopy(pInput, pOutput);
    res = tarn::_imgAlloc(&workIn, evenIn.width, evenIn.height, NV21);
    if (res != 0) {
      line = tarn::kTagProcessInAlloc;
      goto end;
    }
    res = tarn::_imgAlloc(&workOut, evenOut.width, evenOut.height, NV21);
    if (res != 0) {
      line = tarn::kTagProcessOutAlloc;
      goto end;
    }
    res = tarn::_imgConvert(&evenIn, &workIn);
    if (res != 0) {
      line = tarn::kTagProcessConvert;
      goto end;
    }
  }

  inputPending = true;
  if (hHandle->bDumpProcess) {
    tarn::_imgCopy(&workIn, &workOut);
    inputPending = false;
    tarn::_catFileName(basePath, "_inImgSrc", fileName);
    tarn::_imgSaveRawToFile(&workOut, fileName);
  }

  if (hHandle->bEnableSetParamImgSrc == 0) {
    res = tarn::AnalyseScene(hHandle, &workIn);
    if (res != 0) {
      line = tarn::kTagProcessAnalyse;
      goto end;
    }
  }

  if (hHandle->bOpen == 0) goto end;

  // The stage follows the frame's own size: an analysis of a source image of another size must
  // not send this frame to the network directly, which covers only its own 1024 x 1024 pixels.
  if (hHandle->bDownSampling == 1 || workIn.width != kNetSide || workIn.height != kNetSide) {
    res = Stage([&] {
      const tarn::DownSamplingShot shot = tarn::DownSamplingShotOf(*hHandle);
      return tarn::VLowLightDownSampling_Simplified(hHandle->hHandle, &workIn, &shot, &workOut);
    });
    if (res != 0) {
      line = tarn::kTagProcessDown;
      goto end;
    }
    inputPending = false;
  } else {
    tarn::_imgCopy(&workIn, &workOut);
    inputPending = false;
    res = Stage([&] {
      const tarn::DownSamplingShot shot = tarn::DownSamplingShotOf(*hHandle);
      return tarn::VLowLightTuneNet(hHandle->hHandle, &workIn, &shot, &workOut);
    });
    if (res != 0) {
      line = tarn::kTagProcessTuneNet;
      goto end;
    }
  }

  if (pOutput->format != NV21) {
    res = tarn::_imgConvert(&workOut, &evenOut);
    if (res != 0) {
      line = tarn::kTagProcessOutConvert;
      goto end;
    }
  }

  if (hHandle->bDumpProcess) {
    tarn::_catFileName(basePath, "_outImgRlt", fileName);
    tarn::_imgSaveRawToFile(&evenOut, fileName);
  }

end:
  if (inputPending) tarn::_imgCopy(&workIn, &workOut);
  if (line != 0) tarn::LogStepFail(kProcess, line, res);
  TARN_LOGI("%s End! res=%d, time=%.2fms\n", kProcess, res, tarn::ElapsedMs(start));
  if (workIn.plane[0] != pInput->plane[0]) tarn::_imgFree(&workIn);
  if (workOut.plane[0] != pOutput->plane[0]) tarn::_imgFree(&workOut);
  return res;
}

}  // namespace

extern "C" TARN_EXPORT int32_t tarnPortraitLowLightEnProcess(LowLightEnContext* hHandle,
                                                             const ImageBuffer* pInput,
                                                             ImageBuffer* pOutput) {
  return tarn::Guarded(kProcess, -1, [&] { return Process(hHandle, pInput, pOutput); });
}
