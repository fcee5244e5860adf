// The installed flag and the command trace flag, written together by
// AiSetServerStatus and read by the command channel, the receive thread and
// the scan information accessors.
#include <atomic>

#include "diag/diag.h"
#include "orbex32.h"

namespace {
std::atomic<int> installed{0};
std::atomic<int> commandTrace{0};
}  // namespace

namespace diag {

int CommandTraceFlag() { return commandTrace.load(std::memory_order_relaxed); }

void ResetServerStatusForTests() {
    installed.store(0, std::memory_order_relaxed);
    commandTrace.store(0, std::memory_order_relaxed);
}

}  // namespace diag

extern "C" ORBEX_API int ORBEX_CALL AiSetServerStatus(int installedValue, int commandTraceValue) {
    installed.store(installedValue, std::memory_order_relaxed);
    commandTrace.store(commandTraceValue, std::memory_order_relaxed);
    return installedValue;
}

extern "C" ORBEX_API int ORBEX_CALL AiServerIsInstalled(void) {
    return installed.load(std::memory_order_relaxed);
}
