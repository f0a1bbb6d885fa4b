// The forward pass against the scripted stand-in, and its vector conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/kdnn/kdnn_test.h"
#include "src/base/mem.h"
#include "src/inference/forward_kernels.h"
#include "src/inference/net_task.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/log_capture.h"
#include "tests/support/targets.h"

namespace tarn {
namespace {

using test::E;
using test::GuardBuffer;
using test::LogCapture;
using test::LogLine;

// Dequantisation that returns every byte unchanged: s is a little above 1/255.
constexpr float kIdentityScale = 0.0039216f;

// What the script saw, and what it answers: its input echoed (bytes, or floats * 255 rounded),
// or a constant when `constant` >= 0.
struct Script {
  std::vector<uint8_t> bytes;
  std::vector<float> floats;
  int32_t dataType = 0;
  int constant = -1;
  int32_t status = 0;
};

int32_t ScriptNet(const void* input, int32_t dataType, int32_t count, uint8_t* out, void* user) {
  Script* s = static_cast<Script*>(user);
  s->dataType = dataType;
  s->bytes.assign(static_cast<size_t>(count), 0);
  s->floats.clear();
  if (dataType == 8) {
    const float* f = static_cast<const float*>(input);
    s->floats.assign(f, f + count);
    for (int32_t i = 0; i < count; ++i) s->bytes[i] = static_cast<uint8_t>(std::lround(f[i] * 255));
  } else {
    std::memcpy(s->bytes.data(), input, static_cast<size_t>(count));
  }
  for (int32_t i = 0; i < count; ++i)
    out[i] = s->constant >= 0 ? static_cast<uint8_t>(s->constant) : s->bytes[i];
  return s->status;
}

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kdnnTestReset();
    kdnnTestSetScript(ScriptNet, &script_);
    kdnnTestSetOutputQuant(0, kIdentityScale);
    liveBlocks_ = MemLiveBlocks();
  }
  void TearDown() override {
    NetTaskRelease(task_);
    kdnnTestReset();
    EXPECT_EQ(MemLiveBlocks(), liveBlocks_);
  }
  void Load(int32_t h, int32_t w, int32_t d, int32_t device = 0, bool setShape = true) {
    if (setShape) kdnnTestSetShape(1, h, w, d);
    model_ = ModelInfo{};
    model_.device = device;
    std::snprintf(model_.modelPath, sizeof model_.modelPath, "scripted");
    NetTaskParam param{&model_};
    task_ = tarnLoadNetTaskCreate(&param);
    ASSERT_NE(task_, nullptr);
  }
  Script script_;
  ModelInfo model_{};
  NetTask* task_ = nullptr;
  int64_t liveBlocks_ = 0;
};

TEST_F(ForwardTest, NullArguments) {
  Load(2, 2, 3);
  uint8_t buf[12] = {};
  EXPECT_EQ(NetForwardProcess(nullptr, buf, buf, 0, 0, 2, 2), -1);
  EXPECT_EQ(NetForwardProcess(task_, nullptr, buf, 0, 0, 2, 2), -1);
  EXPECT_EQ(NetForwardProcess(task_, buf, nullptr, 0, 0, 2, 2), -1);
  KdnnRecord r;
  kdnnTestGetRecord(&r);
  EXPECT_EQ(r.uploads, 0);
}

struct DequantCase {
  int32_t z;
  float s;
  int q;
  int expected;
};

TEST_F(ForwardTest, DequantisationValues) {
  Load(4, 5, 3);
  const DequantCase cases[] = {{128, 0.01f, 200, 183},    {10, 0.004f, 110, 102},
                               {10, 0.004f, 5, 0},        {0, 0.01f, 200, 255},
                               {0, 1.0f / 255, 255, 255}, {0, kIdentityScale, 255, 255},
                               {0, kIdentityScale, 1, 1}};
  for (const DequantCase& c : cases) {
    kdnnTestSetOutputQuant(c.z, c.s);
    script_.constant = c.q;
    std::vector<uint8_t> in(60, 7), out(60, 0);
    ASSERT_EQ(NetForwardProcess(task_, in.data(), out.data(), 0, 0, 0, 0), 0);
    for (uint8_t v : out) ASSERT_EQ(v, c.expected) << c.z << " " << c.s << " " << c.q;
  }
}

