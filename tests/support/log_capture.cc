/*
 * Collects log lines by swapping the global log level and sink. While a LogCapture is registered,
 * lines reach Sink, which casts user back to that object and passes them to Add. Tests then read
 * the stored copies.
 */
#include "tests/support/log_capture.h"

#include <ostream>

#include "platform/log/tarn_log_test.h"
#include "src/base/log.h"

namespace tarn::test {
namespace {
void Sink(int prio, const char* tag, const char* text, void* user) {
  static_cast<LogCapture*>(user)->Add(prio, tag, text);
}
}  // namespace

LogCapture::LogCapture(int32_t level) : oldLevel_(g_logLevel.load()) {
  g_logLevel.store(level);
  tarnLogSetSink(&Sink, this);
}

LogCapture::~LogCapture() {
  // Unhooked before lines_ is destroyed, so that no later line is sent to a dead object.
  tarnLogSetSink(nullptr, nullptr);
  g_logLevel.store(oldLevel_);
}

void LogCapture::Add(int prio, const char* tag, const char* text) {
  lines_.push_back(LogLine{prio, tag, text});
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.text);
  return out;
}

bool LogCapture::Contains(const std::string& text) const {
  // Matches the whole text of a line, not a part of it.
  for (const auto& l : lines_)
    if (l.text == text) return true;
  return false;
}

LogLine E(const std::string& text) { return LogLine{6, kLogTag, text}; }
LogLine I(const std::string& text) { return LogLine{4, kLogTag, text}; }
LogLine D(const std::string& text) { return LogLine{3, kLogTag, text}; }

// Readable failures in gtest.
void PrintTo(const LogLine& l, std::ostream* os) {
  *os << "{" << l.prio << ", " << l.tag << ", \"" << l.text << "\"}";
}

}  // namespace tarn::test
