// Raw image dumps for tuning on a device.
#ifndef TARN_API_DUMP_H_
#define TARN_API_DUMP_H_

#include "include/tarn_portraitlowlighten.h"

namespace tarn {

inline constexpr int kDumpPathSize = 1024;

void _vgetBasePath(char* buffer);
void _catFileName(const char* base, const char* tag, char* dst);
void _imgSaveRawToFile(const ImageBuffer* img, const char* taggedPath);

// Tests only: dumps go to this folder instead of the built-in one; null restores it.
void SetDumpFolderForTest(const char* folder);

}  // namespace tarn

#endif  // TARN_API_DUMP_H_
