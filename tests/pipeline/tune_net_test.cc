#include "src/pipeline/tune_net.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/kdnn/kdnn_test.h"
#include "src/base/mem.h"
#include "src/base/tags.h"
#include "src/image/convert.h"
#include "src/image/image.h"
#include "src/inference/net_task.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/log_capture.h"

namespace tarn {
namespace {

struct AngleCase {
  int32_t faces;
  int32_t a0, a1;
  FaceRect r0, r1;
  int64_t expect;
};

constexpr FaceRect kBox{0, 0, 100, 100};
constexpr FaceRect kSmall{0, 0, 86, 86};    // 7396 < 7500, three quarters of kBox
constexpr FaceRect kThreeQ{0, 0, 75, 100};  // exactly three quarters

class FaceAngleTest : public ::testing::TestWithParam<AngleCase> {};

TEST_P(FaceAngleTest, QuarterTurn) {
  const AngleCase& c = GetParam();
  FaceRect rects[3] = {c.r0, c.r1, kBox};
  int32_t angles[3] = {c.a0, c.a1, 0};
  const FaceInfo info{rects, c.faces, angles};
  int64_t angle = -1;
  ASSERT_EQ(_getFaceAngle(&info, &angle), 0);
  EXPECT_EQ(angle, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaceAngleTest,
    ::testing::Values(
        // One face: only the bands.
        AngleCase{1, 100, 0, kBox, kBox, 90}, AngleCase{1, 315, 0, kBox, kBox, 0},
        AngleCase{1, -30, 0, kBox, kBox, 0}, AngleCase{1, 226, 0, kBox, kBox, 270},
        AngleCase{1, 225, 0, kBox, kBox, 180}, AngleCase{1, 45, 0, kBox, kBox, 0},
        AngleCase{1, 46, 0, kBox, kBox, 90}, AngleCase{1, 135, 0, kBox, kBox, 90},
        AngleCase{1, 136, 0, kBox, kBox, 180}, AngleCase{1, 314, 0, kBox, kBox, 270},
        AngleCase{1, 400, 0, kBox, kBox, 0},
        // No face still reads the first stored angle.
        AngleCase{0, 100, 0, kBox, kBox, 90},
        // 10 and 350: 350 + trunc(20 x 0.6) = 362, less 360 is 2.
        AngleCase{2, 10, 350, kBox, kBox, 0},
        // 350 and 10: 10 - trunc(20 x 0.6) = -2, plus 360 is 358.
        AngleCase{2, 350, 10, kBox, kBox, 0},
        // 200 and 10: 10 - trunc(170 x 0.6) = -92 + 360 = 268.
        AngleCase{2, 200, 10, kBox, kBox, 270},
        // 100 and 60, equal areas: 60 + 24 = 84.
        AngleCase{2, 100, 60, kBox, kBox, 90},
        // 100 and 300: 300 + trunc(160 x 0.6) = 396, less 360 is 36.
        AngleCase{2, 100, 300, kBox, kBox, 0},
        // 60 and 200: 200 + trunc(-140 x 0.6) = 116.
        AngleCase{2, 60, 200, kBox, kBox, 90},
        // 250 and 60 blend to 60 - trunc(170 x 0.6) + 360 = 318 (0); unblended 250 gives 270.
        // Second face below three quarters: no blend; at exactly three quarters: blend.
        AngleCase{2, 250, 60, kBox, kSmall, 270}, AngleCase{2, 250, 60, kBox, kThreeQ, 0},
        // A smaller first face does not stop the blend: 60 + trunc(110 x 0.6) = 126.
        AngleCase{2, 170, 60, kSmall, kBox, 90},
        // 0 and 180: a stays.
        AngleCase{2, 0, 180, kBox, kBox, 0}, AngleCase{2, 180, 0, kBox, kBox, 180},
        // An empty rectangle, or one inverted in one axis, does not blend.
        AngleCase{2, 250, 60, kBox, FaceRect{0, 0, 0, 100}, 270},
        AngleCase{2, 250, 60, FaceRect{100, 0, 0, 100}, kBox, 270},
        // Inverted in both axes: a positive product, as the plain product gives it.
        AngleCase{2, 250, 60, kBox, FaceRect{100, 100, 0, 0}, 0},
        // Host rectangles whose products exceed 32 bits (and even 63): no overflow, and the
        // areas still compare by size.
        AngleCase{2, 250, 60, FaceRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX},
                  FaceRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, 0},
        AngleCase{2, 250, 60, FaceRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, kBox, 270},
        AngleCase{2, 250, 60, FaceRect{0, 0, 100000, 100000}, FaceRect{0, 0, 90000, 90000}, 0},
        AngleCase{2, 250, 60, FaceRect{0, 0, 100000, 100000}, FaceRect{0, 0, 86000, 86000}, 270},
        // Extreme host angles: differences beyond 32 bits stay defined.
        AngleCase{2, INT32_MAX, INT32_MIN, kBox, kBox, 0},
        AngleCase{2, INT32_MIN, INT32_MAX, kBox, kBox, 0}));

TEST(FaceAngle, NullArguments) {
  FaceRect rects[3] = {kBox, kBox, kBox};
  int32_t angles[3] = {90, 90, 90};
  int64_t angle = 7;
  const FaceInfo ok{rects, 1, angles};
  const FaceInfo noRects{nullptr, 1, angles};
  const FaceInfo noAngles{rects, 1, nullptr};
  EXPECT_EQ(_getFaceAngle(nullptr, &angle), -1);
  EXPECT_EQ(_getFaceAngle(&ok, nullptr), -1);
  EXPECT_EQ(_getFaceAngle(&noRects, &angle), -1);
  EXPECT_EQ(_getFaceAngle(&noAngles, &angle), -1);
  EXPECT_EQ(angle, 7);
}

// ---- The stage, with a scripted network ----

using test::DiffImages;
using test::FillRandom;
using test::GuardImage;

// Not invariant under turns: the output depends on where a byte sits in the tensor.
uint8_t MapByte(uint8_t v, int64_t i) {
  return static_cast<uint8_t>((v >> 1) + 5 * ((i / 3) % 17));
}

struct Script {
  bool positional = false;
  bool throwBadAlloc = false;
  std::vector<uint8_t> seen;  // what the network received
};

int32_t RunScript(const void* input, int32_t dataType, int32_t count, uint8_t* output, void* user) {
  auto* s = static_cast<Script*>(user);
  const uint8_t* in = static_cast<const uint8_t*>(input);
  if (dataType != 2) return 99;
  s->seen.assign(in, in + count);
  if (s->throwBadAlloc) throw std::bad_alloc();
  for (int32_t i = 0; i < count; ++i) output[i] = s->positional ? MapByte(in[i], i) : in[i];
  return 0;
}

struct Shot {
  FaceRect rects[3] = {{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}};
  int32_t angles[3] = {0, 0, 0};
  FaceInfo faces{rects, 1, angles};
  LowLightMetadata meta{};
  TuneNetShot ctx{};
  Shot() {
    ctx.pFaceInfo = &faces;
    ctx.metadata = &meta;
    ctx.fFaceLight = 12.5f;
    ctx.fFullLight = 40.0f;
    for (tarn::ModelInfo* m : {&meta.highIsoModel, &meta.lowIsoModel}) {
      std::strcpy(m->modelPath, "scripted.model");
      m->modelOn = 1;
    }
  }
};

// One loaded scripted network of the given tensor shape.
struct ScriptedNet {
  NetTask* task = nullptr;
  ScriptedNet(Script* script, int32_t h, int32_t w, int32_t d) {
    kdnnTestReset();
    kdnnTestSetScript(&RunScript, script);
    kdnnTestSetShape(1, h, w, d);
    tarn::ModelInfo info{};
    std::strcpy(info.modelPath, "scripted.model");
    const NetTaskParam param{&info};
    task = tarnLoadNetTaskCreate(&param);
  }
  ~ScriptedNet() {
    NetTaskRelease(task);
    kdnnTestReset();
  }
};

ImageBuffer PackedRgb(int32_t w, int32_t h) {
  ImageBuffer img{};
  EXPECT_EQ(_imgAlloc(&img, w, h, RGB24), 0);
  img.stride[0] = 3 * w;
  return img;
}

// Where pixel (x, y) of the unturned image lies in the tensor's packed image, as the turn of
// each angle puts it; tensorWidth is the turned image's width.
int64_t TensorPixel(int64_t angle, int32_t w, int32_t h, int32_t x, int32_t y) {
  switch (angle) {
    case 90:
      return int64_t{x} * h + (h - 1 - y);
    case 270:
      return int64_t{w - 1 - x} * h + y;
    case 180:
      return int64_t{h - 1 - y} * w + x;
    default:
      return int64_t{y} * w + x;
  }
}

// What the stage must produce, step by step from the source, with the turn done by index.
// Also checks that the network saw the turned image.
std::string Expect(const ImageBuffer& src, int64_t angle, const Script& script, bool fusion,
                   ImageBuffer* out) {
  const int32_t w = src.width, h = src.height;
  ImageBuffer nv21{}, rgb = PackedRgb(w, h), res = PackedRgb(w, h);
  const ImageBuffer* yuv = &src;
  if (src.format == NV12) {
    EXPECT_EQ(_imgAlloc(&nv21, w, h, NV21), 0);
    EXPECT_EQ(_imgConvert(&src, &nv21), 0);
    yuv = &nv21;
  }
  EXPECT_EQ(_imgConvert(yuv, &rgb), 0);
  std::string problem;
  if (script.seen.size() != static_cast<size_t>(3) * w * h)
    problem = "network saw " + std::to_string(script.seen.size()) + " bytes";
  for (int32_t y = 0; y < h && problem.empty(); ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int64_t t = 3 * TensorPixel(angle, w, h, x, y);
      for (int k = 0; k < 3; ++k) {
        const uint8_t v = rgb.plane[0][3 * (int64_t{y} * w + x) + k];
        if (script.seen[t + k] != v && problem.empty())
          problem = "network input differs at pixel " + std::to_string(x) + "," + std::to_string(y);
        res.plane[0][3 * (int64_t{y} * w + x) + k] = script.positional ? MapByte(v, t + k) : v;
      }
    }
  }
  if (fusion) {
    EXPECT_EQ(_highLightFusion(&rgb, &src, &res), 0);
  }
  if (src.format == NV12) {
    EXPECT_EQ(_imgConvert(&res, &nv21), 0);
    EXPECT_EQ(_imgConvert(&nv21, out), 0);
  } else {
    EXPECT_EQ(_imgConvert(&res, out), 0);
  }
  _imgFree(&nv21);
  _imgFree(&rgb);
  _imgFree(&res);
  return problem;
}

struct StageCase {
  uint32_t format;
  int32_t angle;  // the face's angle
  bool positional;
  bool fusion;
  int32_t w, h;
};

class TuneNetStage : public ::testing::TestWithParam<StageCase> {};

TEST_P(TuneNetStage, MatchesTheStepsAndTheNetworkSeesTheTurnedImage) {
  const StageCase c = GetParam();
  Script script;
  script.positional = c.positional;
  ScriptedNet net(&script, c.h, c.w, 3);
  ASSERT_NE(net.task, nullptr);
  Shot shot;
  shot.angles[0] = c.angle;
  shot.ctx.pNetTask = net.task;
  shot.meta.lightParam.bEnableHightLightFusion = c.fusion ? 1 : 0;

  GuardImage src(c.format, c.w, c.h), dst(c.format, c.w, c.h, 4), want(c.format, c.w, c.h);
  FillRandom(&src.img, static_cast<uint32_t>(c.angle + c.w));
  FillRandom(&dst.img, 1);
  // Bright areas so the fusion has highlights to work on.
  for (int32_t i = 0; i < c.w * c.h / 3; ++i) src.img.plane[0][i] |= 0xC0;
  const int64_t live = MemLiveBlocks();
  const int64_t requests =
      test::CountAllocs([&] { ASSERT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), 0); });
  EXPECT_EQ(MemLiveBlocks(), live);
  // The network reads its image from its input tensor and leaves its result in the output
  // tensors, and a turn's unturned images use the tensor the pass does not need at the time:
  // only the unturned input that the fusion reads after the pass and NV12's NV21 copies (two
  // planes each) are blocks of their own.
  EXPECT_EQ(requests, (c.angle != 0 && c.fusion ? 1 : 0) + (c.format == NV12 ? 4 : 0));
  const int64_t quarter = c.angle == 100 ? 90 : c.angle;  // 100 degrees is a quarter turn
  EXPECT_EQ(Expect(src.img, quarter, script, c.fusion, &want.img), "");
  EXPECT_EQ(DiffImages(want.img, dst.img), "");

  // The same record as source and destination: the result replaces the source.
  script.seen.clear();
  ASSERT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &src.img), 0);
  EXPECT_EQ(DiffImages(want.img, src.img), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TuneNetStage,
    ::testing::Values(
        StageCase{NV21, 0, false, false, 64, 64}, StageCase{NV21, 90, false, false, 64, 64},
        StageCase{NV21, 180, false, false, 64, 64}, StageCase{NV21, 270, false, false, 64, 64},
        StageCase{NV12, 0, false, false, 64, 64}, StageCase{NV12, 100, false, false, 64, 64},
        StageCase{NV21, 0, true, false, 64, 64}, StageCase{NV21, 90, true, false, 64, 64},
        StageCase{NV21, 180, true, true, 64, 64}, StageCase{NV21, 270, true, true, 64, 64},
        StageCase{NV12, 0, true, true, 64, 64}, StageCase{NV12, 90, true, true, 64, 64},
        StageCase{NV12, 180, true, false, 64, 64}, StageCase{NV12, 270, true, false, 64, 64},
        // Not square, and 3 x width not a multiple of 4: the packed work images still agree.
        StageCase{NV21, 90, true, true, 66, 40}, StageCase{NV12, 270, true, true, 66, 40},
        StageCase{NV21, 180, true, true, 66, 40}, StageCase{NV12, 0, true, true, 66, 40},
        // The frame size the stage runs on in the product.
        StageCase{NV21, 90, true, true, 1024, 1024}));

