// The shared library exports the nine functions and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(Exports, ExactlyTheNineFunctions) {
  const std::string cmd = std::string("nm -D --defined-only '") + TARN_SHARED_LIB + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  std::set<std::string> functions;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::istringstream ss(line);
    std::string addr, type, name;
    if (!(ss >> addr >> type >> name)) continue;
    names.insert(name);
    if (type == "T") functions.insert(name);
  }
  ASSERT_EQ(pclose(p), 0) << cmd;
  const std::set<std::string> nine = {
      "tarnPortraitLowLightEnCreate",   "tarnPortraitLowLightEnGetVersion",
      "tarnPortraitLowLightEnDestroy",  "tarnPortraitLowLightEnSetLogLevel",
      "tarnPortraitLowLightEnAbort",    "tarnPortraitLowLightEnUnInit",
      "tarnPortraitLowLightEnSetParam", "tarnPortraitLowLightEnInit",
      "tarnPortraitLowLightEnProcess"};
  EXPECT_EQ(functions, nine);
  EXPECT_EQ(names, nine);
}

}  // namespace
