#include "platform/sysprop/sysprop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#define SYSPROP_EXPORT __attribute__((visibility("default")))

namespace {
std::mutex g_mutex;
std::map<std::string, std::string>* g_store = nullptr;

// Seeds once from the file that TARN_SYSPROP_FILE names (host tools only).
std::map<std::string, std::string>& Store() {
  if (g_store) return *g_store;
  g_store = new std::map<std::string, std::string>();
  const char* file = std::getenv("TARN_SYSPROP_FILE");
  if (file && *file) {
    if (FILE* f = std::fopen(file, "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.empty() || s[0] == '#') continue;
        const size_t eq = s.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string value = s.substr(eq + 1);
        if (value.size() >= PROP_VALUE_MAX) value.resize(PROP_VALUE_MAX - 1);
        (*g_store)[s.substr(0, eq)] = value;
      }
      std::fclose(f);
    }
  }
  return *g_store;
}
}  // namespace

extern "C" SYSPROP_EXPORT int __system_property_get(const char* name, char* value) {
  if (!value) return 0;
  value[0] = '\0';
  if (!name) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& store = Store();
  auto it = store.find(name);
  if (it == store.end()) return 0;
  std::memcpy(value, it->second.c_str(), it->second.size() + 1);
  return static_cast<int>(it->second.size());
}

extern "C" SYSPROP_EXPORT int __system_property_set(const char* name, const char* value) {
  if (!name || !*name) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& store = Store();
  if (!value) {
    store.erase(name);
    return 0;
  }
  if (std::strlen(value) >= PROP_VALUE_MAX) return -1;
  store[name] = value;
  return 0;
}

extern "C" SYSPROP_EXPORT void tarnSyspropClear(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Store().clear();
}
