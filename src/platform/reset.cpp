// The platform layer's reset for tests (reset.h): each file's own piece, and
// the platform's test seams disarmed through their own calls.
#include "platform/reset.h"

#include "orbex_host.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/cursor.h"
#include "platform/fault_seam.h"
#include "platform/files.h"
#include "platform/nyst.h"
#include "platform/sync.h"

namespace plat {

void KeepLoadStateForTests() { KeepNystLoadStateForTests(); }

void ResetForTests() {
    // Whatever is still recording or calling out ends first: the capture
    // file is closed, no hook or presenter is called any more.
    ResetCaptureForTests();
    OrbexSetBoxPresenter(nullptr, nullptr);
    OrbexSetDiagnosticHook(nullptr, nullptr);
    ResetBeepForTests();
    ResetThreadMessagesForTests();
    UseRealClock();
    // The seams tests arm: disarmed and not counting, as at load, so that
    // the next opens are bare again. Their call counts go on (sweeps count
    // relatively).
    ResetFaultSeamsForTests();
    ResetNystForTests();
    ResetSocketBackendsForTests();
    // What the application sets.
    ResetApplicationInfoForTests();
    ResetDriveMapForTests();
    ShowArrowCursor();
}

}  // namespace plat
