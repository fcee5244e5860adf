// The fault seams: every kind of call that tests can make fail goes through
// one countdown here, so that a test (or a sweep that fails call 1, 2, 3 ...
// of a kind until no call is hit) arms them all the same way. Each seam
// counts its calls; armed, it makes the calls of a chosen stretch fail: the
// Nth next one alone, every one from the Nth on, or the next n.
//
// Nothing counts until a test first uses one of the hooks below (any of
// them: arming, clearing, counting or WatchFaults); until then a call at a
// seam costs one relaxed load, and the driver layer opens its backends bare,
// without the fault backend (nyst_backend.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace plat {

// One seam per kind of call. What a hit call does is told at each seam's
// call site; in short:
enum class FaultSeam : uint8_t {
    FileOpen,     // Lopen, Lcreat, OpenFile (its delete style too): fails with EIO, creates nothing
    FileRead,     // Lread: fails with EIO and moves nothing, or comes out short
    FileWrite,    // Lwrite: likewise
    FileSeek,     // Llseek: fails with EIO and moves nothing
    FileClose,    // Lclose: reports failure (EIO) and still releases the descriptor
    FileSync,     // Lsync: fails with EIO
    DriverRead,   // a driver read: fails with the seam's error without reaching the device
    DriverWrite,  // a driver write (NystWrite): refused with the seam's error, the device not reached
    Allocation,   // plat::Allocate: returns null
    CommandCopy,  // the copy of a queued command's data: fails as if no memory were left
    TimerStart,   // the start of the command channel's event timer: fails as if no timer were left
    ThreadStart,  // plat::Thread::Start: fails as if the system could make no thread
    Count
};

// How a hit call fails. Short is for the file reads and writes: the call
// moves half the bytes asked for (at least one byte less); a hit call of any
// other seam armed with Short fails.
enum class FaultKind : uint8_t { Fail, Short };

// ---- Test hooks (safe from any thread) ----

// The countdown-th next call at seam (1, and anything below, is the very
// next) is hit; with persistent, every call after it too, until cleared.
// error is the code a driver seam fails with (0: 31, a general failure);
// the other seams ignore it. Arming replaces what the seam was armed with.
void InjectFault(FaultSeam seam, long countdown, bool persistent, FaultKind kind = FaultKind::Fail,
                 uint32_t error = 0);
// The next n calls at seam are hit, the ones after them not (n < 1: none).
void FailNextCalls(FaultSeam seam, long n, uint32_t error = 0);
void ClearFault(FaultSeam seam);
// Disarms every seam. The call counts stay.
void ClearFaults();
// Calls at seam since the seams started counting, hit ones included.
unsigned long FaultCallCount(FaultSeam seam);
// Starts the counting without arming anything.
void WatchFaults();
// Called on the calling thread each time a call at any seam is hit (null:
// nothing is called): a test whose clock moves on only while the host
// retries failed writes advances it from here.
void OnFaultHit(void (*hook)(FaultSeam seam));

// ---- At the seams ----

// What one call at a seam is to do.
enum class FaultOutcome : uint8_t { Pass, Fail, Short };

namespace faultseam {
extern std::atomic<bool> watching;
FaultOutcome Count(FaultSeam seam);
}  // namespace faultseam

// Counts one call at seam and says whether it is hit. Safe from any thread:
// each call draws its own number, so a stretch hits exactly its calls.
inline FaultOutcome NextCall(FaultSeam seam) {
    if (!faultseam::watching.load(std::memory_order_relaxed)) return FaultOutcome::Pass;
    return faultseam::Count(seam);
}
inline bool NextCallFails(FaultSeam seam) { return NextCall(seam) != FaultOutcome::Pass; }
// The error code a hit call of seam fails with: what it was armed with, 0
// for none given.
uint32_t FaultError(FaultSeam seam);
// True once the seams count (a test has used one of the hooks above): the
// driver layer then stacks its fault backend on every connection it opens.
bool FaultsWatched();

}  // namespace plat
