// Fuzzes sequences of public calls: contexts created and destroyed in any order, faces and
// source records of any value, metadata files of any text, frames of any format and size (in
// guarded planes, some missing or with pitches shorter than their rows), metadata and model
// paths that are FIFOs, folders or devices, networks of any input shape, inference operations
// and heap requests failing on demand. Checks after every frame call that the input is
// unchanged, that a refused frame left the output alone, that a frame left unenhanced (or a
// failed one) holds the input, that the odd edge of an NV12/NV21 output is the host's, and at
// the end of each input that no heap block, tensor or net is left.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "include/tarn_portraitlowlighten.h"
#include "platform/kdnn/kdnn_test.h"
#include "platform/sysprop/sysprop.h"
#include "src/api/context.h"
#include "src/base/log.h"
#include "src/base/mem.h"
#include "tests/support/guard_buffer.h"
#include "tests/support/temp_dir.h"

namespace {

using tarn::test::GuardImage;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_api: %s\n", what);
    abort();
  }
}

std::string g_dir;
std::string g_xml;
// Names that are not regular files: as the metadata file, and as model files (each folder
// holds high.kdnn and low.kdnn of one kind).
std::string g_fifo, g_subdir;
std::string g_modelDirs[3];

// The network's input shapes: the two that can serve, near misses, tiny, empty and too large.
constexpr int32_t kShapes[][4] = {
    {1, 1024, 1024, 3},  {1, 1024, 1024, 3}, {1, 512, 512, 12}, {1, 512, 512, 3},
    {1, 1024, 1024, 12}, {2, 1024, 1024, 3}, {1, 1024, 512, 3}, {1, 2048, 2048, 3},
    {1, 4, 4, 3},        {0, 1024, 1024, 3}, {1, -1, 1024, 3},  {1, 1 << 20, 1 << 20, 3}};
bool Fed(const int32_t* s, int space2depth) {
  return space2depth == 1 ? (s[0] == 1 && s[1] == 512 && s[2] == 512 && s[3] == 12)
                          : (s[0] == 1 && s[1] == 1024 && s[2] == 1024 && s[3] == 3);
}

