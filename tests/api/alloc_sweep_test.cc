// Every heap request of initialisation and of the frame call failing in turn, and every
// inference operation failing in turn: each run reports the failure with an error line, leaks
// nothing, and leaves the output holding the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "include/tarn_portraitlowlighten.h"
#include "platform/kdnn/kdnn_test.h"
#include "platform/sysprop/sysprop.h"
#include "src/api/context.h"
#include "src/base/mem.h"
#include "src/base/tags.h"
#include "tests/api/shot.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/log_capture.h"

namespace tarn::test {
namespace {

// Boolean comparisons: a failure message listing whole frames helps nobody.
bool Same(const Pixels& a, const Pixels& b) { return a == b; }

bool HasErrorLine(const LogCapture& log) {
  for (const LogLine& l : log.lines())
    if (l.prio == 6) return true;
  return false;
}

// The first error line of a run names the place that failed; distinct lines count the sites.
std::string FirstError(const LogCapture& log) {
  for (const LogLine& l : log.lines())
    if (l.prio == 6) return l.text;
  return "";
}

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kdnnTestReset();
    tarnSyspropClear();
    kdnnTestSetScript(BrightenNet, nullptr);
  }
  void TearDown() override { kdnnTestReset(); }

  // A context with one face over the source's middle, the source given, nothing initialised.
  void Prepare(Shot* shot, const ImageBuffer& src, int32_t faceAngle = 0) {
    ASSERT_EQ(shot->SetFace(src.width, src.height, faceAngle), 0);
    ASSERT_EQ(shot->SetSource(src), 0);
  }
  // For a frame: the frame itself as the source when the analysis accepts its size (at least
  // 1024 each way), else an NV21 source of at least 1024 each way that turns enhancement on.
  void PrepareFor(Shot* shot, const ImageBuffer& frame, int32_t faceAngle = 0) {
    if (frame.width >= 1024 && frame.height >= 1024) return Prepare(shot, frame, faceAngle);
    source_ = std::make_unique<GuardImage>(NV21, std::max(frame.width, 1024),
                                           std::max(frame.height, 1024));
    FillGrey(&source_->img, 99);
    Prepare(shot, source_->img);
  }
  std::string Xml(const XmlOptions& o) { return WriteXml(dir_.path(), o); }

  TempDir dir_;
  std::unique_ptr<GuardImage> source_;
};

// ---- initialisation ----

struct InitCase {
  const char* name;
  uint32_t format;
  int32_t w, h;
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class InitSweep : public SweepTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitSweep, EveryAllocationFails) {
  const InitCase& c = GetParam();
  GuardImage src(c.format, c.w, c.h, 4);
  FillGrey(&src.img, 1);
  const std::string xml = Xml({});

  // Requests of a successful initialisation, the context made beforehand.
  int64_t count = 0;
  {
    Shot shot;
    Prepare(&shot, src.img);
    count = CountAllocs([&] { ASSERT_EQ(shot.Init(xml, dir_.path()), 0); });
  }
  ASSERT_GE(count, 1);
  std::set<std::string> sites;
  for (int64_t n = 1; n <= count + 1; ++n) {
    SCOPED_TRACE(n);
    Shot shot;
    Prepare(&shot, src.img);
    const int64_t live = MemLiveBlocks();
    int32_t res;
    LogCapture log(1);
    {
      AllocFailAt fail(n);
      res = shot.Init(xml, dir_.path());
    }
    if (n == count + 1) {
      EXPECT_EQ(res, 0);  // past the last request nothing fails
      continue;
    }
    // Memory, or the network creation that reports every failure as -1.
    EXPECT_TRUE(res == -2 || res == -1) << res;
    EXPECT_TRUE(HasErrorLine(log));
    sites.insert(FirstError(log));
    EXPECT_EQ(shot.ctx->bOpen, 0);
    EXPECT_EQ(shot.ctx->pNetTask, nullptr);
    EXPECT_EQ(shot.ctx->bModelLoaded, 0);
    EXPECT_EQ(MemLiveBlocks(), live) << "leak";
  }
  KdnnRecord rec{};
  kdnnTestGetRecord(&rec);
  EXPECT_EQ(rec.tensorsCreated, rec.tensorsDestroyed);
  RecordProperty("allocations", std::to_string(count));
  std::printf("[ sweep    ] init %s: %lld requests failed in turn, %zu distinct first lines\n",
              c.name, static_cast<long long>(count), sites.size());
}