// Identity network, no turn, no fusion: exactly the NV21 -> RGB -> NV21 round trip.
TEST(TuneNetStageLines, IdentityIsTheColourRoundTripAndLogsItsLines) {
  Script script;
  ScriptedNet net(&script, 64, 64, 3);
  Shot shot;
  shot.ctx.pNetTask = net.task;
  GuardImage src(NV21, 64, 64), dst(NV21, 64, 64), rgb(RGB24, 64, 64), want(NV21, 64, 64);
  FillRandom(&src.img, 9);
  ASSERT_EQ(_imgConvert(&src.img, &rgb.img), 0);
  ASSERT_EQ(_imgConvert(&rgb.img, &want.img), 0);
  test::LogCapture log(3);
  ASSERT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), 0);
  EXPECT_EQ(DiffImages(want.img, dst.img), "");
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[0], test::I("lFaceAngle = 0 \n"));
  EXPECT_EQ(
      log.lines()[1],
      test::I("fFaceLight = 12.500000,fFullLight = 40.000000 pick the HighISO model to load \n"));
  const std::string t = log.lines()[2].text;
  EXPECT_EQ(log.lines()[2].prio, 4);
  EXPECT_EQ(t.rfind("VLowLightTuneNet_NetForward End! time = ", 0), 0u) << t;
  EXPECT_EQ(t.substr(t.size() - 4), "ms \n") << t;

  // Below level 3 there is nothing to say on success.
  test::LogCapture quiet(2);
  ASSERT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), 0);
  EXPECT_TRUE(quiet.lines().empty());
}

