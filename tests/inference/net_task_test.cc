// Creating and releasing a network task against the scripted inference stand-in.
#include "src/inference/net_task.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kdnn/kdnn_test.h"
#include "src/base/mem.h"
#include "tests/api/fifo.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tarn {
namespace {

using test::E;
using test::LogCapture;
using test::LogLine;

int32_t ZeroNet(const void*, int32_t, int32_t count, uint8_t* out, void*) {
  std::memset(out, 0, static_cast<size_t>(count));
  return 0;
}

ModelInfo Model(int32_t device, int32_t powermode, const char* path = "/models/net.bin") {
  ModelInfo m{};
  m.modelOn = 1;
  std::snprintf(m.modelPath, sizeof m.modelPath, "%s", path);
  m.device = device;
  m.powermode = powermode;
  m.inw = m.inh = 1024;
  return m;
}

// Returns a snapshot, so a test must call it again after NetTaskRelease to see the destroy and
// cooldown counters move.
KdnnRecord Rec() {
  KdnnRecord r;
  kdnnTestGetRecord(&r);
  return r;
}

class NetTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kdnnTestReset();
    kdnnTestSetScript(ZeroNet, nullptr);
    kdnnTestSetShape(1, 64, 32, 3);
    liveBlocks_ = MemLiveBlocks();
  }
  void TearDown() override {
    kdnnTestReset();
    // Runs for every test in the fixture, so each failure path is also checked for leaked blocks.
    EXPECT_EQ(MemLiveBlocks(), liveBlocks_);
  }
  int64_t liveBlocks_ = 0;
};

TEST_F(NetTaskTest, NullArgumentsLogAndReturnNull) {
  LogCapture log(1);
  EXPECT_EQ(tarnLoadNetTaskCreate(nullptr), nullptr);
  NetTaskParam param{nullptr};
  EXPECT_EQ(tarnLoadNetTaskCreate(&param), nullptr);
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{E("tarnLoadNetTaskCreate param is null \n"),
                                  E("tarnLoadNetTaskCreate param modelInfo is null \n")}));
  // Both null checks come before the library is touched, so no net was ever made.
  EXPECT_EQ(Rec().netCreated, 0);
  EXPECT_EQ(NetTaskRelease(nullptr), 0);
}

struct SettingsCase {
  int32_t device, powermode;
  int32_t powerMode, hint, inferenceType, dataType;
};

class NetTaskSettings : public NetTaskTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(NetTaskSettings, TablesReachTheLibraryAndReleaseFreesAll) {
  const SettingsCase c = GetParam();
  LogCapture log(4);
  const ModelInfo m = Model(c.device, c.powermode);
  NetTaskParam param{&m};
  NetTask* task = tarnLoadNetTaskCreate(&param);
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(task->net && task->session && task->inputTensor && task->inputHostTensor &&
              task->outputTensor && task->outputHostTensor);
  KdnnRecord r = Rec();
  EXPECT_EQ(r.powerMode, c.powerMode);
  EXPECT_EQ(r.frequencyHint, c.hint);
  EXPECT_EQ(r.inferenceType, c.inferenceType);
  EXPECT_STREQ(r.modelPath, "/models/net.bin");
  EXPECT_STREQ(r.sessionName, "PortraitLowLightEnhance");
  EXPECT_EQ(r.warmups, 1);
  // Shape first, then the data type at index 5: for device 0 the row is {1, 64, 32, 3, 1, 2, 1}.
  // Both host tensors, input and output, must be created with it.
  const int32_t args[7] = {1, 64, 32, 3, 1, c.dataType, 1};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 7; ++i) EXPECT_EQ(r.tensorCreateArgs[k][i], args[i]) << k << " " << i;
  EXPECT_EQ(r.tensorsCreated, 2);

  EXPECT_EQ(NetTaskRelease(task), 0);
  // A fresh snapshot, since the earlier one predates the release. The single cooldown pairs with
  // the single warmup of creation.
  r = Rec();
  EXPECT_EQ(r.tensorsDestroyed, 2);
  EXPECT_EQ(r.cooldowns, 1);
  EXPECT_EQ(r.netDestroyed, 1);
}

// Device selects the inference and data types, powermode the power mode and hint. Powermodes 7 and
// -1 lie outside the table and give the same 1 and 100 as powermode 0, without a log line.
INSTANTIATE_TEST_SUITE_P(Tables, NetTaskSettings,
                         ::testing::Values(SettingsCase{0, 0, 1, 100, 7, 2},
                                           SettingsCase{1, 1, 0, 75, 8, 8},
                                           SettingsCase{2, 2, 2, 50, 6, 2},
                                           SettingsCase{3, 7, 1, 100, 11, 2},
                                           SettingsCase{0, -1, 1, 100, 7, 2}));

