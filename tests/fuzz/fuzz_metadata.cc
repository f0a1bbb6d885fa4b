// Fuzzes the metadata reader with arbitrary file contents. The reader takes a path, so each
// input is written to one private temp file first.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "src/base/log.h"
#include "src/config/metadata.h"

namespace {

std::string g_path;
int g_fd = -1;
// 200 characters, so that file names of 54 and 55 characters sit on either side of the limit.
const std::string g_folder(200, 'd');

void RemoveTemp() {
  if (g_fd >= 0) close(g_fd);
  if (!g_path.empty()) unlink(g_path.c_str());
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_metadata: %s\n", what);
    abort();
  }
}

bool AllZero(const tarn::LowLightMetadata& m) {
  const tarn::LowLightMetadata zero{};
  return std::memcmp(&m, &zero, sizeof m) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarn::g_logLevel.store(0);  // no lines at all: the run would drown in them
  const char* base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarn_fuzz_metadata_XXXXXX";
  g_fd = mkstemp(tmpl.data());
  Check(g_fd >= 0, "mkstemp failed");
  g_path = tmpl;
  atexit(RemoveTemp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(ftruncate(g_fd, 0) == 0, "ftruncate failed");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(g_fd, data + done, size - done, static_cast<off_t>(done));
    Check(n > 0, "pwrite failed");
    done += static_cast<size_t>(n);
  }

  tarn::LowLightMetadata m;
  std::memset(&m, 0xAB, sizeof m);
  const int32_t res = tarn::ParseXmlMetadata(g_path.c_str(), g_folder.c_str(), &m);
  Check(res == 0 || res == 6 || res == 18, "unexpected result");
  if (res == 18) Check(AllZero(m), "record not zeroed after a load failure");
  for (const tarn::ModelInfo* model : {&m.highIsoModel, &m.lowIsoModel}) {
    const size_t len = strnlen(model->modelPath, sizeof model->modelPath);
    Check(len < sizeof model->modelPath, "model path not terminated");
    Check(len == 0 || (len > g_folder.size() && model->modelPath[g_folder.size()] == '/' &&
                       std::memcmp(model->modelPath, g_folder.data(), g_folder.size()) == 0),
          "model path not folder + \"/\" + name");
    // Nothing after the terminator is written.
    for (size_t i = len; i < sizeof model->modelPath; ++i) Check(model->modelPath[i] == 0, "tail");
  }
  return 0;
}
