// The per-shot context. The stages of analysis and of the pipeline read and write its members.
#ifndef TARN_API_CONTEXT_H_
#define TARN_API_CONTEXT_H_

#include <cstdint>

#include "include/tarn_portraitlowlighten.h"
#include "src/config/metadata.h"

namespace tarn {
struct NetTask;
}

struct LowLightEnContext {
  uint64_t hHandle;
  int64_t bOpen;
  int64_t bDownSampling;
  int64_t lModelSelect;
  ImageBuffer ImgSrc;
  int64_t bEnableSetParamImgSrc;
  int32_t lReducedWidth;
  int32_t lReducedHeight;
  int32_t lResizeMode;
  FaceInfo* pFaceInfo;
  tarn::LowLightMetadata metadata;
  int64_t bModelLoaded;
  tarn::NetTask* pNetTask;
  int32_t bDumpProcess;
  float fFaceLight;
  float fFullLight;
};

#endif  // TARN_API_CONTEXT_H_
