// Host stand-in of the device's inference library. Nets are ONNX files run by OpenCV's DNN
// module; tensors are NHWC to the caller. The output is quantised to bytes with scale 1/255
// and zero point 0. Host tensors are used in place, as a device that maps host buffers does,
// instead of copied: an upload hands the host tensor's memory to the session, which reads it
// when it runs (the caller leaves it as uploaded until then); the first download into a host
// tensor large enough makes it the memory the session's output lives in, so later runs write
// their result there and later downloads have nothing to copy. A host tensor destroyed first
// leaves the session a copy of what it held. Tests can replace the network by a script, make one
// operation fail and read back what was called (kdnn_test.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#pragma GCC visibility push(default)
#include "platform/kdnn/kdnn_test.h"
#include "src/inference/kdnn.h"
#pragma GCC visibility pop

namespace {

// Far above any network of this library (3 M elements), far below what would exhaust a test
// machine: larger tensors are refused with a status, as the device's library does with
// tensors it cannot hold.
constexpr uint64_t kMaxElements = uint64_t{1} << 26;

struct Shape {
  int32_t b = 1, h = 1, w = 1, c = 1;
  // Every side at least 1 and at most kMaxElements elements in all.
  bool Usable() const {
    uint64_t n = 1;
    for (const int32_t d : {b, h, w, c}) {
      if (d < 1) return false;
      n *= static_cast<uint64_t>(d);  // each factor <= 2^31, the product checked at each step
      if (n > kMaxElements) return false;
    }
    return true;
  }
  size_t Count() const {
    if (b < 0 || h < 0 || w < 0 || c < 0) return 0;
    return static_cast<size_t>(h) * static_cast<size_t>(w) * static_cast<size_t>(c) *
           static_cast<size_t>(b);
  }
};

// ---- test-support state (process-wide, behind one mutex) ----
struct TestState {
  KdnnScriptFn script = nullptr;
  void* user = nullptr;
  Shape inShape{1, 1024, 1024, 3};
  Shape outShape{1, 1024, 1024, 3};
  int32_t zeroPoint = 0;
  float scale = 1.0f / 255.0f;
  int32_t failOp = 0;
  int32_t failStatus = 0;
  int32_t tensorCreateCalls = 0;
  int32_t throwOp = 0;
  int32_t throwBadAlloc = 0;
  KdnnRecord record{};
};

std::mutex g_mu;
TestState g_state;

void ClearRecord(KdnnRecord* r) {
  std::memset(r, 0, sizeof(*r));
  r->powerMode = r->frequencyHint = r->inferenceType = -1;
}

struct Init {
  Init() { ClearRecord(&g_state.record); }
} g_init;

// The chosen fault for op, or 0.
int32_t Fault(int32_t op) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_state.failOp == op) return g_state.failStatus != 0 ? g_state.failStatus : -1;
  return 0;
}
bool FaultNull(int32_t op) { return Fault(op) != 0; }

// Test support only: the chosen operation throws, as a library written in C++ might.
void Throw(bool badAlloc) {
  if (badAlloc) throw std::bad_alloc();
  throw std::runtime_error("kdnn test exception");
}
void MaybeThrow(int32_t op) {
  bool badAlloc = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_state.throwOp != op) return;
    badAlloc = g_state.throwBadAlloc != 0;
  }
  Throw(badAlloc);
}

template <class F>
void Record(F&& f) {
  std::lock_guard<std::mutex> lock(g_mu);
  f(g_state.record);
}

}  // namespace

struct kdnnTensor_ {
  Shape shape;
  int32_t dataType = 2;            // 2 bytes, 8 floats
  std::vector<unsigned char> mem;  // host memory (session tensors: their current contents)
  kdnnSession_* owner = nullptr;   // set for the session's own tensors
  bool isOutput = false;
  kdnnTensor_* uploaded = nullptr;     // session input: the host tensor whose memory it reads
  std::vector<kdnnSession_*> readers;  // host tensor: the sessions reading its memory
  kdnnTensor_* downloaded = nullptr;   // session output: the host tensor holding it
  kdnnSession_* writer = nullptr;      // host tensor: the session whose output it holds
};