TEST_F(ForwardTest, SpaceToDepthPacksTwoByTwoBlocksAndUnpacksExactly) {
  Load(1, 2, 12);
  // A 4 x 2 image: byte (y, x, c) = 1 + (y * 4 + x) * 3 + c.
  std::vector<uint8_t> img(24), out(24, 0);
  for (int i = 0; i < 24; ++i) img[i] = static_cast<uint8_t>(1 + i);
  const auto px = [&](int x, int y) {
    return std::vector<uint8_t>(img.begin() + (y * 4 + x) * 3, img.begin() + (y * 4 + x) * 3 + 3);
  };
  ASSERT_EQ(NetForwardProcess(task_, img.data(), out.data(), 0, 1, 2, 4), 0);
  std::vector<uint8_t> expected;
  for (int ex = 0; ex < 2; ++ex)
    for (auto [x, y] : {std::pair{2 * ex, 0}, {2 * ex + 1, 0}, {2 * ex, 1}, {2 * ex + 1, 1}}) {
      const auto p = px(x, y);
      expected.insert(expected.end(), p.begin(), p.end());
    }
  EXPECT_EQ(script_.bytes, expected);
  EXPECT_EQ(out, img);
}

TEST_F(ForwardTest, SpaceToDepthRoundTripsALargerImageInPlace) {
  Load(3, 5, 12);
  std::vector<uint8_t> img(180);
  std::mt19937 rng(7);
  for (auto& v : img) v = static_cast<uint8_t>(rng());
  std::vector<uint8_t> buf = img;
  ASSERT_EQ(NetForwardProcess(task_, buf.data(), buf.data(), 0, 1, 6, 10), 0);
  EXPECT_EQ(buf, img);
}

TEST_F(ForwardTest, NarrowModelImageGivesAllZeroInputAndSucceeds) {
  Load(2, 2, 12);
  std::vector<uint8_t> img(48, 200), out(48, 1);
  ASSERT_EQ(NetForwardProcess(task_, img.data(), out.data(), 0, 1, 4, 1), 0);
  EXPECT_EQ(script_.bytes, std::vector<uint8_t>(48, 0));
  EXPECT_EQ(out, std::vector<uint8_t>(48, 0));
}