TEST_F(NetTaskTest, UnsupportedDeviceDestroysTheNet) {
  // The values just outside the accepted devices 0 to 3.
  for (int32_t device : {4, -1}) {
    // Counters would add up over the two rounds and break the expected 1s below. The reset also
    // drops the script, so it is installed again.
    kdnnTestReset();
    kdnnTestSetScript(ZeroNet, nullptr);
    LogCapture log(1);
    const ModelInfo m = Model(device, 0);
    NetTaskParam param{&m};
    EXPECT_EQ(tarnLoadNetTaskCreate(&param), nullptr);
    EXPECT_EQ(log.lines(), std::vector<LogLine>{E("no support device type!! \n")});
    const KdnnRecord r = Rec();
    EXPECT_EQ(r.netCreated, 1);
    EXPECT_EQ(r.netDestroyed, 1);
    // None of the table's types, so no inference type was set before the refusal.
    EXPECT_EQ(r.inferenceType, -1);
    EXPECT_STREQ(r.modelPath, "");  // the load is never attempted
  }
}

struct FaultCase {
  int32_t op;
  const char* line;     // null: no line
  int32_t hostTensors;  // host tensors made (and destroyed) before the failure
};

class NetTaskFaults : public NetTaskTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(NetTaskFaults, FailingStepLogsItsLineAndDestroysTheNet) {
  const FaultCase c = GetParam();
  kdnnTestFailOp(c.op, 9);
  LogCapture log(1);
  const ModelInfo m = Model(0, 0);
  NetTaskParam param{&m};
  EXPECT_EQ(tarnLoadNetTaskCreate(&param), nullptr);
  if (c.line)
    EXPECT_EQ(log.lines(), std::vector<LogLine>{E(c.line)});
  else
    EXPECT_TRUE(log.lines().empty());
  const KdnnRecord r = Rec();
  // Compared with netCreated rather than 1, so that the row where creating the net itself fails
  // fits too.
  EXPECT_EQ(r.netDestroyed, r.netCreated);
  // Holds even for the rows that fail after a successful warmup: this path destroys the net
  // without a cooldown.
  EXPECT_EQ(r.cooldowns, 0);
  EXPECT_EQ(r.tensorsCreated, c.hostTensors);
  EXPECT_EQ(r.tensorsDestroyed, c.hostTensors);
}

// Rows follow the order of creation. The last two expect one host tensor because the input one
// already exists when the output side fails.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, NetTaskFaults,
    ::testing::Values(FaultCase{KDNN_OP_NET_CREATE, nullptr, 0},
                      FaultCase{KDNN_OP_LOAD_MODEL, "LoadModel error !! \n", 0},
                      FaultCase{KDNN_OP_CREATE_SESSION, "CreateSession error !! \n", 0},
                      FaultCase{KDNN_OP_WARMUP, "SessionWarmup error !! \n", 0},
                      FaultCase{KDNN_OP_GET_INPUT_TENSOR, "GetInputTensor error !! \n", 0},
                      FaultCase{KDNN_OP_TENSOR_CREATE, "TensorCreate error !! \n", 0},
                      FaultCase{KDNN_OP_GET_OUTPUT_TENSOR, "GetOutputTensor error !! \n", 1},
                      FaultCase{KDNN_OP_TENSOR_CREATE_SECOND, "OutputTensorCreate error !! \n",
                                1}));

TEST_F(NetTaskTest, SettingResultsAreIgnored) {
  for (int32_t op :
       {KDNN_OP_SET_POWER_MODE, KDNN_OP_SET_FREQUENCY_HINT, KDNN_OP_SET_INFERENCE_TYPE}) {
    kdnnTestFailOp(op, 5);
    LogCapture log(1);
    const ModelInfo m = Model(0, 0);
    NetTaskParam param{&m};
    NetTask* task = tarnLoadNetTaskCreate(&param);
    EXPECT_NE(task, nullptr) << op;
    EXPECT_TRUE(log.lines().empty());
    // Also fine if creation failed above, as releasing null is accepted.
    NetTaskRelease(task);
  }
}

TEST_F(NetTaskTest, RecordAllocationFailureReturnsNullSilently) {
  LogCapture log(1);
  const ModelInfo m = Model(0, 0);
  NetTaskParam param{&m};
  {
    // Fails the first allocation, and only within this scope, so the checks below can allocate
    // again.
    test::AllocFailAt fail(1);
    EXPECT_EQ(tarnLoadNetTaskCreate(&param), nullptr);
  }
  EXPECT_TRUE(log.lines().empty());
  // The task record is allocated before the net, so its failure leaves nothing to destroy.
  EXPECT_EQ(Rec().netCreated, 0);
}