struct kdnnNet_ {
  cv::dnn::Net net;
  bool loaded = false;
  bool scripted = false;
  KdnnScriptFn script = nullptr;
  void* user = nullptr;
  std::string path;
  Shape inShape, outShape;
  int32_t powerMode = -1, frequencyHint = -1, inferenceType = -1;
  kdnnSession_* session = nullptr;
};

struct kdnnSession_ {
  kdnnNet_* net = nullptr;
  std::string name;
  kdnnTensor_ input, output;
  bool warm = false;
};

namespace {

// ---- uploads: a session input reads its host tensor's memory ----

const kdnnTensor_& InputData(const kdnnSession_* s) {
  return s->input.uploaded ? *s->input.uploaded : s->input;
}

void Unbind(kdnnSession_* s) {
  kdnnTensor_* host = s->input.uploaded;
  if (!host) return;
  host->readers.erase(std::remove(host->readers.begin(), host->readers.end(), s),
                      host->readers.end());
  s->input.uploaded = nullptr;
}

// The sessions reading a host tensor about to go keep what was uploaded.
void KeepUploads(kdnnTensor_* host) {
  for (kdnnSession_* s : host->readers) {
    s->input.uploaded = nullptr;
    try {
      s->input.mem = host->mem;
    } catch (...) {
      s->input.mem.clear();  // the next run refuses the missing input
    }
  }
  host->readers.clear();
}

// The session output's memory: its own, or the host tensor it was downloaded into.
unsigned char* OutputMem(kdnnSession_* s) {
  return s->output.downloaded ? s->output.downloaded->mem.data() : s->output.mem.data();
}

// The session output goes back to its own memory, with the result when `keep`.
void ReleaseOutput(kdnnSession_* s, bool keep) {
  kdnnTensor_* host = s->output.downloaded;
  if (!host) return;
  if (keep) std::memcpy(s->output.mem.data(), host->mem.data(), s->output.mem.size());
  host->writer = nullptr;
  s->output.downloaded = nullptr;
}

void DeleteSession(kdnnSession_* s) {
  if (!s) return;
  Unbind(s);
  ReleaseOutput(s, false);
  delete s;
}

// ---- a minimal protobuf reader, enough for the graph's input and output shapes ----
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  bool ok = true;
  bool Varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) return ok = false;
      const unsigned char b = *p++;
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return ok = false;
  }
  // Next field: number, wire type, and for length-delimited fields the payload.
  bool Next(uint32_t* field, uint32_t* wire, Reader* sub) {
    if (p >= end) return false;
    uint64_t key;
    if (!Varint(&key)) return false;
    *field = static_cast<uint32_t>(key >> 3);
    *wire = static_cast<uint32_t>(key & 7);
    switch (*wire) {
      case 0: {
        uint64_t v;
        if (!Varint(&v)) return false;
        sub->p = sub->end = nullptr;
        sub->value = v;
        return true;
      }
      case 1:
        if (end - p < 8) return ok = false;
        p += 8;
        return true;
      case 5:
        if (end - p < 4) return ok = false;
        p += 4;
        return true;
      case 2: {
        uint64_t len;
        if (!Varint(&len) || len > static_cast<uint64_t>(end - p)) return ok = false;
        sub->p = p;
        sub->end = p + len;
        sub->ok = true;
        p += len;
        return true;
      }
      default:
        return ok = false;
    }
  }
  uint64_t value = 0;
};

struct ValueInfo {
  std::string name;
  std::vector<int64_t> dims;  // -1 for symbolic or missing
};