TEST_F(ForwardTest, FloatDeviceFeedsBytesOver255) {
  Load(16, 16, 1, 1);
  std::vector<uint8_t> img(256), out(256);
  for (int i = 0; i < 256; ++i) img[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(NetForwardProcess(task_, img.data(), out.data(), 1, 0, 16, 16), 0);
  ASSERT_EQ(script_.dataType, 8);
  ASSERT_EQ(script_.floats.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(script_.floats[i], static_cast<float>(i / 255.0)) << i;
  EXPECT_EQ(script_.floats[128], 0.5019608f);
  EXPECT_EQ(script_.floats[255], 1.0f);
  EXPECT_EQ(out, img);
}

TEST_F(ForwardTest, UnknownDeviceUploadsWhatTheHostBufferHeld) {
  Load(2, 3, 3);
  std::vector<uint8_t> first(18, 11), second(18, 99), out(18);
  ASSERT_EQ(NetForwardProcess(task_, first.data(), out.data(), 0, 0, 0, 0), 0);
  ASSERT_EQ(NetForwardProcess(task_, second.data(), out.data(), 5, 0, 0, 0), 0);
  EXPECT_EQ(script_.bytes, first);
}

struct StepFault {
  int32_t op;
  const char* line;
};

TEST_F(ForwardTest, FailingStepReturnsItsStatusAndLeavesOutputUntouched) {
  Load(2, 4, 3);
  const StepFault faults[] = {{KDNN_OP_UPLOAD, "Upload tensor wrong!"},
                              {KDNN_OP_RUN, "Session run wrong!"},
                              {KDNN_OP_DOWNLOAD, "Tensor download wrong!"},
                              {KDNN_OP_GET_ZERO_POINT, "GetZeroPoint wrong!"},
                              {KDNN_OP_GET_SCALE, "TensorGetScale wrong!"}};
  std::vector<uint8_t> img(24, 50);
  for (const StepFault& f : faults) {
    kdnnTestFailOp(f.op, 13);
    LogCapture log(1);
    std::vector<uint8_t> out(24, 0xAB);
    EXPECT_EQ(NetForwardProcess(task_, img.data(), out.data(), 0, 0, 0, 0), 13) << f.line;
    EXPECT_EQ(log.lines(), std::vector<LogLine>{E(f.line)});
    EXPECT_EQ(out, std::vector<uint8_t>(24, 0xAB));
  }
  // The network's own status comes back the same way.
  kdnnTestFailOp(0, 0);
  script_.status = 21;
  LogCapture log(1);
  std::vector<uint8_t> out(24, 0xAB);
  EXPECT_EQ(NetForwardProcess(task_, img.data(), out.data(), 0, 0, 0, 0), 21);
  EXPECT_EQ(log.lines(), std::vector<LogLine>{E("Session run wrong!")});
  EXPECT_EQ(out, std::vector<uint8_t>(24, 0xAB));
}

// The pass fills the tensor from the input and unpacks into the output directly: no heap
// request at all, except the one work buffer of a packed input for a float tensor, whose
// failure writes nothing and uploads nothing.
TEST_F(ForwardTest, OnlyAPackedFloatInputTakesAWorkBuffer) {
  std::vector<uint8_t> img(96, 50);
  struct Case {
    int32_t device, space2depth;
    int64_t requests;
  };
  for (const Case& c :
       {Case{0, 1, 0}, Case{2, 1, 0}, Case{3, 0, 0}, Case{1, 0, 0}, Case{5, 1, 0}, Case{1, 1, 1}}) {
    SCOPED_TRACE(c.device * 10 + c.space2depth);
    NetTaskRelease(task_);
    task_ = nullptr;
    Load(2, 4, 12, c.device == 5 ? 0 : c.device);  // no task loads for an unknown device
    std::vector<uint8_t> out(96);
    EXPECT_EQ(test::CountAllocs([&] {
                EXPECT_EQ(
                    NetForwardProcess(task_, img.data(), out.data(), c.device, c.space2depth, 4, 8),
                    0);
              }),
              c.requests);
    if (c.requests == 0) continue;
    std::fill(out.begin(), out.end(), 0xAB);
    KdnnRecord before;
    kdnnTestGetRecord(&before);
    {
      test::AllocFailAt fail(1);
      EXPECT_EQ(NetForwardProcess(task_, img.data(), out.data(), c.device, c.space2depth, 4, 8),
                -2);
    }
    EXPECT_EQ(out, std::vector<uint8_t>(96, 0xAB));
    KdnnRecord after;
    kdnnTestGetRecord(&after);
    EXPECT_EQ(after.uploads, before.uploads);
  }
}

// Where the stage may keep its images: the input tensor takes an unpacked image of exactly its
// elements for a byte device; the output host tensor an unpacked result up to its size.
TEST_F(ForwardTest, TensorMemoryForTheImages) {
  Load(2, 4, 3);
  uint8_t* in = static_cast<uint8_t*>(kdnnTensorGetHostBuffer(task_->inputHostTensor));
  uint8_t* out = static_cast<uint8_t*>(kdnnTensorGetHostBuffer(task_->outputHostTensor));
  for (int32_t device : {0, 2, 3}) EXPECT_EQ(NetImageInput(task_, device, 0, 24), in);
  EXPECT_EQ(NetImageInput(task_, 1, 0, 24), nullptr);  // floats
  EXPECT_EQ(NetImageInput(task_, 5, 0, 24), nullptr);  // nothing written
  EXPECT_EQ(NetImageInput(task_, 0, 1, 24), nullptr);  // packed
  EXPECT_EQ(NetImageInput(task_, 0, 0, 21), nullptr);  // not the tensor's size
  EXPECT_EQ(NetImageInput(task_, 0, 0, 27), nullptr);
  EXPECT_EQ(NetImageInput(nullptr, 0, 0, 24), nullptr);
  EXPECT_EQ(NetImageOutput(task_, 0, 24), out);
  EXPECT_EQ(NetImageOutput(task_, 0, 1), out);
  EXPECT_EQ(NetImageOutput(task_, 1, 24), nullptr);  // unpacked from the output tensor
  EXPECT_EQ(NetImageOutput(task_, 0, 25), nullptr);
  EXPECT_EQ(NetImageOutput(nullptr, 0, 24), nullptr);
}

// An image written into the input tensor runs without a copy; the result stays in the session's
// output when de-quantisation changes no byte, and is written to `output` otherwise.
TEST_F(ForwardTest, ResultWhereThePassLeavesIt) {
  Load(2, 4, 3);
  uint8_t* in = NetImageInput(task_, 0, 0, 24);
  ASSERT_NE(in, nullptr);
  for (int i = 0; i < 24; ++i) in[i] = static_cast<uint8_t>(10 * i);
  const std::vector<uint8_t> img(in, in + 24);
  std::vector<uint8_t> out(24, 0xAB);
  const uint8_t* result = nullptr;
  ASSERT_EQ(NetForwardRun(task_, in, out.data(), &result, 0, 0, 0, 0), 0);
  EXPECT_EQ(script_.bytes, img);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 24), img) << "the pass changed its input image";
  EXPECT_EQ(result, kdnnTensorGetHostBuffer(task_->outputTensor));
  EXPECT_EQ(std::vector<uint8_t>(result, result + 24), img);
  EXPECT_EQ(out, std::vector<uint8_t>(24, 0xAB)) << "nothing to copy";

  // A zero point of 3: every byte moves, so the result is the caller's buffer.
  kdnnTestSetOutputQuant(3, kIdentityScale);
  ASSERT_EQ(NetForwardRun(task_, in, out.data(), &result, 0, 0, 0, 0), 0);
  EXPECT_EQ(result, out.data());
  for (int i = 0; i < 24; ++i) EXPECT_EQ(out[i], std::max(0, 10 * i - 3)) << i;
  // Packed, the result is unpacked into the caller's buffer whatever the quantisation.
  NetTaskRelease(task_);
  task_ = nullptr;
  Load(1, 2, 12);
  kdnnTestSetOutputQuant(0, kIdentityScale);
  ASSERT_EQ(NetForwardRun(task_, img.data(), out.data(), &result, 0, 1, 2, 4), 0);
  EXPECT_EQ(result, out.data());
  EXPECT_EQ(out, img);
}

