// tarn-lowlight: puts pictures or raw frames through the library's nine functions, exactly as a
// camera host on the phone would, and writes the result (and a before/after picture).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "include/tarn_portraitlowlighten.h"
#include "platform/sysprop/sysprop.h"
#include "tools/lowlight/frame_io.h"
#include "tools/lowlight/report.h"

#ifndef TARN_DEFAULT_MODEL_DIR
#define TARN_DEFAULT_MODEL_DIR "models"
#endif
#ifndef TARN_FACE_CASCADE
#define TARN_FACE_CASCADE "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
#endif

namespace tarn::tool {
namespace {

enum ExitCode { kOk = 0, kUsage = 1, kInput = 2, kLibrary = 3 };

struct Options {
  std::string input, output, source, sideBySide, report;
  std::string xml = std::string(TARN_DEFAULT_MODEL_DIR) + "/lowlight_metadata.xml";
  std::string models = TARN_DEFAULT_MODEL_DIR;
  std::string formatName;
  std::string frameFormatName;  // pictures handed over in this format
  int32_t width = 0, height = 0;
  std::vector<FaceRect> faces;
  std::vector<int32_t> angles;
  int32_t logLevel = 1;
  bool dump = false;
  bool batch = false;
  bool stats = false;
  int threads = 1;
};

const char* kUsageText =
    "usage: tarn-lowlight [options] INPUT OUTPUT\n"
    "       tarn-lowlight --batch [options] INPUT_DIR OUTPUT_DIR\n"
    "\n"
    "INPUT: a JPEG/PNG picture or a raw frame. Raw frames take size and format from a dump-style\n"
    "name (..._4000X3000.NV21) or from --size/--format. OUTPUT is written by extension: .jpg,\n"
    ".jpeg, .png as a picture, anything else raw in the input's format.\n"
    "\n"
    "  --size WxH             size of a raw input\n"
    "  --format NAME          NV21 NV12 YV12 YUV444P GRAY8 BGR24 RGB24 BGRA32\n"
    "  --frame-format NAME    hand a picture input over as a frame of this format\n"
    "  --face L,T,R,B[,ANGLE] a face rectangle (right/bottom exclusive), up to three;\n"
    "                         without any, faces are found with OpenCV's cascade detector\n"
    "  --source PATH          source image judged at initialisation (default: the frame)\n"
    "  --xml PATH             metadata XML (default: the bundled one)\n"
    "  --models DIR           model folder (default: the bundled models)\n"
    "  --side-by-side PATH    also write a before/after picture\n"
    "  --log-level N          library log level (0 silent .. 4 detail; default 1)\n"
    "  --dump                 turn the library's debug dumps on\n"
    "  --stats                print the mean luma of each face and of the frame, before/after\n"
    "  --report DIR           write an HTML analysis report per shot (with --batch: and an index)\n"
    "  --batch                INPUT and OUTPUT are folders; one context per frame\n"
    "  --threads N            worker threads for --batch (default 1)\n";

const char* ResultMeaning(int32_t res) {
  switch (res) {
    case 0: return "success";
    case -1: return "null argument, missing plane or data, or a size below 1";
    case -2: return "memory not obtained";
    case -4: return "pixel format not handled, or formats that must match differ";
    case 2: return "sizes that must match differ, an unknown key or mode, or a wrong state";
    case 3: return "metadata reader: an argument is null";
    case 4: return "smoothing window does not fit the frame";
    case 6: return "metadata file: no root element, or a model element absent or without text";
    case 18: return "metadata file could not be loaded or is not well-formed XML";
    default: return "status of the inference library";
  }
}

int Fail(int code, const std::string& msg) {
  std::fprintf(stderr, "tarn-lowlight: %s\n", msg.c_str());
  return code;
}

bool ParseInts(const std::string& s, std::vector<long long>* out) {
  out->clear();
  size_t pos = 0;
  while (pos <= s.size()) {
    const size_t comma = s.find(',', pos);
    const std::string part = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (part.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(part.c_str(), &end, 10);
    if (errno || *end) return false;
    out->push_back(v);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

bool FileExists(const std::string& p, bool* isDir = nullptr) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return false;
  if (isDir) *isDir = S_ISDIR(st.st_mode);
  return true;
}

int ParseArgs(int argc, char** argv, Options* o) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsageText, stdout);
      std::exit(kOk);
    } else if (a == "--size") {
      std::vector<long long> n;
      if (!value(&v)) return Fail(kUsage, "--size needs WxH");
      std::replace(v.begin(), v.end(), 'x', ',');
      std::replace(v.begin(), v.end(), 'X', ',');
      if (!ParseInts(v, &n) || n.size() != 2 || n[0] < 1 || n[1] < 1 || n[0] > 65535 || n[1] > 65535)
        return Fail(kUsage, "bad --size '" + v + "' (WxH, 1..65535)");
      o->width = static_cast<int32_t>(n[0]);
      o->height = static_cast<int32_t>(n[1]);
    } else if (a == "--format") {
      if (!value(&o->formatName)) return Fail(kUsage, "--format needs a name");
      uint32_t f;
      if (!ParseFormat(o->formatName, &f)) return Fail(kUsage, "unknown format '" + o->formatName + "'");
    } else if (a == "--frame-format") {
      if (!value(&o->frameFormatName)) return Fail(kUsage, "--frame-format needs a name");
      uint32_t f;
      if (!ParseFormat(o->frameFormatName, &f)) return Fail(kUsage, "unknown format '" + o->frameFormatName + "'");
    } else if (a == "--face") {
      std::vector<long long> n;
      if (!value(&v) || !ParseInts(v, &n) || (n.size() != 4 && n.size() != 5))
        return Fail(kUsage, "bad --face '" + v + "' (L,T,R,B[,ANGLE])");
      for (long long x : n)
        if (x < INT32_MIN || x > INT32_MAX) return Fail(kUsage, "--face value out of range");
      if (o->faces.size() == 3) return Fail(kUsage, "at most three --face options");
      o->faces.push_back(FaceRect{static_cast<int32_t>(n[0]), static_cast<int32_t>(n[1]),
                                  static_cast<int32_t>(n[2]), static_cast<int32_t>(n[3])});
      o->angles.push_back(n.size() == 5 ? static_cast<int32_t>(n[4]) : 0);
    } else if (a == "--source") {
      if (!value(&o->source)) return Fail(kUsage, "--source needs a path");
    } else if (a == "--xml") {
      if (!value(&o->xml)) return Fail(kUsage, "--xml needs a path");
    } else if (a == "--models") {
      if (!value(&o->models)) return Fail(kUsage, "--models needs a folder");
    } else if (a == "--side-by-side") {
      if (!value(&o->sideBySide)) return Fail(kUsage, "--side-by-side needs a path");
    } else if (a == "--log-level") {
      std::vector<long long> n;
      if (!value(&v) || !ParseInts(v, &n) || n.size() != 1) return Fail(kUsage, "bad --log-level");
      o->logLevel = static_cast<int32_t>(n[0]);
    } else if (a == "--report") {
      if (!value(&o->report)) return Fail(kUsage, "--report needs a folder");
    } else if (a == "--dump") {
      o->dump = true;
    } else if (a == "--stats") {
      o->stats = true;
    } else if (a == "--batch") {
      o->batch = true;
    } else if (a == "--threads") {
      std::vector<long long> n;
      if (!value(&v) || !ParseInts(v, &n) || n.size() != 1 || n[0] < 1 || n[0] > 256)
        return Fail(kUsage, "bad --threads (1..256)");
      o->threads = static_cast<int>(n[0]);
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return Fail(kUsage, "unknown option '" + a + "' (see --help)");
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 2) return Fail(kUsage, "need INPUT and OUTPUT (see --help)");
  o->input = pos[0];
  o->output = pos[1];
  return kOk;
}

// Reads a picture or raw frame; size/format from options, else from the dump-style name.
int LoadFrame(const Options& o, const std::string& path, Frame* f) {
  bool isDir = false;
  if (!FileExists(path, &isDir)) return Fail(kInput, "no such file: " + path);
  if (isDir) return Fail(kInput, path + " is a folder");
  std::string err;
  if (IsPictureFile(path)) {
    err = ReadPicture(path, f);
    uint32_t as = 0;
    if (err.empty() && !o.frameFormatName.empty() && ParseFormat(o.frameFormatName, &as) && as != BGR24) {
      cv::Mat bgr = ToBgr(f->img);
      FromBgrAs(bgr, as, f);
    }
  } else {
    int32_t w = o.width, h = o.height;
    uint32_t format = 0;
    int32_t nw = 0, nh = 0;
    uint32_t nf = 0;
    const bool named = ParseRawName(path, &nw, &nh, &nf);
    if (!o.formatName.empty()) ParseFormat(o.formatName, &format);
    if (!format && named) format = nf;
    if (!w && named) {
      w = nw;
      h = nh;
    }
    if (!format) return Fail(kInput, "unknown format of " + path + " (give --format)");
    if (!w) return Fail(kInput, "unknown size of " + path + " (give --size WxH)");
    err = ReadRaw(path, w, h, format, f);
  }
  if (!err.empty()) return Fail(kInput, err);
  return kOk;
}

void DetectFaces(const ImageBuffer& img, std::vector<FaceRect>* faces, std::vector<int32_t>* angles) {
  static std::mutex mutex;
  static cv::CascadeClassifier* cascade = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (!cascade) {
    cascade = new cv::CascadeClassifier();
    if (!cascade->load(TARN_FACE_CASCADE)) {
      std::fprintf(stderr, "tarn-lowlight: face detector not available (%s)\n", TARN_FACE_CASCADE);
      return;
    }
  }
  if (cascade->empty()) return;
  cv::Mat gray;
  cv::cvtColor(ToBgr(img), gray, cv::COLOR_BGR2GRAY);
  cv::equalizeHist(gray, gray);  // dark shots: stretch before detecting
  std::vector<cv::Rect> found;
  const int minSide = std::max(24, std::min(img.width, img.height) / 12);
  cascade->detectMultiScale(gray, found, 1.1, 4, 0, cv::Size(minSide, minSide));
  std::sort(found.begin(), found.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
  for (size_t i = 0; i < found.size() && i < 3; ++i) {
    faces->push_back(FaceRect{found[i].x, found[i].y, found[i].x + found[i].width, found[i].y + found[i].height});
    angles->push_back(0);
  }
}

// Mean full-range luma of a rectangle (clamped into the image), for --stats.
double MeanLuma(const cv::Mat& gray, const FaceRect& r) {
  const int l = std::clamp(r.left, 0, gray.cols), t = std::clamp(r.top, 0, gray.rows);
  const int rr = std::clamp(r.right, 0, gray.cols), b = std::clamp(r.bottom, 0, gray.rows);
  if (rr <= l || b <= t) return 0;
  return cv::mean(gray(cv::Rect(l, t, rr - l, b - t)))[0];
}

void PrintStats(const ImageBuffer& before, const ImageBuffer& after, const std::vector<FaceRect>& faces) {
  cv::Mat g0, g1;
  cv::cvtColor(ToBgr(before), g0, cv::COLOR_BGR2GRAY);
  cv::cvtColor(ToBgr(after), g1, cv::COLOR_BGR2GRAY);
  for (size_t i = 0; i < faces.size(); ++i)
    std::printf("face %zu mean luma: %.1f -> %.1f\n", i, MeanLuma(g0, faces[i]), MeanLuma(g1, faces[i]));
  std::printf("frame mean luma: %.1f -> %.1f\n", cv::mean(g0)[0], cv::mean(g1)[0]);
}

cv::Mat SideBySide(const ImageBuffer& before, const ImageBuffer& after) {
  cv::Mat a = ToBgr(before), b = ToBgr(after), out;
  cv::hconcat(a, b, out);
  const int maxW = 2400;
  if (out.cols > maxW) cv::resize(out, out, cv::Size(maxW, out.rows * maxW / out.cols), 0, 0, cv::INTER_AREA);
  return out;
}

// One shot through the nine functions. Returns the exit code.
int RunOne(const Options& o, const std::string& in, const std::string& out, bool quiet) {
  Frame frame, source, result;
  if (int rc = LoadFrame(o, in, &frame)) return rc;
  if (!o.source.empty()) {
    if (int rc = LoadFrame(o, o.source, &source)) return rc;
  }
  MakeFrame(&result, frame.img.format, frame.img.width, frame.img.height);

  std::vector<FaceRect> faces = o.faces;
  std::vector<int32_t> angles = o.angles;
  if (faces.empty()) DetectFaces(frame.img, &faces, &angles);
  if (!quiet) {
    std::printf("%s: %dx%d %s, %zu face(s)", in.c_str(), frame.img.width, frame.img.height,
                FormatName(frame.img.format), faces.size());
    for (const FaceRect& r : faces) std::printf(" [%d,%d,%d,%d]", r.left, r.top, r.right, r.bottom);
    std::printf("\n");
  }

  if (!o.report.empty()) BeginCapture();
  LowLightEnContext* ctx = nullptr;
  int32_t res = tarnPortraitLowLightEnCreate(&ctx);
  if (res != 0) {
    tarnPortraitLowLightEnDestroy(ctx);
    return Fail(kLibrary, "create failed: " + std::to_string(res) + " (" + ResultMeaning(res) + ")");
  }
  FaceInfo fi{faces.data(), static_cast<int32_t>(faces.size()), angles.data()};
  tarnPortraitLowLightEnSetParam(ctx, PARAM_FACEINFO, &fi);
  const ImageBuffer& src = o.source.empty() ? frame.img : source.img;
  tarnPortraitLowLightEnSetParam(ctx, PARAM_IMGSRC, &src);
  InitParam ip{o.xml.c_str(), o.models.c_str()};
  res = tarnPortraitLowLightEnInit(ctx, &ip);
  const bool initFailed = res != 0;
  int rc = kOk;
  if (initFailed) {
    rc = Fail(kLibrary, "initialisation refused " + o.xml + ": " + std::to_string(res) + " (" +
                            ResultMeaning(res) + ")");
  } else {
    res = tarnPortraitLowLightEnProcess(ctx, &frame.img, &result.img);
    if (res != 0)
      rc = Fail(kLibrary, "processing " + in + " failed: " + std::to_string(res) + " (" +
                              ResultMeaning(res) + "); the output holds the input");
  }
  tarnPortraitLowLightEnUnInit(ctx);
  tarnPortraitLowLightEnDestroy(ctx);
  if (!o.report.empty()) {
    ShotInput shot;
    shot.name = in.substr(in.find_last_of('/') + 1);
    shot.input = &frame.img;
    shot.output = initFailed ? nullptr : &result.img;
    shot.analysedWidth = src.width / 2 * 2;
    shot.analysedHeight = src.height / 2 * 2;
    shot.faces = faces;
    shot.angles = angles;
    shot.failedStep = res == 0 ? "" : (initFailed ? "initialisation" : "frame call");
    shot.result = res;
    shot.resultMeaning = ResultMeaning(res);
    const std::string err = WriteShotReport(o.report, o.batch ? shot.name : "", shot, EndCapture());
    if (!err.empty() && rc == kOk) rc = Fail(kInput, err);
    if (err.empty() && !quiet) std::printf("wrote %s/report.html\n", o.report.c_str());
  }
  if (rc != kOk) return rc;

  std::string err = WriteFrame(out, result);
  if (!err.empty()) return Fail(kInput, err);
  if (!o.sideBySide.empty() && !cv::imwrite(o.sideBySide, SideBySide(frame.img, result.img)))
    return Fail(kInput, "cannot write " + o.sideBySide);
  if (o.stats) PrintStats(frame.img, result.img, faces);
  if (!quiet) {
    std::printf("wrote %s\n", out.c_str());
    if (!o.sideBySide.empty()) std::printf("wrote %s\n", o.sideBySide.c_str());
  }
  return kOk;
}

int RunBatch(const Options& o) {
  bool isDir = false;
  if (!FileExists(o.input, &isDir) || !isDir) return Fail(kInput, "no such folder: " + o.input);
  if (!FileExists(o.output, &isDir)) {
    if (mkdir(o.output.c_str(), 0755) != 0) return Fail(kInput, "cannot create folder " + o.output);
  } else if (!isDir) {
    return Fail(kInput, o.output + " is not a folder");
  }
  std::vector<std::string> names;
  if (DIR* d = opendir(o.input.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      int32_t w, h;
      uint32_t f;
      if (IsPictureFile(n) || ParseRawName(n, &w, &h, &f)) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) return Fail(kInput, "no pictures or dump-named frames in " + o.input);

  std::atomic<size_t> next{0}, done{0}, failed{0};
  std::mutex printMutex;
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < names.size();) {
      const int rc = RunOne(o, o.input + "/" + names[i], o.output + "/" + names[i], true);
      if (rc != kOk) failed.fetch_add(1);
      const size_t k = done.fetch_add(1) + 1;
      std::lock_guard<std::mutex> lock(printMutex);
      std::fprintf(stderr, "[%zu/%zu] %s %s\n", k, names.size(), names[i].c_str(), rc == kOk ? "ok" : "FAILED");
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < std::min<int>(o.threads, static_cast<int>(names.size())); ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  std::printf("%zu frame(s), %zu failed, results in %s\n", names.size(), failed.load(), o.output.c_str());
  if (!o.report.empty()) {
    const std::string err = WriteBatchIndex(o.report);
    if (!err.empty()) return Fail(kInput, err);
    std::printf("report: %s/index.html\n", o.report.c_str());
  }
  return failed ? kLibrary : kOk;
}

}  // namespace
}  // namespace tarn::tool

int main(int argc, char** argv) {
  using namespace tarn::tool;
  Options o;
  if (int rc = ParseArgs(argc, argv, &o)) return rc;
  // The report reads the library's detail lines; the user still sees only their level.
  if (!o.report.empty()) InstallReportSink(o.logLevel);
  tarnPortraitLowLightEnSetLogLevel(o.report.empty() ? o.logLevel : std::max(o.logLevel, 4));
  if (o.dump) __system_property_set("camera.tarn.portraitlowlighten.in.dumpProcess", "1");
  if (o.batch) return RunBatch(o);
  return RunOne(o, o.input, o.output, false);
}
