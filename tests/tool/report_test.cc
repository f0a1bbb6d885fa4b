// The tool's HTML analysis report, checked in a real headless browser: every number on the
// page must be the one in the library's captured log lines, and the pictures must decode.
// GCC 12 with the sanitizers warns falsely inside <regex> (std::function in its state table).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "include/tarn_portraitlowlighten.h"
#include "tests/support/temp_dir.h"

namespace {

struct ToolRun {
  int code;
  std::string out;
};

ToolRun Shell(const std::string& cmd) {
  ToolRun r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ToolRun RunTool(const std::string& args) { return Shell(TARN_TOOL " " + args + " 2>&1"); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

const std::string kSample = TARN_SOURCE_DIR "/samples/lowlight_portrait.png";
const std::string kFace = "--face 560,200,900,600";
const std::string kCommon = kFace + " --xml " TARN_SOURCE_DIR
                                    "/tests/tool/report_metadata.xml --models " TARN_SOURCE_DIR
                                    "/models";
const std::string kDash = "\xe2\x80\x94";

std::string Chromium() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    const ToolRun r = Shell(std::string("command -v ") + name + " 2>/dev/null");
    if (r.code == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
  }
  return "";
}

// The page's DOM after its scripts ran, as the browser holds it.
std::string DumpDom(const std::string& browser, const std::string& page) {
  const tarn::test::TempDir tmp("tarn_report");
  const std::string profile = tmp.path();
  std::string cmd =
      browser +
      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --user-data-dir=" +
      profile;
  if (geteuid() == 0) cmd += " --no-sandbox";
  cmd += " --virtual-time-budget=5000 --dump-dom file://" + page + " 2>/dev/null";
  const ToolRun r = Shell(cmd);
  return r.code == 0 ? r.out : "";
}

// Text of the element with this id ("<none>" if absent).
std::string ById(const std::string& dom, const std::string& id) {
  std::smatch m;
  if (std::regex_search(dom, m, std::regex("id=\"" + id + "\"[^>]*>([^<]*)<"))) return m[1];
  return "<none>";
}

// A number cell: shown at two decimals, the logged text in data-full.
void ExpectNumber(const std::string& dom, const std::string& id, const std::string& logged) {
  char two[64];
  std::snprintf(two, sizeof two, "%.2f", std::strtod(logged.c_str(), nullptr));
  EXPECT_EQ(ById(dom, id), two) << id;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex("id=\"" + id + "\"[^>]*data-full=\"([^\"]*)\"")))
      << id;
  EXPECT_EQ(m[1], logged) << id;
}

int BodyImagesLoaded(const std::string& dom) {
  std::smatch m;
  if (std::regex_search(dom, m, std::regex("<body[^>]*data-images-loaded=\"(\\d+)\"")))
    return std::stoi(m[1]);
  return -1;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The first capture of a pattern over the captured lines ("" if no line matches).
std::vector<std::string> Find(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, re)) {
      std::vector<std::string> g;
      for (size_t i = 1; i < m.size(); ++i) g.push_back(m[i]);
      return g;
    }
  }
  return {};
}

const std::string N = "(-?[0-9]+\\.?[0-9]*|-?nan|-?inf)";

