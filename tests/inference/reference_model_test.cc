// The reference enhancers run for real through the stand-in, in both tensor layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kdnn/kdnn_test.h"
#include "src/inference/net_task.h"

namespace tarn {
namespace {

constexpr int kSize = 1024;

struct ModelCase {
  const char* file;
  int32_t space2depth;
  int32_t device;
  int32_t h, w, d;  // expected tensor shape
};

// A dark test image: smooth gradients with some texture, values 4..60.
std::vector<uint8_t> DarkImage() {
  std::vector<uint8_t> img(static_cast<size_t>(kSize) * kSize * 3);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      for (int c = 0; c < 3; ++c)
        img[(static_cast<size_t>(y) * kSize + x) * 3 + c] =
            static_cast<uint8_t>(4 + (x * 31 / kSize + y * 17 / kSize + c * 4 + ((x ^ y) & 7)));
  return img;
}

double Mean(const std::vector<uint8_t>& v) {
  double s = 0;
  for (uint8_t b : v) s += b;
  return s / static_cast<double>(v.size());
}

class ReferenceModel : public ::testing::TestWithParam<ModelCase> {
 protected:
  void SetUp() override {
    // A 1024 x 1024 network takes over 15 minutes per pass under user-mode emulation.
    if (std::getenv("TARN_SKIP_REAL_MODELS")) GTEST_SKIP() << "TARN_SKIP_REAL_MODELS is set";
    kdnnTestReset();
    const ModelCase c = GetParam();
    model_ = ModelInfo{};
    std::snprintf(model_.modelPath, sizeof model_.modelPath, "%s/models/%s", TARN_SOURCE_DIR,
                  c.file);
    model_.space2depth = c.space2depth;
    model_.device = c.device;
    model_.inw = model_.inh = kSize;
    NetTaskParam param{&model_};
    task_ = tarnLoadNetTaskCreate(&param);
  }
  void TearDown() override { NetTaskRelease(task_); }
  int32_t Run(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
    out->assign(in.size(), 0);
    return NetForwardProcess(task_, in.data(), out->data(), model_.device, model_.space2depth,
                             model_.inh, model_.inw);
  }
  ModelInfo model_{};
  NetTask* task_ = nullptr;
};

TEST_P(ReferenceModel, BrightensADarkImageReproducibly) {
  const ModelCase c = GetParam();
  ASSERT_NE(task_, nullptr) << model_.modelPath;
  EXPECT_EQ(kdnnTensorGetHeight(task_->inputHostTensor), c.h);
  EXPECT_EQ(kdnnTensorGetWidth(task_->inputHostTensor), c.w);
  EXPECT_EQ(kdnnTensorGetChannel(task_->inputHostTensor), c.d);

  const std::vector<uint8_t> in = DarkImage();
  std::vector<uint8_t> out, again;
  ASSERT_EQ(Run(in, &out), 0);
  EXPECT_GT(Mean(out), 2.0 * Mean(in));
  size_t darker = 0;
  for (size_t i = 0; i < in.size(); ++i) darker += out[i] + 1 < in[i];
  EXPECT_EQ(darker, 0u);
  ASSERT_EQ(Run(in, &again), 0);
  EXPECT_EQ(out, again);
}

// On a flat image the illumination is the value itself, so the result follows from the curve
// alone: strength 0.8 * (1 - x)^2, four steps of x + a * x * (1 - x).
TEST_P(ReferenceModel, FlatImageFollowsTheCurve) {
  ASSERT_NE(task_, nullptr);
  for (int v : {20, 128, 255}) {
    const std::vector<uint8_t> in(static_cast<size_t>(kSize) * kSize * 3, static_cast<uint8_t>(v));
    std::vector<uint8_t> out;
    ASSERT_EQ(Run(in, &out), 0);
    double x = v / 255.0;
    const double a = 0.8 * (1 - x) * (1 - x);
    for (int k = 0; k < 4; ++k) x += a * x * (1 - x);
    const double expected = x * 255;
    size_t off = 0;
    for (uint8_t b : out) off += std::fabs(b - expected) > 1.5;
    EXPECT_EQ(off, 0u) << v << " -> " << expected << " got e.g. " << int(out[12345]);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReferenceModel,
                         ::testing::Values(ModelCase{"lowlight_enhance_1024.onnx", 0, 0, 1024,
                                                     1024, 3},
                                           ModelCase{"lowlight_enhance_s2d_512.onnx", 1, 0, 512,
                                                     512, 12},
                                           ModelCase{"lowlight_enhance_s2d_512.onnx", 1, 1, 512,
                                                     512, 12}));

}  // namespace
}  // namespace tarn
