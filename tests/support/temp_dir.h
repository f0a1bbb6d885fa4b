// A private temporary folder, removed with everything in it when the object goes. Header only
// and free of GoogleTest, so the fuzzers and the soak use it as the tests do. A folder or file
// that cannot be made ends the program: nothing a test then checks would mean anything.
#ifndef TARN_TESTS_SUPPORT_TEMP_DIR_H_
#define TARN_TESTS_SUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace tarn::test {

class TempDir {
 public:
  // $TMPDIR (else /tmp) / <prefix>_XXXXXX.
  explicit TempDir(const char* prefix = "tarn") {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp", tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes bytes to a file in the folder and returns its full path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string file = path_ + "/" + name;
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) Fail("open", file);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) Fail("write", file);
    return file;
  }

 private:
  [[noreturn]] static void Fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "TempDir: %s failed for %s\n", what, path.c_str());
    std::abort();
  }

  std::string path_;
};

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_TEMP_DIR_H_
