#include "tools/lowlight/report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/log/tarn_log_test.h"
#include "tools/lowlight/frame_io.h"

namespace tarn::tool {
namespace {

// ---- log capture ----------------------------------------------------------------------

int32_t g_userLevel = 1;
// Per thread, so that batch workers each keep their own shot's lines.
thread_local bool t_capturing = false;
thread_local std::vector<LogLine> t_lines;

// The level at which the library writes a line of this priority.
int LevelFor(int prio) { return prio >= 6 ? 1 : (prio >= 4 ? 3 : 4); }

std::string Printed(const LogLine& l) {
  std::string s = std::to_string(l.prio) + " " + l.tag + ": " + l.text;
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

// Called by the log stand-in on the thread that logs, serialised by the stand-in.
void Sink(int prio, const char* tag, const char* text, void*) {
  LogLine line{prio, tag ? tag : "", text ? text : ""};
  if (g_userLevel >= LevelFor(prio)) std::fputs(Printed(line).c_str(), stderr);
  if (t_capturing) t_lines.push_back(std::move(line));
}

// ---- small text helpers ---------------------------------------------------------------

std::string Esc(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default: o += c;
    }
  }
  return o;
}

// A relative link to a file of ours: bytes other than unreserved ones and '/' percent-encoded,
// so that names with '#', '?' or '%' still lead to their page.
std::string UrlPath(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-._~/", c)) {
      o += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      o += buf;
    }
  }
  return o;
}

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
  va_list ap, copy;
  va_start(ap, fmt);
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&s[0], s.size() + 1, fmt, ap);
  va_end(ap);
  return s;
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Shown where the log gave no value.
const char* kMissing = "\xe2\x80\x94";  // em dash

std::string Show(const LoggedNumber& n) { return n.ok ? n.text : kMissing; }

std::string Base64(const std::vector<uchar>& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  o.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    o += k[v >> 18];
    o += k[(v >> 12) & 63];
    o += k[(v >> 6) & 63];
    o += k[v & 63];
  }
  if (i < bytes.size()) {
    const uint32_t v = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
    o += k[v >> 18];
    o += k[(v >> 12) & 63];
    o += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
    o += '=';
  }
  return o;
}

// A downscaled JPEG preview as a data URL; "" when the frame cannot be shown.
std::string Preview(const ImageBuffer& img) {
  if (!img.plane[0] || img.width < 1 || img.height < 1) return "";
  cv::Mat bgr = ToBgr(img);
  const int maxW = 800;
  if (bgr.cols > maxW) {
    cv::resize(bgr, bgr, cv::Size(maxW, std::max(1, static_cast<int>(int64_t{bgr.rows} * maxW / bgr.cols))),
               0, 0, cv::INTER_AREA);
  }
  std::vector<uchar> jpeg;
  if (!cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85})) return "";
  return "data:image/jpeg;base64," + Base64(jpeg);
}

bool MakeDirs(const std::string& path) {
  std::string part;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) part += path[i];
  }
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// ---- reading the lines ----------------------------------------------------------------

size_t ScanNumber(const std::string& s, size_t i, bool integer) {
  size_t j = i;
  if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
  if (!integer && (s.compare(j, 3, "inf") == 0 || s.compare(j, 3, "nan") == 0)) return j + 3;
  const size_t digits = j;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
  if (j == digits) return i;
  if (!integer && j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
  }
  return j;
}

LoggedNumber Num(const std::string& text) {
  LoggedNumber n;
  n.ok = true;
  n.text = text;
  n.value = std::strtod(text.c_str(), nullptr);
  return n;
}

struct RectNote {
  FaceRect rect;
  std::string text;
};

// ---- the verdict shown on the page -----------------------------------------------------

struct Verdict {
  bool open = true;
  std::string why;
  std::string offBy;  // threshold that turned enhancement off, if one did
  std::string model, modelWhy;
  std::vector<std::string> modelBy;
  std::string stage, stageWhy;
};

std::string OffThreshold(const std::string& line) {
  if (line.find("fOffValueBK") != std::string::npos) return "fModelOffLightBKValue";
  if (line.find("fOffValue") != std::string::npos) return "fModelOffLightValue";
  return "";
}

std::string OffReason(const std::string& line) {
  const std::string t = OffThreshold(line);
  if (t == "fModelOffLightBKValue") return "the whole-image light is below fModelOffLightBKValue";
  if (t == "fModelOffLightValue") {
    if (line.rfind("lFaceID", 0) == 0) return "a large face is not brighter than fModelOffLightValue";
    return "the face light is not brighter than fModelOffLightValue";
  }
  return "no face could be measured (no box, or every sample above 220)";
}