// The stand-in uses host tensors in place: an upload hands the host memory to the session, which
// reads it when it runs; a download makes the host tensor hold the session's output. A host
// tensor destroyed first leaves the session what it held.
TEST_F(ForwardTest, StandInUsesHostTensorsInPlace) {
  Load(1, 2, 3);
  kdnnTensor host = kdnnTensorCreate(1, 1, 2, 3, 1, 2, 1);
  ASSERT_NE(host, nullptr);
  uint8_t* mem = static_cast<uint8_t*>(kdnnTensorGetHostBuffer(host));
  std::memset(mem, 42, 6);
  ASSERT_EQ(kdnnTensorUpload(task_->inputTensor, host), 0);
  ASSERT_EQ(kdnnTensorDestroy(host), 0);
  ASSERT_EQ(kdnnSessionRun(task_->session), 0);
  EXPECT_EQ(script_.bytes, std::vector<uint8_t>(6, 42));
  // A later upload of the task's own host tensor replaces it.
  std::memset(kdnnTensorGetHostBuffer(task_->inputHostTensor), 7, 6);
  ASSERT_EQ(kdnnTensorUpload(task_->inputTensor, task_->inputHostTensor), 0);
  ASSERT_EQ(kdnnSessionRun(task_->session), 0);
  EXPECT_EQ(script_.bytes, std::vector<uint8_t>(6, 7));

  const auto bytes = [](kdnnTensor t) {
    const uint8_t* p = static_cast<const uint8_t*>(kdnnTensorGetHostBuffer(t));
    return std::vector<uint8_t>(p, p + 6);
  };
  kdnnTensor out = kdnnTensorCreate(1, 1, 2, 3, 1, 2, 1);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(kdnnTensorDownload(task_->outputTensor, out), 0);
  EXPECT_EQ(bytes(out), std::vector<uint8_t>(6, 7));
  EXPECT_EQ(bytes(task_->outputTensor), std::vector<uint8_t>(6, 7));
  // The next run writes into the first host tensor, where the output lives; a download into
  // another one moves the output there, and the session keeps its result when that one goes.
  script_.constant = 9;
  ASSERT_EQ(kdnnSessionRun(task_->session), 0);
  ASSERT_EQ(kdnnTensorDownload(task_->outputTensor, task_->outputHostTensor), 0);
  EXPECT_EQ(bytes(task_->outputHostTensor), std::vector<uint8_t>(6, 9));
  EXPECT_EQ(bytes(out), std::vector<uint8_t>(6, 9));
  ASSERT_EQ(kdnnTensorDestroy(task_->outputHostTensor), 0);
  task_->outputHostTensor = nullptr;
  EXPECT_EQ(bytes(task_->outputTensor), std::vector<uint8_t>(6, 9));
  ASSERT_EQ(kdnnTensorDestroy(out), 0);
  EXPECT_EQ(bytes(task_->outputTensor), std::vector<uint8_t>(6, 9));
}

