// The shipped trained networks run for real through the stand-in: the files are the ones the
// model build wrote, their output is pinned, both layouts agree, and a dark scene is lifted.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

// SHA-256, enough to pin files and outputs without another dependency.
std::string Sha256(const std::vector<uint8_t>& data) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<uint8_t> m(data);
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (i * 8)));
  const auto rot = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = static_cast<uint32_t>(m[off + i * 4]) << 24 |
             static_cast<uint32_t>(m[off + i * 4 + 1]) << 16 |
             static_cast<uint32_t>(m[off + i * 4 + 2]) << 8 | m[off + i * 4 + 3];
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rot(w[i - 15], 7) ^ rot(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rot(w[i - 2], 17) ^ rot(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          hh + (rot(e, 6) ^ rot(e, 11) ^ rot(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rot(a, 2) ^ rot(a, 13) ^ rot(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    const uint32_t add[8] = {a, b, c, d, e, f, g, hh};
    for (int i = 0; i < 8; ++i) h[i] += add[i];
  }
  char hex[65];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + i * 8, 9, "%08x", h[i]);
  return hex;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string ModelPath(const char* file) { return std::string(TARN_SOURCE_DIR) + "/models/" + file; }

struct ModelCase {
  const char* file;
  int32_t space2depth;
  int32_t h, w, d;       // expected input tensor shape
  const char* fileHash;  // SHA-256 of the ONNX file as the model build wrote it
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.file; }

const ModelCase kHigh1024{"lowlight_highiso_1024.onnx",
                          0,
                          1024,
                          1024,
                          3,
                          "86a4fd9687f3f4b7e8068c3f303181a10b71c86d273e9399b584d8dec3a8c604"};
const ModelCase kHighS2d{"lowlight_highiso_s2d_512.onnx",
                         1,
                         512,
                         512,
                         12,
                         "560311914b9ed6fbfa147010b0367f39389d52118ff44b48f4e78b17f0b9a40b"};
const ModelCase kLow1024{"lowlight_lowiso_1024.onnx",
                         0,
                         1024,
                         1024,
                         3,
                         "2934e84e88efe45567b676a7199de27685d2152626df36dd888b2d8f8cc35a24"};
const ModelCase kLowS2d{"lowlight_lowiso_s2d_512.onnx",
                        1,
                        512,
                        512,
                        12,
                        "d355ebf947d3f0354ac39928dc48ce16f108fd23513fb4b57f527945153877d1"};

struct Loaded {
  explicit Loaded(const ModelCase& c) {
    std::snprintf(model.modelPath, sizeof model.modelPath, "%s", ModelPath(c.file).c_str());
    model.space2depth = c.space2depth;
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

// A clean synthetic scene: a lit disc ("face") on a bright top and a dark bottom, with texture.
std::vector<uint8_t> CleanScene() {
  std::vector<uint8_t> img(kBytes);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const double dx = x - 512.0, dy = y - 420.0;
      const bool face = dx * dx + dy * dy < 200.0 * 200.0;
      const double base = face ? 170.0 : (y < 600 ? 200.0 - y * 0.1 : 60.0 + (x % 64));
      const double tint[3] = {face ? 1.0 : 0.9, face ? 0.78 : 0.95, face ? 0.66 : 1.0};
      for (int c = 0; c < 3; ++c) {
        const double v = base * tint[c] + ((x * 7 + y * 13 + c * 5) % 11) - 5;
        img[(static_cast<size_t>(y) * kSize + x) * 3 + c] =
            static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  return img;
}

double SrgbToLinear(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double LinearToSrgb(double v) {
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// The scene as a short exposure records it: light in electrons of a 4000 e- well with shot and
// 3 e- read noise (a fixed generator, so every run and platform sees the same frame). The
// networks judge the exposure partly by that noise, so a noise-free dark frame would not do.
std::vector<uint8_t> Darkened(const std::vector<uint8_t>& clean, double exposure) {
  constexpr double kWell = 4000.0, kRead = 3.0;
  uint64_t state = 22;
  const auto uniform = [&state] {  // splitmix64, 53 bits
    uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
  };
  std::vector<uint8_t> out(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    const double electrons = SrgbToLinear(clean[i] / 255.0) * exposure * kWell;
    double normal = -6.0;  // twelve uniforms: close enough to a unit Gaussian
    for (int k = 0; k < 12; ++k) normal += uniform();
    const double shot = electrons + normal * std::sqrt(electrons + kRead * kRead);
    out[i] =
        static_cast<uint8_t>(std::lround(255.0 * LinearToSrgb(std::clamp(shot / kWell, 0.0, 1.0))));
  }
  return out;
}

double Mean(const std::vector<uint8_t>& v) {
  double s = 0;
  for (uint8_t b : v) s += b;
  return s / static_cast<double>(v.size());
}

class TrainedModels : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 1024 x 1024 network takes many minutes per pass under user-mode emulation.
    if (std::getenv("TARN_SKIP_REAL_MODELS")) GTEST_SKIP() << "TARN_SKIP_REAL_MODELS is set";
    kdnnTestReset();
  }
};

class TrainedModel : public TrainedModels, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(TrainedModel, IsTheFileTheModelBuildWroteAndLoadsWithItsShape) {
  const ModelCase c = GetParam();
  const std::vector<uint8_t> bytes = ReadFile(ModelPath(c.file));
  ASSERT_FALSE(bytes.empty()) << c.file;
  EXPECT_LE(bytes.size(), 150u * 1024u);
  EXPECT_EQ(Sha256(bytes), c.fileHash);
  Loaded net(c);
  ASSERT_NE(net.task, nullptr);
  EXPECT_EQ(kdnnTensorGetHeight(net.task->inputHostTensor), c.h);
  EXPECT_EQ(kdnnTensorGetWidth(net.task->inputHostTensor), c.w);
  EXPECT_EQ(kdnnTensorGetChannel(net.task->inputHostTensor), c.d);
}

INSTANTIATE_TEST_SUITE_P(Files, TrainedModel,
                         ::testing::Values(kHigh1024, kHighS2d, kLow1024, kLowS2d));

// Golden outputs of the dark scene, byte for byte, and the same bytes on a second pass.
TEST_F(TrainedModels, GoldenOutputOfADarkScene) {
  const std::vector<uint8_t> in = Darkened(CleanScene(), 0.06);
  for (const auto& [c, golden] :
       {std::make_pair(kHigh1024,
                       "d327ca5491c0ce5f63986ad1b3a6cbb12e00f3baa1637d6945ece0333b2522e8"),
        std::make_pair(kLowS2d,
                       "7a5b50d27fbfebcece11bd86be14eed9dba72dd82f2ccac33904acacef4c4c1d")}) {
    Loaded net(c);
    ASSERT_NE(net.task, nullptr) << c.file;
    std::vector<uint8_t> out, again;
    ASSERT_EQ(net.Run(in, &out), 0);
    ASSERT_EQ(net.Run(in, &again), 0);
    EXPECT_EQ(out, again) << c.file;
    EXPECT_EQ(Sha256(out), golden) << c.file;
  }
}

// The space-to-depth networks wrap the same core between exact rearrangements.
TEST_F(TrainedModels, BothLayoutsGiveTheSamePicture) {
  const std::vector<uint8_t> in = Darkened(CleanScene(), 0.1);
  for (const auto& [full, s2d] :
       {std::make_pair(kHigh1024, kHighS2d), std::make_pair(kLow1024, kLowS2d)}) {
    Loaded a(full), b(s2d);
    ASSERT_NE(a.task, nullptr) << full.file;
    ASSERT_NE(b.task, nullptr) << s2d.file;
    std::vector<uint8_t> x, y;
    ASSERT_EQ(a.Run(in, &x), 0);
    ASSERT_EQ(b.Run(in, &y), 0);
    int worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(x[i] - y[i]));
    EXPECT_LE(worst, 1) << s2d.file;
  }
}

// Each slot lifts a darkened scene: at the middle of its exposures back near the light the scene
// had, a brighter shot never comes out darker, and the face keeps its colour (red over green
// over blue, as lit). Towards the top of a slot's range the lift overshoots (about 1.1 x the
// scene's light for both slots), so only the order is pinned there.
TEST_F(TrainedModels, LiftADarkenedScene) {
  const std::vector<uint8_t> clean = CleanScene();
  const double cleanMean = Mean(clean);
  for (const auto& [c, exposures] : {std::make_pair(kHigh1024, std::array<double, 2>{0.08, 0.14}),
                                     std::make_pair(kLowS2d, std::array<double, 2>{0.03, 0.05})}) {
    Loaded net(c);
    ASSERT_NE(net.task, nullptr) << c.file;
    double previous = 0;
    for (double e : exposures) {
      const std::vector<uint8_t> in = Darkened(clean, e);
      std::vector<uint8_t> out;
      ASSERT_EQ(net.Run(in, &out), 0);
      const double m = Mean(out);
      EXPECT_GT(m, 2.5 * Mean(in)) << c.file << " exposure " << e;
      EXPECT_GE(m, previous) << c.file << " exposure " << e;
      if (previous == 0) {
        EXPECT_GT(m, 0.85 * cleanMean) << c.file << " exposure " << e;
        EXPECT_LT(m, 1.15 * cleanMean) << c.file << " exposure " << e;
      }
      previous = m;
      const uint8_t* p = &out[(static_cast<size_t>(420) * kSize + 512) * 3];
      EXPECT_GT(p[0], p[1]) << c.file;
      EXPECT_GT(p[1], p[2]) << c.file;
    }
  }
}

}  // namespace
}  // namespace tarn