Verdict Judge(const ShotInput& s, const LogFacts& f) {
  Verdict v;
  std::vector<std::string> reasons;
  if (s.faces.empty()) reasons.push_back("no faces were given");
  if (std::min(s.analysedWidth, s.analysedHeight) < 1024)
    reasons.push_back(Fmt("the analysed image is %dx%d, below 1024 in a dimension (no line logged)",
                          s.analysedWidth, s.analysedHeight));
  for (const std::string& l : f.offLines) {
    if (v.offBy.empty()) v.offBy = OffThreshold(l);
    reasons.push_back(OffReason(l));
  }
  if (s.failedStep == "initialisation")
    reasons.push_back(Fmt("initialisation failed with %d, which clears enhancement", s.result));
  v.open = reasons.empty();
  if (v.open && !f.faceLight.ok) {
    v.why = "no analysis was logged (NoProcess in the metadata file, or an image the analysis could "
            "not measure), so nothing turned enhancement off";
  } else if (v.open) {
    v.why = "the faces are brighter than fModelOffLightValue and the whole image is not below "
            "fModelOffLightBKValue";
  } else {
    v.why = reasons[0];
    for (size_t i = 1; i < reasons.size(); ++i) v.why += "; also " + reasons[i];
  }

  // The model rule on the logged values (lModelSelect only ever moves to low-ISO).
  std::string rule, ruleWhy;
  if (f.faceLight.ok && f.fullLight.ok && f.switchLight.ok && f.switchLight2.ok && f.switchLightBK.ok) {
    const double F = f.faceLight.value, B = f.fullLight.value;
    if (F < f.switchLight.value) {
      rule = "low-ISO";
      ruleWhy = "face light " + f.faceLight.text + " < fModelSwitchLightValue " + f.switchLight.text;
      v.modelBy = {"fModelSwitchLightValue"};
    } else if (F < f.switchLight2.value && B < f.switchLightBK.value) {
      rule = "low-ISO";
      ruleWhy = "face light " + f.faceLight.text + " < fModelSwitchLightValue2 " + f.switchLight2.text +
                " and whole-image light " + f.fullLight.text + " < fModelSwitchLightBKValue " +
                f.switchLightBK.text;
      v.modelBy = {"fModelSwitchLightValue2", "fModelSwitchLightBKValue"};
    } else {
      rule = "high-ISO";
      ruleWhy = "face light not below fModelSwitchLightValue, and not both below "
                "fModelSwitchLightValue2 and fModelSwitchLightBKValue";
    }
  }
  if (!f.model.empty()) {
    v.model = f.model;
    v.modelWhy = "logged by the tune-net stage when it picked the model";
    if (!rule.empty()) v.modelWhy += "; switch rule: " + ruleWhy;
    if (!rule.empty() && rule != f.model) v.modelWhy += " (the rule alone gives " + rule + ")";
  } else if (!rule.empty()) {
    v.model = rule;
    v.modelWhy = "the stage did not run, so from the switch rule on the logged values: " + ruleWhy;
  } else {
    v.model = kMissing;
    v.modelWhy = "no light values or thresholds were logged";
  }

  const bool tuneNet = s.analysedWidth == 1024 && s.analysedHeight == 1024;
  v.stageWhy = Fmt("not logged; the library's rule: the analysed image is %dx%d (exactly 1024x1024 "
                   "takes the tune-net stage, any other size the down-sampling path)",
                   s.analysedWidth, s.analysedHeight);
  if (!v.open || s.failedStep == "initialisation") {
    v.stage = "none";
    v.stageWhy = "enhancement is off, so the output holds the input";
  } else {
    v.stage = tuneNet ? "tune-net" : "down-sampling";
    if (tuneNet && s.input && (s.input->width / 2 * 2 != 1024 || s.input->height / 2 * 2 != 1024))
      v.stageWhy += Fmt("; the frame itself is %dx%d and goes through the tune-net stage at that size",
                        s.input->width, s.input->height);
    if (s.failedStep == "frame call") v.stage += " (failed)";
  }
  return v;
}

// ---- the shot page ---------------------------------------------------------------------

