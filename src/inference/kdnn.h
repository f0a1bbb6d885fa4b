// The device's inference library: the operations the library calls, with their C signatures.
// libkdnn.so provides them. Handles are opaque; every status is 0 for success.
#ifndef TARN_INFERENCE_KDNN_H_
#define TARN_INFERENCE_KDNN_H_

#include <stdint.h>

extern "C" {

typedef struct kdnnNet_* kdnnNet;
typedef struct kdnnSession_* kdnnSession;
typedef struct kdnnTensor_* kdnnTensor;

kdnnNet kdnnNetCreate(void);
int32_t kdnnNetSetPowerMode(kdnnNet net, int32_t mode);
int32_t kdnnNetSetFrequencyHint(kdnnNet net, int32_t hint);
int32_t kdnnNetSetInferenceType(kdnnNet net, int32_t type);
int32_t kdnnNetLoadModelFromPath(kdnnNet net, const char* path);
kdnnSession kdnnNetCreateSession(kdnnNet net, const char* name);
int32_t kdnnSessionWarmup(kdnnSession session);
kdnnTensor kdnnSessionGetInputTensorByIndex(kdnnSession session, int32_t index);
kdnnTensor kdnnSessionGetOutputTensorByIndex(kdnnSession session, int32_t index);
int32_t kdnnTensorGetBatch(kdnnTensor tensor);
int32_t kdnnTensorGetHeight(kdnnTensor tensor);
int32_t kdnnTensorGetWidth(kdnnTensor tensor);
int32_t kdnnTensorGetChannel(kdnnTensor tensor);
// (batch, height, width, channel, 1, data type: 2 bytes or 8 floats, 1)
kdnnTensor kdnnTensorCreate(int32_t batch, int32_t height, int32_t width, int32_t channel,
                            int32_t layout, int32_t dataType, int32_t flags);
void* kdnnTensorGetHostBuffer(kdnnTensor tensor);
int32_t kdnnTensorUpload(kdnnTensor sessionTensor, kdnnTensor hostTensor);
int32_t kdnnSessionRun(kdnnSession session);
int32_t kdnnTensorDownload(kdnnTensor sessionTensor, kdnnTensor hostTensor);
int32_t kdnnTensorGetZeroPoint(kdnnTensor tensor, int32_t* zeroPoint);
int32_t kdnnTensorGetScale(kdnnTensor tensor, float* scale);
int32_t kdnnTensorDestroy(kdnnTensor tensor);
int32_t kdnnSessionCooldown(kdnnSession session);
int32_t kdnnNetDestroy(kdnnNet net);

}  // extern "C"

#endif  // TARN_INFERENCE_KDNN_H_
