// The device's log library: one print call carrying an Android log priority, a tag, a printf
// format and its arguments. Declared here; libtarnlog.so provides it.
#ifndef TARN_BASE_TARN_LOG_H_
#define TARN_BASE_TARN_LOG_H_

extern "C" int tarnLogPrint(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif  // TARN_BASE_TARN_LOG_H_
