// The command-line tool as a user meets it: exit codes and one-line errors, and a dump written
// by the library replayed to the same bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct ToolRun {
  int code;
  std::string out;
};

ToolRun RunTool(const std::string& args, const std::string& env = "") {
  const std::string cmd = env + " " TARN_TOOL " " + args + " 2>&1";
  ToolRun r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string TempDir() {
  char tmpl[] = "/tmp/tarn_tool_XXXXXX";
  return mkdtemp(tmpl);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kSample = TARN_SOURCE_DIR "/samples/lowlight_portrait.png";

TEST(Tool, ErrorsAreOneLineWithTheirExitCode) {
  const std::string dir = TempDir();
  WriteFile(dir + "/garbage.png", "not a picture");
  WriteFile(dir + "/frame.raw", std::string(100, '\0'));
  WriteFile(dir + "/short_64X64.NV21", std::string(100, '\0'));
  WriteFile(dir + "/odd_63X64.NV21", std::string(63 * 64 * 3 / 2, '\0'));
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
      {dir + "/missing.png " + dir + "/o.png", 2, "no such file: " + dir + "/missing.png"},
      {dir + " " + dir + "/o.png", 2, "is a folder"},
      {dir + "/garbage.png " + dir + "/o.png", 2, "cannot read image"},
      {dir + "/frame.raw " + dir + "/o.png", 2, "unknown format of"},
      {"--format NV21 " + dir + "/frame.raw " + dir + "/o.png", 2, "unknown size of"},
      {dir + "/short_64X64.NV21 " + dir + "/o.png", 2, "holds 100 bytes, not a 64x64 NV21 frame"},
      {dir + "/odd_63X64.NV21 " + dir + "/o.png", 2, "need an even width and height"},
      {"--face 0,0,10,10 --xml " + dir + "/none.xml " + kSample + " " + dir + "/o.png", 3,
       "initialisation refused " + dir + "/none.xml: 18 (metadata file could not be loaded"},
  };
  for (const auto& c : cases) {
    const ToolRun r = RunTool(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args << "\n" << r.out;
    if (c.code != 0) {
      // The tool's error is one line starting with its name, holding the expected text (the
      // library's own log lines may stand beside it).
      const size_t at = r.out.find("tarn-lowlight: ");
      ASSERT_NE(at, std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("tarn-lowlight: ", at + 1), std::string::npos) << r.out;
      const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
      EXPECT_NE(line.find(c.text), std::string::npos) << line;
    }
  }
}

// A raw frame written by the library's input dump, replayed through the tool, gives the same
// output bytes as the original call.
TEST(Tool, ReplayOfADumpGivesTheSameBytes) {
  const std::string dumpDir = TARN_DUMP_DIR;
  struct stat st{};
  if (stat(dumpDir.c_str(), &st) != 0) mkdir(dumpDir.c_str(), 0777);
  const std::string dir = TempDir();
  const std::string faces = "--face 527,196,817,486";
  // Original call on an NV21 frame made from the sample, with dumps on.
  ToolRun r = RunTool(faces + " --frame-format NV21 " + kSample + " " + dir + "/frame_1536X1536.NV21");
  ASSERT_EQ(r.code, 0) << r.out;  // an enhanced NV21 frame of the sample, the input below
  const std::string input = dir + "/frame_1536X1536.NV21";
  // Snapshot the dump folder, run with --dump, find the new input dump.
  auto listing = [&] {
    std::vector<std::string> names;
    if (DIR* d = opendir(dumpDir.c_str())) {
      while (dirent* e = readdir(d)) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  };
  const auto before = listing();
  r = RunTool("--dump " + faces + " " + input + " " + dir + "/out_first_1536X1536.NV21");
  ASSERT_EQ(r.code, 0) << r.out;
  std::string dumped;
  for (const auto& n : listing()) {
    bool old = false;
    for (const auto& b : before) old = old || b == n;
    if (!old && n.find("_inImgSrc_1536X1536.NV21") != std::string::npos) dumped = dumpDir + "/" + n;
  }
  ASSERT_FALSE(dumped.empty()) << "no input dump in " << dumpDir << "\n" << r.out;
  r = RunTool(faces + " " + dumped + " " + dir + "/out_replay_1536X1536.NV21");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string a = ReadFile(dir + "/out_first_1536X1536.NV21");
  const std::string b = ReadFile(dir + "/out_replay_1536X1536.NV21");
  ASSERT_EQ(a.size(), 1536u * 1536u * 3u / 2u);
  EXPECT_TRUE(a == b);
  EXPECT_NE(a, ReadFile(input)) << "the frame was not enhanced";
}

TEST(Tool, BatchModeWithWorkers) {
  const std::string in = TempDir(), out = in + "/results";
  ToolRun r = RunTool("--face 527,196,817,486 --frame-format NV21 " + kSample + " " + in + "/a_1536X1536.NV21");
  ASSERT_EQ(r.code, 0) << r.out;
  r = RunTool("--face 527,196,817,486 --frame-format NV12 " + kSample + " " + in + "/b_1536X1536.NV12");
  ASSERT_EQ(r.code, 0) << r.out;
  r = RunTool("--batch --threads 2 --face 527,196,817,486 " + in + " " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("[2/2]"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(out + "/a_1536X1536.NV21").size(), 1536u * 1536u * 3u / 2u);
  EXPECT_EQ(ReadFile(out + "/b_1536X1536.NV12").size(), 1536u * 1536u * 3u / 2u);
}

}  // namespace