// A packed float input in place: the network sees the packed image, the caller gets its own
// bytes back in the same buffer.
TEST_F(ForwardTest, FloatSpaceToDepthInPlace) {
  Load(3, 5, 12, 1);
  std::vector<uint8_t> img(180);
  std::mt19937 rng(9);
  for (auto& v : img) v = static_cast<uint8_t>(rng());
  std::vector<uint8_t> buf = img;
  ASSERT_EQ(NetForwardProcess(task_, buf.data(), buf.data(), 1, 1, 6, 10), 0);
  ASSERT_EQ(script_.dataType, 8);
  // Element (0, 1) begins with pixel (2, 0) then pixel (3, 0); its second half is row 1.
  EXPECT_EQ(script_.bytes[12], img[6]);
  EXPECT_EQ(script_.bytes[18], img[30 + 6]);
  EXPECT_EQ(buf, img);
}

// Model image sizes that disagree with the tensor: buffers of exactly n bytes against guard
// pages; whatever fits is packed, the rest of the tensor is zero.
TEST_F(ForwardTest, MismatchedModelSizeStaysInsideTheBuffers) {
  struct Case {
    int32_t h, w, d, inh, inw;
    int32_t rowsPacked;  // element rows expected to carry image data
    bool logged;
  };
  const Case cases[] = {{4, 4, 12, 64, 64, 0, true},    {4, 4, 12, 64, 8, 4, true},
                        {4, 4, 12, 4, 4, 2, false},     {3, 5, 12, 7, 11, 3, false},
                        {4, 4, 3, 8, 8, 1, true},       {3, 3, 5, 5, 5, 1, true},
                        {2, 2, 12, 2, 1000001, 0, true}};
  for (const Case& c : cases) {
    NetTaskRelease(task_);
    task_ = nullptr;
    Load(c.h, c.w, c.d);
    const size_t n = static_cast<size_t>(c.h) * c.w * c.d;
    GuardBuffer in(n), out(n);
    std::mt19937 rng(3);
    for (size_t i = 0; i < n; ++i) in.data()[i] = static_cast<uint8_t>(1 + rng() % 255);
    LogCapture log(1);
    ASSERT_EQ(NetForwardProcess(task_, in.data(), out.data(), 0, 1, c.inh, c.inw), 0);
    EXPECT_EQ(!log.lines().empty(), c.logged) << c.h << "x" << c.w << "x" << c.d;
    const size_t packedBytes = static_cast<size_t>(c.rowsPacked) * 12 * (c.inw / 2);
    ASSERT_EQ(script_.bytes.size(), n);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(script_.bytes[i] != 0, i < packedBytes) << i << " case " << c.inh << "x" << c.inw;
  }
}