const char* kStyle =
    "body{font:14px/1.45 system-ui,sans-serif;margin:24px;color:#1d232a;background:#f6f7f9}"
    "h1{font-size:20px;margin:0 0 12px}h2{font-size:16px;margin:24px 0 8px}"
    "table{border-collapse:collapse;background:#fff}td,th{border:1px solid #d5d9de;padding:4px 8px;"
    "text-align:left;vertical-align:top}th{background:#eceff2}td.num{text-align:right;"
    "font-variant-numeric:tabular-nums}tr.decided td{background:#fff3c4;font-weight:600}"
    ".cards{display:flex;gap:12px;flex-wrap:wrap}.card{background:#fff;border:1px solid #d5d9de;"
    "border-radius:6px;padding:8px 12px;min-width:140px}.card b{display:block;font-size:18px}"
    ".on{color:#1e7b34}.off{color:#b3261e}.note{color:#59636e;font-size:13px}"
    ".pics{display:flex;gap:12px}.pics figure{margin:0;flex:1 1 0;min-width:0}"
    ".pic{position:relative}.pic img{display:block;width:100%;height:auto}"
    ".pic svg{position:absolute;left:0;top:0;width:100%;height:100%}"
    "figcaption{font-size:13px;color:#59636e}pre{background:#fff;border:1px solid #d5d9de;"
    "padding:8px;overflow:auto;font-size:12px}.missing{color:#8a939c}";

// Sets data-images-loaded on <body> to the number of pictures that decoded.
const char* kImagesScript =
    "<script>window.addEventListener('load',function(){var n=0;"
    "document.querySelectorAll('img').forEach(function(i){if(i.complete&&i.naturalWidth>0)n++;});"
    "document.body.setAttribute('data-images-loaded',String(n));});</script>";

std::string FaceOverlay(const ShotInput& s, int32_t w, int32_t h) {
  std::string o = Fmt("<svg viewBox=\"0 0 %d %d\" preserveAspectRatio=\"none\">", w, h);
  const double font = std::max(12.0, w / 45.0);
  for (size_t i = 0; i < s.faces.size(); ++i) {
    const FaceRect& r = s.faces[i];
    o += Fmt("<rect class=\"face\" x=\"%d\" y=\"%d\" width=\"%lld\" height=\"%lld\" fill=\"none\" "
             "stroke=\"#ffd400\" stroke-width=\"2\" vector-effect=\"non-scaling-stroke\"/>",
             r.left, r.top, std::max(0LL, static_cast<long long>(r.right) - r.left),
             std::max(0LL, static_cast<long long>(r.bottom) - r.top));
    FaceRect b;
    if (MeasurementBox(r, s.analysedWidth, s.analysedHeight, &b))
      o += Fmt("<rect class=\"box\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
               "stroke=\"#00d5ff\" stroke-width=\"2\" stroke-dasharray=\"6 4\" "
               "vector-effect=\"non-scaling-stroke\"/>",
               b.left, b.top, b.right - b.left, b.bottom - b.top);
    o += Fmt("<text x=\"%d\" y=\"%.0f\" font-size=\"%.0f\" fill=\"#ffd400\" stroke=\"#000\" "
             "stroke-width=\"0.6\">face %zu</text>",
             r.left + 4, std::max(font, r.top - font * 0.3), font, i);
  }
  return o + "</svg>";
}

std::string Picture(const char* caption, const ImageBuffer* img, const ShotInput& s, const std::string& note) {
  std::string o = "<figure>";
  const std::string url = img ? Preview(*img) : "";
  if (url.empty()) {
    o += "<div class=\"note\">not produced</div>";
  } else {
    o += "<div class=\"pic\"><img alt=\"" + Esc(caption) + "\" src=\"" + url + "\">" +
         FaceOverlay(s, img->width, img->height) + "</div>";
  }
  o += "<figcaption>" + Esc(caption) + (note.empty() ? "" : " &middot; " + Esc(note)) + "</figcaption>";
  return o + "</figure>";
}

std::string Cell(const std::string& id, const std::string& text, bool num = true) {
  std::string cls = num ? "num" : "";
  if (text == kMissing) cls += cls.empty() ? "missing" : " missing";
  return "<td" + (id.empty() ? "" : " id=\"" + id + "\"") + (cls.empty() ? "" : " class=\"" + cls + "\"") +
         ">" + Esc(text) + "</td>";
}