TEST_F(NetTaskTest, OutputHostTensorTakesTheInputShape) {
  kdnnTestSetShape(1, 16, 8, 12);
  kdnnTestSetOutputShape(1, 32, 16, 3);
  const ModelInfo m = Model(1, 0);
  NetTaskParam param{&m};
  NetTask* task = tarnLoadNetTaskCreate(&param);
  ASSERT_NE(task, nullptr);
  // Confirms that the output tensor really has its own shape, 32 high, so the 16 expected of its
  // host tensor can only come from the input.
  EXPECT_EQ(kdnnTensorGetHeight(task->outputTensor), 32);
  const int32_t args[7] = {1, 16, 8, 12, 1, 8, 1};
  const KdnnRecord r = Rec();
  // Index 1 is the second tensor created, the output host tensor; data type 8 goes with device 1.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r.tensorCreateArgs[1][i], args[i]) << i;
  EXPECT_EQ(kdnnTensorGetHeight(task->outputHostTensor), 16);
  EXPECT_EQ(kdnnTensorGetChannel(task->outputHostTensor), 12);
  NetTaskRelease(task);
}

TEST_F(NetTaskTest, EmptyModelPathFailsAtTheRealLoad) {
  kdnnTestReset();  // no script: the stand-in really reads the file
  LogCapture log(1);
  const ModelInfo m = Model(0, 0, "");
  NetTaskParam param{&m};
  EXPECT_EQ(tarnLoadNetTaskCreate(&param), nullptr);
  EXPECT_EQ(log.lines(), std::vector<LogLine>{E("LoadModel error !! \n")});
  EXPECT_EQ(Rec().netDestroyed, 1);
}

TEST_F(NetTaskTest, FileThatIsNotAModelFailsAtTheRealLoad) {
  // Without the script the file below is really read.
  kdnnTestReset();
  const std::string path = std::string(TARN_BINARY_DIR) + "/not_a_model.onnx";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("\x08\x07 this is not a model", f);
  std::fclose(f);
  LogCapture log(1);
  const ModelInfo m = Model(0, 0, path.c_str());
  NetTaskParam param{&m};
  EXPECT_EQ(tarnLoadNetTaskCreate(&param), nullptr);
  EXPECT_EQ(log.lines(), std::vector<LogLine>{E("LoadModel error !! \n")});
  // Reached even when a check above fails, since those are EXPECTs and do not leave the test.
  std::remove(path.c_str());
}

// The stand-in's loader on names that are not regular files: a status, never a block, an
// exception or an endless read (the library refuses them before, a platform library must
// cope all the same).
TEST_F(NetTaskTest, StandInLoaderFailsOnWhatIsNotAFile) {
  kdnnTestReset();
  const test::TempDir tmp("tarn_kdnn");
  const std::string dir = tmp.path(), fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    // Opening a FIFO for reading normally waits for a writer, so the helper must be alive for the
    // whole loop.
    test::FifoUnblocker unblock(fifo);
    for (const std::string& path : {dir, fifo, std::string("/dev/zero")}) {
      SCOPED_TRACE(path);
      // Calls the platform library directly, so no NetTask owns this net and the loop must destroy
      // it itself.
      kdnnNet net = kdnnNetCreate();
      ASSERT_NE(net, nullptr);
      // Starts as success, so a load that throws also fails the status check below.
      int32_t status = 0;
      EXPECT_NO_THROW(status = kdnnNetLoadModelFromPath(net, path.c_str()));
      EXPECT_NE(status, 0);
      kdnnNetDestroy(net);
    }
  }
}

// A declared input too large to hold: refused by the stand-in, nothing allocated or leaked.
TEST_F(NetTaskTest, InputTooLargeToHoldIsRefused) {
  // 2^20 x 2^20 x 3 is 3 x 2^40 elements, far beyond a 32-bit count. The model load still passes;
  // the refusal shows up at session creation.
  kdnnTestSetShape(1, 1 << 20, 1 << 20, 3);
  LogCapture log(1);
  const ModelInfo m = Model(0, 0);
  NetTaskParam param{&m};
  NetTask* task = nullptr;
  EXPECT_NO_THROW(task = tarnLoadNetTaskCreate(&param));
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(log.lines(), std::vector<LogLine>{E("CreateSession error !! \n")});
  EXPECT_EQ(Rec().netCreated, Rec().netDestroyed);
}

}  // namespace
}  // namespace tarn