// A zero point of 3 moves every byte of the result: it is de-quantised into the output host
// tensor, turned back from there or blended in place by the fusion.
TEST(TuneNetStageLines, ResultDequantisedIntoTheOutputTensor) {
  for (const int32_t angle : {0, 90}) {
    for (const bool fusion : {false, true}) {
      SCOPED_TRACE(angle * 10 + fusion);
      Script script;
      ScriptedNet net(&script, 64, 64, 3);
      kdnnTestSetOutputQuant(3, 0.0039216f);  // a little above 1/255: q - 3 exactly
      Shot shot;
      shot.angles[0] = angle;
      shot.ctx.pNetTask = net.task;
      shot.meta.lightParam.bEnableHightLightFusion = fusion ? 1 : 0;
      GuardImage src(NV21, 64, 64), dst(NV21, 64, 64), rgb(RGB24, 64, 64), res(RGB24, 64, 64),
          want(NV21, 64, 64);
      FillRandom(&src.img, 13);
      for (int32_t i = 0; i < 64 * 20; ++i) src.img.plane[0][i] |= 0xC0;
      ASSERT_EQ(_imgConvert(&src.img, &rgb.img), 0);
      for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 3 * 64; ++x) {
          const uint8_t v = rgb.img.plane[0][int64_t{y} * rgb.img.stride[0] + x];
          res.img.plane[0][int64_t{y} * res.img.stride[0] + x] = v < 3 ? 0 : v - 3;
        }
      if (fusion) {
        ASSERT_EQ(_highLightFusion(&rgb.img, &src.img, &res.img), 0);
      }
      ASSERT_EQ(_imgConvert(&res.img, &want.img), 0);
      ASSERT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), 0);
      EXPECT_EQ(DiffImages(want.img, dst.img), "");
    }
  }
}

