// Test support of the log stand-in: capture every line with its priority and tag.
#ifndef TARN_PLATFORM_LOG_TARN_LOG_TEST_H_
#define TARN_PLATFORM_LOG_TARN_LOG_TEST_H_

#ifdef __cplusplus
extern "C" {
#endif

// text is the formatted line, exactly as the format made it (line end included if any).
typedef void (*TarnLogSink)(int prio, const char* tag, const char* text, void* user);
// Null restores the standard-error output. Calls into the sink are serialised.
void tarnLogSetSink(TarnLogSink sink, void* user);

#ifdef __cplusplus
}
#endif

#endif  // TARN_PLATFORM_LOG_TARN_LOG_TEST_H_