// ValueInfoProto: 1 name, 2 type { 1 tensor_type { 2 shape { 1 dim { 1 dim_value } } } }
bool ParseValueInfo(Reader r, ValueInfo* out) {
  uint32_t f, w;
  Reader s{nullptr, nullptr};
  while (r.Next(&f, &w, &s)) {
    if (f == 1 && w == 2) out->name.assign(reinterpret_cast<const char*>(s.p), s.end - s.p);
    if (f != 2 || w != 2) continue;
    Reader t = s, tt{nullptr, nullptr};
    while (t.Next(&f, &w, &tt)) {
      if (f != 1 || w != 2) continue;
      Reader shp = tt, sh{nullptr, nullptr};
      while (shp.Next(&f, &w, &sh)) {
        if (f != 2 || w != 2) continue;
        Reader dims = sh, d{nullptr, nullptr};
        while (dims.Next(&f, &w, &d)) {
          if (f != 1 || w != 2) continue;
          int64_t v = -1;
          Reader dv = d, x{nullptr, nullptr};
          while (dv.Next(&f, &w, &x))
            if (f == 1 && w == 0) v = static_cast<int64_t>(x.value);
          out->dims.push_back(v);
        }
      }
    }
  }
  return r.ok;
}

// The first graph input that is not an initializer, and the first graph output.
bool ParseModelShapes(const std::vector<unsigned char>& bytes, ValueInfo* in, ValueInfo* out) {
  Reader m{bytes.data(), bytes.data() + bytes.size()};
  uint32_t f, w;
  Reader g{nullptr, nullptr};
  while (m.Next(&f, &w, &g)) {
    if (f != 7 || w != 2) continue;  // ModelProto.graph
    std::set<std::string> inits;
    std::vector<ValueInfo> inputs, outputs;
    Reader gr = g, s{nullptr, nullptr};
    while (gr.Next(&f, &w, &s)) {
      if (w != 2) continue;
      if (f == 5) {  // initializer: TensorProto, name is field 8
        Reader t = s, x{nullptr, nullptr};
        uint32_t f2, w2;
        while (t.Next(&f2, &w2, &x))
          if (f2 == 8 && w2 == 2) inits.emplace(reinterpret_cast<const char*>(x.p), x.end - x.p);
      } else if (f == 11 || f == 12) {
        ValueInfo vi;
        if (!ParseValueInfo(s, &vi)) return false;
        (f == 11 ? inputs : outputs).push_back(vi);
      }
    }
    if (!gr.ok) return false;
    bool found = false;
    for (const ValueInfo& vi : inputs)
      if (!inits.count(vi.name)) {
        *in = vi;
        found = true;
        break;
      }
    if (!found) return false;
    if (!outputs.empty()) *out = outputs[0];
    return true;
  }
  return false;
}

// NCHW dims (batch 1 when missing or symbolic) to NHWC; false if not a usable 4-D shape.
bool NchwToShape(const std::vector<int64_t>& d, Shape* s) {
  if (d.size() != 4) return false;
  for (int i = 1; i < 4; ++i)
    if (d[i] <= 0 || d[i] > (1 << 20)) return false;
  s->b = d[0] > 0 && d[0] <= (1 << 20) ? static_cast<int32_t>(d[0]) : 1;
  s->c = static_cast<int32_t>(d[1]);
  s->h = static_cast<int32_t>(d[2]);
  s->w = static_cast<int32_t>(d[3]);
  return s->Usable();
}

// The whole of a regular file; false for anything else (a FIFO or a device would block or
// never end), without blocking on the open.
bool ReadRegularFile(const char* path, std::vector<unsigned char>* bytes) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes->size()) {
      const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes->resize(got);
  }
  close(fd);
  return ok;
}

void SizeTensor(kdnnTensor_* t, const Shape& s, int32_t dataType) {
  t->shape = s;
  t->dataType = dataType;
  t->mem.assign(s.Count() * (dataType == 8 ? 4 : 1), 0);
}

// The session output buffer holds at least the input's element count: callers read the
// result in the input's shape even where the model's output is smaller.
void SizeOutput(kdnnSession_* s) {
  ReleaseOutput(s, false);  // resized: a host tensor may no longer hold it
  s->output.shape = s->net->outShape;
  s->output.dataType = 2;
  s->output.mem.assign(std::max(s->net->outShape.Count(), s->net->inShape.Count()), 0);
}