const InitCase kInitCases[] = {
    {"Nv21Square", NV21, 1024, 1024},      {"Nv12Wide", NV12, 1280, 960},
    {"Bgr24Square", BGR24, 1024, 1024},    {"Rgb24Wide", RGB24, 1280, 1024},
    {"Yuv444Square", YUV444P, 1024, 1024}, {"Yv12Wide", YV12, 1280, 1024},
    {"Bgra32Square", BGRA32, 1024, 1024},
};
INSTANTIATE_TEST_SUITE_P(Sources, InitSweep, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase>& i) { return i.param.name; });

// ---- frame call ----

struct FrameCase {
  const char* name;
  uint32_t format;
  int32_t w, h;
  XmlOptions xml;
  int32_t faceAngle;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameSweep : public SweepTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameSweep, EveryAllocationFails) {
  const FrameCase& c = GetParam();
  GuardImage in(c.format, c.w, c.h, 2);
  FillGrey(&in.img, 2);
  const Pixels want = Snapshot(in.img);
  Shot shot;
  PrepareFor(&shot, in.img, c.faceAngle);
  ASSERT_EQ(shot.Init(Xml(c.xml), dir_.path()), 0);
  ASSERT_EQ(shot.ctx->bOpen, 1);

  int64_t count = 0, mapped = 0;
  {
    GuardImage out(c.format, c.w, c.h);
    // Nothing stays allocated between frames, mapped blocks included.
    const int64_t live = MemLiveBlocks(), liveMapped = MemLiveMappedBlocks();
    count = CountAllocs([&] {
      ASSERT_EQ(shot.Process(in.img, &out.img), 0);
      mapped = MemMappedRequests();
    });
    EXPECT_EQ(MemLiveBlocks(), live);
    EXPECT_EQ(MemLiveMappedBlocks(), liveMapped);
    ASSERT_FALSE(Same(Snapshot(out.img), want)) << "the network's change must show on success";
  }
  // An NV21 frame of the network's size is enhanced in the host's planes and the network's
  // tensors: it takes no block at all, unless the fusion needs the unturned input of a turn.
  if (c.format == NV21 && c.w == 1024 && c.h == 1024 && (c.faceAngle == 0 || !c.xml.fusion)) {
    EXPECT_EQ(count, 0);
    return;
  }
  ASSERT_GE(count, 1);
  // The frame's large images are mapped, so the sweep below fails mapped requests too.
  EXPECT_GE(mapped, 1);
  std::set<std::string> sites;
  for (int64_t n = 1; n <= count; ++n) {
    SCOPED_TRACE(n);
    GuardImage out(c.format, c.w, c.h);
    FillRandom(&out.img, static_cast<uint32_t>(n));
    const int64_t live = MemLiveBlocks(), liveMapped = MemLiveMappedBlocks();
    int32_t res;
    bool failedMapped;
    LogCapture log(1);
    {
      AllocFailAt fail(n);
      res = shot.Process(in.img, &out.img);
      failedMapped = MemFailedRequestWasMapped();
    }
    EXPECT_EQ(MemLiveBlocks(), live) << "leak";
    EXPECT_EQ(MemLiveMappedBlocks(), liveMapped) << "leak";
    EXPECT_NE(res, 0);
    // A large block not obtained is a memory failure like any other.
    if (failedMapped) {
      EXPECT_EQ(res, -2) << FirstError(log);
    }
    EXPECT_TRUE(HasErrorLine(log));
    sites.insert(FirstError(log));
    EXPECT_TRUE(Same(Snapshot(in.img), want)) << "input written";
    EXPECT_TRUE(Same(Snapshot(out.img), want)) << "output lost the input";
    EXPECT_EQ(shot.ctx->bOpen, 1) << "a failed frame changes nothing in the context";
  }
  std::printf(
      "[ sweep    ] process %s: %lld requests (%lld mapped) failed in turn, %zu distinct "
      "first lines\n",
      c.name, static_cast<long long>(count), static_cast<long long>(mapped), sites.size());
}

