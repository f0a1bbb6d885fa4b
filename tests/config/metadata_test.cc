/*
 * Checks how ParseXmlMetadata and parse_modelinfo turn XML into a LowLightMetadata record, a
 * result code and a list of log lines. The file-based tests write XML into a temporary folder,
 * start from a record full of garbage, open a LogCapture before the call and then compare both
 * record and lines. Expected records are built from zero with Model and field assignments, and the
 * table tests derive the expected lines from that same expected record. One table holds files
 * whose root is read, another holds paths that yield no root, and the last tests cover null
 * arguments and parse_modelinfo alone. The codes expected are 0 for success, 3 for a null
 * argument, 6 for a missing element or text and 18 for a file that cannot be loaded.
 */
#include "src/config/metadata.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tarn {
namespace {

using test::D;
using test::E;
using test::I;
using test::LogCapture;
using test::LogLine;
using test::TempDir;
using Lines = std::vector<LogLine>;

// No trailing slash: the reader puts one between folder and file name, so "h.bin" is expected as
// "/models/h.bin".
constexpr const char* kFolder = "/models";
constexpr const char* kHigh = "PortraitLowLightEnhanceHighISOModel";
// The lower-case "l" after "Enhance" is what the reader looks up, unlike the capital "H" in kHigh.
// The case CapitalLowIsoNotFound depends on this spelling.
constexpr const char* kLow = "PortraitLowLightEnhancelowISOModel";

// The attribute lets the compiler check each format string against its arguments, which matters
// because the expected lines mix %s, %d and %f.
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
  // Text past 4095 characters is cut by vsnprintf without any error, so an expected line must stay
  // shorter than that or the comparison is made against a truncated string.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// ---- expected records and lines ----

ModelInfo Model(const std::string& path, int32_t on = 0, int32_t s2d = 0, int32_t range = 0,
                int32_t engine = 3, int32_t device = 2, int32_t pm = 0, int32_t w = 1024,
                int32_t h = 1024, int32_t frame = 0) {
  // The default arguments are the values expected when an attribute is absent: engine 3, device 2,
  // 1024 by 1024 and zero for the rest. Starting from zero also clears the bytes behind the path,
  // which ExpectModelEq compares as well. The parameter order differs from the attribute order in
  // the XML, so check it when adding a positional argument.
  ModelInfo m{};
  m.modelOn = on;
  std::snprintf(m.modelPath, sizeof m.modelPath, "%s", path.c_str());
  m.space2depth = s2d;
  m.range = range;
  m.engine = engine;
  m.device = device;
  m.powermode = pm;
  m.inw = w;
  m.inh = h;
  m.frame = frame;
  return m;
}

// The two lines expected whenever a root element was found, even an empty one; an absent version
// gives an empty string and absent numbers give 0.
Lines Head(const std::string& version, int platform, int noProcess) {
  return {I("PortraitLowLightEnhanceXmlVersion = " + version + " \n"),
          I(Fmt("PortraitLowLightEnhancePlatform = %d, NoProcess = %d \n", platform, noProcess))};
}

// The two lines expected for a model whose text was read. The second has no trailing newline, and
// the comparison is exact, so none may be added here alone.
Lines ModelLines(const char* name, const ModelInfo& m) {
  return {I(Fmt("%s, %s, space2depth = %d, range = %d, modelOn = %d engine = %d, device = %d, "
                "frame = %d, wxh=%dx%d \n",
                name, m.modelPath, m.space2depth, m.range, m.modelOn, m.engine, m.device, m.frame,
                m.inw, m.inh)),
          I(Fmt("powermode = %d", m.powermode))};
}

Lines LightLines(const LightParam& p) {
  return {D(Fmt("LightParam: fModelSwitchLightValue = %f, fModelSwitchLightValue2 = %f, "
                "fModelSwitchLightBKValue = %f \n",
                p.fModelSwitchLightValue, p.fModelSwitchLightValue2, p.fModelSwitchLightBKValue)),
          D(Fmt("LightParam: fModelOffLightValue = %f, fModelOffLightBKValue = %f \n",
                p.fModelOffLightValue, p.fModelOffLightBKValue)),
          D(Fmt("LightParam: bEnableHightLightFusion = %d \n", p.bEnableHightLightFusion)),
          D(Fmt("LightParam: bEnableYSmooth = %d \n", p.bEnableYSmooth))};
}

// Joins the groups in the order given, which is the order in which the reader must log them.
Lines Cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Follows the model lines when either model could not be read. In the file table it never comes
// without kLightErr.
const LogLine kModelErr = E("parse_modelinfo Error! \n");
// Comes last when the overall result is an error. It does not mean that LightParam itself was bad:
// CapitalLowIsoNotFound reads its light value and still expects this line, and HighAbsentLowRead
// expects it with no LightParam at all.
const LogLine kLightErr = E("parse_lightparam Error! \n");

uint32_t Bits(float f) {
  // Copying the bytes is the defined way to view a float as an integer; a pointer cast would break
  // the aliasing rules.
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Takes the actual value first and the expected one second. The trace label tells the high and low
// model apart in a failure message, since both go through the same checks.
void ExpectModelEq(const ModelInfo& a, const ModelInfo& e, const char* which) {
  SCOPED_TRACE(which);
  EXPECT_EQ(a.modelOn, e.modelOn);
  EXPECT_STREQ(a.modelPath, e.modelPath);
  // Nothing after the path's end may be left behind.
  EXPECT_EQ(std::memcmp(a.modelPath, e.modelPath, sizeof a.modelPath), 0);
  EXPECT_EQ(a.space2depth, e.space2depth);
  EXPECT_EQ(a.range, e.range);
  EXPECT_EQ(a.engine, e.engine);
  EXPECT_EQ(a.device, e.device);
  EXPECT_EQ(a.powermode, e.powermode);
  EXPECT_EQ(a.inw, e.inw);
  EXPECT_EQ(a.inh, e.inh);
  EXPECT_EQ(a.frame, e.frame);
}

// Floats compared by bits, so NaN and the sign of zero count.
void ExpectMetadataEq(const LowLightMetadata& a, const LowLightMetadata& e) {
  // Fields are compared one by one first so that a failure names the field; the byte comparison at
  // the end then catches differences outside them.
  EXPECT_EQ(a.lPlatform, e.lPlatform);
  EXPECT_EQ(a.bNoProcess, e.bNoProcess);
  ExpectModelEq(a.highIsoModel, e.highIsoModel, "highIsoModel");
  ExpectModelEq(a.lowIsoModel, e.lowIsoModel, "lowIsoModel");
  const LightParam& p = a.lightParam;
  const LightParam& q = e.lightParam;
  EXPECT_EQ(Bits(p.fModelSwitchLightValue), Bits(q.fModelSwitchLightValue))
      << p.fModelSwitchLightValue << " vs " << q.fModelSwitchLightValue;
  EXPECT_EQ(Bits(p.fModelSwitchLightValue2), Bits(q.fModelSwitchLightValue2))
      << p.fModelSwitchLightValue2 << " vs " << q.fModelSwitchLightValue2;
  EXPECT_EQ(Bits(p.fModelSwitchLightBKValue), Bits(q.fModelSwitchLightBKValue))
      << p.fModelSwitchLightBKValue << " vs " << q.fModelSwitchLightBKValue;
  EXPECT_EQ(Bits(p.fModelOffLightValue), Bits(q.fModelOffLightValue))
      << p.fModelOffLightValue << " vs " << q.fModelOffLightValue;
  EXPECT_EQ(Bits(p.fModelOffLightBKValue), Bits(q.fModelOffLightBKValue))
      << p.fModelOffLightBKValue << " vs " << q.fModelOffLightBKValue;
  EXPECT_EQ(p.bEnableHightLightFusion, q.bEnableHightLightFusion);
  EXPECT_EQ(p.bEnableYSmooth, q.bEnableYSmooth);
  // Padding-free record: the whole of it must match, not only the named fields.
  EXPECT_EQ(std::memcmp(&a, &e, sizeof a), 0);
}

// A record full of garbage, so that the reader's zeroing shows.
LowLightMetadata Garbage() {
  LowLightMetadata m;
  // Filling every byte means a field the reader forgets to clear shows up as 0xABABABAB instead of
  // passing as an accidental zero.
  std::memset(&m, 0xAB, sizeof m);
  return m;
}

// ---- one complete file, every line written out ----

TEST(ParseXmlMetadata, CompleteFile) {
  TempDir dir;
  const std::string xml = dir.Write("meta.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<PortraitLowLightEnhance>
  <PortraitLowLightEnhanceXmlVersion>V1.0.18_20231120</PortraitLowLightEnhanceXmlVersion>
  <Platform>8550</Platform>
  <NoProcess>0</NoProcess>
  <ModelPath>
    <PortraitLowLightEnhanceHighISOModel space2depth="1" range="255" engine="1" device="3" use="1" inw="512" inh="768" frame="1" powermode="5">high_iso.bin</PortraitLowLightEnhanceHighISOModel>
    <PortraitLowLightEnhancelowISOModel use="1">low_iso.bin</PortraitLowLightEnhancelowISOModel>
  </ModelPath>
  <LightParam>
    <ModelSwitchLightValue>45.5</ModelSwitchLightValue>
    <ModelSwitchLightValue2>60</ModelSwitchLightValue2>
    <ModelSwitchLightBKValue>30.25</ModelSwitchLightBKValue>
    <ModelOffLightValue>120</ModelOffLightValue>
    <ModelOffLightBKValue>0.35</ModelOffLightBKValue>
    <EnableHightLightFusion>1</EnableHightLightFusion>
    <EnableYSmooth>2</EnableYSmooth>
  </LightParam>
</PortraitLowLightEnhance>
)");
  // Garbage rather than a zeroed record, so the defaults of the low model and bNoProcess = 0 must
  // really be written by the reader.
  LowLightMetadata m = Garbage();
  LogCapture log(4);
  ASSERT_EQ(ParseXmlMetadata(xml.c_str(), "/vendor/etc/models", &m), 0);

  LowLightMetadata e{};
  e.lPlatform = 8550;
  // Each attribute of the high model has a value other than its default, so an attribute that is
  // skipped changes the record.
  e.highIsoModel = Model("/vendor/etc/models/high_iso.bin", 1, 1, 255, 1, 3, 5, 512, 768, 1);
  // Only "use" is given for this model, so everything after modelOn is left to the defaults of
  // Model.
  e.lowIsoModel = Model("/vendor/etc/models/low_iso.bin", 1);
  // EnableYSmooth is 2 in the file and stays 2: the b-prefixed fields hold the integer as read and
  // are not reduced to 0 or 1.
  e.lightParam = {45.5f, 60.0f, 30.25f, 120.0f, 0.35f, 1, 2};
  ExpectMetadataEq(m, e);

  // Written out as literals instead of through Head, ModelLines and LightLines, so an error in one
  // of those helpers cannot hide here. The order counts too: version, platform, high model, low
  // model, then light values.
  const Lines want = {
      I("PortraitLowLightEnhanceXmlVersion = V1.0.18_20231120 \n"),
      I("PortraitLowLightEnhancePlatform = 8550, NoProcess = 0 \n"),
      I("PortraitLowLightEnhanceHighISOModel, /vendor/etc/models/high_iso.bin, space2depth = 1, "
        "range = 255, modelOn = 1 engine = 1, device = 3, frame = 1, wxh=512x768 \n"),
      I("powermode = 5"),
      I("PortraitLowLightEnhancelowISOModel, /vendor/etc/models/low_iso.bin, space2depth = 0, "
        "range = 0, modelOn = 1 engine = 3, device = 2, frame = 0, wxh=1024x1024 \n"),
      I("powermode = 0"),
      D("LightParam: fModelSwitchLightValue = 45.500000, fModelSwitchLightValue2 = 60.000000, "
        "fModelSwitchLightBKValue = 30.250000 \n"),
      D("LightParam: fModelOffLightValue = 120.000000, fModelOffLightBKValue = 0.350000 \n"),
      D("LightParam: bEnableHightLightFusion = 1 \n"),
      D("LightParam: bEnableYSmooth = 2 \n"),
  };
  EXPECT_EQ(log.lines(), want);
}

// ---- a table of files that load ----

struct FileCase {
  // Also becomes the test name, so it must be unique in the table and made only of letters, digits
  // and underscores, as GoogleTest requires.
  const char* name;
  std::string xml;
  // A result of 6 does not mean an empty record: what could be read before or after the missing
  // part is still expected in it.
  int32_t res;
  // May be null when the record is expected to stay all zero.
  std::function<void(LowLightMetadata&)> expect;  // turns the zero record into the expected one
  // Receives the expected record, not the one the reader produced, so a wrong value cannot make
  // its own log line look right.
  std::function<Lines(const LowLightMetadata&)> lines;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; otherwise it would dump
// the raw bytes of the structure.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileTable : public ::testing::TestWithParam<FileCase> {};

// Runs one row: write the XML, read it into garbage, build the expected record from zero, then
// compare record and log.
TEST_P(FileTable, RecordAndLines) {
  const FileCase& c = GetParam();
  TempDir dir;
  const std::string xml = dir.Write("case.xml", c.xml);
  LowLightMetadata m = Garbage();
  LogCapture log(4);
  // EXPECT rather than ASSERT, so a wrong result code still lets the record and the lines be
  // compared, which usually tells more about the cause.
  EXPECT_EQ(ParseXmlMetadata(xml.c_str(), kFolder, &m), c.res);
  LowLightMetadata e{};
  if (c.expect) c.expect(e);
  ExpectMetadataEq(m, e);
  EXPECT_EQ(log.lines(), c.lines(e));
}

std::string Root(const std::string& body) { return "<Root>" + body + "</Root>"; }

std::string Paths(const std::string& body) { return "<ModelPath>" + body + "</ModelPath>"; }

// Inserts attributes and text unescaped. Rows rely on this to pass "<x/>h.bin" as an element
// followed by text and "a&amp;b" as an entity, so a literal & or < must be escaped by the caller.
std::string El(const char* name, const std::string& attrs, const std::string& text) {
  return std::string("<") + name + (attrs.empty() ? "" : " " + attrs) + ">" + text + "</" + name +
         ">";
}

// 1048576 characters. Must stay above kFileCases, because both are initialised at program start in
// the order of definition and the table copies this string.
const std::string kMegabyte(1 << 20, 'm');

// Rows in which the XML parses and a root element exists. Each gives the file, the result, the
// change from a zero record and the expected lines. To add a row, decide first whether a ModelPath
// is present: without one the result is 0, but once it is present both models must be found with
// text, or the result is 6.
const FileCase kFileCases[] = {
    {"AnyRootName",
     "<Whatever><PortraitLowLightEnhanceXmlVersion>v2</PortraitLowLightEnhanceXmlVersion>"
     "<Platform>3</Platform><NoProcess>1</NoProcess></Whatever>",
     0,
     [](LowLightMetadata& e) {
       e.lPlatform = 3;
       e.bNoProcess = 1;
     },
     [](const LowLightMetadata&) { return Head("v2", 3, 1); }},
    {"EmptyRoot", "<Root/>", 0, nullptr, [](const LowLightMetadata&) { return Head("", 0, 0); }},
    {"WhitespaceRootWithComment", "<?xml version=\"1.0\"?>\n<!-- c -->\n<Root>\n  \n</Root>\n", 0,
     nullptr, [](const LowLightMetadata&) { return Head("", 0, 0); }},
    {"NoModelPath",
     Root("<Platform>2</Platform><LightParam><ModelSwitchLightValue>1.5</ModelSwitchLightValue>"
          "<EnableYSmooth>1</EnableYSmooth></LightParam>"),
     0,
     [](LowLightMetadata& e) {
       e.lPlatform = 2;
       e.lightParam.fModelSwitchLightValue = 1.5f;
       e.lightParam.bEnableYSmooth = 1;
     },
     [](const LowLightMetadata& e) {
       // No model lines and no error lines: a file without ModelPath is complete, unlike one whose
       // ModelPath is empty, which the next row expects to fail.
       return Cat({Head("", 2, 0), LightLines(e.lightParam)});
     }},
    {"EmptyModelPathAndLightParam", Root("<ModelPath/><LightParam/>"), 6, nullptr,
     [](const LowLightMetadata& e) {
       // The light lines appear between the two errors because a failed model does not stop the
       // reader from going on to LightParam.
       return Cat({Head("", 0, 0), {kModelErr}, LightLines(e.lightParam), {kLightErr}});
     }},
    // Only "low" in lower case is the low-ISO model; the other elements are still read.
    {"CapitalLowIsoNotFound",
     Root(Paths(El(kHigh, "use=\"1\"", "h.bin") +
                El("PortraitLowLightEnhanceLowISOModel", "use=\"1\"", "l.bin")) +
          "<LightParam><ModelOffLightValue>7</ModelOffLightValue></LightParam>"),
     6,
     [](LowLightMetadata& e) {
       e.highIsoModel = Model("/models/h.bin", 1);
       e.lightParam.fModelOffLightValue = 7.0f;
     },
     [](const LowLightMetadata& e) {
       return Cat({Head("", 0, 0),
                   ModelLines(kHigh, e.highIsoModel),
                   {kModelErr},
                   LightLines(e.lightParam),
                   {kLightErr}});
     }},
    {"HighAbsentLowRead", Root(Paths(El(kLow, "use=\"1\" device=\"0\"", "l.bin"))), 6,
     [](LowLightMetadata& e) { e.lowIsoModel = Model("/models/l.bin", 1, 0, 0, 3, 0); },
     [](const LowLightMetadata& e) {
       // An absent element adds no line of its own, only the general kModelErr; the low model is
       // still read after the high one failed. Without LightParam there are no light lines.
       return Cat({Head("", 0, 0), ModelLines(kLow, e.lowIsoModel), {kModelErr}, {kLightErr}});
     }},
    // Attributes of a model without text are not read.
    {"ModelWithoutText",
     Root(Paths("<PortraitLowLightEnhanceHighISOModel use=\"1\" inw=\"512\"/>" +
                El(kLow, "use=\"1\"", "l.bin"))),
     6, [](LowLightMetadata& e) { e.lowIsoModel = Model("/models/l.bin", 1); },
     [](const LowLightMetadata& e) {
       return Cat({Head("", 0, 0),
                   {E("parse PortraitLowLightEnhanceHighISOModel error \n")},
                   ModelLines(kLow, e.lowIsoModel),
                   {kModelErr},
                   {kLightErr}});
     }},
    {"ModelTextAfterElementAndBlank",
     Root(Paths(El(kHigh, "use=\"1\"", "<x/>h.bin") + El(kLow, "use=\"1\"", "   "))), 6, nullptr,
     [](const LowLightMetadata&) {
       // Text behind a child element and text of blanks only both count as no text. Each model is
       // still tried, hence two parse errors before a single kModelErr.
       return Cat({Head("", 0, 0),
                   {E("parse PortraitLowLightEnhanceHighISOModel error \n"),
                    E("parse PortraitLowLightEnhancelowISOModel error \n"), kModelErr, kLightErr}});
     }},
    // Attributes scan as one decimal integer; what does not scan keeps the default.
    {"AttributeScanning",
     Root(Paths(El(kHigh,
                   "use=\"yes\" device=\"gpu\" inh=\" 720\" range=\"-1\" space2depth=\"1e10\" "
                   "frame=\"12abc\" engine=\"0x3\" powermode=\"4294967298\"",
                   "h.bin") +
                El(kLow,
                   "use=\"1\" device=\"4294967297\" inw=\"+640\" inh=\"\" engine=\"-\" "
                   "powermode=\"99999999999999999999\" frame=\"-0\"",
                   "l.bin"))),
     0,
     [](LowLightMetadata& e) {
       // High model: "yes" and "gpu" do not scan, so modelOn stays 0 and device 2. "1e10" stops at
       // the e and gives 1, "0x3" stops at the x and gives 0, " 720" skips the blank and "12abc"
       // gives 12. 4294967298 is 2^32 + 2, whose low half is 2. In the low model 4294967297
       // becomes 1 in the same way, "+640" gives 640, and the empty inh and the lone "-" keep 1024
       // and 3.
       e.highIsoModel = Model("/models/h.bin", 0, 1, -1, 0, 2, 2, 1024, 720, 12);
       // Past 64 bits the scan saturates; 32-bit fields keep the low half.
       e.lowIsoModel = Model("/models/l.bin", 1, 0, 0, 3, 1, -1, 640, 1024, 0);
     },
     [](const LowLightMetadata& e) {
       return Cat(
           {Head("", 0, 0), ModelLines(kHigh, e.highIsoModel), ModelLines(kLow, e.lowIsoModel)});
     }},
    {"PowermodeNegativeAndBig",
     Root(Paths(El(kHigh, "powermode=\"-1\"", "h") + El(kLow, "powermode=\"2147483648\"", "l"))), 0,
     [](LowLightMetadata& e) {
       e.highIsoModel = Model("/models/h", 0, 0, 0, 3, 2, -1);
       // 2147483648 is 2^31; its low 32 bits have only the sign bit set, which reads as INT32_MIN.
       // No clamping to the field's range is expected.
       e.lowIsoModel = Model("/models/l", 0, 0, 0, 3, 2, INT32_MIN);
     },
     [](const LowLightMetadata& e) {
       return Cat(
           {Head("", 0, 0), ModelLines(kHigh, e.highIsoModel), ModelLines(kLow, e.lowIsoModel)});
     }},
    // Integer text reads like atoi, float text like atof rounded to float.
    {"TextNumbers",
     Root("<Platform> 7x</Platform><NoProcess>1234abcd</NoProcess><LightParam>"
          "<ModelSwitchLightValue>1e10</ModelSwitchLightValue>"
          "<ModelSwitchLightValue2>-1</ModelSwitchLightValue2>"
          "<ModelSwitchLightBKValue>1234abcd</ModelSwitchLightBKValue>"
          "<ModelOffLightValue>0.35</ModelOffLightValue>"
          "<ModelOffLightBKValue>\n\t0x1p-3</ModelOffLightBKValue>"
          "<EnableHightLightFusion>1e10</EnableHightLightFusion>"
          "<EnableYSmooth>-1</EnableYSmooth></LightParam>"),
     0,
     [](LowLightMetadata& e) {
       e.lPlatform = 7;
       e.bNoProcess = 1234;
       // The same text "1e10" gives 1e10 in a float field but 1 in an integer field, where the
       // scan stops at the e. The hexadecimal float 0x1p-3 is 1/8, read after skipping the newline
       // and tab.
       e.lightParam = {1e10f, -1.0f, 1234.0f, static_cast<float>(0.35), 0.125f, 1, -1};
     },
     [](const LowLightMetadata& e) {
       return Cat({Head("", 7, 1234), LightLines(e.lightParam)});
     }},
    {"TextOutOfRange",
     Root("<Platform>99999999999</Platform><NoProcess>abc</NoProcess><LightParam>"
          "<ModelSwitchLightValue>1e39</ModelSwitchLightValue>"
          "<ModelSwitchLightValue2>-1e300</ModelSwitchLightValue2>"
          "<ModelSwitchLightBKValue>3.4028235e38</ModelSwitchLightBKValue>"
          "<ModelOffLightValue>nan</ModelOffLightValue>"
          "<ModelOffLightBKValue>1e-50</ModelOffLightBKValue>"
          "<EnableHightLightFusion>-99999999999999999999</EnableHightLightFusion>"
          "<EnableYSmooth>+</EnableYSmooth></LightParam>"),
     0,
     [](LowLightMetadata& e) {
       // The value fits 64 bits, so nothing saturates and only the low 32 bits are kept:
       // 99999999999 - 23 * 4294967296 = 1215752191.
       e.lPlatform = static_cast<int32_t>(99999999999LL - 23LL * 4294967296LL);
       const float inf = std::numeric_limits<float>::infinity();
       // 1e39 and -1e300 fit a double but not a float and become infinities, while 1e-50 is too
       // small and becomes 0. The negative integer saturates at -2^63, whose low half is 0, and a
       // lone "+" has no digits and gives 0 as well.
       e.lightParam = {inf, -inf, FLT_MAX, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0, 0};
     },
     [](const LowLightMetadata& e) {
       return Cat({Head("", e.lPlatform, 0), LightLines(e.lightParam)});
     }},
    {"FileNamesKeptAsWritten",
     Root(Paths(El(kHigh, "use=\"1\"", "  a b.bin ") + El(kLow, "", "a&amp;b/&#x63;.bin"))), 0,
     [](LowLightMetadata& e) {
       // Leading, inner and trailing blanks belong to the file name and are not trimmed.
       e.highIsoModel = Model("/models/  a b.bin ", 1);
       e.lowIsoModel = Model("/models/a&b/c.bin");
     },
     [](const LowLightMetadata& e) {
       return Cat(
           {Head("", 0, 0), ModelLines(kHigh, e.highIsoModel), ModelLines(kLow, e.lowIsoModel)});
     }},
    // Only the first of several, only direct children, and content that starts with an element
    // is no text.
    {"FirstDirectChildOnly",
     Root("<LightParam><EnableYSmooth>3</EnableYSmooth><Platform>9</Platform></LightParam>"
          "<Platform>1</Platform><Platform>2</Platform><NoProcess><x/>1</NoProcess>" +
          Paths(El(kHigh, "", "first") + El(kHigh, "use=\"1\"", "second")) +
          Paths(El(kLow, "", "x")) + "<LightParam><EnableYSmooth>4</EnableYSmooth></LightParam>"),
     6,
     [](LowLightMetadata& e) {
       // The value 9 sits inside LightParam and the value 2 is a second Platform, so neither
       // counts. NoProcess starts with an element and therefore stays 0.
       e.lPlatform = 1;
       // The second element's use="1" must not leak into the first, so modelOn stays 0. The low
       // model sits in a second ModelPath, which is not searched, hence the result 6.
       e.highIsoModel = Model("/models/first");
       e.lightParam.bEnableYSmooth = 3;
     },
     [](const LowLightMetadata& e) {
       return Cat({Head("", 1, 0),
                   ModelLines(kHigh, e.highIsoModel),
                   {kModelErr},
                   LightLines(e.lightParam),
                   {kLightErr}});
     }},
    {"LongVersionCut",
     Root("<PortraitLowLightEnhanceXmlVersion>" + std::string(300, 'v') +
          "</PortraitLowLightEnhanceXmlVersion>"),
     0, nullptr, [](const LowLightMetadata&) { return Head(std::string(254, 'v'), 0, 0); }},
    {"MegabyteTexts",
     Root("<PortraitLowLightEnhanceXmlVersion>" + kMegabyte +
          "</PortraitLowLightEnhanceXmlVersion>" +
          Paths(El(kHigh, "use=\"1\"", kMegabyte) + El(kLow, "use=\"1\"", "l.bin")) + "<Platform>" +
          std::string(1 << 20, '9') + "</Platform>"),
     0,
     [](LowLightMetadata& e) {
       e.lPlatform = -1;  // saturated at 64 bits, low half kept
       // A megabyte of file name cannot be joined with the folder, so the path is left empty
       // instead of cut, while the attributes are still read and the result is still 0.
       e.highIsoModel = Model("", 1);
       e.lowIsoModel = Model("/models/l.bin", 1);
     },
     [](const LowLightMetadata& e) {
       // The version is cut to 254 characters in its log line, as in LongVersionCut. Cutting it
       // changes nothing in the record.
       return Cat({Head(std::string(254, 'm'), -1, 0), ModelLines(kHigh, e.highIsoModel),
                   ModelLines(kLow, e.lowIsoModel)});
     }},
};

// Names each test after its row instead of its index, so rows can be inserted without renaming the
// others.
INSTANTIATE_TEST_SUITE_P(Files, FileTable, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the 255-character limit of the joined path ----

class PathLength : public ::testing::TestWithParam<int> {};

// Uses a folder of 200 characters and varies the file name. With 54 the joined length is 200 + 1 +
// 54 = 255 and fits; with 55 it is 256 and the path must be empty.
TEST_P(PathLength, JoinedOnlyWhenItFits) {
  const size_t fileLen = static_cast<size_t>(GetParam());
  const std::string folder(200, 'd');
  const std::string file(fileLen, 'f');
  TempDir dir;
  const std::string xml =
      dir.Write("len.xml", Root(Paths(El(kHigh, "use=\"1\"", file) + El(kLow, "", "l"))));
  LowLightMetadata m = Garbage();
  LogCapture log(4);
  // Too long a path is no error here; the load reports it later.
  ASSERT_EQ(ParseXmlMetadata(xml.c_str(), folder.c_str(), &m), 0);
  // The 1 is the separator between folder and file name; a terminating zero is not counted.
  const bool fits = folder.size() + 1 + fileLen <= 255;
  const std::string path = fits ? folder + "/" + file : "";
  EXPECT_EQ(std::string(m.highIsoModel.modelPath), path);
  LowLightMetadata e{};
  e.highIsoModel = Model(path, 1);
  // Shares the long folder but needs only 202 characters, which shows that dropping the high path
  // leaves the low one intact.
  e.lowIsoModel = Model(folder + "/l");
  ExpectMetadataEq(m, e);
  EXPECT_EQ(log.lines(), Cat({Head("", 0, 0), ModelLines(kHigh, e.highIsoModel),
                              ModelLines(kLow, e.lowIsoModel)}));
}

// 254, 255 and 256 characters with the separator.
INSTANTIATE_TEST_SUITE_P(Limit, PathLength, ::testing::Values(53, 54, 55, 1000));

// ---- files that do not load ----

struct LoadCase {
  const char* name;
  int32_t res;
  // Also -1 for a path that is not a regular file, where kind decides the expected line instead.
  int errXml;                                       // -1: the load succeeds
  // A function rather than a string, because the folder only exists once the test runs.
  std::function<std::string(const TempDir&)> make;  // returns the path to read
  const char* kind = nullptr;                       // not a regular file: what it is
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadFailure : public ::testing::TestWithParam<LoadCase> {};

// Whatever the cause, the reader must leave one error line and a record of zeros, so a caller
// never sees old values after a failed load.
TEST_P(LoadFailure, ZeroedRecordAndOneLine) {
  const LoadCase& c = GetParam();
  TempDir dir;
  const std::string path = c.make(dir);
  LowLightMetadata m = Garbage();
  LogCapture log(4);
  EXPECT_EQ(ParseXmlMetadata(path.c_str(), kFolder, &m), c.res);
  ExpectMetadataEq(m, LowLightMetadata{});
  // kind is tested first because its rows also carry errXml = -1; the other way round they would
  // wrongly expect the RootElement line.
  const LogLine want =
      c.kind          ? E(Fmt("parser %s is a %s, not a regular file \n", path.c_str(), c.kind))
      : c.errXml >= 0 ? E(Fmt("parser %s errXml = %d \n", path.c_str(), c.errXml))
                      : E("RootElement Error \n");
  EXPECT_EQ(log.lines(), Lines{want});
}

// Builds well-formed nesting, such as <a><a></a></a> for 2, so that only the parser's depth limit
// can reject it.
std::string Deep(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

// Failures of access or parsing give 18. The last row gives 6, because a declaration and a comment
// parse without error yet leave no root element.
const LoadCase kLoadCases[] = {
    {"MissingFile", 18, tinyxml2::XML_ERROR_FILE_NOT_FOUND,
     [](const TempDir& d) { return d.path() + "/no such file.xml"; }},
    // Never read: what is not a regular file may block or never end.
    {"Directory", 18, -1, [](const TempDir& d) { return d.path(); }, "directory"},
    {"Device", 18, -1, [](const TempDir&) { return std::string("/dev/zero"); }, "character device"},
    {"EmptyFile", 18, tinyxml2::XML_ERROR_EMPTY_DOCUMENT,
     [](const TempDir& d) { return d.Write("e.xml", ""); }},
    {"BlankFile", 18, tinyxml2::XML_ERROR_EMPTY_DOCUMENT,
     [](const TempDir& d) { return d.Write("b.xml", " \n\t "); }},
    {"NotXml", 18, tinyxml2::XML_ERROR_PARSING_TEXT,
     [](const TempDir& d) { return d.Write("n.xml", "Platform = 7\n"); }},
    {"Truncated", 18, tinyxml2::XML_ERROR_PARSING,
     [](const TempDir& d) { return d.Write("t.xml", "<Root><Platform>7</Platform>"); }},
    {"Mismatched", 18, tinyxml2::XML_ERROR_MISMATCHED_ELEMENT,
     [](const TempDir& d) { return d.Write("m.xml", "<Root><Platform>7</NoProcess></Root>"); }},
    {"TenThousandDeep", 18, tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED,
     [](const TempDir& d) { return d.Write("d.xml", Deep(10000)); }},
    {"NoRootElement", 6, -1,
     [](const TempDir& d) { return d.Write("r.xml", "<?xml version=\"1.0\"?>\n<!-- none -->\n"); }},
};

INSTANTIATE_TEST_SUITE_P(Files, LoadFailure, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- null arguments: checked in order, record untouched ----

TEST(ParseXmlMetadata, NullArguments) {
  TempDir dir;
  // A file that would load, so only the null check can be what rejects the call.
  const std::string xml = dir.Write("ok.xml", "<Root><Platform>5</Platform></Root>");
  const char* x = xml.c_str();
  struct Case {
    const char* xml;
    const char* folder;
    // False passes a null record; the local one is then still checked for changes, which cannot
    // come from the reader.
    bool record;
    const char* line;
  };
  // Several rows leave more than one argument null to fix the order of the checks: the record
  // first, then xmlPath, then the folder. Only the first failing check may log.
  const Case cases[] = {
      {nullptr, nullptr, false, "metadata is null \n"},
      {x, kFolder, false, "metadata is null \n"},
      {nullptr, nullptr, true, "xmlPath is null \n"},
      {nullptr, kFolder, true, "xmlPath is null \n"},
      {x, nullptr, true, "modelFolderPath is null \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LowLightMetadata m = Garbage();
    const LowLightMetadata before = m;
    LogCapture log(4);
    EXPECT_EQ(ParseXmlMetadata(c.xml, c.folder, c.record ? &m : nullptr), 3);
    // Unlike a failed load, which zeroes the record, a rejected argument leaves even its garbage
    // in place.
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    EXPECT_EQ(log.lines(), Lines{E(c.line)});
  }
}

TEST(ParseModelinfo, NullArgumentsAndAbsentChild) {
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse("<ModelPath><M use=\"1\">m.bin</M><Empty/></ModelPath>"),
            tinyxml2::XML_SUCCESS);
  // Points into doc, which owns the element, so doc has to outlive the whole loop.
  const tinyxml2::XMLElement* paths = doc.FirstChildElement();
  ModelInfo info;
  // One record serves every row, so a row that writes to it makes the later rows fail too.
  std::memset(&info, 0xCD, sizeof info);
  const ModelInfo before = info;
  struct Case {
    const tinyxml2::XMLElement* el;
    const char* folder;
    const char* name;
    ModelInfo* out;
    int32_t res;
    Lines lines;
  };
  // Each of the first four rows supplies one more argument than the row before, which fixes the
  // order of the checks. An absent child and one without text both give 6, but only the latter
  // logs a line.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, 3, {E("root is null \n")}},
      {paths, nullptr, nullptr, nullptr, 3, {E("modelFolderPath is null \n")}},
      {paths, kFolder, nullptr, nullptr, 3, {E("name is null \n")}},
      {paths, kFolder, "M", nullptr, 3, {E("modelInfo is null \n")}},
      {paths, kFolder, "Absent", &info, 6, {}},
      {paths, kFolder, "Empty", &info, 6, {E("parse Empty error \n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "res " << c.res << " lines " << c.lines.size());
    LogCapture log(4);
    EXPECT_EQ(parse_modelinfo(c.el, c.folder, c.name, c.out), c.res);
    EXPECT_EQ(log.lines(), c.lines);
    // On failure nothing is written or cleared, so a caller that wants zeros or defaults must set
    // them beforehand.
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
  }
}

// The reader fills only what it reads: the path and the nine attributes.
TEST(ParseModelinfo, FillsPathAndAttributes) {
  tinyxml2::XMLDocument doc;
  // The parent is called P here: the function looks only at the child name it is given, not at the
  // name of the element it searches.
  ASSERT_EQ(doc.Parse("<P><M use=\"1\" inw=\"64\">m.bin</M></P>"), tinyxml2::XML_SUCCESS);
  // Zeroed first because ExpectModelEq compares the whole path array, including the bytes after
  // its end.
  ModelInfo info{};
  LogCapture log(4);
  ASSERT_EQ(parse_modelinfo(doc.FirstChildElement(), "/f", "M", &info), 0);
  // Only "use" and "inw" are given, so 1 and 64 come from the XML and the rest, including the
  // height of 1024, from the defaults.
  ExpectModelEq(info, Model("/f/m.bin", 1, 0, 0, 3, 2, 0, 64), "M");
  EXPECT_EQ(log.lines(), ModelLines("M", info));
}

}  // namespace
}  // namespace tarn
