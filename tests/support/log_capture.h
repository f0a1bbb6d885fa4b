// Captures the library's log lines (text, priority, tag) for exact assertions.
#ifndef TARN_TESTS_SUPPORT_LOG_CAPTURE_H_
#define TARN_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tarn::test {

struct LogLine {
  int prio;
  std::string tag;
  std::string text;
  bool operator==(const LogLine& o) const {
    return prio == o.prio && tag == o.tag && text == o.text;
  }
};

// Installs the sink and sets the log level for its lifetime; restores both afterwards.
class LogCapture {
 public:
  explicit LogCapture(int32_t level = 4);
  ~LogCapture();
  const std::vector<LogLine>& lines() const { return lines_; }
  std::vector<std::string> texts() const;
  bool Contains(const std::string& text) const;
  void Clear() { lines_.clear(); }
  void Add(int prio, const char* tag, const char* text);

 private:
  std::vector<LogLine> lines_;
  int32_t oldLevel_;
};

// Helpers for expected lines with the library's tag.
LogLine E(const std::string& text);  // priority 6
LogLine I(const std::string& text);  // priority 4
LogLine D(const std::string& text);  // priority 3
void PrintTo(const LogLine& l, std::ostream* os);

}  // namespace tarn::test

#endif  // TARN_TESTS_SUPPORT_LOG_CAPTURE_H_