// lModelSelect picks the low-ISO model's run parameters: its space-to-depth packing reaches the
// network (pixels (0,0), (1,0), (0,1), (1,1) in the first element).
TEST(TuneNetStageLines, LowIsoModelParametersReachThePass) {
  Script script;
  ScriptedNet net(&script, 32, 32, 12);
  Shot shot;
  shot.ctx.pNetTask = net.task;
  shot.ctx.lModelSelect = 1;
  shot.meta.lowIsoModel.space2depth = 1;
  shot.meta.lowIsoModel.inh = 64;
  shot.meta.lowIsoModel.inw = 64;
  GuardImage src(NV21, 64, 64), dst(NV21, 64, 64), rgb(RGB24, 64, 64), want(NV21, 64, 64);
  FillRandom(&src.img, 11);
  ASSERT_EQ(_imgConvert(&src.img, &rgb.img), 0);
  ASSERT_EQ(_imgConvert(&rgb.img, &want.img), 0);
  test::LogCapture log(3);
  ASSERT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), 0);
  EXPECT_TRUE(log.Contains(
      "fFaceLight = 12.500000,fFullLight = 40.000000 pick the LowISO model to load \n"));
  ASSERT_EQ(script.seen.size(), 64u * 64u * 3u);
  const uint8_t* r0 = rgb.img.plane[0];
  const uint8_t* r1 = rgb.img.plane[0] + rgb.img.stride[0];
  EXPECT_EQ(std::memcmp(script.seen.data(), r0, 6), 0);
  EXPECT_EQ(std::memcmp(script.seen.data() + 6, r1, 6), 0);
  // Identity network: packing and unpacking cancel.
  EXPECT_EQ(DiffImages(want.img, dst.img), "");
}

