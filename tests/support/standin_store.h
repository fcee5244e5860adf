// The record both stand-in libraries write to. Either library may be linked
// alone or both together, so the store lives in an inline function (one
// instance whatever the mix) and the accessors of standins.h are weak.
// Include it only from the stand-in files.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/standins.h"

namespace standins {

struct Store {
    std::mutex mutex;
    std::condition_variable recorded;  // a call was recorded
    std::vector<HandlerCall> calls;
    std::string consoleChars;
    bool autoEnd = true;
};

inline Store& TheStore() {
    static Store store;
    return store;
}

inline void Record(const HandlerCall& call) {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    TheStore().calls.push_back(call);
    TheStore().recorded.notify_all();
}

inline bool AutoEnd() {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    return TheStore().autoEnd;
}

}  // namespace standins

// The accessors of standins.h. Weak, so that the copies in the two stand-in
// files merge into one when both are linked.
namespace standins {

__attribute__((weak)) std::vector<HandlerCall> Calls() {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    return TheStore().calls;
}

__attribute__((weak)) bool AwaitCalls(const std::function<bool(const std::vector<HandlerCall>&)>& ready,
                                      std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(TheStore().mutex);
    return TheStore().recorded.wait_for(lock, patience, [&] { return ready(TheStore().calls); });
}

__attribute__((weak)) void Clear() {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    TheStore().calls.clear();
    TheStore().consoleChars.clear();
}

__attribute__((weak)) void SetAutoEnd(bool autoEnd) {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    TheStore().autoEnd = autoEnd;
}

__attribute__((weak)) std::string ConsoleChars() {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    return TheStore().consoleChars;
}

}  // namespace standins
