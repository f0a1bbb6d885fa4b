// The command-line tool as a user meets it: exit codes and one-line errors, and a dump written
// by the library replayed to the same bytes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "include/tarn_portraitlowlighten.h"
#include "tests/support/temp_dir.h"

namespace {

// What one run of the command left behind. The code is -1 when no normal exit status could be had,
// so it can't be mistaken for an expected exit code.
struct ToolRun {
  int code;
  std::string out;
};

// The command goes through the shell as plain text. env is put in front of the tool, so it can be
// a variable setting or a whole command ending in a semicolon, and args must already be split into
// shell words. The trailing redirection joins the tool's standard error to its standard output,
// which is why tests can look for errors and log lines in one string.
ToolRun RunTool(const std::string& args, const std::string& env = "") {
  const std::string cmd = env + " " TARN_TOOL " " + args + " 2>&1";
  ToolRun r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  // The pipe is read to its end before pclose waits for the child; waiting first could hang once
  // the child had filled the pipe. The append takes an explicit length, so NUL bytes in the output
  // are kept.
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  // pclose gives a wait status, not an exit code. It has to be unpacked, and a shell ended by a
  // signal becomes -1.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before a following RunTool reads it. Binary mode and the string's own length
  // keep NUL bytes.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string, so a caller comparing two results should
// check a size as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kSample = TARN_SOURCE_DIR "/samples/lowlight_portrait.png";

// The CRC-32 that PNG chunks carry, worked out bit by bit: the register starts as all ones and is
// inverted at the end. Without a correct value a decoder could reject the hand-made pictures for
// their checksum instead of for the property under test.
uint32_t Crc32(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // The subtraction makes a mask from the lowest bit: 0u - 1u is 0xFFFFFFFF and lets the
    // polynomial through, 0u - 0u is 0 and leaves a plain shift.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Big-endian, as PNG stores its numbers: 60000 is 0xEA60 and gives the bytes 00 00 EA 60. The
// braces build the string from four separate chars, so the zero bytes are kept.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Little-endian, as a stored deflate block wants its length: 10 gives 0A 00. Bits above the low 16
// are dropped by the casts.
std::string Le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// The length field counts the data alone, while the checksum covers type and data. An empty IEND
// therefore has length 0 but still a checksum over its four letters. type must be exactly four
// characters.
std::string Chunk(const std::string& type, const std::string& data) {
  return Be32(static_cast<uint32_t>(data.size())) + type + data + Be32(Crc32(type + data));
}

// A 2 x 2 grey PNG with 16-bit samples, its pixels in one stored (uncompressed) deflate block.
std::string Png16() {
  // Each row is a filter byte of 0 and two big-endian samples, 0x1000 and 0x2000, then 0x3000 and
  // 0x4000. The explicit length of 5 is needed because the literals hold NUL bytes, which would
  // otherwise end the string at once.
  const std::string rows =
      std::string("\0\x10\x00\x20\x00", 5) + std::string("\0\x30\x00\x40\x00", 5);
  // The Adler-32 sum that closes a zlib stream: a starts at 1 and adds up the bytes, b adds up the
  // successive values of a. For these ten bytes a ends at 161 and b at 698, stored as 02 BA 00 A1.
  uint32_t a = 1, b = 0;
  for (unsigned char c : rows) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // Two zlib header bytes, then 01 for a final block that is stored. Its length follows with its
  // complement as a check: 10 is written 0A 00 and then F5 FF. The mask cuts the 32-bit complement
  // down to 16 bits.
  const std::string zlib =
      std::string("\x78\x01\x01", 3) + Le16(static_cast<uint32_t>(rows.size())) +
      Le16(~static_cast<uint32_t>(rows.size()) & 0xFFFF) + rows + Be32((b << 16) | a);
  // Width 2, height 2, then bit depth 16 and colour type 0 for grey. The depth byte is what the
  // 16-bit refusal hangs on.
  const std::string ihdr = Be32(2) + Be32(2) + std::string("\x10\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", zlib) +
         Chunk("IEND", "");
}

// A PNG that is only a signature and a header chunk claiming w x h.
std::string PngHeader(uint32_t w, uint32_t h) {
  // Bit depth 8 and colour type 2, which is RGB. The checksum below covers all 17 bytes of body,
  // but the length written is 13, because the four type letters don't count as data.
  const std::string body = "IHDR" + Be32(w) + Be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + body + Be32(Crc32(body));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer by a macro, Clang through __has_feature. The second test is
// nested because a compiler without __has_feature could not parse the call in the same condition.
const bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
#else
const bool kSanitized = false;
#endif

// Runs a table of bad command lines and bad inputs. Code 1 goes with a faulty command line, 2 with
// an input that can't be used, 3 with a refusal by the library.
TEST(Tool, ErrorsAreOneLineWithTheirExitCode) {
  const tarn::test::TempDir tmp("tarn_tool");
  const std::string dir = tmp.path();
  WriteFile(dir + "/garbage.png", "not a picture");
  // The name gives neither format nor size, so one file serves two cases: the format is missed
  // first, and once --format is given, the size is.
  WriteFile(dir + "/frame.raw", std::string(100, '\0'));
  WriteFile(dir + "/short_64X64.NV21", std::string(100, '\0'));
  // 63 * 64 * 3 / 2 is 6048, exactly what the size formula asks for, so a wrong byte count can't
  // be the cause of the refusal and the odd width has to be.
  WriteFile(dir + "/odd_63X64.NV21", std::string(63 * 64 * 3 / 2, '\0'));
  WriteFile(dir + "/broken.xml", "<PortraitLowLightEnhance><unclosed>");
  WriteFile(dir + "/deep.png", Png16());
  mkdir((dir + "/empty").c_str(), 0755);
  // Nothing ever writes to this FIFO, so a tool that opened it for reading would hang the test
  // rather than fail it.
  ASSERT_EQ(mkfifo((dir + "/fifo.png").c_str(), 0600), 0);
  // args is pasted into the shell command, and text is a part of the expected message, not the
  // whole of it.
  struct Case {
    std::string args;
    int code;
    std::string text;
  } cases[] = {
      {"", 1, "need INPUT and OUTPUT"},
      {"--bogus a b", 1, "unknown option '--bogus'"},
      {"--format XYZ a b", 1, "unknown format 'XYZ'"},
      {"--size 0x5 a b", 1, "bad --size"},
      {"--face 1,2,3 a b", 1, "bad --face"},
      {"--face 1400,200,1600,600 " + kSample + " " + dir + "/o.png", 2,
       "--face 1400,200,1600,600 is outside the 1536x1536 frame"},
      {"--face 50,50,20,20 " + kSample + " " + dir + "/o.png", 2,
       "--face 50,50,20,20 is inverted or empty"},
      {dir + "/missing.png " + dir + "/o.png", 2, "no such file: " + dir + "/missing.png"},
      {dir + " " + dir + "/o.png", 2, "is a folder"},
      {dir + "/garbage.png " + dir + "/o.png", 2,
       "cannot read picture " + dir + "/garbage.png: not a picture"},
      {dir + "/frame.raw " + dir + "/o.png", 2, "unknown format of"},
      {"--format NV21 " + dir + "/frame.raw " + dir + "/o.png", 2, "unknown size of"},
      {dir + "/short_64X64.NV21 " + dir + "/o.png", 2, "holds 100 bytes, not a 64x64 NV21 frame"},
      {dir + "/odd_63X64.NV21 " + dir + "/o.png", 2, "need an even width and height"},
      {"--face 0,0,10,10 --xml " + dir + "/none.xml " + kSample + " " + dir + "/o.png", 2,
       "metadata file " + dir + "/none.xml: no such file"},
      {"--face 0,0,10,10 --xml " + dir + "/broken.xml " + kSample + " " + dir + "/o.png", 3,
       "initialisation refused " + dir + "/broken.xml: " +
           std::to_string(TARN_LOWLIGHT_ERR_XML_FILE) + " (metadata file could not be loaded"},
      {"--models " + dir + "/nomodels " + kSample + " " + dir + "/o.png", 2,
       "no such model folder: " + dir + "/nomodels"},
      {"--models " + dir + "/empty " + kSample + " " + dir + "/o.png", 2,
       "the model folder " + dir + "/empty holds no files"},
      {"--format XYZ a b", 1,
       "unknown format 'XYZ' (valid: NV21 NV12 YV12 YUV444P GRAY8 BGR24 RGB24 BGRA32)"},
      {dir + "/deep.png " + dir + "/o.png", 2,
       "unsupported picture " + dir + "/deep.png: 16-bit samples"},
      {dir + "/fifo.png " + dir + "/o.png", 2, dir + "/fifo.png is a FIFO, not a regular file"},
      {"--batch " + dir + "/fifo.png " + dir + "/out", 2, "no such folder: " + dir + "/fifo.png"},
  };
  for (const auto& c : cases) {
    const ToolRun r = RunTool(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args << "\n" << r.out;
    if (c.code != 0) {
      // The tool's error is one line starting with its name, holding the expected text (the
      // library's own log lines may stand beside it).
      const size_t at = r.out.find("tarn-lowlight: ");
      // This has to stop the test: with npos, at + 1 would wrap to 0 and substr would throw.
      ASSERT_NE(at, std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("tarn-lowlight: ", at + 1), std::string::npos) << r.out;
      // If no newline follows, the count becomes huge and substr cuts it to the end of the output,
      // so an unfinished last line is still checked.
      const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
      EXPECT_NE(line.find(c.text), std::string::npos) << line;
    }
  }
}

// Hostile or careless inputs are refused before anything large is allocated or processed, with
// the input-error code and a line that says what is wrong.
TEST(Tool, InputsAreCheckedBeforeTheWork) {
  const tarn::test::TempDir tmp("tarn_tool");
  const std::string dir = tmp.path();
  // The file is 33 bytes long and claims 3.6 thousand million pixels, so the refusal has to come
  // from the header or from a failed decode, not from the file's size.
  WriteFile(dir + "/huge.png", PngHeader(60000, 60000));
  // A frame of this size would need 6,442,057,734 bytes, more than 32 bits can count. Arithmetic
  // that wrapped would show here as a wrong message or a wrong decision.
  WriteFile(dir + "/tiny_65534X65534.NV21", std::string(10, '\0'));
  // A 0 x 0 frame needs zero bytes by the formula, so the range of the size must be checked apart
  // from the byte count.
  WriteFile(dir + "/zero_0X0.NV21", std::string(10, '\0'));
  // 1,843,200 bytes, four times the 460,800 of a 640x480 frame. A file that is too long must be
  // refused just as a short one is.
  WriteFile(dir + "/big.yuv", std::string(1280 * 960 * 3 / 2, '\0'));
  // Under a 2 GiB address-space limit a 6 GB allocation fails loudly; sanitizers need more.
  const std::string limit = kSanitized ? "" : "ulimit -v 2097152;";
  // Starts with a space because it is appended straight after an input path.
  const std::string out = " " + dir + "/o.png";
  struct Case {
    std::string args;
    int code;
    std::string text;
  } cases[] = {
      {dir + "/huge.png" + out, 2, "cannot read picture " + dir + "/huge.png"},
      {dir + "/tiny_65534X65534.NV21" + out, 2,
       dir + "/tiny_65534X65534.NV21 holds 10 bytes, not a 65534x65534 NV21 frame"},
      {dir + "/zero_0X0.NV21" + out, 2,
       "size 0X0 in the name of " + dir + "/zero_0X0.NV21 is out of range"},
      {"--size 640x480 --format NV12 " + dir + "/big.yuv" + out, 2,
       dir + "/big.yuv holds 1843200 bytes, not a 640x480 NV12 frame (460800 bytes; give --pitch "
             "for padded rows)"},
      {"--face 527,196,817,486 --side-by-side " + dir + "/sbs.xyz " + kSample + out, 2,
       "cannot write " + dir + "/sbs.xyz: unknown extension"},
      {"--face 527,196,817,486 " + kSample + " " + dir + "/missing/o.png", 2,
       "cannot write " + dir + "/missing/o.png: no such folder"},
      {"--face 527,196,817,486 " + kSample + " " + dir + "/o.xyz", 2,
       "cannot write " + dir + "/o.xyz: unknown extension"},
  };
  for (const auto& c : cases) {
    const ToolRun r = RunTool(c.args, limit);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    // Stricter than the table in the test above: the text must follow the tool's name directly, so
    // each case gives the start of the message.
    EXPECT_NE(r.out.find("tarn-lowlight: " + c.text), std::string::npos) << c.args << "\n" << r.out;
    // Refused before the library was asked anything.
    EXPECT_EQ(r.out.find("PortraitLowLightEnhance"), std::string::npos) << c.args << "\n" << r.out;
  }
  // With the pitch given, padded rows are read.
  WriteFile(dir + "/padded.yuv", std::string(1280 * 480 * 3 / 2, '\0'));
  // 480 luma rows and 240 chroma rows of 1280 bytes make the 921,600 bytes of the file. The output
  // name asks for 640 wide rows, so the result must be 460,800 bytes with the padding gone.
  const ToolRun r = RunTool("--face 0,0,64,64 --size 640x480 --pitch 1280 --format NV12 " + dir +
                            "/padded.yuv " + dir + "/p_640X480.NV12");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(ReadFile(dir + "/p_640X480.NV12").size(), 640u * 480u * 3u / 2u);
}

TEST(Tool, BatchInputErrorsUseTheInputCode) {
  // Two separate folders, as batch mode refuses an output folder that is the input folder or lies
  // inside it.
  const tarn::test::TempDir tmp("tarn_tool"), tmp2("tarn_tool");
  const std::string in = tmp.path(), out = tmp2.path() + "/results";
  WriteFile(in + "/short_64X64.NV21", std::string(100, '\0'));
  // A FIFO entry is refused without being opened, so nothing blocks.
  ASSERT_EQ(mkfifo((in + "/pipe_64X64.NV21").c_str(), 0600), 0);
  // Both entries are bad, and the checks below want a message for each, so a batch has to go on
  // after its first failure and still end with the input code.
  const ToolRun r = RunTool("--batch --face 0,0,10,10 " + in + " " + out);
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("holds 100 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(in + "/pipe_64X64.NV21 is a FIFO, not a regular file"), std::string::npos)
      << r.out;
}

// A raw frame written by the library's input dump, replayed through the tool, gives the same
// output bytes as the original call.
TEST(Tool, ReplayOfADumpGivesTheSameBytes) {
  // The dump folder is fixed when the test is built, not made afresh for each run, so it may hold
  // dumps from earlier runs. The test therefore compares listings instead of taking the first
  // match.
  const std::string dumpDir = TARN_DUMP_DIR;
  struct stat st {};
  if (stat(dumpDir.c_str(), &st) != 0) mkdir(dumpDir.c_str(), 0777);
  const tarn::test::TempDir tmp("tarn_tool");
  const std::string dir = tmp.path();
  const std::string faces = "--face 527,196,817,486";
  // Original call on an NV21 frame made from the sample, with dumps on.
  ToolRun r =
      RunTool(faces + " --frame-format NV21 " + kSample + " " + dir + "/frame_1536X1536.NV21");
  ASSERT_EQ(r.code, 0) << r.out;  // an enhanced NV21 frame of the sample, the input below
  const std::string input = dir + "/frame_1536X1536.NV21";
  // Snapshot the dump folder, run with --dump, find the new input dump.
  auto listing = [&] {
    std::vector<std::string> names;
    // A folder that can't be opened gives an empty list. The entries . and .. are listed too, but
    // they appear in both snapshots and don't match the name searched for.
    if (DIR* d = opendir(dumpDir.c_str())) {
      while (dirent* e = readdir(d)) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  };
  // Must be taken before the run with --dump, or the new file would count as old.
  const auto before = listing();
  r = RunTool("--dump " + faces + " " + input + " " + dir + "/out_first_1536X1536.NV21");
  ASSERT_EQ(r.code, 0) << r.out;
  std::string dumped;
  for (const auto& n : listing()) {
    bool old = false;
    for (const auto& b : before) old = old || b == n;
    // The name must be new and must be that of an input frame of this size. If several fit, the
    // last one listed is used.
    if (!old && n.find("_inImgSrc_1536X1536.NV21") != std::string::npos) dumped = dumpDir + "/" + n;
  }
  ASSERT_FALSE(dumped.empty()) << "no input dump in " << dumpDir << "\n" << r.out;
  // No format or size is passed: as with the first input, they come from the file name, so the
  // dump's own name has to be one the tool understands.
  r = RunTool(faces + " " + dumped + " " + dir + "/out_replay_1536X1536.NV21");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string a = ReadFile(dir + "/out_first_1536X1536.NV21");
  const std::string b = ReadFile(dir + "/out_replay_1536X1536.NV21");
  // Also rules out that both files are missing, since two empty strings would compare equal below.
  ASSERT_EQ(a.size(), 1536u * 1536u * 3u / 2u);
  // Compared as a plain truth value, so a mismatch doesn't print two frames of 3.5 million bytes.
  EXPECT_TRUE(a == b);
  // A tool that only copied its input would pass the comparison above; this check catches it.
  EXPECT_NE(a, ReadFile(input)) << "the frame was not enhanced";
}

TEST(Tool, BatchModeWithWorkers) {
  const tarn::test::TempDir tmp("tarn_tool"), tmp2("tarn_tool");
  const std::string in = tmp.path(), out = tmp2.path() + "/results";
  // The batch inputs are made by the tool itself, one in NV21 and one in NV12, so the batch has to
  // take format and size from each name.
  ToolRun r = RunTool("--face 527,196,817,486 --frame-format NV21 " + kSample + " " + in +
                      "/a_1536X1536.NV21");
  ASSERT_EQ(r.code, 0) << r.out;
  r = RunTool("--face 527,196,817,486 --frame-format NV12 " + kSample + " " + in +
              "/b_1536X1536.NV12");
  ASSERT_EQ(r.code, 0) << r.out;
  r = RunTool("--batch --threads 2 --face 527,196,817,486 " + in + " " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  // The counter must reach the full number of files even when two workers share them.
  EXPECT_NE(r.out.find("[2/2]"), std::string::npos) << r.out;
  // Results keep their input's file name and raw format in the output folder.
  EXPECT_EQ(ReadFile(out + "/a_1536X1536.NV21").size(), 1536u * 1536u * 3u / 2u);
  EXPECT_EQ(ReadFile(out + "/b_1536X1536.NV12").size(), 1536u * 1536u * 3u / 2u);
}

}  // namespace

namespace {

// Fields of a JSON result, read with Python's json module (which also validates it).
std::map<std::string, std::string> JsonFields(const std::string& file) {
  // Prints one key=value line per field, with the value as Python's repr: text arrives in single
  // quotes, a missing field as None. A list of records is cut to its first. Missing or empty faces
  // become one empty record, so f[0] is always there. status and exitCode are indexed directly, so
  // a record without them raises an error before anything is printed.
  const std::string script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "if isinstance(d,list): d=d[0]\n"
      "f=d.get('faces') or [{}]\n"
      "for k,v in "
      "[('status',d['status']),('reason',d.get('reason')),('faceLight',d.get('faceLight')),"
      "('frameLight',d.get('frameLight')),('result',d.get('result')),('resultName',d.get('"
      "resultName')),"
      "('model',d.get('model')),('stage',d.get('stage')),('angle',f[0].get('angle')),('found',f[0]."
      "get('found')),"
      "('rect',f[0].get('rect')),('decidedBy',d.get('decidedBy')),('exitCode',d['exitCode']),"
      "('offBK',(d.get('thresholds') or "
      "{}).get('fModelOffLightBKValue')),('times',len(d.get('times') or []))]:\n"
      "  print(k+'='+repr(v))\n";
  WriteFile(file + ".py", script);
  // Uses RunTool to run Python instead of the tool. The command reads "python3 ...; true || tool",
  // and since true succeeds, the tool after || is never started. The exit code is then 0 whatever
  // Python did, so failure is noticed by the lack of fields.
  const ToolRun r = RunTool("", "/usr/bin/python3 " + file + ".py " + file + "; true ||");
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < r.out.size()) {
    const size_t nl = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos, nl - pos);
    // Split at the first equals sign, so a value may contain others.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    // Must come before the step below: npos + 1 is 0, which would start the loop again from the
    // top.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // The key "error" marks a record that couldn't be read; callers check that it is absent before
  // they look up fields.
  if (out.empty()) out["error"] = r.out;
  return out;
}

// The value printed in a library line "<before>%f<after>", as text ("" if absent).
std::string Logged(const std::string& out, const std::string& before, const std::string& after) {
  const size_t at = out.find(before);
  if (at == std::string::npos) return "";
  // Takes the first match in the output. If the closing text never comes, the rest of the output
  // is returned.
  const size_t start = at + before.size();
  return out.substr(start, out.find(after, start) - start);
}

// Compares by value, since the two sides are printed differently: 8.0 and 8.000000 are equal. An
// empty string, which Logged gives for an absent line, never matches.
bool SameNumber(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() &&
         std::strtod(a.c_str(), nullptr) == std::strtod(b.c_str(), nullptr);
}

// An NV21 frame of grey (chroma 128), with an optional square "face" of faceValue + x % 8: a
// face needs some spread, as the analysis trims the top 5 % of its samples.
std::string GrayFrame(int w, int h, int value, int faceL = 0, int faceT = 0, int faceSide = 0,
                      int faceValue = 0) {
  std::string f(static_cast<size_t>(w) * h, static_cast<char>(value));
  // With the default side of 0 neither loop runs and the frame stays flat. The square must lie
  // inside the frame, as the index is not checked. x % 8 adds 0 to 7, 3.5 on average, so a
  // faceValue of 100 has a mean of 103.5.
  for (int y = faceT; y < faceT + faceSide; ++y)
    for (int x = faceL; x < faceL + faceSide; ++x)
      f[static_cast<size_t>(y) * w + x] = static_cast<char>(faceValue + x % 8);
  return f + std::string(static_cast<size_t>(w) * h / 2, '\x80');
}

}  // namespace

// Every kind of shot ends with one status line, an exit code that --strict sharpens, and a JSON
// record whose numbers are the library's own.
TEST(Tool, SaysWhatHappened) {
  const tarn::test::TempDir tmp("tarn_tool");
  const std::string dir = tmp.path();
  WriteFile(dir + "/noface_1536X1536.NV21", GrayFrame(1536, 1536, 60));
  // 800 is below the 1024 the tool needs on the shorter side, so the face is given but the size
  // decides.
  WriteFile(dir + "/small_800X800.NV21", GrayFrame(800, 800, 60, 100, 100, 300, 60));
  // The face fills the frame with values from 2 to 9, mean 5.5, which is below the threshold of 8
  // expected in the message.
  WriteFile(dir + "/dark_1536X1536.NV21", GrayFrame(1536, 1536, 2, 0, 0, 1536, 2));
  // Frame mean about 2 + 103.5 * 200^2 / 1536^2 = 3.78, below the frame threshold 4; the face is
  // bright.
  WriteFile(dir + "/night_1536X1536.NV21", GrayFrame(1536, 1536, 2, 600, 600, 200, 100));
  WriteFile(dir + "/broken.xml", "<PortraitLowLightEnhance><unclosed>");
  const std::string face = "--face 527,196,817,486 ";
  // code is the exit code of a plain run and strictCode that of the same run with --strict, which
  // turns unchanged shots from 0 into 4 and leaves enhanced and failed ones as they are. reason is
  // written as Python prints it, so text carries its own quotes.
  struct Case {
    std::string name, args;
    int code, strictCode;
    std::string status, reason, line;
  } cases[] = {
      {"enhanced", face + kSample, 0, 0, "enhanced", "None",
       ": enhanced (low-ISO model, down-sampling stage, face light "},
      {"no face", dir + "/noface_1536X1536.NV21", 0, 4, "unchanged", "'no-face'",
       ": unchanged, no face found"},
      {"small", "--face 100,100,400,400 " + dir + "/small_800X800.NV21", 0, 4, "unchanged",
       "'small-image'",
       ": unchanged, the analysed image is 800x800, below 1024 on its shorter side"},
      {"dark face", "--face 0,0,1536,1536 " + dir + "/dark_1536X1536.NV21", 0, 4, "unchanged",
       "'face-dark'",
       ": unchanged, a large face is not brighter than fModelOffLightValue 8.000000"},
      {"dark frame", "--face 600,600,800,800 " + dir + "/night_1536X1536.NV21", 0, 4, "unchanged",
       "'background-dark'", ": unchanged, frame light 3."},
      {"refused face", "--keep-bad-faces --face 10,10,10,50 " + kSample, 0, 4, "unchanged",
       "'bad-face'", ": unchanged, a face rectangle was refused"},
      {"init refused", face + "--xml " + dir + "/broken.xml " + kSample, 3, 3, "failed",
       "'init-refused'",
       "initialisation refused " + dir + "/broken.xml: " +
           std::to_string(TARN_LOWLIGHT_ERR_XML_FILE) + " (metadata file could not be loaded"},
      {"frame call failed", face + "--frame-format BGRA32 " + kSample, 3, 3, "failed", "None",
       "failed: " + std::to_string(TARN_LOWLIGHT_ERR_FORMAT) + " (pixel format not handled"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names get the same number: the declarators are evaluated in order, and n is raised in
    // the second.
    const std::string out = dir + "/out" + std::to_string(n) + ".png",
                      json = dir + "/r" + std::to_string(n++) + ".json";
    // Level 4 brings the library's log lines into r.out, where the numbers for the JSON comparison
    // are read from.
    const ToolRun r = RunTool("--log-level 4 --json " + json + " " + c.args + " " + out);
    EXPECT_EQ(r.code, c.code) << r.out;
    // A second run with its own output file, so it can't disturb the picture and JSON record of
    // the first.
    EXPECT_EQ(RunTool("--strict " + c.args + " " + out + "s.png").code, c.strictCode);
    // The status line: the tool's one line on standard error.
    const size_t at = r.out.find("tarn-lowlight: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("tarn-lowlight: ", at + 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(at, r.out.find('\n', at) - at).find(c.line), std::string::npos) << r.out;

    const auto j = JsonFields(json);
    EXPECT_EQ(j.count("error"), 0u) << j.at("error");
    EXPECT_EQ(j.at("status"), "'" + c.status + "'");
    EXPECT_EQ(j.at("reason"), c.reason);
    EXPECT_EQ(j.at("exitCode"), std::to_string(c.code));
    // Lights and the threshold as logged (at level 4 the lines reach the terminal too).
    const std::string faceLight = Logged(r.out, "fFaceLight = ", ",fFullLight");
    const std::string frameLight = Logged(r.out, ",fFullLight = ", " \n");
    // A failed frame call has still measured its lights and written its log lines, so it is
    // checked like a finished shot. A refused initialisation never got that far and has no lights.
    if (c.status != "failed" || c.name == "frame call failed") {
      EXPECT_TRUE(SameNumber(j.at("faceLight"), faceLight))
          << j.at("faceLight") << " vs " << faceLight;
      EXPECT_TRUE(SameNumber(j.at("frameLight"), frameLight))
          << j.at("frameLight") << " vs " << frameLight;
      EXPECT_TRUE(SameNumber(j.at("offBK"), Logged(r.out, "fModelOffLightBKValue = ", " \n")));
      EXPECT_NE(j.at("times"), "0");
    } else {
      EXPECT_EQ(j.at("faceLight"), "None");
    }
    if (c.status == "enhanced") {
      EXPECT_EQ(j.at("model"), "'low-ISO'");
      EXPECT_EQ(j.at("stage"), "'down-sampling'");
    } else if (c.status == "unchanged") {
      EXPECT_EQ(j.at("model"), "None") << "a skipped shot has no model";
    }
    // A threshold is named just for the two darkness reasons; every other outcome must leave the
    // field empty.
    const std::string decidedBy = c.reason == "'background-dark'" ? "'fModelOffLightBKValue'"
                                  : c.reason == "'face-dark'"     ? "'fModelOffLightValue'"
                                                                  : "None";
    EXPECT_EQ(j.at("decidedBy"), decidedBy);
    // An unchanged shot is a success for the library, so its result is the OK code, even where
    // --strict would give exit code 4.
    const int result = c.name == "init refused"        ? TARN_LOWLIGHT_ERR_XML_FILE
                       : c.name == "frame call failed" ? TARN_LOWLIGHT_ERR_FORMAT
                                                       : TARN_LOWLIGHT_OK;
    EXPECT_EQ(j.at("result"), std::to_string(result));
  }
}

// A frontal face in a picture turned a quarter turn counter-clockwise needs the clockwise turn
// of 90 degrees to stand upright: found on the picture turned by 90, passed with angle 90 (the
// library turns the network's input by it), and enhanced.
TEST(Tool, TurnedPictureGetsItsFaceAndAngle) {
  const tarn::test::TempDir tmp("tarn_tool");
  const std::string dir = tmp.path();
  // The sample as a raw BGR24 frame, unchanged (a refused face keeps the output the input).
  ToolRun r =
      RunTool("--keep-bad-faces --face 10,10,10,50 " + kSample + " " + dir + "/s_1536X1536.BGR24");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string s = ReadFile(dir + "/s_1536X1536.BGR24");
  // Guards the loops below, which read s at offsets up to this size.
  ASSERT_EQ(s.size(), 1536u * 1536u * 3u);
  // Counter-clockwise: new (x, y) = old (W - 1 - y, x).
  std::string t(s.size(), '\0');
  const size_t W = 1536;
  // Copies whole three-byte pixels, so the channel order is kept. New (0, 0) takes old (1535, 0),
  // the top right corner, from byte offset 1535 * 3 = 4605. Each replace swaps three bytes for
  // three, so the size of t never changes.
  for (size_t y = 0; y < W; ++y)
    for (size_t x = 0; x < W; ++x) t.replace((y * W + x) * 3, 3, s, (x * W + (W - 1 - y)) * 3, 3);
  WriteFile(dir + "/t_1536X1536.BGR24", t);
  r = RunTool("--log-level 3 --json " + dir + "/t.json " + dir + "/t_1536X1536.BGR24 " + dir +
              "/o.png");
  ASSERT_EQ(r.code, 0) << r.out;
  const auto j = JsonFields(dir + "/t.json");
  EXPECT_EQ(j.at("status"), "'enhanced'") << r.out;
  EXPECT_EQ(j.at("angle"), "90");
  EXPECT_EQ(j.at("found"), "'frontal, picture turned 90'");
  EXPECT_NE(r.out.find("lFaceAngle = 90 "), std::string::npos) << r.out;
  // The sample's face 527,196,817,486 lands at about 196,719,486,1009.
  int l = 0, t0 = 0, rr = 0, b = 0;
  // All four numbers must be read, or the sum below would be taken with leftover zeros.
  ASSERT_EQ(std::sscanf(j.at("rect").c_str(), "[%d, %d, %d, %d]", &l, &t0, &rr, &b), 4)
      << j.at("rect");
  // The old vertical edges 196 and 486 become the left and right, and 1536 - 817 = 719 and 1536 -
  // 527 = 1009 become top and bottom. The limit is on the sum of the four differences, as a
  // detector doesn't hit the edges exactly.
  EXPECT_LT(std::abs(l - 196) + std::abs(t0 - 719) + std::abs(rr - 486) + std::abs(b - 1009), 80)
      << j.at("rect");
}

TEST(Tool, OutputsNeverOverwriteInputs) {
  const tarn::test::TempDir tmp("tarn_tool");
  const std::string dir = tmp.path(), in = dir + "/in", out = dir + "/out";
  mkdir(in.c_str(), 0755);
  const std::string frame = GrayFrame(64, 64, 60);
  WriteFile(in + "/a_64X64.NV21", frame);
  // A hard link is the same file under another name, so comparing paths would not reveal it.
  ASSERT_EQ(link((in + "/a_64X64.NV21").c_str(), (dir + "/link_64X64.NV21").c_str()), 0);
  const std::string a = in + "/a_64X64.NV21 ";
  // The cases run in this order on the same folders. The forced run creates in/sub, and the last
  // batch must still count one file, so subfolders are not taken as input. That last case also
  // creates the out folder that the check after the loop writes into.
  struct Case {
    std::string args;
    int code;
    std::string text;
  } cases[] = {
      {a + in + "/a_64X64.NV21", 2, "refusing to overwrite the input " + in + "/a_64X64.NV21"},
      {a + dir + "/link_64X64.NV21", 2, "refusing to overwrite the input"},
      {"--batch " + in + " " + in, 2,
       "refusing output folder " + in + ": it is, or is inside, the input folder"},
      {"--batch " + in + " " + in + "/sub", 2, "refusing output folder " + in + "/sub"},
      {"--batch --force " + in + " " + in + "/sub", 0, "[1/1] " + in + "/a_64X64.NV21: unchanged"},
      {"--batch " + in + " " + out, 0, "[1/1] " + in + "/a_64X64.NV21: unchanged, no face found"},
  };
  for (const Case& c : cases) {
    const ToolRun r = RunTool(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find("tarn-lowlight: " + c.text), std::string::npos) << c.args << "\n" << r.out;
  }
  // The input must have survived the refused runs as well as the forced one.
  EXPECT_EQ(ReadFile(in + "/a_64X64.NV21"), frame);
  EXPECT_EQ(ReadFile(in + "/sub/a_64X64.NV21"), frame);
  // -n keeps what is there.
  WriteFile(out + "/kept.png", "mine");
  const ToolRun r = RunTool("-n --face 0,0,8,8 " + a + out + "/kept.png");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("skipped, " + out + "/kept.png exists (--no-clobber)"), std::string::npos)
      << r.out;
  // The exit code alone wouldn't show this: a skipped file counts as success, so the content has
  // to be compared.
  EXPECT_EQ(ReadFile(out + "/kept.png"), "mine");
}

TEST(Tool, OutputFormatsByExtension) {
  const tarn::test::TempDir tmp("tarn_tool");
  const std::string dir = tmp.path();
  WriteFile(dir + "/a_64X64.NV21", GrayFrame(64, 64, 60));
  // Each name is paired with the first bytes its format must start with, so a file of the wrong
  // format under the right extension is caught. None of these prefixes holds a NUL, so plain
  // literals are enough.
  const std::pair<std::string, std::string> outputs[] = {{"o.tif", "II*"},
                                                         {"o.bmp", "BM"},
                                                         {"o.webp", "RIFF"},
                                                         {"o.png", "\x89PNG"},
                                                         {"o.jpeg", "\xff\xd8\xff"}};
  for (const auto& [name, magic] : outputs) {
    const ToolRun r = RunTool("--face 0,0,8,8 " + dir + "/a_64X64.NV21 " + dir + "/" + name);
    EXPECT_EQ(r.code, 0) << name << "\n" << r.out;
    EXPECT_EQ(ReadFile(dir + "/" + name).substr(0, magic.size()), magic) << name;
  }
  // Raw extensions write the frame's bytes.
  for (const char* name : {"o.yuv", "o.raw", "o.nv21", "o_64X64.NV21"}) {
    const ToolRun r = RunTool("--face 0,0,8,8 " + dir + "/a_64X64.NV21 " + dir + "/" + name);
    EXPECT_EQ(r.code, 0) << name << "\n" << r.out;
    // A 64x64 frame is too small to be enhanced, so each raw output must equal the input, all 6144
    // bytes.
    EXPECT_EQ(ReadFile(dir + "/" + name), GrayFrame(64, 64, 60)) << name;
  }
}

TEST(Tool, HelpAndVersion) {
  const ToolRun help = RunTool("--help");
  EXPECT_EQ(help.code, 0);
  // A few phrases stand for the whole help text, so rewording any of them there means changing it
  // here as well.
  for (const char* text : {"Exit codes: 0 done", "4 unchanged, with --strict",
                           "at least 1024 pixels on its shorter side", "TARN_SYSPROP_FILE",
                           "Examples:\n", "--batch --threads 4 --json"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  const ToolRun version = RunTool("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_NE(version.out.find("tarn-lowlight " + std::to_string(TARN_LOWLIGHT_VERSION_MAJOR) + "."),
            std::string::npos)
      << version.out;
  // The leading 1.0. is written out here while the patch number and text come from the header, so
  // a change of the library's major or minor number needs an edit on this line.
  EXPECT_NE(version.out.find("library 1.0." + std::to_string(TARN_LOWLIGHT_VERSION_PATCH) + " (" +
                             TARN_LOWLIGHT_VERSION_TEXT),
            std::string::npos)
      << version.out;
}