std::string ThresholdRows(const LogFacts& f, const Verdict& v) {
  struct Row {
    const char* name;
    const char* element;
    const LoggedNumber* value;
    const char* role;
  } rows[] = {
      {"fModelOffLightValue", "ModelOffLightValue", &f.offLight,
       "a large face, or the face light, at most this: off"},
      {"fModelOffLightBKValue", "ModelOffLightBKValue", &f.offLightBK, "whole-image light below this: off"},
      {"fModelSwitchLightValue", "ModelSwitchLightValue", &f.switchLight, "face light below this: low-ISO model"},
      {"fModelSwitchLightValue2", "ModelSwitchLightValue2", &f.switchLight2,
       "face light below this and whole-image light below fModelSwitchLightBKValue: low-ISO model"},
      {"fModelSwitchLightBKValue", "ModelSwitchLightBKValue", &f.switchLightBK,
       "with fModelSwitchLightValue2, see above"},
  };
  std::string o;
  for (const Row& r : rows) {
    std::string decided;
    if (v.offBy == r.name) decided = "turned enhancement off";
    if (std::find(v.modelBy.begin(), v.modelBy.end(), r.name) != v.modelBy.end())
      decided += std::string(decided.empty() ? "" : "; ") + "chose the low-ISO model";
    o += std::string("<tr") + (decided.empty() ? "" : " class=\"decided\"") + "><td>" + r.name +
         "</td><td>" + r.element + "</td>" + Cell(std::string("thr-") + r.name, Show(*r.value)) + "<td>" +
         r.role + "</td><td>" + Esc(decided) + "</td></tr>";
  }
  for (const auto& sw : {std::make_pair("bEnableHightLightFusion", &f.highLightFusion),
                         std::make_pair("bEnableYSmooth", &f.ySmooth)}) {
    const LoggedNumber& n = *sw.second;
    o += std::string("<tr><td>") + sw.first + "</td><td>" + (sw.first + 1) + "</td>" +
         Cell(std::string("sw-") + sw.first, Show(n)) + "<td>" +
         (n.ok ? (n.value >= 1 ? "on" : "off") : kMissing) + "</td><td></td></tr>";
  }
  return o;
}

std::string FaceRows(const ShotInput& s, const LogFacts& f, const std::vector<RectNote>& notes) {
  std::string o;
  for (size_t i = 0; i < s.faces.size(); ++i) {
    const FaceRect& r = s.faces[i];
    const FaceFacts* ff = i < 3 ? &f.face[i] : nullptr;
    FaceRect b;
    const bool hasBox = MeasurementBox(r, s.analysedWidth, s.analysedHeight, &b);
    std::string cls = kMissing;
    if (ff && ff->ratio.ok)
      cls = ff->ratio.value >= 0.125 ? "large" : (ff->ratio.value >= 0.05 ? "medium" : "small (< 0.05)");
    std::string note = ff ? ff->decision : "";
    for (const RectNote& n : notes)
      if (n.rect.left == r.left && n.rect.top == r.top && n.rect.right == r.right && n.rect.bottom == r.bottom)
        note += (note.empty() ? "" : " | ") + n.text;
    if (i >= 3) note = "beyond the third face: not analysed";
    o += Fmt("<tr data-face=\"%zu\"><td>%zu</td>", i, i) +
         Cell("", Fmt("%d, %d, %d, %d", r.left, r.top, r.right, r.bottom), false) +
         Cell("", std::to_string(i < s.angles.size() ? s.angles[i] : 0)) +
         Cell("face-box-" + std::to_string(i),
              hasBox ? Fmt("%d, %d, %d, %d", b.left, b.top, b.right, b.bottom) : std::string("no box"), false) +
         Cell("face-mean-" + std::to_string(i), ff ? Show(ff->mean) : kMissing) +
         Cell("face-ratio-" + std::to_string(i), ff ? Show(ff->ratio) : kMissing) + Cell("", cls, false) +
         "<td class=\"note\">" + Esc(note) + "</td></tr>";
  }
  return o;
}

// What the shot contributes to the batch index.
struct IndexEntry {
  std::string name, link, size, model, stage;
  LogFacts facts;
  bool open = false;
  int32_t result = 0;
};

std::mutex g_indexMutex;
std::map<std::string, std::vector<IndexEntry>>& Index() {
  static auto* m = new std::map<std::string, std::vector<IndexEntry>>();
  return *m;
}

std::vector<RectNote> RectNotes(const std::vector<LogLine>& lines) {
  std::vector<RectNote> notes;
  std::vector<std::string> v;
  for (const LogLine& l : lines) {
    if (MatchLine(l.text, "rtFace value out of range left=%d,  right=%d,  top=%d,  bottom=%d ! \n", &v) ||
        MatchLine(l.text, "rtFace value error! left=%d,  right=%d,  top=%d,  bottom=%d \n", &v)) {
      const FaceRect r{std::atoi(v[0].c_str()), std::atoi(v[2].c_str()), std::atoi(v[1].c_str()),
                       std::atoi(v[3].c_str())};
      notes.push_back({r, Trim(l.text)});
    }
  }
  return notes;
}

}  // namespace

// ---- public ---------------------------------------------------------------------------

void InstallReportSink(int32_t userLevel) {
  g_userLevel = userLevel;
  tarnLogSetSink(Sink, nullptr);
}