struct FailCase {
  uint32_t format;
  int32_t angle;
  int32_t tensorSide;  // 64: the image's own size; 32: too small to hold the image
  int64_t allocFail;   // 0: none
  int32_t kdnnOp;      // 0: none
  int32_t status;
  int64_t res;
  std::string line;
};

class TuneNetFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(TuneNetFailure, LogsItsLineAndLeavesTheDestination) {
  const FailCase c = GetParam();
  Script script;
  ScriptedNet net(&script, c.tensorSide, c.tensorSide, 3);
  Shot shot;
  shot.angles[0] = c.angle;
  shot.ctx.pNetTask = net.task;
  shot.meta.lightParam.bEnableHightLightFusion = 1;
  GuardImage src(c.format, 64, 64), dst(c.format, 64, 64), before(c.format, 64, 64);
  FillRandom(&src.img, 21);
  FillRandom(&dst.img, 22);
  ASSERT_EQ(_imgCopy(&dst.img, &before.img), 0);
  if (c.kdnnOp != 0) kdnnTestFailOp(c.kdnnOp, c.status);
  const int64_t live = MemLiveBlocks();
  test::LogCapture log(1);
  int64_t res;
  {
    test::AllocFailAt fail(c.allocFail);
    res = VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img);
  }
  EXPECT_EQ(res, c.res);
  EXPECT_TRUE(log.Contains(c.line)) << ::testing::PrintToString(log.texts());
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(), test::E(c.line));
  EXPECT_EQ(DiffImages(before.img, dst.img), "");
  EXPECT_EQ(MemLiveBlocks(), live);
}

std::string Step(int line, long res) {
  return "Error! VLowLightTuneNet, Line = " + std::to_string(line) +
         ", res = " + std::to_string(res) + "\n";
}