int32_t ThreadsFromEnv() {
  const char* v = std::getenv("TARN_KDNN_THREADS");
  if (!v || !*v) return -1;
  return std::atoi(v);
}

// One forward pass of the real network on the session input; quantises into the output.
int32_t RunReal(kdnnSession_* s) {
  kdnnNet_* n = s->net;
  const Shape& is = n->inShape;
  const int sz[4] = {is.b, is.c, is.h, is.w};
  cv::Mat blob(4, sz, CV_32F);
  float* dst = blob.ptr<float>();
  const size_t plane = static_cast<size_t>(is.h) * is.w;
  const kdnnTensor_& in = InputData(s);
  const size_t count = is.Count();
  if (in.mem.size() < count * (in.dataType == 8 ? 4 : 1)) return 7;
  for (size_t i = 0; i < count; ++i) {
    const size_t c = i % is.c, pix = (i / is.c) % plane, b = i / (plane * is.c);
    float v;
    if (in.dataType == 8) {
      std::memcpy(&v, in.mem.data() + i * 4, 4);
    } else {
      v = in.mem[i] / 255.0f;
    }
    dst[(b * is.c + c) * plane + pix] = v;
  }
  cv::Mat out;
  try {
    n->net.setInput(blob);
    out = n->net.forward();
  } catch (const cv::Exception&) {
    return 3;
  }
  if (out.dims != 4 || out.type() != CV_32F) return 4;
  Shape os;
  os.b = out.size[0];
  os.c = out.size[1];
  os.h = out.size[2];
  os.w = out.size[3];
  if (os.Count() != n->outShape.Count() || os.c != n->outShape.c) {
    n->outShape = os;
    SizeOutput(s);
  }
  n->outShape = os;
  s->output.shape = os;
  const float* src = out.ptr<float>();
  const size_t oplane = static_cast<size_t>(os.h) * os.w;
  unsigned char* q = OutputMem(s);
  for (size_t b = 0; b < static_cast<size_t>(os.b); ++b)
    for (size_t c = 0; c < static_cast<size_t>(os.c); ++c)
      for (size_t p = 0; p < oplane; ++p) {
        float v = src[(b * os.c + c) * oplane + p];
        v = std::isnan(v) ? 0.0f : std::min(1.0f, std::max(0.0f, v));
        q[(b * oplane + p) * os.c + c] = static_cast<unsigned char>(std::lround(v * 255.0f));
      }
  return 0;
}

int32_t RunRealNoThrow(kdnnSession_* s) {
  try {
    return RunReal(s);
  } catch (...) {
    return 6;
  }
}

}  // namespace