// The network: a cheap change of every byte, or a failing status now and then.
int32_t Script(const void* in, int32_t, int32_t count, uint8_t* out, void* user) {
  const auto* s = static_cast<const uint8_t*>(in);
  const int32_t status = *static_cast<const int32_t*>(user);
  for (int32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(s[i] + 7);
  return status;
}
int32_t g_scriptStatus = 0;

constexpr uint32_t kFormats[] = {NV21,   NV12,   NV21,  NV12,     BGR24,    RGB24,    YUV444P, YV12,
                                 BGRA32, RGBA32, GRAY8, PACKED32, NV21_S16, NV12_S16, 5};

bool IsNv(uint32_t f) { return f == NV12 || f == NV21; }
bool Converted(uint32_t f) {
  return f == BGR24 || f == RGB24 || f == YUV444P || f == YV12 || f == BGRA32;
}

void Fill(ImageBuffer* img, FuzzedDataProvider& fdp) {
  const uint8_t lo = fdp.ConsumeIntegral<uint8_t>();
  uint32_t x = fdp.ConsumeIntegral<uint32_t>() | 1u;
  const bool bs = img->format == NV21_S16 || img->format == NV12_S16;
  for (int p = 0; p < tarn::test::PlaneCount(img->format); ++p) {
    const size_t row = tarn::test::RowBytes(*img, p);
    for (int32_t r = 0; r < tarn::test::PlaneRows(*img, p); ++r) {
      uint8_t* d = img->plane[p] + static_cast<int64_t>(r) * img->stride[p] * (bs ? 2 : 1);
      for (size_t i = 0; i < row; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        d[i] = static_cast<uint8_t>(lo + (x & 31));
      }
    }
  }
}

// Row bytes of every plane, in order.
std::vector<uint8_t> Rows(const ImageBuffer& img, int32_t w, int32_t h) {
  ImageBuffer v = img;
  v.width = w;
  v.height = h;
  std::vector<uint8_t> out;
  const bool bs = img.format == NV21_S16 || img.format == NV12_S16;
  for (int p = 0; p < tarn::test::PlaneCount(v.format); ++p) {
    const size_t row = tarn::test::RowBytes(v, p);
    for (int32_t r = 0; r < tarn::test::PlaneRows(v, p); ++r) {
      const uint8_t* d = v.plane[p] + static_cast<int64_t>(r) * v.stride[p] * (bs ? 2 : 1);
      out.insert(out.end(), d, d + row);
    }
  }
  return out;
}

int32_t FrameSide(FuzzedDataProvider& fdp) {
  return fdp.ConsumeIntegralInRange<int>(0, 31) == 0 ? fdp.ConsumeIntegralInRange<int32_t>(-3, 0)
                                                     : fdp.ConsumeIntegralInRange<int32_t>(1, 48);
}

struct Harness {
  static constexpr int kSlots = 2;
  LowLightEnContext* ctx[kSlots] = {};
  // Source images stay valid for the whole input: a second initialisation reads them again.
  std::vector<std::unique_ptr<GuardImage>> sources;
  FuzzedDataProvider& fdp;

  explicit Harness(FuzzedDataProvider& f) : fdp(f) {}

  int space2depth = 0;  // of the last metadata file written

  void WriteXml() {
    space2depth = 0;
    FILE* f = std::fopen(g_xml.c_str(), "w");
    Check(f != nullptr, "xml file");
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0) {
      const std::string raw = fdp.ConsumeRandomLengthString(512);
      std::fwrite(raw.data(), 1, raw.size(), f);
    } else {
      const int noProcess =
          fdp.ConsumeIntegralInRange<int>(0, 7) == 0 ? fdp.ConsumeIntegral<int>() : 0;
      const int useHigh = fdp.ConsumeIntegralInRange<int>(0, 7) != 0;
      const int useLow = fdp.ConsumeIntegralInRange<int>(0, 7) != 0;
      int values[5];
      for (int& v : values)
        v = fdp.ConsumeIntegralInRange<int>(0, 3) == 0 ? fdp.ConsumeIntegralInRange<int>(-10, 300)
                                                       : 0;
      const int fusion = fdp.ConsumeBool();
      const int smooth = fdp.ConsumeBool();
      space2depth = fdp.ConsumeIntegralInRange<int>(0, 3) == 0 ? 1 : 0;
      std::fprintf(f,
                   "<PortraitLowLightEnhance><Platform>1</Platform><NoProcess>%d</NoProcess>"
                   "<ModelPath><PortraitLowLightEnhanceHighISOModel use=\"%d\" "
                   "space2depth=\"%d\">high.kdnn</PortraitLowLightEnhanceHighISOModel>"
                   "<PortraitLowLightEnhancelowISOModel use=\"%d\" space2depth=\"%d\">low.kdnn"
                   "</PortraitLowLightEnhancelowISOModel></ModelPath><LightParam>"
                   "<ModelSwitchLightValue>%d</ModelSwitchLightValue>"
                   "<ModelSwitchLightValue2>%d</ModelSwitchLightValue2>"
                   "<ModelSwitchLightBKValue>%d</ModelSwitchLightBKValue>"
                   "<ModelOffLightValue>%d</ModelOffLightValue>"
                   "<ModelOffLightBKValue>%d</ModelOffLightBKValue>"
                   "<EnableHightLightFusion>%d</EnableHightLightFusion>"
                   "<EnableYSmooth>%d</EnableYSmooth></LightParam></PortraitLowLightEnhance>",
                   noProcess, useHigh, space2depth, useLow, space2depth, values[0], values[1],
                   values[2], values[3], values[4], fusion, smooth);
    }
    std::fclose(f);
  }

  // A fault for the next call: a heap request, an inference operation or the network's status.
  void ArmFaults() {
    switch (fdp.ConsumeIntegralInRange<int>(0, 11)) {
      case 0:
        tarn::MemFailAt(fdp.ConsumeIntegralInRange<int64_t>(1, 40));
        break;
      case 1:
        kdnnTestFailOp(fdp.ConsumeIntegralInRange<int32_t>(KDNN_OP_NET_CREATE, KDNN_OP_COUNT - 1),
                       fdp.ConsumeIntegralInRange<int32_t>(-5, 5) | 1);
        break;
      case 2:
        g_scriptStatus = fdp.ConsumeIntegralInRange<int32_t>(1, 9);
        break;
      default:
        break;
    }
  }
  void DisarmFaults() {
    tarn::MemFailAt(0);
    kdnnTestFailOp(0, 0);
    g_scriptStatus = 0;
  }

  void SetFaces(LowLightEnContext* c) {
    static constexpr int32_t kEdges[] = {0, 1, -1, 1024, 1023, INT32_MAX, INT32_MIN, 2047, 4000};
    FaceRect rects[5];
    int32_t angles[5];
    for (int i = 0; i < 5; ++i) {
      int32_t* v = &rects[i].left;
      for (int k = 0; k < 4; ++k)
        v[k] = fdp.ConsumeBool() ? fdp.PickValueInArray(kEdges)
                                 : fdp.ConsumeIntegralInRange<int32_t>(-64, 1100);
      angles[i] = fdp.ConsumeBool() ? fdp.ConsumeIntegral<int32_t>()
                                    : fdp.ConsumeIntegralInRange<int32_t>(0, 360);
    }
    FaceInfo fi{rects, fdp.ConsumeIntegralInRange<int32_t>(-3, 5), angles};
    const int32_t res = tarnPortraitLowLightEnSetParam(c, PARAM_FACEINFO, &fi);
    Check(res == 0 || res == -1, "face parameter result");
  }

  void SetSource(LowLightEnContext* c) {
    uint32_t f = fdp.PickValueInArray(kFormats);
    int32_t w, h;
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0) {
      f = fdp.ConsumeBool() ? NV21 : NV12;
      w = 1024;
      h = fdp.ConsumeBool() ? 1024 : 1026;
    } else {
      w = FrameSide(fdp);
      h = FrameSide(fdp);
    }
    ImageBuffer rec{};
    if (w >= 1 && h >= 1) {
      sources.push_back(
          std::make_unique<GuardImage>(f, w, h, fdp.ConsumeIntegralInRange<int32_t>(0, 5)));
      Fill(&sources.back()->img, fdp);
      rec = sources.back()->img;
    } else {
      rec.format = f;
      rec.width = w;
      rec.height = h;
    }
    if (fdp.ConsumeIntegralInRange<int>(0, 15) == 0) rec.plane[0] = nullptr;
    if (w >= 1 && h >= 1) Spoil(&rec);
    Check(tarnPortraitLowLightEnSetParam(c, PARAM_IMGSRC, &rec) == 0, "source parameter");
  }

  // Now and then one plane of a record goes missing or one pitch falls below its row (the
  // record's planes stay valid memory); returns 0, or the code the frame call then gives.
  int32_t Spoil(ImageBuffer* rec) {
    if (fdp.ConsumeIntegralInRange<int>(0, 11) != 0) return 0;
    const int planes = tarn::test::PlaneCount(rec->format);
    const int p = fdp.ConsumeIntegralInRange<int>(0, planes - 1);
    if (fdp.ConsumeBool()) {
      rec->plane[p] = nullptr;
      return -1;
    }
    const int64_t row = static_cast<int64_t>(tarn::test::RowBytes(*rec, p)) /
                        (rec->format == NV21_S16 || rec->format == NV12_S16 ? 2 : 1);
    if (row < 1 || rec->format == 5) return 0;  // no row to fall below, or no known layout
    const int64_t pitch = fdp.ConsumeIntegralInRange<int64_t>(0, row - 1);
    rec->stride[p] = static_cast<int32_t>(fdp.ConsumeBool() ? -pitch : pitch);
    return 2;
  }

  void Init(LowLightEnContext* c) {
    WriteXml();
    // Now and then the metadata file or the model files are not regular files.
    const int odd = fdp.ConsumeIntegralInRange<int>(0, 15);
    const char* xml = odd == 1   ? g_fifo.c_str()
                      : odd == 2 ? g_subdir.c_str()
                      : odd == 3 ? "/dev/null"
                                 : g_xml.c_str();
    const char* folder = odd >= 4 && odd <= 6 ? g_modelDirs[odd - 4].c_str() : g_dir.c_str();
    const int32_t* shape = kShapes[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kShapes) - 1)];
    kdnnTestSetShape(shape[0], shape[1], shape[2], shape[3]);
    InitParam p{xml, folder};
    ArmFaults();
    const int64_t bOpen = c->bOpen;
    const int32_t res = tarnPortraitLowLightEnInit(c, &p);
    DisarmFaults();
    if (odd >= 1 && odd <= 3) Check(res == 18 || res == -1, "metadata that is not a file");
    if (odd >= 4 && odd <= 6) Check(res != 0 || c->pNetTask == nullptr, "model that is not a file");
    if (c->pNetTask != nullptr && res == 0) Check(Fed(shape, space2depth), "unusable network kept");
    if (res == 0)
      Check(c->bOpen <= bOpen, "bOpen turned on");
    else if (c->bEnableSetParamImgSrc != 0)
      Check(c->bOpen == 0, "failed init left bOpen on");
    Check(c->bModelLoaded == 0 || c->pNetTask != nullptr, "model flag without a network");
  }

  void Process(LowLightEnContext* c) {
    uint32_t f = fdp.PickValueInArray(kFormats);
    int32_t w, h;
    const int big = fdp.ConsumeIntegralInRange<int>(0, 15);
    if (big == 0) {
      static constexpr int32_t kBig[][2] = {{1024, 1024}, {1280, 960}, {1025, 1024}, {2048, 4}};
      const auto& s = kBig[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kBig) - 1)];
      w = s[0];
      h = s[1];
      if (!IsNv(f) && !Converted(f)) f = NV21;
    } else {
      w = FrameSide(fdp);
      h = FrameSide(fdp);
    }
    const bool usable = w >= 1 && h >= 1;
    const uint32_t of =
        fdp.ConsumeIntegralInRange<int>(0, 15) == 0 ? fdp.PickValueInArray(kFormats) : f;
    const int32_t ow = fdp.ConsumeIntegralInRange<int>(0, 15) == 0 ? w + 2 : w;
    const bool alias = fdp.ConsumeIntegralInRange<int>(0, 15) == 0;
    if (!usable || ow < 1) {
      // Refused by the argument checks before any plane is read.
      GuardImage tiny(NV21, 2, 2);
      ImageBuffer in = tiny.img, out = tiny.img;
      in.plane[2] = out.plane[2] = tiny.img.plane[1];  // every plane a format may need
      in.format = f;
      in.width = w;
      in.height = h;
      out.format = of;
      out.width = ow;
      out.height = h;
      const int32_t res = tarnPortraitLowLightEnProcess(c, &in, &out);
      Check(res == 2 || res == -4, "refused frame result");
      return;
    }
    const int32_t pad = fdp.ConsumeIntegralInRange<int32_t>(0, 5);
    GuardImage in(f, w, h, pad);
    GuardImage out(of, ow, h, fdp.ConsumeIntegralInRange<int32_t>(0, 5));
    Fill(&in.img, fdp);
    Fill(&out.img, fdp);
    ImageBuffer* outRec = alias && of == f && ow == w ? &in.img : &out.img;
    const std::vector<uint8_t> inBefore = Rows(in.img, w, h);
    const std::vector<uint8_t> outBefore = Rows(*outRec, outRec->width, h);
    // Spoilt copies of the records: the images keep their planes for the checks.
    ImageBuffer inArg = in.img, outArg = *outRec;
    const int32_t inSpoilt = Spoil(&inArg);
    const int32_t outSpoilt = outRec == &in.img ? 0 : Spoil(&outArg);
    ArmFaults();
    const int32_t res = tarnPortraitLowLightEnProcess(c, &inArg, &outArg);
    DisarmFaults();
    if (outRec == &in.img) return;  // the host gave one image for both: only no crash or leak
    Check(Rows(in.img, w, h) == inBefore, "input written");
    if (inSpoilt != 0 || outSpoilt != 0) {
      // Missing planes are found first; a short pitch after the sizes and the formats.
      int32_t want = inSpoilt == -1 || outSpoilt == -1 ? -1 : ow != w ? 2 : of != f ? -4 : 2;
      Check(res == want, "spoilt record result");
      Check(Rows(out.img, ow, h) == outBefore, "output written for a spoilt record");
      return;
    }
    if (ow != w || of != f) {
      Check(res == (ow != w ? 2 : -4), "sizes or formats differ");
      Check(Rows(out.img, ow, h) == outBefore, "output written on a refusal");
      return;
    }
    if (res != 0 || c->bOpen == 0) {
      // The output holds the input: the even part for frames worked on in place, everything
      // for converted frames (whose whole input was copied first).
      const int32_t ew = w / 2 * 2, eh = h / 2 * 2;
      if (IsNv(f)) {
        if (ew >= 1 && eh >= 1)
          Check(Rows(out.img, ew, eh) == Rows(in.img, ew, eh), "output lost the input");
      } else if (Converted(f) || f == RGBA32) {
        Check(Rows(out.img, w, h) == inBefore, "output lost the input");
      } else {
        Check(Rows(out.img, w, h) == outBefore, "output written for a format without a copy");
      }
    }
    if (IsNv(f) && (w & 1)) {
      // The odd last column is never written: compare luma rows' last byte.
      for (int32_t r = 0; r < h; ++r) {
        const uint8_t* a = out.img.plane[0] + static_cast<int64_t>(r) * out.img.stride[0] + w - 1;
        Check(*a == outBefore[static_cast<size_t>(r) * w + w - 1], "odd column written");
      }
    }
    if (IsNv(f) && (h & 1)) {
      // Nor the odd last row.
      const uint8_t* a = out.img.plane[0] + static_cast<int64_t>(h - 1) * out.img.stride[0];
      Check(std::memcmp(a, outBefore.data() + static_cast<size_t>(h - 1) * w,
                        static_cast<size_t>(w)) == 0,
            "odd row written");
    }
  }

  void Run() {
    // A bounded number of calls keeps one input fast; longer stories come from the corpus.
    for (int calls = 0; calls < 40 && fdp.remaining_bytes() > 0; ++calls) {
      const int slot = fdp.ConsumeIntegralInRange<int>(0, kSlots - 1);
      LowLightEnContext*& c = ctx[slot];
      switch (fdp.ConsumeIntegralInRange<int>(0, 10)) {
        case 0: {
          const bool hadOne = c != nullptr;
          ArmFaults();
          const int32_t res = tarnPortraitLowLightEnCreate(&c);
          DisarmFaults();
          if (hadOne)
            Check(res == -1, "create into a full slot");
          else
            Check(res == 0 || res == -2, "create result");
          break;
        }
        case 1:
        case 2:
          if (c) SetFaces(c);
          break;
        case 3:
          if (c) SetSource(c);
          break;
        case 4:
          if (c) {
            // A zeroed payload large enough for either record: no faces, no planes.
            alignas(8) const unsigned char payload[sizeof(ImageBuffer)] = {};
            const int32_t key = fdp.ConsumeIntegral<int32_t>();
            const int32_t res = tarnPortraitLowLightEnSetParam(c, key, payload);
            if (key != PARAM_FACEINFO && key != PARAM_IMGSRC) Check(res == 2, "unknown key");
          }
          break;
        case 5:
          if (c) Init(c);
          break;
        case 6:
        case 7:
        case 8:
          if (c) Process(c);
          break;
        case 9:
          Check(tarnPortraitLowLightEnUnInit(c) == 0, "uninit");
          Check(c == nullptr || (c->pNetTask == nullptr && c->bModelLoaded == 0), "uninit kept");
          break;
        default:
          Check(tarnPortraitLowLightEnUnInit(c) == 0, "uninit");
          Check(tarnPortraitLowLightEnDestroy(c) == 0, "destroy");
          c = nullptr;
          break;
      }
    }
    for (LowLightEnContext*& c : ctx) {
      tarnPortraitLowLightEnUnInit(c);
      tarnPortraitLowLightEnDestroy(c);
      c = nullptr;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarn::g_logLevel.store(0);
  // Removed with everything made in it when the fuzzer exits.
  static const tarn::test::TempDir temp("tarn_fuzz_api");
  g_dir = temp.path();
  g_xml = g_dir + "/meta.xml";
  g_fifo = g_dir + "/fifo";
  g_subdir = g_dir + "/sub";
  Check(mkfifo(g_fifo.c_str(), 0600) == 0 && mkdir(g_subdir.c_str(), 0700) == 0, "fifo or folder");
  for (int k = 0; k < 3; ++k) {
    g_modelDirs[k] = g_dir + "/models" + std::to_string(k);
    Check(mkdir(g_modelDirs[k].c_str(), 0700) == 0, "model folder");
    for (const char* m : {"/high.kdnn", "/low.kdnn"}) {
      const std::string f = g_modelDirs[k] + m;
      const int made = k == 0   ? mkfifo(f.c_str(), 0600)
                       : k == 1 ? mkdir(f.c_str(), 0700)
                                : symlink("/dev/zero", f.c_str());
      Check(made == 0, "model file");
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnSyspropClear();  // no dumps
  kdnnTestReset();
  kdnnTestSetShape(1, 1024, 1024, 3);
  kdnnTestSetScript(Script, &g_scriptStatus);
  const int64_t live = tarn::MemLiveBlocks();
  {
    FuzzedDataProvider fdp(data, size);
    Harness h(fdp);
    h.Run();
  }
  Check(tarn::MemLiveBlocks() == live, "heap blocks leaked");
  KdnnRecord rec{};
  kdnnTestGetRecord(&rec);
  Check(rec.netCreated == rec.netDestroyed, "net leaked");
  Check(rec.tensorsCreated == rec.tensorsDestroyed, "tensor leaked");
  return 0;
}
