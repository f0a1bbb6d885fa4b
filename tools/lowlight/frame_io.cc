#include "tools/lowlight/frame_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace tarn::tool {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct PlaneShape {
  int64_t rowBytes;
  int64_t rows;
};

int PlaneCount(uint32_t f) {
  switch (f) {
    case NV12: case NV21: return 2;
    case YV12: case YUV444P: return 3;
    default: return 1;
  }
}

PlaneShape Shape(uint32_t f, int32_t w, int32_t h, int p) {
  switch (f) {
    case BGR24: case RGB24: return {3LL * w, h};
    case BGRA32: return {4LL * w, h};
    case GRAY8: return {w, h};
    case NV12: case NV21: return {w, p == 0 ? h : h / 2};
    case YV12: return {p == 0 ? w : w / 2, p == 0 ? h : h / 2};
    case YUV444P: return {w, h};
    default: return {0, 0};
  }
}

uint8_t Sat(float v) {
  const double d = static_cast<double>(v) + 0.5;
  return static_cast<uint8_t>(d < 0 ? 0 : (d > 255 ? 255 : d));
}

}  // namespace

bool ParseFormat(const std::string& name, uint32_t* format) {
  static const std::pair<const char*, uint32_t> kNames[] = {
      {"nv21", NV21},   {"nv12", NV12},   {"yv12", YV12},   {"yuv444p", YUV444P},
      {"gray8", GRAY8}, {"gray", GRAY8},  {"bgr24", BGR24}, {"bgr", BGR24},
      {"rgb24", RGB24}, {"rgb", RGB24},   {"bgra32", BGRA32}, {"bgra", BGRA32}};
  const std::string l = Lower(name);
  for (const auto& [n, f] : kNames) {
    if (l == n) {
      *format = f;
      return true;
    }
  }
  return false;
}

const char* FormatName(uint32_t format) {
  switch (format) {
    case NV21: return "NV21";
    case NV12: return "NV12";
    case YV12: return "YV12";
    case YUV444P: return "YUV444P";
    case GRAY8: return "GRAY8";
    case BGR24: return "BGR24";
    case RGB24: return "RGB24";
    case BGRA32: return "BGRA32";
    default: return "unknown";
  }
}

bool IsPictureFile(const std::string& path) {
  const std::string l = Lower(path);
  for (const char* ext : {".jpg", ".jpeg", ".png"}) {
    const size_t n = std::strlen(ext);
    if (l.size() > n && l.compare(l.size() - n, n, ext) == 0) return true;
  }
  return false;
}

bool ParseRawName(const std::string& path, int32_t* w, int32_t* h, uint32_t* format) {
  // "<anything>_<W>X<H>.<EXT>", W and H of at most 6 digits.
  const size_t dot = path.rfind('.');
  const size_t us = path.rfind('_', dot);
  if (dot == std::string::npos || us == std::string::npos || !ParseFormat(path.substr(dot + 1), format))
    return false;
  const std::string size = path.substr(us + 1, dot - us - 1);
  const size_t x = size.find_first_of("xX");
  if (x == std::string::npos || x == 0 || x > 6 || size.size() - x - 1 == 0 || size.size() - x - 1 > 6)
    return false;
  for (size_t i = 0; i < size.size(); ++i)
    if (i != x && !std::isdigit(static_cast<unsigned char>(size[i]))) return false;
  *w = std::stoi(size.substr(0, x));
  *h = std::stoi(size.substr(x + 1));
  return *w > 0 && *h > 0;
}

void MakeFrame(Frame* f, uint32_t format, int32_t w, int32_t h) {
  f->img = ImageBuffer{};
  f->img.format = format;
  f->img.width = w;
  f->img.height = h;
  f->planes.assign(static_cast<size_t>(PlaneCount(format)), {});
  for (int p = 0; p < PlaneCount(format); ++p) {
    const PlaneShape s = Shape(format, w, h, p);
    f->planes[static_cast<size_t>(p)].assign(static_cast<size_t>(std::max<int64_t>(1, s.rowBytes * s.rows)), 0);
    f->img.plane[p] = f->planes[static_cast<size_t>(p)].data();
    f->img.stride[p] = static_cast<int32_t>(s.rowBytes);
  }
}

std::string ReadPicture(const std::string& path, Frame* f) {
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) return "cannot read image " + path;
  FromBgr(bgr, f);
  return "";
}