extern "C" {

// ---- nets ----
kdnnNet kdnnNetCreate(void) {
  MaybeThrow(KDNN_OP_NET_CREATE);
  if (FaultNull(KDNN_OP_NET_CREATE)) return nullptr;
  kdnnNet_* n = new (std::nothrow) kdnnNet_();
  if (n) Record([](KdnnRecord& r) { ++r.netCreated; });
  return n;
}

int32_t kdnnNetSetPowerMode(kdnnNet net, int32_t mode) {
  Record([&](KdnnRecord& r) { r.powerMode = mode; });
  if (int32_t f = Fault(KDNN_OP_SET_POWER_MODE)) return f;
  if (!net) return 1;
  net->powerMode = mode;
  return 0;
}

int32_t kdnnNetSetFrequencyHint(kdnnNet net, int32_t hint) {
  Record([&](KdnnRecord& r) { r.frequencyHint = hint; });
  if (int32_t f = Fault(KDNN_OP_SET_FREQUENCY_HINT)) return f;
  if (!net) return 1;
  net->frequencyHint = hint;
  return 0;
}

int32_t kdnnNetSetInferenceType(kdnnNet net, int32_t type) {
  Record([&](KdnnRecord& r) { r.inferenceType = type; });
  if (int32_t f = Fault(KDNN_OP_SET_INFERENCE_TYPE)) return f;
  if (!net) return 1;
  net->inferenceType = type;
  return 0;
}

int32_t kdnnNetLoadModelFromPath(kdnnNet net, const char* path) {
  Record([&](KdnnRecord& r) {
    std::snprintf(r.modelPath, sizeof(r.modelPath), "%s", path ? path : "");
  });
  MaybeThrow(KDNN_OP_LOAD_MODEL);
  if (int32_t f = Fault(KDNN_OP_LOAD_MODEL)) return f;
  if (!net || !path) return 1;
  if (net->loaded) return 2;
  net->path = path;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_state.script) {
      net->scripted = true;
      net->script = g_state.script;
      net->user = g_state.user;
      net->loaded = true;
      return 0;
    }
  }
  // Failures are statuses: nothing thrown leaves a C call.
  try {
    std::vector<unsigned char> bytes;
    if (!ReadRegularFile(path, &bytes)) return 3;
    ValueInfo in, out;
    if (bytes.empty() || !ParseModelShapes(bytes, &in, &out) ||
        !NchwToShape(in.dims, &net->inShape))
      return 4;
    if (!NchwToShape(out.dims, &net->outShape)) net->outShape = net->inShape;
    net->net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (...) {
    return 5;
  }
  if (net->net.empty()) return 5;
  const int32_t threads = ThreadsFromEnv();
  if (threads > 0) cv::setNumThreads(threads);
  net->loaded = true;
  return 0;
}

kdnnSession kdnnNetCreateSession(kdnnNet net, const char* name) {
  Record([&](KdnnRecord& r) {
    std::snprintf(r.sessionName, sizeof(r.sessionName), "%s", name ? name : "");
  });
  MaybeThrow(KDNN_OP_CREATE_SESSION);
  if (FaultNull(KDNN_OP_CREATE_SESSION)) return nullptr;
  if (!net || !net->loaded || net->session) return nullptr;
  if (net->scripted) {
    std::lock_guard<std::mutex> lock(g_mu);
    net->inShape = g_state.inShape;
    net->outShape = g_state.outShape;
  }
  if (!net->inShape.Usable() || !net->outShape.Usable()) return nullptr;
  kdnnSession_* s = new (std::nothrow) kdnnSession_();
  if (!s) return nullptr;
  try {
    s->net = net;
    s->name = name ? name : "";
    s->input.owner = s->output.owner = s;
    s->output.isOutput = true;
    SizeTensor(&s->input, net->inShape, 2);
    SizeOutput(s);
  } catch (...) {
    delete s;
    return nullptr;
  }
  net->session = s;
  return s;
}

int32_t kdnnSessionWarmup(kdnnSession session) {
  Record([](KdnnRecord& r) { ++r.warmups; });
  MaybeThrow(KDNN_OP_WARMUP);
  if (int32_t f = Fault(KDNN_OP_WARMUP)) return f;
  if (!session) return 1;
  if (!session->net->scripted) {
    // One pass on zeros settles the real output shape.
    const int32_t st = RunRealNoThrow(session);
    std::fill(OutputMem(session), OutputMem(session) + session->output.mem.size(), 0);
    if (st != 0) return st;
  }
  session->warm = true;
  return 0;
}

kdnnTensor kdnnSessionGetInputTensorByIndex(kdnnSession session, int32_t index) {
  if (FaultNull(KDNN_OP_GET_INPUT_TENSOR)) return nullptr;
  if (!session || index != 0) return nullptr;
  return &session->input;
}

kdnnTensor kdnnSessionGetOutputTensorByIndex(kdnnSession session, int32_t index) {
  if (FaultNull(KDNN_OP_GET_OUTPUT_TENSOR)) return nullptr;
  if (!session || index != 0) return nullptr;
  return &session->output;
}