constexpr XmlOptions kPlain{};
constexpr XmlOptions kFusion{1, 0, 0};
constexpr XmlOptions kSmooth{0, 1, 0};

const FrameCase kFrameCases[] = {
    // The tune-net stage on the host's planes and on converted frames.
    {"Nv21TuneNet", NV21, 1024, 1024, kPlain, 0},
    {"Nv21TuneNetTurned", NV21, 1024, 1024, kFusion, 90},
    {"Nv21TuneNetTurnedPlain", NV21, 1024, 1024, kPlain, 270},
    {"Nv12TuneNetFusion", NV12, 1024, 1024, kFusion, 0},
    {"Bgr24TuneNet", BGR24, 1024, 1024, kFusion, 0},
    {"Yuv444TuneNet", YUV444P, 1024, 1024, kPlain, 180},
    // The down-sampling path, with and without luma smoothing.
    {"Nv21DownSampling", NV21, 1280, 960, kPlain, 0},
    {"Nv12DownSamplingSmooth", NV12, 1280, 960, kSmooth, 0},
    {"Rgb24DownSamplingSmooth", RGB24, 1280, 1024, kSmooth, 0},
    {"Yv12DownSampling", YV12, 1280, 960, kFusion, 0},
};
INSTANTIATE_TEST_SUITE_P(Frames, FrameSweep, ::testing::ValuesIn(kFrameCases),
                         [](const ::testing::TestParamInfo<FrameCase>& i) { return i.param.name; });

// ---- inference operations ----

// The operations whose result nothing relies on (creation settings).
bool Ignored(int op) {
  return op == KDNN_OP_SET_POWER_MODE || op == KDNN_OP_SET_FREQUENCY_HINT ||
         op == KDNN_OP_SET_INFERENCE_TYPE;
}

struct OpCase {
  const char* name;
  uint32_t format;
  int32_t w, h;
};
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class OpSweep : public SweepTest, public ::testing::WithParamInterface<OpCase> {};