void BeginCapture() {
  t_lines.clear();
  t_capturing = true;
}

std::vector<LogLine> EndCapture() {
  t_capturing = false;
  std::vector<LogLine> out;
  out.swap(t_lines);
  return out;
}

bool MatchLine(const std::string& text, const char* fmt, std::vector<std::string>* fields) {
  fields->clear();
  size_t i = 0;
  for (const char* p = fmt; *p;) {
    if (*p == '%' && p[1] != '%') {
      ++p;
      while (*p && std::strchr("-+ #0123456789.", *p)) ++p;
      while (*p == 'l' || *p == 'h') ++p;
      const char conv = *p;
      if (!conv) return false;
      ++p;
      if (conv == 's') {
        const size_t j = *p ? text.find(*p, i) : text.size();
        if (j == std::string::npos) return false;
        fields->push_back(text.substr(i, j - i));
        i = j;
      } else if (conv == 'd' || conv == 'f') {
        const size_t j = ScanNumber(text, i, conv == 'd');
        if (j == i) return false;
        fields->push_back(text.substr(i, j - i));
        i = j;
      } else {
        return false;
      }
    } else {
      const char c = *p;
      p += (*p == '%') ? 2 : 1;
      if (i >= text.size() || text[i] != c) return false;
      ++i;
    }
  }
  return i == text.size();
}

LogFacts ParseLog(const std::vector<LogLine>& lines) {
  LogFacts f;
  std::vector<std::string> v;
  for (const LogLine& l : lines) {
    const std::string& t = l.text;
    if (l.prio >= 6) f.errors.push_back(Trim(t));
    if (t.find("bOpen = False") != std::string::npos) f.offLines.push_back(Trim(t));
    if (MatchLine(t, "LightParam: fModelSwitchLightValue = %f, fModelSwitchLightValue2 = %f, "
                     "fModelSwitchLightBKValue = %f \n", &v)) {
      f.switchLight = Num(v[0]);
      f.switchLight2 = Num(v[1]);
      f.switchLightBK = Num(v[2]);
    } else if (MatchLine(t, "LightParam: fModelOffLightValue = %f, fModelOffLightBKValue = %f \n", &v)) {
      f.offLight = Num(v[0]);
      f.offLightBK = Num(v[1]);
    } else if (MatchLine(t, "LightParam: bEnableHightLightFusion = %d \n", &v)) {
      f.highLightFusion = Num(v[0]);
    } else if (MatchLine(t, "LightParam: bEnableYSmooth = %d \n", &v)) {
      f.ySmooth = Num(v[0]);
    } else if (MatchLine(t, "fFaceLight = %f,fFullLight = %f \n", &v)) {
      f.faceLight = Num(v[0]);
      f.fullLight = Num(v[1]);
    } else if (MatchLine(t, "lFaceID = %d, pfFaceMean = %f, pfFaceRatio = %f \n", &v)) {
      const long id = std::strtol(v[0].c_str(), nullptr, 10);
      if (id >= 0 && id < 3) {
        f.face[id].mean = Num(v[1]);
        f.face[id].ratio = Num(v[2]);
      }
    } else if (MatchLine(t, "lFaceID = %d, pfFaceMean = %f, less than fOffValue = %f, bOpen = False \n", &v)) {
      const long id = std::strtol(v[0].c_str(), nullptr, 10);
      if (id >= 0 && id < 3) {
        f.face[id].mean = Num(v[1]);
        f.face[id].decision = Trim(t);
      }
    } else if (MatchLine(t, "fFaceLight = %f,fFullLight = %f pick the LowISO model to load \n", &v)) {
      f.model = "low-ISO";
    } else if (MatchLine(t, "fFaceLight = %f,fFullLight = %f pick the HighISO model to load \n", &v)) {
      f.model = "high-ISO";
    } else if (MatchLine(t, "lFaceAngle = %d \n", &v)) {
      f.angle = Num(v[0]);
      f.stageRan = true;
    }
    const size_t end = t.find(" End! ");
    if (end != std::string::npos) {
      size_t at = t.find("time = ", end);
      size_t skip = 7;
      if (at == std::string::npos) {
        at = t.find("time=", end);
        skip = 5;
      }
      if (at != std::string::npos) {
        const size_t j = ScanNumber(t, at + skip, false);
        if (j > at + skip) f.times.push_back({t.substr(0, end), t.substr(at + skip, j - at - skip)});
      }
    }
  }
  return f;
}