// Heap requests in order. A tensor that cannot hold the image (the pass then refuses it with 2)
// takes every work image: NV12 source: nv21In (2 planes), rgbIn, rgbOut, rotIn, rotOut; NV21:
// rgbIn, rgbOut, rotIn, rotOut. With the image's own tensor (and the fusion on) only the
// unturned input of a turn is a block: NV12: nv21In (2), rgbIn when turned, nv21Out (2).
INSTANTIATE_TEST_SUITE_P(
    Steps, TuneNetFailure,
    ::testing::Values(
        FailCase{NV12, 90, 32, 1, 0, 0, -2, Step(tarn::kTagTuneNv21InAlloc, -2)},
        FailCase{NV12, 90, 32, 2, 0, 0, -2, Step(tarn::kTagTuneNv21InAlloc, -2)},
        FailCase{NV12, 90, 32, 3, 0, 0, -2, Step(tarn::kTagTuneRgbInAllocNv, -2)},
        FailCase{NV12, 90, 32, 4, 0, 0, -2, Step(tarn::kTagTuneRgbOutAlloc, -2)},
        FailCase{NV12, 90, 32, 5, 0, 0, -2, Step(tarn::kTagTuneRotInAllocSwap, -2)},
        FailCase{NV12, 90, 32, 6, 0, 0, -2, Step(tarn::kTagTuneRotOutAllocSwap, -2)},
        FailCase{NV12, 180, 32, 5, 0, 0, -2, Step(tarn::kTagTuneRotInAlloc, -2)},
        FailCase{NV12, 180, 32, 6, 0, 0, -2, Step(tarn::kTagTuneRotOutAlloc, -2)},
        FailCase{NV21, 0, 32, 1, 0, 0, -2, Step(tarn::kTagTuneRgbInAlloc, -2)},
        FailCase{NV21, 0, 32, 2, 0, 0, -2, Step(tarn::kTagTuneRgbOutAlloc, -2)},
        FailCase{NV21, 270, 32, 3, 0, 0, -2, Step(tarn::kTagTuneRotInAllocSwap, -2)},
        FailCase{NV21, 270, 32, 4, 0, 0, -2, Step(tarn::kTagTuneRotOutAllocSwap, -2)},
        FailCase{NV21, 180, 32, 3, 0, 0, -2, Step(tarn::kTagTuneRotInAlloc, -2)},
        FailCase{NV12, 90, 64, 3, 0, 0, -2, Step(tarn::kTagTuneRgbInAllocNv, -2)},
        FailCase{NV12, 90, 64, 4, 0, 0, -2, Step(tarn::kTagTuneNv21OutAlloc, -2)},
        FailCase{NV12, 90, 64, 5, 0, 0, -2, Step(tarn::kTagTuneNv21OutAlloc, -2)},
        FailCase{NV12, 0, 64, 3, 0, 0, -2, Step(tarn::kTagTuneNv21OutAlloc, -2)},
        FailCase{NV21, 270, 64, 1, 0, 0, -2, Step(tarn::kTagTuneRgbInAlloc, -2)},
        FailCase{NV21, 90, 64, 0, KDNN_OP_RUN, 7, 7, "NetForwardProcess error.. res = 7 \n"},
        FailCase{NV12, 0, 64, 0, KDNN_OP_UPLOAD, 5, 5, "NetForwardProcess error.. res = 5 \n"},
        FailCase{NV21, 180, 64, 0, KDNN_OP_DOWNLOAD, -9, -9,
                 "NetForwardProcess error.. res = -9 \n"},
        FailCase{NV21, 0, 64, 0, KDNN_OP_GET_SCALE, 4, 4, "NetForwardProcess error.. res = 4 \n"}));

TEST(TuneNetStageFailures, AnAllocationFailureAlsoLogsTheAllocator) {
  Script script;
  ScriptedNet net(&script, 64, 64, 3);
  Shot shot;
  shot.ctx.pNetTask = net.task;
  shot.angles[0] = 180;  // with the fusion, the unturned input is a block of its own
  shot.meta.lightParam.bEnableHightLightFusion = 1;
  GuardImage src(NV21, 64, 64), dst(NV21, 64, 64);
  FillRandom(&src.img, 3);
  test::LogCapture log(1);
  test::AllocFailAt fail(1);
  EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), -2);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"Error! Alloc 12288 mem failed! Line = " +
                                          std::to_string(tarn::kTagAllocRgb) + ", res = -2\n",
                                      Step(tarn::kTagTuneRgbInAlloc, -2)}));
}

