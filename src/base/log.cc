#include "src/base/log.h"

#include <sys/time.h>

namespace tarn {

std::atomic<int32_t> g_logLevel{1};

TimeStamp Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return TimeStamp{static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
}

float ElapsedMs(const TimeStamp& start, const TimeStamp& end) {
  const int64_t us = (end.sec - start.sec) * 1000000 + (end.usec - start.usec);
  return static_cast<float>(us) / 1000.0f;
}

void LogStepFail(const char* name, int line, long res) {
  TARN_LOGE("Error! %s, Line = %d, res = %ld\n", name, line, res);
}

void LogAllocFail(int count, int line) {
  TARN_LOGE("Error! Alloc %d mem failed! Line = %d, res = %ld\n", count, line, -2L);
}

}  // namespace tarn