int32_t kdnnTensorGetBatch(kdnnTensor t) { return t ? t->shape.b : 0; }
int32_t kdnnTensorGetHeight(kdnnTensor t) { return t ? t->shape.h : 0; }
int32_t kdnnTensorGetWidth(kdnnTensor t) { return t ? t->shape.w : 0; }
int32_t kdnnTensorGetChannel(kdnnTensor t) { return t ? t->shape.c : 0; }

kdnnTensor kdnnTensorCreate(int32_t batch, int32_t height, int32_t width, int32_t channel,
                            int32_t layout, int32_t dataType, int32_t flags) {
  bool fail = false, throws = false, badAlloc = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    const int32_t call = g_state.tensorCreateCalls++;
    if (call < 2) {
      int32_t* a = g_state.record.tensorCreateArgs[call];
      a[0] = batch, a[1] = height, a[2] = width, a[3] = channel;
      a[4] = layout, a[5] = dataType, a[6] = flags;
    }
    fail = g_state.failOp == KDNN_OP_TENSOR_CREATE ||
           (g_state.failOp == KDNN_OP_TENSOR_CREATE_SECOND && call == 1);
    throws = g_state.throwOp == KDNN_OP_TENSOR_CREATE ||
             (g_state.throwOp == KDNN_OP_TENSOR_CREATE_SECOND && call == 1);
    badAlloc = g_state.throwBadAlloc != 0;
  }
  if (throws) Throw(badAlloc);
  if (fail) return nullptr;
  if (!Shape{batch, height, width, channel}.Usable() || (dataType != 2 && dataType != 8))
    return nullptr;
  kdnnTensor_* t = new (std::nothrow) kdnnTensor_();
  if (!t) return nullptr;
  try {
    SizeTensor(t, Shape{batch, height, width, channel}, dataType);
  } catch (...) {
    delete t;
    return nullptr;
  }
  Record([](KdnnRecord& r) { ++r.tensorsCreated; });
  return t;
}

void* kdnnTensorGetHostBuffer(kdnnTensor t) {
  if (!t) return nullptr;
  if (t->uploaded) return t->uploaded->mem.data();
  if (t->downloaded) return t->downloaded->mem.data();
  return t->mem.data();
}

int32_t kdnnTensorUpload(kdnnTensor sessionTensor, kdnnTensor hostTensor) {
  Record([](KdnnRecord& r) { ++r.uploads; });
  if (int32_t f = Fault(KDNN_OP_UPLOAD)) return f;
  if (!sessionTensor || !hostTensor || !sessionTensor->owner || sessionTensor->isOutput ||
      hostTensor->owner)
    return 1;
  if (hostTensor->shape.Count() != sessionTensor->shape.Count()) return 2;
  kdnnSession_* s = sessionTensor->owner;
  if (sessionTensor->uploaded != hostTensor) {
    try {
      hostTensor->readers.push_back(s);
    } catch (...) {
      return 3;
    }
    Unbind(s);
    sessionTensor->uploaded = hostTensor;
  }
  sessionTensor->dataType = hostTensor->dataType;
  return 0;
}

int32_t kdnnSessionRun(kdnnSession session) {
  Record([](KdnnRecord& r) { ++r.runs; });
  MaybeThrow(KDNN_OP_RUN);
  if (int32_t f = Fault(KDNN_OP_RUN)) return f;
  if (!session || !session->warm) return 1;
  kdnnNet_* n = session->net;
  if (!n->scripted) return RunRealNoThrow(session);
  const int32_t count = static_cast<int32_t>(n->inShape.Count());
  const kdnnTensor_& in = InputData(session);
  if (in.mem.size() < static_cast<size_t>(count) * (in.dataType == 8 ? 4 : 1)) return 7;
  return n->script(in.mem.data(), in.dataType, count, OutputMem(session), n->user);
}