// The page of one shot against its lines.txt: lights, thresholds, switches, per-face values,
// on/off, model, times and the result.
void CheckShotPage(const std::string& dom, const std::string& linesText,
                   const std::string& expectStage) {
  const auto lines = Lines(linesText);
  ASSERT_FALSE(lines.empty());
  const auto light =
      Find(lines, "PortraitLowLightEnhance: fFaceLight = " + N + ",fFullLight = " + N + " $");
  ASSERT_EQ(light.size(), 2u) << linesText;
  ExpectNumber(dom, "face-light", light[0]);
  ExpectNumber(dom, "full-light", light[1]);

  const auto sw =
      Find(lines, "LightParam: fModelSwitchLightValue = " + N + ", fModelSwitchLightValue2 = " + N +
                      ", fModelSwitchLightBKValue = " + N);
  const auto off =
      Find(lines, "LightParam: fModelOffLightValue = " + N + ", fModelOffLightBKValue = " + N);
  ASSERT_EQ(sw.size(), 3u) << linesText;
  ASSERT_EQ(off.size(), 2u) << linesText;
  // The fixture's own values, as the reader logs them.
  EXPECT_EQ(sw[0], "30.500000");
  EXPECT_EQ(off[1], "8.000000");
  ExpectNumber(dom, "thr-fModelSwitchLightValue", sw[0]);
  ExpectNumber(dom, "thr-fModelSwitchLightValue2", sw[1]);
  ExpectNumber(dom, "thr-fModelSwitchLightBKValue", sw[2]);
  ExpectNumber(dom, "thr-fModelOffLightValue", off[0]);
  ExpectNumber(dom, "thr-fModelOffLightBKValue", off[1]);
  const auto fusion = Find(lines, "LightParam: bEnableHightLightFusion = (-?\\d+)");
  const auto smooth = Find(lines, "LightParam: bEnableYSmooth = (-?\\d+)");
  ASSERT_EQ(fusion.size(), 1u);
  ASSERT_EQ(smooth.size(), 1u);
  EXPECT_EQ(ById(dom, "sw-bEnableHightLightFusion"), fusion[0]);
  EXPECT_EQ(ById(dom, "sw-bEnableYSmooth"), smooth[0]);

  // Per face: the debug line when the library writes it, otherwise a dash.
  const auto face = Find(lines, "lFaceID = 0, pfFaceMean = " + N + ", pfFaceRatio = " + N);
  if (face.empty()) {
    EXPECT_EQ(ById(dom, "face-mean-0"), kDash);
    EXPECT_EQ(ById(dom, "face-ratio-0"), kDash);
  } else {
    ExpectNumber(dom, "face-mean-0", face[0]);
    ExpectNumber(dom, "face-ratio-0", face[1]);
  }

  const bool logged_off = linesText.find("bOpen = False") != std::string::npos;
  EXPECT_EQ(ById(dom, "bopen"), logged_off ? "off" : "on");
  const auto pick = Find(lines, "pick the (LowISO|HighISO) model to load");
  if (!pick.empty()) {
    EXPECT_EQ(ById(dom, "model"), pick[0] == "LowISO" ? "low-ISO" : "high-ISO");
  }
  EXPECT_EQ(ById(dom, "stage"), logged_off ? "none" : expectStage);

  const auto end = Find(lines, "tarnPortraitLowLightEnProcess End! res=(-?\\d+), time=" + N + "ms");
  ASSERT_EQ(end.size(), 2u) << linesText;
  EXPECT_EQ(ById(dom, "result-code"), end[0]);
  if (end[0] == std::to_string(TARN_LOWLIGHT_OK)) {
    EXPECT_EQ(ById(dom, "result-meaning"), "success");
  }
  // Every timing line of the capture is on the page with its value.
  const std::regex timing("PortraitLowLightEnhance: (\\S+) End! .*time ?= ?" + N + "ms");
  int timed = 0;
  for (const std::string& l : lines) {
    std::smatch m;
    if (!std::regex_search(l, m, timing)) continue;
    ++timed;
    EXPECT_NE(dom.find("data-step=\"" + std::string(m[1]) + "\">" + std::string(m[2]) + "<"),
              std::string::npos)
        << l;
  }
  EXPECT_GE(timed, 3);
  EXPECT_EQ(BodyImagesLoaded(dom), 4)
      << "input and output previews and the face before/after must decode";
}

std::string Stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

std::string ToolLines(const std::string& dir) { return ReadFile(dir + "/lines.txt"); }

