#include "src/pipeline/down_sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/kdnn/kdnn_test.h"
#include "src/base/mem.h"
#include "src/base/tags.h"
#include "src/image/image.h"
#include "src/inference/net_task.h"
#include "src/pipeline/box_smooth.h"
#include "src/pipeline/resize.h"
#include "src/pipeline/tune_net.h"
#include "tests/pipeline/stage_fixture.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/allocated_image.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/log_capture.h"

namespace tarn {
namespace {

struct Seen {
  int32_t count = 0;
  int32_t runs = 0;
};

// Identity network: hands its input bytes back.
int32_t Identity(const void* input, int32_t /*dataType*/, int32_t count, uint8_t* output,
                 void* user) {
  auto* seen = static_cast<Seen*>(user);
  seen->count = count;
  ++seen->runs;
  std::memcpy(output, input, static_cast<size_t>(count));
  return 0;
}

// The stage with the identity network counting its runs.
struct Stage : test::DownSamplingStage {
  Seen seen;
  explicit Stage(int32_t smooth = 0) : DownSamplingStage(&Identity, &seen, smooth) {}
};

using test::Img;

// Random luma, neutral chroma: such an image survives the stage's colour round trip exactly,
// so an identity network leaves the reduced image unchanged.
void FillGray(ImageBuffer* img, uint32_t seed) {
  test::FillRandom(img, seed);
  for (int32_t r = 0; r < img->height / 2; ++r)
    std::memset(img->plane[1] + static_cast<int64_t>(r) * img->stride[1], 128,
                static_cast<size_t>(img->width));
}

std::string StepLine(int line, int64_t res) {
  return "Error! VLowLightDownSampling_Simplified, Line = " + std::to_string(line) +
         ", res = " + std::to_string(res) + "\n";
}

TEST(DownSampling, RefusesBeforeAllocating) {
  Stage stage;
  Img src(NV21, 64, 48), dst(NV21, 64, 48), other(NV12, 64, 48), small(NV21, 64, 46);
  Img yv(YV12, 64, 48), yvDst(YV12, 64, 48);
  test::FillRandom(&dst.img, 3);
  Img before(NV21, 64, 48);
  ASSERT_EQ(_imgCopy(&dst.img, &before.img), 0);
  ImageBuffer noPlane = src.img;
  noPlane.plane[0] = nullptr;
  ImageBuffer empty = src.img;
  empty.width = 0;
  DownSamplingShot* ctx = &stage.ctx;
  struct Case {
    const char* what;
    std::function<int64_t()> call;
    int64_t want;
  } cases[] = {
      {"null context",
       [&] { return VLowLightDownSampling_Simplified(0, &src.img, nullptr, &dst.img); }, -1},
      {"null source", [&] { return VLowLightDownSampling_Simplified(0, nullptr, ctx, &dst.img); },
       -1},
      {"null destination",
       [&] { return VLowLightDownSampling_Simplified(0, &src.img, ctx, nullptr); }, -1},
      {"source without plane", [&] { return stage.Run(&noPlane, &dst.img); }, -1},
      {"destination without plane", [&] { return stage.Run(&src.img, &noPlane); }, -1},
      {"empty source", [&] { return stage.Run(&empty, &dst.img); }, 2},
      {"destination size", [&] { return stage.Run(&src.img, &small.img); }, 2},
      {"destination format", [&] { return stage.Run(&src.img, &other.img); }, -4},
      {"source format", [&] { return stage.Run(&yv.img, &yvDst.img); }, -4},
      {"no reduced width",
       [&] {
         ctx->lReducedWidth = 0;
         return stage.Run(&src.img, &dst.img);
       },
       2},
      {"no reduced height",
       [&] {
         ctx->lReducedWidth = 1024;
         ctx->lReducedHeight = 0;
         return stage.Run(&src.img, &dst.img);
       },
       2},
  };
  for (const Case& c : cases) {
    test::LogCapture log(4);
    test::AllocFailAt none(0);
    EXPECT_EQ(c.call(), c.want) << c.what;
    EXPECT_EQ(MemRequests(), 0) << c.what;
    EXPECT_TRUE(log.lines().empty()) << c.what;
  }
  EXPECT_EQ(test::DiffImages(dst.img, before.img), "");
}

// The network leaves the reduced image as it is: the two enlargements cancel sample by sample,
// with or without the luma smoothing in front of the reduction.
TEST(DownSampling, UnchangedReducedImageGivesTheSourceExactly) {
  struct Case {
    uint32_t format;
    int32_t w, h, smooth;
  } cases[] = {
      {NV21, 640, 480, 0}, {NV21, 640, 480, 1}, {NV12, 1280, 720, 1}, {NV12, 2048, 1026, 0}};
  for (const Case& c : cases) {
    Stage stage(c.smooth);
    Img src(c.format, c.w, c.h), dst(c.format, c.w, c.h);
    FillGray(&src.img, 5);
    const int64_t live = MemLiveBlocks();
    ASSERT_EQ(stage.Run(&src.img, &dst.img), 0);
    EXPECT_EQ(test::DiffImages(dst.img, src.img), "")
        << c.w << "x" << c.h << " smooth " << c.smooth;
    EXPECT_EQ(stage.seen.count, 1024 * 1024 * 3);
    EXPECT_EQ(MemLiveBlocks(), live);
  }
}

// A 640 x 480 colour frame goes to the network at 1024 x 1024 and comes back rebuilt:
// clamp(frame - up(reduced) + up(enhanced)), where the reduction starts from the smoothed copy
// when smoothing is on.
TEST(DownSampling, EnlargedForTheNetworkAndRebuilt) {
  for (int32_t smooth : {0, 1}) {
    for (uint32_t f : {NV21, NV12}) {
      Stage stage(smooth);
      Img src(f, 640, 480), dst(f, 640, 480);
      test::FillRandom(&src.img, 9);

      Img copy(f, 640, 480), reduced(f, 1024, 1024), enhanced(f, 1024, 1024);
      Img upBase(f, 640, 480), upEnh(f, 640, 480);
      ASSERT_EQ(_imgCopy(&src.img, &copy.img), 0);
      if (smooth) {
        GrayPlane luma{copy.img.plane[0], copy.img.stride[0], 640, 480}, out{};
        ASSERT_EQ(_grayAlloc(&out, 640, 480), 0);
        ASSERT_EQ(_boxFilter(&luma, &out, 5, 1), 0);
        ASSERT_EQ(_grayCopy(&out, &luma), 0);
        _grayFree(&out);
      }
      ASSERT_EQ(_imgResize(&copy.img, &reduced.img, 1), 0);
      ASSERT_EQ(VLowLightTuneNet(0, &reduced.img, &stage.ctx, &enhanced.img), 0);
      ASSERT_EQ(_imgResize(&reduced.img, &upBase.img, 1), 0);
      ASSERT_EQ(_imgResize(&enhanced.img, &upEnh.img, 1), 0);

      ASSERT_EQ(stage.Run(&src.img, &dst.img), 0);
      EXPECT_EQ(stage.seen.count, 1024 * 1024 * 3);
      EXPECT_EQ(stage.seen.runs, 2);
      bool changed = false;
      for (int p = 0; p < 2; ++p)
        for (int32_t r = 0; r < (p ? 240 : 480); ++r) {
          const int64_t o = static_cast<int64_t>(r) * src.img.stride[p];
          for (int32_t x = 0; x < 640; ++x) {
            const int v =
                src.img.plane[p][o + x] - upBase.img.plane[p][o + x] + upEnh.img.plane[p][o + x];
            ASSERT_EQ(dst.img.plane[p][o + x], std::clamp(v, 0, 255))
                << "smooth " << smooth << " format " << f << " plane " << p << " row " << r << " x "
                << x;
            changed |= dst.img.plane[p][o + x] != src.img.plane[p][o + x];
          }
        }
      // The colour round trip of a random frame is not exact, so the rebuild did add a change.
      EXPECT_TRUE(changed);
    }
  }
}

TEST(DownSampling, SmoothingRefusesFramesTooSmallForItsWindow) {
  for (auto [w, h] : {std::pair{10, 12}, std::pair{12, 10}}) {
    Stage stage(1);
    Img src(NV21, w, h), dst(NV21, w, h), before(NV21, w, h);
    test::FillRandom(&src.img, 1);
    test::FillRandom(&dst.img, 2);
    ASSERT_EQ(_imgCopy(&dst.img, &before.img), 0);
    const int64_t live = MemLiveBlocks();
    test::LogCapture log(1);
    EXPECT_EQ(stage.Run(&src.img, &dst.img), 4);
    EXPECT_EQ(log.lines(),
              (std::vector<test::LogLine>{test::E(StepLine(tarn::kTagDownSmooth, 4))}));
    EXPECT_EQ(test::DiffImages(dst.img, before.img), "");
    EXPECT_EQ(MemLiveBlocks(), live);
    EXPECT_EQ(stage.seen.runs, 0);
  }
  // Without smoothing the same frame goes through.
  Stage stage(0);
  Img src(NV21, 10, 12), dst(NV21, 10, 12);
  FillGray(&src.img, 1);
  EXPECT_EQ(stage.Run(&src.img, &dst.img), 0);
  EXPECT_EQ(test::DiffImages(dst.img, src.img), "");
}

// Heap requests: reduced image (2 planes); with smoothing the copy (2), the temporary luma
// plane and the window sums; then the reduction's scratch.
TEST(DownSampling, ResizeFailureLineDependsOnSmoothing) {
  struct Case {
    int32_t smooth;
    int64_t failAt;
    int line;
  } cases[] = {{1, 7, kTagDownSmoothResize}, {0, 3, kTagDownResize}, {-1, 3, kTagDownResize}};
  for (const Case& c : cases) {
    Stage stage(c.smooth);
    Img src(NV21, 64, 48), dst(NV21, 64, 48), before(NV21, 64, 48);
    test::FillRandom(&src.img, 1);
    test::FillRandom(&dst.img, 2);
    ASSERT_EQ(_imgCopy(&dst.img, &before.img), 0);
    const int64_t live = MemLiveBlocks();
    test::LogCapture log(1);
    int64_t res;
    {
      test::AllocFailAt fail(c.failAt);
      res = stage.Run(&src.img, &dst.img);
    }
    EXPECT_EQ(res, -2);
    EXPECT_EQ(log.texts(), std::vector<std::string>{StepLine(c.line, -2)}) << c.smooth;
    EXPECT_EQ(test::DiffImages(dst.img, before.img), "");
    EXPECT_EQ(MemLiveBlocks(), live);
  }
}

// Every heap request in turn fails: each failure is reported with its step's line and result,
// the destination keeps its bytes and nothing leaks. The steps come in their order.
TEST(DownSampling, EveryAllocationFailureIsReported) {
  Stage stage(1);
  // Turned and with the fusion, the tune-net stage has a block of its own (else it works in
  // the tensors).
  stage.angles[0] = 90;
  stage.meta.lightParam.bEnableHightLightFusion = 1;
  Img src(NV21, 64, 48), dst(NV21, 64, 48), before(NV21, 64, 48);
  test::FillRandom(&src.img, 1);
  test::FillRandom(&dst.img, 2);
  ASSERT_EQ(_imgCopy(&dst.img, &before.img), 0);
  const int64_t total = test::CountAllocs([&] {
                          Img scratch(NV21, 64, 48);
                          ASSERT_EQ(stage.Run(&src.img, &scratch.img), 0);
                        }) -
                        2;  // the scratch destination's planes
  ASSERT_GT(total, 8);
  std::set<int> linesSeen;
  int lastLine = 0;
  for (int64_t n = 1; n <= total; ++n) {
    const int64_t live = MemLiveBlocks();
    test::LogCapture log(1);
    int64_t res;
    {
      test::AllocFailAt fail(n);
      res = stage.Run(&src.img, &dst.img);
    }
    ASSERT_NE(res, 0) << n;
    ASSERT_FALSE(log.lines().empty()) << n;
    const std::string last = log.lines().back().text;
    int line = 0;
    long logged = 0;
    ASSERT_EQ(
        std::sscanf(last.c_str(), "Error! VLowLightDownSampling_Simplified, Line = %d, res = %ld",
                    &line, &logged),
        2)
        << n << ": " << last;
    EXPECT_EQ(logged, res) << n;
    EXPECT_GE(line, lastLine) << n;
    lastLine = line;
    linesSeen.insert(line);
    EXPECT_EQ(test::DiffImages(dst.img, before.img), "") << n;
    EXPECT_EQ(MemLiveBlocks(), live) << n;
  }
  EXPECT_EQ(linesSeen, (std::set<int>{kTagDownReducedAlloc, kTagDownSmoothAlloc, kTagDownSmooth,
                                      kTagDownSmoothResize, kTagDownBaseAlloc, kTagDownTuneNet,
                                      kTagDownRebuild}));
  // The temporary plane of the smoothing logs its own line first.
  test::LogCapture log(1);
  test::AllocFailAt fail(5);
  EXPECT_EQ(stage.Run(&src.img, &dst.img), -2);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"Error! Alloc 3200 mem failed! Line = " +
                                          std::to_string(tarn::kTagGrayAlloc) + ", res = -2\n",
                                      "Error! VBlkSmooth_opt, Line = " +
                                          std::to_string(tarn::kTagSmoothTmpAlloc) + ", res = -2\n",
                                      StepLine(tarn::kTagDownSmooth, -2)}));
}

TEST(DownSampling, TuneNetFailureLeavesTheDestination) {
  Stage stage(0);
  Img src(NV12, 320, 240), dst(NV12, 320, 240), before(NV12, 320, 240);
  test::FillRandom(&src.img, 1);
  test::FillRandom(&dst.img, 2);
  ASSERT_EQ(_imgCopy(&dst.img, &before.img), 0);
  kdnnTestFailOp(KDNN_OP_RUN, 7);
  const int64_t live = MemLiveBlocks();
  test::LogCapture log(1);
  EXPECT_EQ(stage.Run(&src.img, &dst.img), 7);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(), test::E(StepLine(tarn::kTagDownTuneNet, 7)));
  EXPECT_EQ(test::DiffImages(dst.img, before.img), "");
  EXPECT_EQ(MemLiveBlocks(), live);
}

}  // namespace
}  // namespace tarn