int32_t kdnnTensorDownload(kdnnTensor sessionTensor, kdnnTensor hostTensor) {
  Record([](KdnnRecord& r) { ++r.downloads; });
  if (int32_t f = Fault(KDNN_OP_DOWNLOAD)) return f;
  if (!sessionTensor || !hostTensor || !sessionTensor->isOutput || hostTensor->owner) return 1;
  if (sessionTensor->downloaded == hostTensor) return 0;  // the output lives there already
  kdnnSession_* s = sessionTensor->owner;
  // A host tensor holding another session's output hands it back first.
  if (hostTensor->writer) ReleaseOutput(hostTensor->writer, true);
  // Host tensors of another type or shape get as many quantised bytes as fit.
  const size_t size = sessionTensor->mem.size();
  const size_t n = std::min(size, hostTensor->mem.size());
  if (n) std::memcpy(hostTensor->mem.data(), OutputMem(s), n);
  if (n == size) {
    // From here on the output lives in the host tensor.
    ReleaseOutput(s, false);
    sessionTensor->downloaded = hostTensor;
    hostTensor->writer = s;
  }
  return 0;
}

int32_t kdnnTensorGetZeroPoint(kdnnTensor t, int32_t* zeroPoint) {
  if (int32_t f = Fault(KDNN_OP_GET_ZERO_POINT)) return f;
  if (!t || !zeroPoint) return 1;
  if (t->owner && t->owner->net->scripted) {
    std::lock_guard<std::mutex> lock(g_mu);
    *zeroPoint = g_state.zeroPoint;
  } else {
    *zeroPoint = 0;
  }
  return 0;
}

int32_t kdnnTensorGetScale(kdnnTensor t, float* scale) {
  if (int32_t f = Fault(KDNN_OP_GET_SCALE)) return f;
  if (!t || !scale) return 1;
  if (t->owner && t->owner->net->scripted) {
    std::lock_guard<std::mutex> lock(g_mu);
    *scale = g_state.scale;
  } else {
    *scale = 1.0f / 255.0f;
  }
  return 0;
}

int32_t kdnnTensorDestroy(kdnnTensor t) {
  if (!t || t->owner) return 1;  // session tensors belong to their session
  KeepUploads(t);
  if (t->writer) ReleaseOutput(t->writer, true);
  delete t;
  Record([](KdnnRecord& r) { ++r.tensorsDestroyed; });
  return 0;
}

int32_t kdnnSessionCooldown(kdnnSession session) {
  if (!session) return 1;
  session->net->session = nullptr;
  DeleteSession(session);
  Record([](KdnnRecord& r) { ++r.cooldowns; });
  return 0;
}

int32_t kdnnNetDestroy(kdnnNet net) {
  if (!net) return 1;
  // A session not cooled down goes with its net.
  DeleteSession(net->session);
  delete net;
  Record([](KdnnRecord& r) { ++r.netDestroyed; });
  return 0;
}

// ---- test support ----
void kdnnTestReset(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_state = TestState();
  ClearRecord(&g_state.record);
}

void kdnnTestSetScript(KdnnScriptFn fn, void* user) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_state.script = fn;
  g_state.user = user;
}

void kdnnTestSetShape(int32_t batch, int32_t height, int32_t width, int32_t channel) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_state.inShape = g_state.outShape = Shape{batch, height, width, channel};
}

void kdnnTestSetOutputShape(int32_t batch, int32_t height, int32_t width, int32_t channel) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_state.outShape = Shape{batch, height, width, channel};
}

void kdnnTestSetOutputQuant(int32_t zeroPoint, float scale) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_state.zeroPoint = zeroPoint;
  g_state.scale = scale;
}

void kdnnTestFailOp(int32_t op, int32_t status) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_state.failOp = op;
  g_state.failStatus = status;
}

void kdnnTestThrowOp(int32_t op, int32_t badAlloc) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_state.throwOp = op;
  g_state.throwBadAlloc = badAlloc;
}

void kdnnTestGetRecord(KdnnRecord* out) {
  if (!out) return;
  std::lock_guard<std::mutex> lock(g_mu);
  *out = g_state.record;
}

}  // extern "C"