void FromBgr(const cv::Mat& bgr, Frame* f) {
  MakeFrame(f, BGR24, bgr.cols, bgr.rows);
  for (int r = 0; r < bgr.rows; ++r)
    std::memcpy(f->img.plane[0] + static_cast<int64_t>(r) * f->img.stride[0], bgr.ptr(r),
                static_cast<size_t>(bgr.cols) * 3);
}

void FromBgrAs(const cv::Mat& bgrIn, uint32_t format, Frame* f) {
  cv::Mat bgr = bgrIn;
  if (format == NV12 || format == NV21 || format == YV12) {
    bgr = bgrIn(cv::Rect(0, 0, bgrIn.cols & ~1, bgrIn.rows & ~1));  // 4:2:0 needs even sizes
  }
  if (format == BGR24) return FromBgr(bgr, f);
  MakeFrame(f, format, bgr.cols, bgr.rows);
  const int w = bgr.cols, h = bgr.rows;
  std::vector<float> Y(static_cast<size_t>(w) * h), U(Y.size()), V(Y.size());
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = bgr.ptr(y);
    for (int x = 0; x < w; ++x) {
      const float b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
      const size_t i = static_cast<size_t>(y) * w + x;
      Y[i] = 0.299f * r + 0.587f * g + 0.114f * b;
      U[i] = -0.16875f * r - 0.33126f * g + 0.5f * b + 128.0f;
      V[i] = 0.5f * r - 0.41869f * g - 0.08131f * b + 128.0f;
      uint8_t* d = f->img.plane[0] + static_cast<int64_t>(y) * f->img.stride[0];
      switch (format) {
        case RGB24: d[3 * x] = s[3 * x + 2]; d[3 * x + 1] = s[3 * x + 1]; d[3 * x + 2] = s[3 * x]; break;
        case BGRA32: d[4 * x] = s[3 * x]; d[4 * x + 1] = s[3 * x + 1]; d[4 * x + 2] = s[3 * x + 2]; d[4 * x + 3] = 255; break;
        default: d[x] = Sat(Y[i]); break;
      }
      if (format == YUV444P) {
        f->img.plane[1][static_cast<int64_t>(y) * f->img.stride[1] + x] = Sat(U[i]);
        f->img.plane[2][static_cast<int64_t>(y) * f->img.stride[2] + x] = Sat(V[i]);
      }
    }
  }
  if (format != NV12 && format != NV21 && format != YV12) return;
  for (int y = 0; y + 1 < h; y += 2) {
    for (int x = 0; x + 1 < w; x += 2) {
      const size_t i = static_cast<size_t>(y) * w + x, j = i + static_cast<size_t>(w);
      const uint8_t u = Sat((U[i] + U[i + 1] + U[j] + U[j + 1]) * 0.25f);
      const uint8_t v = Sat((V[i] + V[i + 1] + V[j] + V[j + 1]) * 0.25f);
      if (format == YV12) {
        f->img.plane[1][static_cast<int64_t>(y / 2) * f->img.stride[1] + x / 2] = v;
        f->img.plane[2][static_cast<int64_t>(y / 2) * f->img.stride[2] + x / 2] = u;
      } else {
        uint8_t* c = f->img.plane[1] + static_cast<int64_t>(y / 2) * f->img.stride[1] + x;
        c[0] = format == NV21 ? v : u;
        c[1] = format == NV21 ? u : v;
      }
    }
  }
}

