// What the core needs of the message layer beyond the public calls of
// orbex_host.h: handle one pending message, and wait for one without spinning.
#pragma once

#include "orbex_host.h"

namespace plat {

// Takes one pending message of the calling thread in [first, last] (0, 0 =
// any), translates and dispatches it. True when one was handled.
bool PumpOneMessage(UINT first = 0, UINT last = 0);
// Blocks until a message (or a due timer) is there for the calling thread, or
// timeoutMs passes (negative: no limit). True when something is waiting. With
// a range it waits for a message in [first, last] only, as PumpOneMessage
// takes it. A pending quit is left alone by both, for the outer loop.
bool WaitForMessage(int timeoutMs, UINT first = 0, UINT last = 0);

}  // namespace plat