TEST(Report, OneShotPageShowsTheLoggedAnalysis) {
  const tarn::test::TempDir tmp("tarn_report");
  const std::string dir = tmp.path();
  const ToolRun r =
      RunTool(kCommon + " --report " + dir + "/report " + kSample + " " + dir + "/out.png");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string lines = ToolLines(dir + "/report");
  // Captured at the detail level, while the user's level 1 keeps the terminal quiet.
  EXPECT_NE(lines.find("3 PortraitLowLightEnhance: LightParam: fModelSwitchLightValue"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("4 PortraitLowLightEnhance: fFaceLight = "), std::string::npos) << lines;
  EXPECT_EQ(r.out.find("fFaceLight"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("LightParam"), std::string::npos) << r.out;

  const std::string browser = Chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium not found";
  const std::string dom = DumpDom(browser, dir + "/report/report.html");
  ASSERT_NE(dom.find("</body>"), std::string::npos) << "no DOM from " << browser;
  CheckShotPage(dom, lines, "down-sampling");
  // The measurement box of 560,200,900,600: 15 % of the half-sizes 170 and 200 is 25 and 30,
  // then even.
  EXPECT_EQ(ById(dom, "face-box-0"), "584, 230, 874, 570");
  // The drawn rectangles: one face, one box, on each picture.
  EXPECT_EQ(Count(dom, "<rect class=\"face\""), 2u);
  EXPECT_EQ(Count(dom, "<rect class=\"box\""), 2u);
}

TEST(Report, UserLevelStillReachesTheTerminal) {
  const tarn::test::TempDir tmp("tarn_report");
  const std::string dir = tmp.path();
  const ToolRun r =
      RunTool(kCommon + " --log-level 3 --report " + dir + " " + kSample + " " + dir + "/out.png");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("4 PortraitLowLightEnhance: fFaceLight = "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("LightParam: fModelSwitchLightValue"), std::string::npos)
      << "level 4 line printed at 3";
}

// A failed initialisation still gets its page: the result code, its meaning, and no output.
TEST(Report, FailedInitialisationIsReported) {
  const tarn::test::TempDir tmp("tarn_report");
  const std::string dir = tmp.path();
  WriteFile(dir + "/broken.xml", "<PortraitLowLightEnhance><unclosed>");
  const ToolRun r = RunTool(kFace + " --xml " + dir + "/broken.xml --report " + dir + " " +
                            kSample + " " + dir + "/o.png");
  ASSERT_EQ(r.code, 3) << r.out;
  const std::string browser = Chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium not found";
  const std::string dom = DumpDom(browser, dir + "/report.html");
  EXPECT_EQ(ById(dom, "result-code"), std::to_string(TARN_LOWLIGHT_ERR_XML_FILE));
  EXPECT_NE(ById(dom, "result-meaning").find("could not be loaded"), std::string::npos);
  EXPECT_EQ(ById(dom, "bopen"), "off");
  EXPECT_EQ(ById(dom, "stage"), "none");
  EXPECT_EQ(ById(dom, "face-light"), kDash);
  EXPECT_EQ(ById(dom, "thr-fModelOffLightValue"), kDash);
  EXPECT_EQ(BodyImagesLoaded(dom), 2) << "only the input exists (preview and face)";
}

// Raw NV21 frames made from the sample: full size, a 1024 x 1024 crop and a darkened copy.
void MakeFrames(const std::string& in) {
  // Enhanced with the bundled XML: its model leaves a face the batch's detector finds again.
  const ToolRun r =
      RunTool(kFace + " --frame-format NV21 " + kSample + " " + in + "/a_1536X1536.NV21");
  ASSERT_EQ(r.code, 0) << r.out;  // an enhanced NV21 frame of the sample
  const std::string full = ReadFile(in + "/a_1536X1536.NV21");
  ASSERT_EQ(full.size(), 1536u * 1536u * 3u / 2u);
  // Top-left corner: luma rows, then interleaved chroma rows.
  std::string crop;
  for (int y = 0; y < 1024; ++y) crop += full.substr(static_cast<size_t>(y) * 1536, 1024);
  for (int y = 0; y < 512; ++y)
    crop += full.substr(1536u * 1536u + static_cast<size_t>(y) * 1536, 1024);
  WriteFile(in + "/b_1024X1024.NV21", crop);
  std::string dark = full;  // luma / 16
  for (size_t i = 0; i < 1536u * 1536u; ++i)
    dark[i] = static_cast<char>(static_cast<unsigned char>(dark[i]) / 16);
  WriteFile(in + "/c_1536X1536.NV21", dark);
}

// Which line turned enhancement off, and the face notes, for faces the analysis rejects.
TEST(Report, DecidingLineAndFaceNotes) {
  const tarn::test::TempDir tmp("tarn_report");
  const std::string frames = tmp.path();
  MakeFrames(frames);
  if (HasFatalFailure()) return;
  const std::string browser = Chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium not found";
  const std::string xml = " --xml " TARN_SOURCE_DIR
                          "/tests/tool/report_metadata.xml --models " TARN_SOURCE_DIR "/models ";
  struct Case {
    std::string face, input;
    std::string bopen, decidedRow, note, box;
  } cases[] = {
      // Left = right: no box, no measurable face.
      {"10,10,10,50", kSample, "off", "",
       "rtFace value error! left=10,  right=10,  top=10,  bottom=50", "no box"},
      // A large dark face decides at once (768 x 0.15 = 115.2: 115 off each side, then even).
      {"0,0,1536,1536", frames + "/c_1536X1536.NV21", "off", "fModelOffLightValue",
       "lFaceID = 0, pfFaceMean = ", "114, 114, 1420, 1420"},
      // Beyond the right edge: logged, then measured on the clamped box.
      {"1400,200,1600,600", kSample, "", "",
       "rtFace value out of range left=1400,  right=1600,  top=200,  bottom=600 !",
       "1414, 230, 1536, 570"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.face);
    const tarn::test::TempDir tmp("tarn_report");
    const std::string dir = tmp.path();
    const ToolRun r = RunTool("--keep-bad-faces --face " + c.face + xml + "--report " + dir + " " +
                              c.input + " " + dir + "/o.png");
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string lines = ToolLines(dir);
    const std::string dom = DumpDom(browser, dir + "/report.html");
    if (!c.bopen.empty()) {
      EXPECT_EQ(ById(dom, "bopen"), c.bopen);
    }
    EXPECT_EQ(ById(dom, "face-box-0"), c.box);
    EXPECT_NE(lines.find(c.note), std::string::npos) << lines;
    // The face's row carries the line.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("<tr data-face=\"0\">(.*?)</tr>")));
    EXPECT_NE(std::string(m[1]).find(c.note), std::string::npos) << m[1];
    EXPECT_EQ(Count(dom, "<tr class=\"decided\"><td>fModelOff"), c.decidedRow.empty() ? 0u : 1u);
    if (!c.decidedRow.empty()) {
      EXPECT_NE(dom.find("<tr class=\"decided\"><td>" + c.decidedRow + "</td>"), std::string::npos);
      const auto mean = Find(Lines(lines), "lFaceID = 0, pfFaceMean = " + N + ", less than");
      ASSERT_EQ(mean.size(), 1u);
      ExpectNumber(dom, "face-mean-0", mean[0]);
    }
  }
}

// Three frames on two workers: a full-size one (down-sampling), a 1024 x 1024 crop (tune-net)
// and a darkened copy (off). Each page holds only its own shot's lines; the index links them
// and plots them against the thresholds.
TEST(Report, BatchIndexAndPerShotPages) {
  const tarn::test::TempDir tmp("tarn_report"), tmp2("tarn_report"), tmp3("tarn_report");
  const std::string in = tmp.path(), out = tmp2.path() + "/results", rep = tmp3.path() + "/report";
  MakeFrames(in);
  if (HasFatalFailure()) return;
  const ToolRun r =
      RunTool("--batch --threads 2 " + kCommon + " --report " + rep + " " + in + " " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  const std::map<std::string, std::string> sizes = {
      {"a_1536X1536.NV21", "width=1536, height=1536"},
      {"b_1024X1024.NV21", "width=1024, height=1024"},
      {"c_1536X1536.NV21", "width=1536, height=1536"}};
  for (const auto& [name, size] : sizes) {
    const std::string lines = ToolLines(rep + "/" + Stem(name));
    EXPECT_EQ(Count(lines, "tarnPortraitLowLightEnProcess Start!"), 1u)
        << name << ": lines of another shot\n"
        << lines;
    EXPECT_NE(lines.find("tarnPortraitLowLightEnProcess Start! " + size), std::string::npos)
        << name;
  }
  EXPECT_NE(ToolLines(rep + "/c_1536X1536").find("bOpen = False"), std::string::npos)
      << "the darkened frame should turn enhancement off";
  EXPECT_EQ(ToolLines(rep + "/a_1536X1536").find("bOpen = False"), std::string::npos);

  const std::string browser = Chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium not found";
  const std::map<std::string, std::string> stages = {{"a_1536X1536.NV21", "down-sampling"},
                                                     {"b_1024X1024.NV21", "tune-net"},
                                                     {"c_1536X1536.NV21", "none"}};
  std::map<std::string, std::string> open;
  for (const auto& [name, stage] : stages) {
    SCOPED_TRACE(name);
    const std::string dom = DumpDom(browser, rep + "/" + Stem(name) + "/report.html");
    CheckShotPage(dom, ToolLines(rep + "/" + Stem(name)), stage);
    EXPECT_NE(dom.find("<a id=\"back\" href=\"../index.html\">"), std::string::npos);
    open[name] = ById(dom, "bopen");
  }
  EXPECT_EQ(open["c_1536X1536.NV21"], "off");

  const std::string index = DumpDom(browser, rep + "/index.html");
  ASSERT_NE(index.find("</body>"), std::string::npos);
  for (const auto& [name, state] : open) {
    EXPECT_NE(index.find("<a href=\"" + Stem(name) + "/report.html\">" + name + "</a>"),
              std::string::npos)
        << name;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(index, m,
                          std::regex("<circle class=\"point\" data-index=\"\\d+\" data-shot=\"" +
                                     name + "\" data-open=\"(on|off)\"")))
        << name;
    EXPECT_EQ(m[1], state) << name;
  }
  // The five thresholds are drawn at the logged values.
  const auto lines = Lines(ToolLines(rep + "/a_1536X1536"));
  const auto sw = Find(lines, "fModelSwitchLightValue = " + N + ", fModelSwitchLightValue2 = " + N +
                                  ", fModelSwitchLightBKValue = " + N);
  const auto off = Find(lines, "fModelOffLightValue = " + N + ", fModelOffLightBKValue = " + N);
  ASSERT_EQ(sw.size(), 3u);
  ASSERT_EQ(off.size(), 2u);
  const std::pair<const char*, std::string> drawn[] = {{"fModelOffLightValue", off[0]},
                                                       {"fModelOffLightBKValue", off[1]},
                                                       {"fModelSwitchLightValue", sw[0]},
                                                       {"fModelSwitchLightValue2", sw[1]},
                                                       {"fModelSwitchLightBKValue", sw[2]}};
  for (const auto& [name, value] : drawn)
    EXPECT_NE(index.find("data-name=\"" + std::string(name) + "\" data-value=\"" + value + "\""),
              std::string::npos)
        << name;
}

}  // namespace

namespace {

// The rows of the index table, by shot name: every attribute of the <tr>.
std::map<std::string, std::map<std::string, std::string>> IndexRows(const std::string& dom) {
  std::map<std::string, std::map<std::string, std::string>> rows;
  const std::regex row("<tr ([^>]*data-index=[^>]*)>");
  const std::regex attr("([a-z-]+)=\"([^\"]*)\"");
  for (std::sregex_iterator it(dom.begin(), dom.end(), row), end; it != end; ++it) {
    std::map<std::string, std::string> a;
    const std::string text = (*it)[1];
    for (std::sregex_iterator jt(text.begin(), text.end(), attr); jt != end; ++jt)
      a[(*jt)[1]] = (*jt)[2];
    rows[a["data-shot"]] = a;
  }
  return rows;
}

// The page with a script that types a value into a threshold field, as a user would.
std::string WithThreshold(const std::string& page, const std::string& name,
                          const std::string& value) {
  std::string html = ReadFile(page);
  const std::string script = "<script>var e=document.getElementById('t-" + name + "');e.value='" +
                             value + "';e.dispatchEvent(new Event('input'));</script></body>";
  html.replace(html.rfind("</body>"), 7, script);
  const std::string out = page.substr(0, page.rfind('/')) + "/whatif_" + name + ".html";
  WriteFile(out, html);
  return out;
}

}  // namespace

// A batch with every kind of shot: on (both stages), off by a dark face, no face at all, and an
// unreadable file. The index lists the failed file with its error, draws the faceless shot in
// its own strip, and its what-if panel agrees with the library for the XML's own values; moving
// the frame threshold above some shots' frame light turns exactly those off.
TEST(Report, WhatIfPageFollowsTheLibrary) {
  const tarn::test::TempDir tmp("tarn_report"), tmp2("tarn_report"), tmp3("tarn_report");
  const std::string in = tmp.path(), out = tmp2.path(), rep = tmp3.path() + "/report";
  MakeFrames(in);
  if (HasFatalFailure()) return;
  WriteFile(in + "/d_1536X1536.NV21",
            std::string(1536 * 1536, '\x3c') + std::string(1536 * 768, '\x80'));
  WriteFile(in + "/e_64X64.NV21", std::string(100, '\0'));
  const ToolRun r = RunTool("--batch --threads 2 --xml " TARN_SOURCE_DIR
                            "/tests/tool/report_metadata.xml --report " +
                            rep + " " + in + " " + out);
  ASSERT_EQ(r.code, 2) << r.out;  // the unreadable file
  const std::string browser = Chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium not found";
  const std::string index = DumpDom(browser, rep + "/index.html");
  ASSERT_NE(index.find("data-whatif=\"ready\""), std::string::npos)
      << "the what-if script did not run";
  EXPECT_NE(index.find("recomputes the library's decision rule"), std::string::npos);
  auto rows = IndexRows(index);
  ASSERT_EQ(rows.size(), 5u) << index;
  EXPECT_EQ(rows["e_64X64.NV21"]["class"], "failed");
  EXPECT_NE(index.find("e_64X64.NV21 holds 100 bytes"), std::string::npos);
  // The faceless shot stands in the strip, not at F = 255.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      index, m, std::regex("<circle class=\"point noface\"[^>]*data-shot=\"d_1536X1536.NV21\"")));
  EXPECT_NE(ToolLines(rep + "/d_1536X1536").find("fFaceLight = 255.000000,"), std::string::npos)
      << "without faces the library logs its placeholder 255";

  // For the XML's own values the page decides as the library did.
  std::map<std::string, double> frameLight;
  for (const auto& [name, a] : rows) {
    if (name == "e_64X64.NV21") continue;
    EXPECT_EQ(a.at("data-page-open"), a.at("data-lib-open")) << name;
    EXPECT_EQ(a.at("data-page-model"), a.at("data-lib-model")) << name;
    const auto light = Find(Lines(ToolLines(rep + "/" + Stem(name))),
                            "fFaceLight = " + N + ",fFullLight = " + N + " $");
    if (light.size() == 2) frameLight[name] = std::strtod(light[1].c_str(), nullptr);
  }
  EXPECT_EQ(rows["a_1536X1536.NV21"]["data-lib-open"], "on");
  EXPECT_EQ(rows["c_1536X1536.NV21"]["data-lib-open"], "off");
  EXPECT_EQ(rows["d_1536X1536.NV21"]["data-lib-open"], "off");

  // Just above the darkest frame among the shots that were on: exactly the shots on with a
  // darker frame turn off.
  double lowest = 1e9;
  for (const auto& [name, b] : frameLight)
    if (rows[name]["data-lib-open"] == "on") lowest = std::min(lowest, b);
  ASSERT_LT(lowest, 1e9);
  char value[32];
  std::snprintf(value, sizeof value, "%.2f", lowest + 0.01);
  const std::string moved =
      DumpDom(browser, WithThreshold(rep + "/index.html", "fModelOffLightBKValue", value));
  const auto after = IndexRows(moved);
  int flipped = 0;
  for (const auto& [name, a] : after) {
    if (name == "e_64X64.NV21") continue;
    const bool shouldFlip = rows[name]["data-lib-open"] == "on" && frameLight.count(name) &&
                            frameLight[name] < std::strtod(value, nullptr);
    flipped += shouldFlip;
    EXPECT_EQ(a.at("data-page-open"), shouldFlip ? "off" : rows[name]["data-lib-open"]) << name;
  }
  EXPECT_GE(flipped, 1);
  EXPECT_EQ(ById(moved, "flipped"), std::to_string(flipped));
  EXPECT_NE(moved.find("&lt;ModelOffLightBKValue&gt;" + std::string(value) +
                       "&lt;/ModelOffLightBKValue&gt;"),
            std::string::npos);

  // The model follows its own threshold: above every enhanced shot's face light, all of them
  // take the low-ISO model, and nothing turns on or off.
  double brightest = 0;
  for (const auto& [name, a] : rows) {
    if (a.at("data-lib-open") != "on") continue;
    const auto light = Find(Lines(ToolLines(rep + "/" + Stem(name))),
                            "fFaceLight = " + N + ",fFullLight = " + N + " $");
    ASSERT_EQ(light.size(), 2u) << name;
    brightest = std::max(brightest, std::strtod(light[0].c_str(), nullptr));
  }
  std::snprintf(value, sizeof value, "%.2f", brightest + 1);
  const auto low = IndexRows(
      DumpDom(browser, WithThreshold(rep + "/index.html", "fModelSwitchLightValue", value)));
  for (const auto& [name, a] : low) {
    if (name == "e_64X64.NV21") continue;
    EXPECT_EQ(a.at("data-page-open"), rows[name]["data-lib-open"]) << name;
    EXPECT_EQ(a.at("data-page-model"), rows[name]["data-lib-open"] == "on" ? "low-ISO" : "-")
        << name;
  }
}