bool MeasurementBox(const FaceRect& r, int32_t width, int32_t height, FaceRect* box) {
  if (r.left >= r.right || r.top >= r.bottom) return false;
  // 64-bit sums: host rectangles may reach the ends of the 32-bit range.
  int64_t left = r.left, top = r.top, right = r.right, bottom = r.bottom;
  const auto shrink = [](int64_t half) { return static_cast<int64_t>(static_cast<float>(half) * 0.15f); };
  const auto evenClamp = [](int64_t v, int64_t limit) { return std::min(std::max<int64_t>(v / 2 * 2, 0), limit); };
  const int64_t dx = shrink(right - (left + right) / 2), dy = shrink(bottom - (top + bottom) / 2);
  left = evenClamp(left + dx, width);
  right = evenClamp(right - dx, width);
  top = evenClamp(top + dy, height);
  bottom = evenClamp(bottom - dy, height);
  if (left >= right || top >= bottom) return false;
  *box = FaceRect{static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right),
                  static_cast<int32_t>(bottom)};
  return true;
}

std::string WriteShotReport(const std::string& root, const std::string& sub, const ShotInput& s,
                            const std::vector<LogLine>& lines) {
  const std::string dir = sub.empty() ? root : root + "/" + sub;
  if (!MakeDirs(dir)) return "cannot create folder " + dir;
  std::string raw;
  for (const LogLine& l : lines) raw += Printed(l);
  if (!WriteText(dir + "/lines.txt", raw)) return "cannot write " + dir + "/lines.txt";

  const LogFacts f = ParseLog(lines);
  const Verdict v = Judge(s, f);
  const ImageBuffer* in = s.input;
  std::string h;
  h += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + Esc(s.name) +
       " \xe2\x80\x94 low-light analysis</title><style>" + kStyle + "</style></head><body>";
  h += "<h1>" + Esc(s.name) + "</h1>";
  h += "<p class=\"note\">" +
       Esc(in ? Fmt("%dx%d %s frame", in->width, in->height, FormatName(in->format)) : std::string()) +
       Esc(Fmt(", analysed image %dx%d, %zu face(s). Numbers are the library's own log lines.",
               s.analysedWidth, s.analysedHeight, s.faces.size())) +
       "</p>";
  h += "<div class=\"cards\">";
  h += std::string("<div class=\"card\">enhancement<b id=\"bopen\" class=\"") + (v.open ? "on\">on" : "off\">off") +
       "</b></div>";
  h += "<div class=\"card\">model<b id=\"model\">" + Esc(v.model) + "</b></div>";
  h += "<div class=\"card\">stage<b id=\"stage\">" + Esc(v.stage) + "</b></div>";
  h += "<div class=\"card\">result<b id=\"result-code\">" + std::to_string(s.result) +
       "</b><span id=\"result-meaning\">" + Esc(s.resultMeaning) + "</span>" +
       (s.failedStep.empty() ? "" : "<br><span class=\"off\">" + Esc(s.failedStep) + " failed</span>") +
       "</div></div>";

  h += "<h2>Before / after</h2><div class=\"pics\">";
  h += Picture("input", in, s, "yellow: face rectangles, dashed cyan: measurement boxes");
  h += Picture("output", s.output, s,
               s.output && s.failedStep == "frame call" ? "the frame call failed: holds the input" : "");
  h += "</div>";

  h += "<h2>Decision</h2><table>";
  h += "<tr><th>face light F</th>" + Cell("face-light", Show(f.faceLight), false) + "</tr>";
  h += "<tr><th>whole-image light</th>" + Cell("full-light", Show(f.fullLight), false) + "</tr>";
  h += std::string("<tr><th>enhancement (bOpen)</th><td class=\"") + (v.open ? "on\">on" : "off\">off") + ": " +
       Esc(v.why) + "</td></tr>";
  for (const std::string& l : f.offLines) h += "<tr><th>logged</th><td class=\"note\">" + Esc(l) + "</td></tr>";
  h += "<tr><th>model</th><td>" + Esc(v.model) + ": " + Esc(v.modelWhy) + "</td></tr>";
  h += "<tr><th>stage</th><td>" + Esc(v.stage) + ": " + Esc(v.stageWhy) + "</td></tr>";
  h += "<tr><th>face angle (stage)</th>" + Cell("face-angle", Show(f.angle), false) + "</tr>";
  h += "<tr><th>result</th><td>" + std::to_string(s.result) + " (" + Esc(s.resultMeaning) + ")" +
       (s.failedStep.empty() ? "" : ", " + Esc(s.failedStep) + " failed") + "</td></tr></table>";

  h += "<h2>Thresholds (metadata XML)</h2><table><tr><th>name</th><th>element</th><th>value</th>"
       "<th>rule</th><th>decided</th></tr>" + ThresholdRows(f, v) + "</table>";

  h += "<h2>Faces</h2><table><tr><th>#</th><th>rectangle L, T, R, B</th><th>angle</th>"
       "<th>measurement box</th><th>trimmed mean</th><th>area ratio</th><th>class</th><th>log</th></tr>" +
       FaceRows(s, f, RectNotes(lines)) + "</table>";
  h += "<p class=\"note\">Measurement boxes are drawn from the rectangles (15 % of the half-size off each "
       "side, even, clamped into the analysed image); mean and ratio come from the log.</p>";

  h += "<h2>Times</h2><table><tr><th>step</th><th>ms</th></tr>";
  for (const StepTime& t : f.times)
    h += "<tr><td>" + Esc(t.name) + "</td>" + "<td class=\"num\" data-step=\"" + Esc(t.name) + "\">" +
         Esc(t.ms) + "</td></tr>";
  h += "</table>";

  if (!f.errors.empty()) {
    h += "<h2>Error lines</h2><table>";
    for (const std::string& e : f.errors) h += "<tr><td class=\"off\">" + Esc(e) + "</td></tr>";
    h += "</table>";
  }
  h += Fmt("<h2>Captured lines (%zu)</h2><details><summary>show</summary><pre id=\"lines\">", lines.size()) +
       Esc(raw) + "</pre></details>";
  h += kImagesScript;
  h += "</body></html>\n";
  if (!WriteText(dir + "/report.html", h)) return "cannot write " + dir + "/report.html";

  IndexEntry e;
  e.name = s.name;
  e.link = (sub.empty() ? "" : sub + "/") + "report.html";
  e.size = in ? Fmt("%dx%d %s", in->width, in->height, FormatName(in->format)) : "";
  e.model = v.model;
  e.stage = v.stage;
  e.facts = f;
  e.open = v.open;
  e.result = s.result;
  std::lock_guard<std::mutex> lock(g_indexMutex);
  Index()[root].push_back(std::move(e));
  return "";
}

