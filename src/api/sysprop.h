// The phone's system property read, declared for the library (libc on a phone).
#ifndef TARN_API_SYSPROP_H_
#define TARN_API_SYSPROP_H_

extern "C" int __system_property_get(const char* name, char* value);

#endif  // TARN_API_SYSPROP_H_
