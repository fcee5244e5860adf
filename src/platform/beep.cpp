/*
 * Counts beeps and passes them to an installed hook; the count is atomic, while the mutex keeps
 * hook and context a matching pair.
 */
#include "platform/beep.h"

#include <atomic>
#include <mutex>

#include "orbex_host.h"
#include "platform/reset.h"

namespace {
std::atomic<unsigned long> beepCount{0};
std::mutex hookMutex;
OrbexBeepHook beepHook = nullptr;
void* beepContext = nullptr;
}  // namespace

namespace plat {

void MessageBeep(unsigned type) {
    // Counted even when no hook is installed.
    beepCount.fetch_add(1);
    // Copied under the lock but called after its release, so a hook can call OrbexSetBeepHook
    // without deadlocking on hookMutex.
    OrbexBeepHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = beepHook;
        context = beepContext;
    }
    if (hook) hook(context, type);
}

void ResetBeepForTests() {
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        beepHook = nullptr;
        beepContext = nullptr;
    }
    beepCount.store(0);
}

}  // namespace plat

extern "C" ORBEX_API void OrbexSetBeepHook(OrbexBeepHook hook, void* context) {
    std::lock_guard<std::mutex> lock(hookMutex);
    beepHook = hook;
    beepContext = context;
}

extern "C" ORBEX_API unsigned long OrbexBeepCount(void) { return beepCount.load(); }