// Two things the pass cannot run with: a tensor that is not the image, and no network.
TEST(TuneNetStageFailures, PassRefusedOrThrowing) {
  GuardImage src(NV21, 64, 64), dst(NV21, 64, 64), before(NV21, 64, 64);
  FillRandom(&src.img, 5);
  FillRandom(&dst.img, 6);
  ASSERT_EQ(_imgCopy(&dst.img, &before.img), 0);
  Shot shot;
  const int64_t live = MemLiveBlocks();
  {
    Script script;
    ScriptedNet net(&script, 32, 64, 3);
    shot.ctx.pNetTask = net.task;
    test::LogCapture log(1);
    EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), 2);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"NetForwardProcess error.. res = 2 \n"});
    EXPECT_TRUE(script.seen.empty());
  }
  {
    shot.ctx.pNetTask = nullptr;
    test::LogCapture log(1);
    EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), -1);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"NetForwardProcess error.. res = -1 \n"});
  }
  EXPECT_EQ(DiffImages(before.img, dst.img), "");
  EXPECT_EQ(MemLiveBlocks(), live);
}

// The out-of-memory exception raised inside the pass: -2, its line, every block released (the
// pass's own work buffers included), destination untouched.
TEST(TuneNetStageFailures, OutOfMemoryExceptionInsideThePass) {
  GuardImage src(NV21, 64, 64), dst(NV21, 64, 64), before(NV21, 64, 64);
  FillRandom(&src.img, 5);
  FillRandom(&dst.img, 6);
  ASSERT_EQ(_imgCopy(&dst.img, &before.img), 0);
  Script script;
  script.throwBadAlloc = true;
  ScriptedNet net(&script, 64, 64, 3);
  Shot shot;
  shot.ctx.pNetTask = net.task;
  shot.angles[0] = 90;
  const int64_t live = MemLiveBlocks();
  {
    test::LogCapture log(1);
    EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), -2);
    EXPECT_EQ(log.lines(), std::vector<test::LogLine>{test::E("NetForward bad_alloc! \n")});
  }
  EXPECT_FALSE(script.seen.empty());
  EXPECT_EQ(DiffImages(before.img, dst.img), "");
  EXPECT_EQ(MemLiveBlocks(), live);
}

TEST(TuneNetStageFailures, RefusesUnusableArgumentsSilently) {
  Script script;
  ScriptedNet net(&script, 64, 64, 3);
  Shot shot;
  shot.ctx.pNetTask = net.task;
  GuardImage src(NV21, 64, 64), dst(NV21, 64, 64), before(NV21, 64, 64), other(NV21, 64, 62),
      nv12(NV12, 64, 64), gray(GRAY8, 64, 64);
  FillRandom(&src.img, 1);
  FillRandom(&dst.img, 2);
  FillRandom(&other.img, 3);
  ASSERT_EQ(_imgCopy(&dst.img, &before.img), 0);
  GuardImage otherBefore(NV21, 64, 62);
  ASSERT_EQ(_imgCopy(&other.img, &otherBefore.img), 0);
  ImageBuffer noPlane = src.img;
  noPlane.plane[0] = nullptr;
  ImageBuffer empty = src.img;
  empty.width = 0;
  test::LogCapture log(4);
  EXPECT_EQ(VLowLightTuneNet(0, nullptr, &shot.ctx, &dst.img), -1);
  EXPECT_EQ(VLowLightTuneNet(0, &src.img, nullptr, &dst.img), -1);
  EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, nullptr), -1);
  EXPECT_EQ(VLowLightTuneNet(0, &noPlane, &shot.ctx, &dst.img), -1);
  EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &noPlane), -1);
  shot.faces.prtFace = nullptr;
  EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), -1);
  shot.faces.prtFace = shot.rects;
  shot.faces.plFaceAngle = nullptr;
  EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), -1);
  shot.faces.plFaceAngle = shot.angles;
  shot.ctx.pFaceInfo = nullptr;
  EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), -1);
  shot.ctx.pFaceInfo = &shot.faces;
  shot.ctx.metadata = nullptr;
  EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &dst.img), -1);
  shot.ctx.metadata = &shot.meta;
  EXPECT_EQ(VLowLightTuneNet(0, &empty, &shot.ctx, &dst.img), 2);
  EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &other.img), 2);
  EXPECT_EQ(VLowLightTuneNet(0, &src.img, &shot.ctx, &nv12.img), -4);
  EXPECT_EQ(VLowLightTuneNet(0, &gray.img, &shot.ctx, &gray.img), -4);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(script.seen.empty());
  EXPECT_EQ(DiffImages(before.img, dst.img), "");
  EXPECT_EQ(DiffImages(otherBefore.img, other.img), "");
}

}  // namespace
}  // namespace tarn
