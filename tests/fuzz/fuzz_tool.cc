// Fuzzes what the command-line tool parses from outside: dump-style names, --size and format
// names, raw files against their stated size, and picture headers and bodies. Nothing may
// crash, throw, or allocate for a frame the file cannot hold.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/lowlight/frame_io.h"

namespace {

std::string g_dir;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_tool: %s\n", what);
    abort();
  }
}

std::string WriteInput(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = g_dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "cannot write the input file");
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path;
}

void CheckFrame(const tarn::tool::Frame& f) {
  Check(f.img.width >= 1 && f.img.height >= 1 && f.img.plane[0] != nullptr,
        "a frame without pixels was accepted");
  Check(f.img.stride[0] >= f.img.width, "pitch below the row");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // OpenCV's own limit on decoded pictures, low enough for the fuzzer's memory budget.
  setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "4194304", 1);
  // Removed with the inputs written to it when the fuzzer exits.
  static const tarn::test::TempDir temp("tarn_fuzz_tool");
  g_dir = temp.path();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  using namespace tarn::tool;
  if (mode == 0) {
    // A file name: dump-style size and format, and whether it is raw.
    const std::string name(reinterpret_cast<const char*>(data), size);
    int32_t w = 0, h = 0;
    uint32_t format = 0;
    bool sizeError = false;
    if (ParseRawName(name, &w, &h, &format, &sizeError)) {
      Check(w >= 1 && h >= 1 && w <= 65535 && h <= 65535, "a dump name's size out of range");
      Check(IsRawFile(name), "a dump name that is not raw");
      Check(!sizeError, "a size error on a parsed name");
    }
    IsPictureName(name);
  } else if (mode == 1) {
    // --size and --format values.
    const std::string value(reinterpret_cast<const char*>(data), size);
    int32_t w = 0, h = 0;
    if (ParseSize(value, &w, &h))
      Check(w >= 1 && h >= 1 && w <= 65535 && h <= 65535, "--size out of range");
    uint32_t format = 0;
    if (ParseFormat(value, &format)) Check(FormatName(format)[0] != 'u', "a format without a name");
    std::vector<long long> ints;
    ParseInts(value, &ints);
  } else if (mode == 2) {
    // A picture: the first byte picks the extension OpenCV decodes it by.
    if (size < 1) return 0;
    static const char* kExt[] = {"png", "jpg", "bmp", "tif", "webp", "pgm"};
    const std::string path = WriteInput(std::string("in.") + kExt[data[0] % 6], data + 1, size - 1);
    Frame f;
    if (ReadPicture(path, &f).empty()) {
      CheckFrame(f);
      Check(f.img.format == BGR24, "a picture not handed over as BGR24");
    }
  } else {
    // A raw frame: size, format and pitch from the first bytes, the file from the rest. The
    // size check comes before any allocation, so a claimed 65535 x 65535 frame costs nothing.
    if (size < 6) return 0;
    const int32_t w = 1 + ((data[0] << 8 | data[1]) % 65535),
                  h = 1 + ((data[2] << 8 | data[3]) % 65535);
    static const uint32_t kFormats[] = {NV21, NV12, YV12, YUV444P, GRAY8, BGR24, RGB24, BGRA32};
    const uint32_t format = kFormats[data[4] % 8];
    const int64_t pitch = data[5] & 1 ? 0 : w * 4LL + (data[5] >> 1);
    const std::string path = WriteInput("in.yuv", data + 6, size - 6);
    Frame f;
    if (ReadRaw(path, w, h, format, pitch, data[5] & 2, &f).empty()) {
      CheckFrame(f);
      Check(static_cast<int64_t>(w) * h <= static_cast<int64_t>(size),
            "a frame larger than its file");
    }
  }
  return 0;
}
