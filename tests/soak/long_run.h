// What the long runs (the soak and the stop-and-start stress test) share:
// their duration settings from the environment and the memory they watch.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (g++ ships no header for it): live heap bytes.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define ORBEX_LONG_RUN_SANITIZED 1
#endif

namespace longrun {

// A non-negative number from the environment variable name, else fallback.
inline double Setting(const char* name, double fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    return end != text && value >= 0 ? value : fallback;
}

// Resident memory in bytes; in sanitizer builds the live heap instead, since
// their allocators hold freed memory back (ASan's quarantine) and grow shadow
// memory as addresses are first used.
inline long MemoryInUse() {
#ifdef ORBEX_LONG_RUN_SANITIZED
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6)) * 1024;
    }
    return -1;
#endif
}

}  // namespace longrun