TEST_P(OpSweep, EveryOperationFails) {
  const OpCase& c = GetParam();
  GuardImage in(c.format, c.w, c.h);
  FillGrey(&in.img, 3);
  const Pixels want = Snapshot(in.img);
  const std::string xml = Xml({1, 1, 0});
  int initFailures = 0, frameFailures = 0;
  for (int op = KDNN_OP_NET_CREATE; op < KDNN_OP_COUNT; ++op) {
    SCOPED_TRACE(op);
    const int32_t status = 7;
    // During initialisation.
    {
      Shot shot;
      PrepareFor(&shot, in.img);
      const int64_t live = MemLiveBlocks();
      kdnnTestFailOp(op, status);
      LogCapture log(1);
      const int32_t res = shot.Init(xml, dir_.path());
      kdnnTestFailOp(0, 0);
      if (res != 0) {
        ++initFailures;
        EXPECT_EQ(res, -1);  // creation reports every failure as a null task
        EXPECT_TRUE(HasErrorLine(log));
        EXPECT_EQ(shot.ctx->bOpen, 0);
        EXPECT_EQ(shot.ctx->pNetTask, nullptr);
        EXPECT_EQ(MemLiveBlocks(), live) << "leak";
      } else {
        EXPECT_NE(shot.ctx->pNetTask, nullptr);
      }
      // Ops that creation calls must stop it, unless nothing relies on their result.
      KdnnRecord rec{};
      kdnnTestGetRecord(&rec);
      if (Ignored(op)) {
        EXPECT_EQ(res, 0);
      }
      tarnPortraitLowLightEnUnInit(shot.ctx);
      kdnnTestGetRecord(&rec);
      EXPECT_EQ(rec.netCreated, rec.netDestroyed);
      EXPECT_EQ(rec.tensorsCreated, rec.tensorsDestroyed);
      kdnnTestReset();
      kdnnTestSetScript(BrightenNet, nullptr);
    }
    // During the frame call, on a network loaded without faults.
    {
      Shot shot;
      PrepareFor(&shot, in.img);
      ASSERT_EQ(shot.Init(xml, dir_.path()), 0);
      GuardImage out(c.format, c.w, c.h);
      FillRandom(&out.img, 4);
      const int64_t live = MemLiveBlocks();
      kdnnTestFailOp(op, status);
      LogCapture log(1);
      const int32_t res = shot.Process(in.img, &out.img);
      kdnnTestFailOp(0, 0);
      EXPECT_EQ(MemLiveBlocks(), live) << "leak";
      EXPECT_TRUE(Same(Snapshot(in.img), want));
      if (res != 0) {
        ++frameFailures;
        EXPECT_EQ(res, status) << "the library's status is passed up";
        EXPECT_TRUE(HasErrorLine(log));
        EXPECT_TRUE(Same(Snapshot(out.img), want)) << "output lost the input";
      } else {
        EXPECT_FALSE(Same(Snapshot(out.img), want));
      }
      const bool frameOp = op == KDNN_OP_UPLOAD || op == KDNN_OP_RUN || op == KDNN_OP_DOWNLOAD ||
                           op == KDNN_OP_GET_ZERO_POINT || op == KDNN_OP_GET_SCALE;
      EXPECT_EQ(res != 0, frameOp) << res;
    }
    kdnnTestReset();
    kdnnTestSetScript(BrightenNet, nullptr);
  }
  // Creation: every op but the three ignored settings and the five of the frame pass.
  EXPECT_EQ(initFailures, KDNN_OP_COUNT - 1 - 3 - 5);
  EXPECT_EQ(frameFailures, 5);
}

const OpCase kOpCases[] = {
    {"Nv21TuneNet", NV21, 1024, 1024},
    {"Bgr24DownSampling", BGR24, 1280, 960},
};
INSTANTIATE_TEST_SUITE_P(Ops, OpSweep, ::testing::ValuesIn(kOpCases),
                         [](const ::testing::TestParamInfo<OpCase>& i) { return i.param.name; });

// The network's own failure status is the frame's result.
TEST_F(SweepTest, NetworkStatusIsPassedUp) {
  kdnnTestSetScript([](const void*, int32_t, int32_t, uint8_t*, void*) -> int32_t { return 9; },
                    nullptr);
  GuardImage in(NV12, 1280, 960), out(NV12, 1280, 960);
  FillGrey(&in.img, 5);
  Shot shot;
  PrepareFor(&shot, in.img);
  ASSERT_EQ(shot.Init(Xml(kSmooth), dir_.path()), 0);
  const int64_t live = MemLiveBlocks();
  LogCapture log(1);
  EXPECT_EQ(shot.Process(in.img, &out.img), 9);
  EXPECT_TRUE(log.Contains("Error! tarnPortraitLowLightEnProcess, Line = " +
                           std::to_string(tarn::kTagProcessDown) + ", res = 9\n"));
  EXPECT_EQ(MemLiveBlocks(), live);
  EXPECT_TRUE(Same(Snapshot(out.img), Snapshot(in.img)));
}

}  // namespace
}  // namespace tarn::test
