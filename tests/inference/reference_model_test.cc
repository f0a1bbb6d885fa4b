// The reference enhancers run for real through the stand-in, both variants in both layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/kdnn/kdnn_test.h"
#include "src/inference/net_task.h"

namespace tarn {
namespace {

constexpr int kSize = 1024;
constexpr size_t kBytes = static_cast<size_t>(kSize) * kSize * 3;

struct ModelCase {
  const char* file;
  double strength;  // the generator's curve parameters for this variant
  int iterations;
  bool chromaSmoothing;
  int32_t space2depth;
  int32_t device;
  int32_t h, w, d;  // expected tensor shape
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.file << " device " << c.device; }

const ModelCase kHigh1024{"lowlight_highiso_1024.onnx", 0.7, 4, true, 0, 0, 1024, 1024, 3};
const ModelCase kHighS2d{"lowlight_highiso_s2d_512.onnx", 0.7, 4, true, 1, 0, 512, 512, 12};
const ModelCase kLow1024{"lowlight_lowiso_1024.onnx", 0.7, 5, false, 0, 0, 1024, 1024, 3};
const ModelCase kLowS2d{"lowlight_lowiso_s2d_512.onnx", 0.7, 5, false, 1, 0, 512, 512, 12};
const ModelCase kLowS2dDevice1{"lowlight_lowiso_s2d_512.onnx", 0.7, 5, false, 1, 1, 512, 512, 12};

// A dark test image: smooth gradients with some texture, values 4..60.
std::vector<uint8_t> DarkImage() {
  std::vector<uint8_t> img(kBytes);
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

struct Loaded {
  explicit Loaded(const ModelCase& c) {
    std::snprintf(model.modelPath, sizeof model.modelPath, "%s/models/%s", TARN_SOURCE_DIR, c.file);
    model.space2depth = c.space2depth;
    model.device = c.device;
    model.inw = model.inh = kSize;
    NetTaskParam param{&model};
    task = tarnLoadNetTaskCreate(&param);
  }
  ~Loaded() { NetTaskRelease(task); }
  int32_t Run(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
    out->assign(in.size(), 0);
    return NetForwardProcess(task, in.data(), out->data(), model.device, model.space2depth,
                             model.inh, model.inw);
  }
  ModelInfo model{};
  NetTask* task = nullptr;
};

class RealModels : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 1024 x 1024 network takes over 15 minutes per pass under user-mode emulation.
    if (std::getenv("TARN_SKIP_REAL_MODELS")) GTEST_SKIP() << "TARN_SKIP_REAL_MODELS is set";
    kdnnTestReset();
  }
};

class ReferenceModel : public RealModels, public ::testing::WithParamInterface<ModelCase> {
 protected:
  void SetUp() override {
    RealModels::SetUp();
    if (IsSkipped()) return;
    net_ = std::make_unique<Loaded>(GetParam());
    ASSERT_NE(net_->task, nullptr) << net_->model.modelPath;
  }
  std::unique_ptr<Loaded> net_;
};

TEST_P(ReferenceModel, BrightensADarkImageReproducibly) {
  const ModelCase c = GetParam();
  EXPECT_EQ(kdnnTensorGetHeight(net_->task->inputHostTensor), c.h);
  EXPECT_EQ(kdnnTensorGetWidth(net_->task->inputHostTensor), c.w);
  EXPECT_EQ(kdnnTensorGetChannel(net_->task->inputHostTensor), c.d);

  const std::vector<uint8_t> in = DarkImage();
  std::vector<uint8_t> out, again;
  ASSERT_EQ(net_->Run(in, &out), 0);
  EXPECT_GT(Mean(out), 2.0 * Mean(in));
  size_t darker = 0;
  for (size_t i = 0; i < in.size(); ++i) darker += out[i] + 1 < in[i];
  EXPECT_EQ(darker, 0u);
  ASSERT_EQ(net_->Run(in, &again), 0);
  EXPECT_EQ(out, again);
}

// On a flat grey image the illumination is the value itself and chroma smoothing does nothing,
// so the result follows from the curve alone: strength s * (1 - x)^2, steps of x + a*x*(1 - x).
TEST_P(ReferenceModel, FlatImageFollowsTheCurve) {
  const ModelCase c = GetParam();
  for (int v : {20, 128, 255}) {
    const std::vector<uint8_t> in(kBytes, static_cast<uint8_t>(v));
    std::vector<uint8_t> out;
    ASSERT_EQ(net_->Run(in, &out), 0);
    double x = v / 255.0;
    const double a = c.strength * (1 - x) * (1 - x);
    for (int k = 0; k < c.iterations; ++k) x += a * x * (1 - x);
    const double expected = x * 255;
    size_t off = 0;
    for (uint8_t b : out) off += std::fabs(b - expected) > 1.5;
    EXPECT_EQ(off, 0u) << v << " -> " << expected << " got e.g. " << int(out[12345]);
  }
}

// A colour checkerboard at constant green: the high-ISO variant's 5x5 binomial blur cancels an
// alternating pattern in chroma, so neighbours come out alike; the low-ISO one keeps it (its
// common gain keeps every pixel's channel order).
TEST_P(ReferenceModel, ChromaSmoothingOnlyInTheHighIsoVariant) {
  const ModelCase c = GetParam();
  std::vector<uint8_t> in(kBytes);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      uint8_t* p = &in[(static_cast<size_t>(y) * kSize + x) * 3];
      const bool even = ((x + y) & 1) == 0;
      p[0] = even ? 48 : 32;
      p[1] = 40;
      p[2] = even ? 32 : 48;
    }
  std::vector<uint8_t> out;
  ASSERT_EQ(net_->Run(in, &out), 0);
  int minRB = 255, maxRB = -255;  // R - B of the even pixels, away from the edges
  for (int y = 8; y < kSize - 8; ++y)
    for (int x = 8 + (y & 1); x < kSize - 8; x += 2) {
      const uint8_t* p = &out[(static_cast<size_t>(y) * kSize + x) * 3];
      minRB = std::min(minRB, p[0] - p[2]);
      maxRB = std::max(maxRB, p[0] - p[2]);
    }
  if (c.chromaSmoothing) {
    EXPECT_GE(minRB, -2);
    EXPECT_LE(maxRB, 2);
  } else {
    EXPECT_GT(minRB, 2 * 16);  // the 16-level difference, lifted with the pixel
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReferenceModel,
                         ::testing::Values(kHigh1024, kHighS2d, kLow1024, kLowS2d, kLowS2dDevice1));

// The space-to-depth networks compute the same picture as their 1024 siblings (the illumination
// is sampled per 2x2 block there, hence a level of slack).
TEST_F(RealModels, BothLayoutsGiveTheSamePicture) {
  const std::vector<uint8_t> in = DarkImage();
  for (const auto& pair :
       {std::make_pair(kHigh1024, kHighS2d), std::make_pair(kLow1024, kLowS2d)}) {
    Loaded full(pair.first), s2d(pair.second);
    ASSERT_NE(full.task, nullptr) << pair.first.file;
    ASSERT_NE(s2d.task, nullptr) << pair.second.file;
    std::vector<uint8_t> a, b;
    ASSERT_EQ(full.Run(in, &a), 0);
    ASSERT_EQ(s2d.Run(in, &b), 0);
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    EXPECT_LE(worst, 1) << pair.second.file;
  }
}

}  // namespace
}  // namespace tarn
