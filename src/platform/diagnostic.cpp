#include "platform/diagnostic.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "orbex_host.h"

namespace {
std::mutex hookMutex;
OrbexDiagnosticHook diagnosticHook = nullptr;
void* diagnosticContext = nullptr;

// Without a hook: errors always reach standard error (nothing that used to be
// told there is lost); the other levels only with ORBEX_DEBUG set to anything
// but "" or "0". Read at each diagnostic, so that it can change while running.
bool ToStandardError(int level) {
    if (level <= OrbexDiagError) return true;
    const char* debug = std::getenv("ORBEX_DEBUG");
    return debug != nullptr && *debug != '\0' && std::strcmp(debug, "0") != 0;
}
}  // namespace

namespace plat {

void Diagnose(int level, const char* text) {
    if (text == nullptr) return;
    OrbexDiagnosticHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = diagnosticHook;
        context = diagnosticContext;
    }
    if (hook != nullptr) {
        hook(context, level, text);
        return;
    }
    if (!ToStandardError(level)) return;
    // One write, so that the line is never split by another thread's output.
    std::string line = std::string("orbex32: ") + text + "\n";
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

}  // namespace plat

extern "C" ORBEX_API void OrbexSetDiagnosticHook(OrbexDiagnosticHook hook, void* context) {
    std::lock_guard<std::mutex> lock(hookMutex);
    diagnosticHook = hook;
    diagnosticContext = context;
}
