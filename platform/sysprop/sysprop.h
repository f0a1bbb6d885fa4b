// Host stand-in for the phone's system properties. The product only calls
// __system_property_get; tests and tools set values. When TARN_SYSPROP_FILE names a file of
// name=value lines, the store is seeded from it on first use.
#ifndef TARN_PLATFORM_SYSPROP_SYSPROP_H_
#define TARN_PLATFORM_SYSPROP_SYSPROP_H_

#ifdef __cplusplus
extern "C" {
#endif

#define PROP_VALUE_MAX 92

// Copies the value (at most PROP_VALUE_MAX bytes with its terminator) and returns its length;
// 0 and an empty value when the property is not set.
int __system_property_get(const char* name, char* value);
// Sets (or, with a null value, removes) a property. 0, or -1 for a null or too long name/value.
int __system_property_set(const char* name, const char* value);
// Removes every property (tests).
void tarnSyspropClear(void);

#ifdef __cplusplus
}
#endif

#endif  // TARN_PLATFORM_SYSPROP_SYSPROP_H_
