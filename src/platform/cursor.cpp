#include "platform/cursor.h"

#include <atomic>

namespace {
std::atomic<int> busyCursor{0};
}

namespace plat {
void ShowBusyCursor() { busyCursor.store(1); }
void ShowArrowCursor() { busyCursor.store(0); }
int BusyCursorShown() { return busyCursor.load(); }
}  // namespace plat