TEST_F(ForwardTest, OutputTensorSmallerThanTheInputIsRefused) {
  kdnnTestSetShape(1, 4, 4, 3);
  kdnnTestSetOutputShape(1, 2, 2, 3);
  Load(4, 4, 3, 0, false);
  LogCapture log(1);
  std::vector<uint8_t> img(48, 1), out(48, 0xAB);
  EXPECT_EQ(NetForwardProcess(task_, img.data(), out.data(), 0, 0, 4, 4), 2);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(out, std::vector<uint8_t>(48, 0xAB));
}

// ---- vector paths against the scalar rules ----

// Every length up to three times the widest float vector (16 lanes) plus one, and two long ones.
std::vector<size_t> Lengths() {
  std::vector<size_t> ns;
  for (size_t n = 0; n <= 3 * 16 + 1; ++n) ns.push_back(n);
  ns.push_back(1000);
  ns.push_back(4099);
  return ns;
}

TEST(ForwardKernels, UnitFloatConversionMatchesTheDoubleRule) {
  test::ForEachTarget([&](const std::string& target) {
    for (size_t n : Lengths()) {
      GuardBuffer src(n), dst(n * sizeof(float));
      std::mt19937 rng(static_cast<uint32_t>(n));
      for (size_t i = 0; i < n; ++i) src.data()[i] = static_cast<uint8_t>(i < 256 ? i : rng());
      float* f = reinterpret_cast<float*>(dst.data());
      BytesToUnitFloat(src.data(), f, n);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(f[i], static_cast<float>(src.data()[i] / 255.0)) << target << " n=" << n;
    }
  });
}

TEST(ForwardKernels, VectorDequantisationEqualsScalar) {
  const int32_t zs[] = {0,
                        10,
                        128,
                        255,
                        -7,
                        300,
                        std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max()};
  const float ss[] = {0.01f,
                      0.004f,
                      1.0f / 255,
                      0.0039216f,
                      -0.02f,
                      0.0f,
                      1e30f,
                      3e-39f,
                      std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()};
  test::ForEachTarget([&](const std::string& target) {
    for (size_t n : Lengths()) {
      GuardBuffer q(n), out(n);
      std::vector<uint8_t> ref(n);
      std::mt19937 rng(static_cast<uint32_t>(n) + 1);
      for (size_t i = 0; i < n; ++i) q.data()[i] = static_cast<uint8_t>(rng());
      for (int32_t z : zs)
        for (float s : ss) {
          Dequantize(q.data(), out.data(), n, z, s);
          DequantizeScalar(q.data(), ref.data(), n, z, s);
          ASSERT_TRUE(std::equal(ref.begin(), ref.end(), out.data()))
              << target << " n=" << n << " z=" << z << " s=" << s;
          // In place, as the forward pass runs it after unpacking.
          if (n > 0) std::memcpy(out.data(), q.data(), n);
          Dequantize(out.data(), out.data(), n, z, s);
          ASSERT_TRUE(std::equal(ref.begin(), ref.end(), out.data()))
              << target << " in place n=" << n << " z=" << z << " s=" << s;
        }
    }
  });
}

TEST(ForwardKernels, ScalarDequantisationRule) {
  // Every q for a few quantisations, against the rule written out in double-free steps.
  for (int32_t z : {0, 10, 128}) {
    for (float s : {0.01f, 0.004f, 0.0039216f}) {
      std::vector<uint8_t> q(256), out(256);
      for (int i = 0; i < 256; ++i) q[i] = static_cast<uint8_t>(i);
      DequantizeScalar(q.data(), out.data(), 256, z, s);
      for (int i = 0; i < 256; ++i) {
        const float p = (static_cast<float>(i - z) * s) * 255.0f;
        const int t = static_cast<int>(p);
        EXPECT_EQ(out[i], t < 0 ? 0 : (t > 255 ? 255 : t)) << z << " " << s << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarn
