// What the metadata XML file says: the two models, the light thresholds and switches.
#ifndef TARN_CONFIG_METADATA_H_
#define TARN_CONFIG_METADATA_H_

#include <cstdint>

namespace tinyxml2 {
class XMLElement;
}  // namespace tinyxml2

namespace tarn {

struct ModelInfo {
  int32_t modelOn;
  char modelPath[256];
  int32_t space2depth;
  int32_t range;
  int32_t engine;
  int32_t device;
  int32_t powermode;
  int32_t inw;
  int32_t inh;
  int32_t frame;
};

struct LightParam {
  float fModelSwitchLightValue;
  float fModelSwitchLightValue2;
  float fModelSwitchLightBKValue;
  float fModelOffLightValue;
  float fModelOffLightBKValue;
  int32_t bEnableHightLightFusion;
  int32_t bEnableYSmooth;
};

struct LowLightMetadata {
  int32_t lPlatform;
  ModelInfo highIsoModel;
  ModelInfo lowIsoModel;
  LightParam lightParam;
  int32_t bNoProcess;
};

// 0; 3 null argument; 6 no root, or a model element absent or without text; 18 file not
// loaded or not well-formed. Out of memory in the XML reader raises std::bad_alloc.
int32_t ParseXmlMetadata(const char* xmlPath, const char* modelFolderPath,
                         LowLightMetadata* metadata);

// Fills modelInfo from the child `name` of the "ModelPath" element. 0; 3 null argument; 6 the
// child is absent or has no text (modelInfo is then untouched).
int32_t parse_modelinfo(const tinyxml2::XMLElement* modelPathElement, const char* modelFolderPath,
                        const char* name, ModelInfo* modelInfo);

}  // namespace tarn

#endif  // TARN_CONFIG_METADATA_H_
