// One loaded network and the forward pass through it.
#ifndef TARN_INFERENCE_NET_TASK_H_
#define TARN_INFERENCE_NET_TASK_H_

#include <cstdint>

#include "src/config/metadata.h"
#include "src/inference/kdnn.h"

namespace tarn {

struct NetTask {
  kdnnNet net;
  kdnnSession session;
  kdnnTensor inputTensor;       // owned by the session
  kdnnTensor inputHostTensor;   // owned by this record
  kdnnTensor outputTensor;      // owned by the session
  kdnnTensor outputHostTensor;  // owned by this record; the input tensor's shape
};

struct NetTaskParam {
  const ModelInfo* modelInfo;
};

// Null on any failure. Out of memory for the session name raises std::bad_alloc; an exception
// from the inference library passes through after everything made so far is released.
NetTask* tarnLoadNetTaskCreate(const NetTaskParam* param);
// The input tensor's batch, height, width and channels as the library reports them.
void NetTaskInputShape(const NetTask* task, int32_t shape[4]);
// Accepts null; always 0.
int32_t NetTaskRelease(NetTask* task);

// Runs the network once on a packed RGB image; output receives as many bytes as the input
// tensor has elements. 0, -1 null argument, -2 no memory, or the library's failing status.
int32_t NetForwardProcess(NetTask* task, const uint8_t* input, uint8_t* output, int32_t device,
                          int32_t space2depth, int32_t inh, int32_t inw);
// The same pass, where the caller can take the result from wherever it ends up: *result is
// output, or the output tensor's own memory when the de-quantisation leaves every byte as it is
// (nothing copied then). *result is set on success only; only read it until the next pass.
int32_t NetForwardRun(NetTask* task, const uint8_t* input, uint8_t* output, const uint8_t** result,
                      int32_t device, int32_t space2depth, int32_t inh, int32_t inw);

// Host tensor memory the pass reads without a copy: the input host tensor's buffer, when a byte
// device's tensor holds exactly `bytes` elements and takes the image unpacked; null otherwise.
// An image written there is left as it is by the pass.
uint8_t* NetImageInput(const NetTask* task, int32_t device, int32_t space2depth, int64_t bytes);
// The output host tensor's buffer when it holds at least `bytes` bytes and the result is not
// packed, else null: the task's own memory, free for a result between passes (the library may
// keep the session's output there, so a packed result is never unpacked into it).
uint8_t* NetImageOutput(const NetTask* task, int32_t space2depth, int64_t bytes);

}  // namespace tarn

#endif  // TARN_INFERENCE_NET_TASK_H_