std::string WriteBatchIndex(const std::string& root) {
  std::vector<IndexEntry> shots;
  {
    std::lock_guard<std::mutex> lock(g_indexMutex);
    shots = Index()[root];
  }
  std::sort(shots.begin(), shots.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.name < b.name; });
  if (!MakeDirs(root)) return "cannot create folder " + root;

  // Thresholds of the batch (one metadata file); shown from the first shot that logged them.
  const LogFacts* thr = nullptr;
  bool differ = false;
  for (const IndexEntry& e : shots) {
    if (!e.facts.offLight.ok) continue;
    if (!thr) {
      thr = &e.facts;
    } else if (e.facts.offLight.text != thr->offLight.text || e.facts.offLightBK.text != thr->offLightBK.text ||
               e.facts.switchLight.text != thr->switchLight.text ||
               e.facts.switchLight2.text != thr->switchLight2.text ||
               e.facts.switchLightBK.text != thr->switchLightBK.text) {
      differ = true;
    }
  }

  const double W = 640, H = 460, ml = 60, mr = 24, mt = 20, mb = 50;
  const auto px = [&](double v) { return ml + std::clamp(v, 0.0, 255.0) / 255.0 * (W - ml - mr); };
  const auto py = [&](double v) { return H - mb - std::clamp(v, 0.0, 255.0) / 255.0 * (H - mt - mb); };
  std::string svg = Fmt("<svg id=\"plot\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                        "font-size=\"12\" style=\"background:#fff;border:1px solid #d5d9de\">",
                        W, H, W, H);
  for (int t = 0; t <= 250; t += 50) {
    svg += Fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#eceff2\"/>", px(t), py(0), px(t), py(255));
    svg += Fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#eceff2\"/>", px(0), py(t), px(255), py(t));
    svg += Fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%d</text>", px(t), py(0) + 16, t);
    svg += Fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%d</text>", px(0) - 6, py(t) + 4, t);
  }
  svg += Fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#59636e\"/>",
             px(0), py(255), px(255) - px(0), py(0) - py(255));
  svg += Fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">face light F</text>", px(127.5), H - 10);
  svg += Fmt("<text transform=\"translate(16 %.1f) rotate(-90)\" text-anchor=\"middle\">whole-image light</text>",
             py(127.5));
  if (thr) {
    struct Line {
      const LoggedNumber* n;
      const char* name;
      bool vertical;
      const char* colour;
      const char* dash;
    } lines[] = {
        {&thr->offLight, "fModelOffLightValue", true, "#b3261e", ""},
        {&thr->switchLight, "fModelSwitchLightValue", true, "#1f5fbf", "6 4"},
        {&thr->switchLight2, "fModelSwitchLightValue2", true, "#7b3fbf", "2 3"},
        {&thr->offLightBK, "fModelOffLightBKValue", false, "#b3261e", ""},
        {&thr->switchLightBK, "fModelSwitchLightBKValue", false, "#1f5fbf", "6 4"},
    };
    int k = 0;
    for (const Line& l : lines) {
      if (!l.n->ok) continue;
      const double x1 = l.vertical ? px(l.n->value) : px(0), x2 = l.vertical ? x1 : px(255);
      const double y1 = l.vertical ? py(0) : py(l.n->value), y2 = l.vertical ? py(255) : y1;
      svg += Fmt("<line class=\"threshold\" data-name=\"%s\" data-value=\"%s\" x1=\"%.1f\" y1=\"%.1f\" "
                 "x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1.5\" stroke-dasharray=\"%s\"/>",
                 l.name, l.n->text.c_str(), x1, y1, x2, y2, l.colour, l.dash);
      if (l.vertical)
      {
        // Rotated to run down the line; every second label lower so close lines stay readable.
        const double ty = py(255) + 6 + 190.0 * (k % 2);
        svg += Fmt("<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\" text-anchor=\"end\" "
                   "transform=\"rotate(-90 %.1f %.1f)\">%s %s</text>",
                   x1 - 4, ty, l.colour, x1 - 4, ty, l.name, l.n->text.c_str());
      }
      else
        svg += Fmt("<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\" text-anchor=\"end\">%s %s</text>", px(255) - 4,
                   y1 - 4, l.colour, l.name, l.n->text.c_str());
      if (l.vertical) ++k;
    }
  }
  int plotted = 0;
  for (const IndexEntry& e : shots) {
    if (!e.facts.faceLight.ok || !e.facts.fullLight.ok) continue;
    ++plotted;
    svg += "<a href=\"" + Esc(UrlPath(e.link)) + "\"><circle class=\"point\" data-shot=\"" + Esc(e.name) +
           "\" data-open=\"" + (e.open ? "on" : "off") + "\" cx=\"" + Fmt("%.1f", px(e.facts.faceLight.value)) +
           "\" cy=\"" + Fmt("%.1f", py(e.facts.fullLight.value)) + "\" r=\"6\" fill=\"" +
           (e.open ? "#1e7b34" : "#b3261e") + "\" fill-opacity=\"0.8\" stroke=\"#000\" stroke-width=\"0.8\"><title>" +
           Esc(e.name + ": F " + e.facts.faceLight.text + ", whole image " + e.facts.fullLight.text +
               (e.open ? ", on" : ", off")) +
           "</title></circle></a>";
  }
  svg += "</svg>";

  std::string h = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Low-light batch "
                  "report</title><style>" + std::string(kStyle) + "</style></head><body>";
  h += Fmt("<h1>Low-light batch: %zu shot(s)</h1>", shots.size());
  h += "<h2>Face light against whole-image light</h2>";
  h += "<p class=\"note\">Points: <span class=\"on\">&#9679; on</span>, <span class=\"off\">&#9679; off</span>; "
       "vertical lines: face thresholds, horizontal lines: whole-image thresholds." +
       std::string(differ ? " <b class=\"off\">The shots logged different thresholds; the lines are the first "
                            "shot's.</b>" : "") +
       Fmt(" %d of %zu shot(s) logged both lights.", plotted, shots.size()) + "</p>";
  h += svg;
  h += "<h2>Shots</h2><table id=\"shots\"><tr><th>shot</th><th>frame</th><th>face light F</th>"
       "<th>whole-image light</th><th>enhancement</th><th>model</th><th>stage</th><th>result</th></tr>";
  for (const IndexEntry& e : shots) {
    h += "<tr data-shot=\"" + Esc(e.name) + "\"><td><a href=\"" + Esc(UrlPath(e.link)) + "\">" + Esc(e.name) + "</a></td><td>" +
         Esc(e.size) + "</td>" + Cell("", Show(e.facts.faceLight)) + Cell("", Show(e.facts.fullLight)) +
         std::string("<td class=\"") + (e.open ? "on\">on" : "off\">off") + "</td><td>" + Esc(e.model) + "</td><td>" +
         Esc(e.stage) + "</td>" + Cell("", std::to_string(e.result)) + "</tr>";
  }
  h += "</table></body></html>\n";
  if (!WriteText(root + "/index.html", h)) return "cannot write " + root + "/index.html";
  return "";
}

}  // namespace tarn::tool