std::string ReadRaw(const std::string& path, int32_t w, int32_t h, uint32_t format, Frame* f) {
  if (w < 1 || h < 1 || w > 65535 || h > 65535) return "size out of range for " + path;
  if (format == NV12 || format == NV21 || format == YV12) {
    if ((w | h) & 1) return "4:2:0 frames need an even width and height: " + path;
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "cannot open " + path;
  const int64_t fileSize = static_cast<int64_t>(in.tellg());
  in.seekg(0);
  // Tight size, or (for the one- and two-plane dump formats) rows at a common pitch.
  int64_t tight = 0;
  for (int p = 0; p < PlaneCount(format); ++p) tight += Shape(format, w, h, p).rowBytes * Shape(format, w, h, p).rows;
  MakeFrame(f, format, w, h);
  int64_t pitchScale = 0;  // luma pitch when padded
  if (fileSize != tight) {
    const PlaneShape s0 = Shape(format, w, h, 0);
    if (format == NV12 || format == NV21) {
      // h*pitch + (h*pitch)/2 = size
      const int64_t pitch = (fileSize * 2) / (3LL * h);
      if (pitch >= s0.rowBytes && h * pitch + (h * pitch) / 2 == fileSize) pitchScale = pitch;
    } else if (PlaneCount(format) == 1 && fileSize % h == 0 && fileSize / h >= s0.rowBytes) {
      pitchScale = fileSize / h;
    }
    if (!pitchScale) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s holds %lld bytes, not a %dx%d %s frame (%lld bytes)",
                    path.c_str(), static_cast<long long>(fileSize), w, h, FormatName(format),
                    static_cast<long long>(tight));
      return buf;
    }
  }
  for (int p = 0; p < PlaneCount(format); ++p) {
    const PlaneShape s = Shape(format, w, h, p);
    const int64_t pitch = pitchScale ? pitchScale : s.rowBytes;
    std::vector<uint8_t> row(static_cast<size_t>(pitch));
    const int64_t rows = s.rows;
    for (int64_t r = 0; r < rows; ++r) {
      in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(pitch));
      if (!in) return "short read in " + path;
      std::memcpy(f->img.plane[p] + r * s.rowBytes, row.data(), static_cast<size_t>(s.rowBytes));
    }
  }
  return "";
}

std::string WriteFrame(const std::string& path, const Frame& f) {
  if (IsPictureFile(path)) {
    cv::Mat bgr = ToBgr(f.img);
    std::vector<int> params;
    if (Lower(path).find(".png") == std::string::npos) params = {cv::IMWRITE_JPEG_QUALITY, 95};
    if (!cv::imwrite(path, bgr, params)) return "cannot write " + path;
    return "";
  }
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return "cannot write " + path;
  bool ok = true;
  for (int p = 0; p < PlaneCount(f.img.format) && ok; ++p) {
    const PlaneShape s = Shape(f.img.format, f.img.width, f.img.height, p);
    for (int64_t r = 0; r < s.rows && ok; ++r)
      ok = std::fwrite(f.img.plane[p] + r * f.img.stride[p], 1, static_cast<size_t>(s.rowBytes), out) ==
           static_cast<size_t>(s.rowBytes);
  }
  if (std::fclose(out) != 0) ok = false;
  return ok ? "" : "short write to " + path;
}

cv::Mat ToBgr(const ImageBuffer& img) {
  cv::Mat out(img.height, img.width, CV_8UC3);
  for (int y = 0; y < img.height; ++y) {
    uint8_t* d = out.ptr(y);
    for (int x = 0; x < img.width; ++x) {
      float Y = 0, U = 128, V = 128;
      uint8_t b = 0, g = 0, r = 0;
      const uint8_t* p0 = img.plane[0] + static_cast<int64_t>(y) * img.stride[0];
      bool yuv = true;
      switch (img.format) {
        case BGR24: b = p0[3 * x]; g = p0[3 * x + 1]; r = p0[3 * x + 2]; yuv = false; break;
        case RGB24: r = p0[3 * x]; g = p0[3 * x + 1]; b = p0[3 * x + 2]; yuv = false; break;
        case BGRA32: b = p0[4 * x]; g = p0[4 * x + 1]; r = p0[4 * x + 2]; yuv = false; break;
        case GRAY8: Y = p0[x]; break;
        case NV21:
        case NV12: {
          Y = p0[x];
          const uint8_t* c = img.plane[1] + static_cast<int64_t>(y / 2) * img.stride[1] + (x & ~1);
          V = img.format == NV21 ? c[0] : c[1];
          U = img.format == NV21 ? c[1] : c[0];
          break;
        }
        case YV12:
          Y = p0[x];
          V = img.plane[1][static_cast<int64_t>(y / 2) * img.stride[1] + x / 2];
          U = img.plane[2][static_cast<int64_t>(y / 2) * img.stride[2] + x / 2];
          break;
        case YUV444P:
          Y = p0[x];
          U = img.plane[1][static_cast<int64_t>(y) * img.stride[1] + x];
          V = img.plane[2][static_cast<int64_t>(y) * img.stride[2] + x];
          break;
        default: break;
      }
      if (yuv) {
        const float u = U - 128, v = V - 128;
        r = Sat(Y + 1.402f * v);
        g = Sat(Y - 0.34413f * u - 0.71414f * v);
        b = Sat(Y + 1.772f * u);
      }
      d[3 * x] = b;
      d[3 * x + 1] = g;
      d[3 * x + 2] = r;
    }
  }
  return out;
}

}  // namespace tarn::tool
