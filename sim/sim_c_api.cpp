// The C calls of orbex_simulator.h: boot images and the in-process board's findings
// for programs that reach the simulator only through liborbex32.so.
#include "orbex_simulator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "image.h"
#include "orbex_sim.h"
#include "script.h"

// Lets C callers check a script, turn it into a boot image and ask the in-process board what it
// has seen. Checking and building work on their arguments alone, while the state, mismatch and
// request calls query the shared board afresh each time. Text goes out through CopyOut, which
// reports the full length even when the buffer is too small. Request counts are differences from a
// stored baseline, so OrbexSimCountRequests has to come before OrbexSimRequestCount.
static_assert(OrbexSimAwaitingImage == static_cast<int>(orbexsim::BoardState::AwaitingImage) &&
              OrbexSimSilent == static_cast<int>(orbexsim::BoardState::Silent) &&
              OrbexSimRunning == static_cast<int>(orbexsim::BoardState::Running) &&
              OrbexSimFinished == static_cast<int>(orbexsim::BoardState::Finished) &&
              OrbexSimStopped == static_cast<int>(orbexsim::BoardState::Stopped),
              "the C states follow the board's");
static_assert(TransputerT800 == static_cast<int>(orbexsim::Transputer::T800) &&
              TransputerOther == static_cast<int>(orbexsim::Transputer::Other) &&
              TransputerT425 == static_cast<int>(orbexsim::Transputer::T425),
              "the C transputer kinds follow the image's");

namespace {

// The result excludes the terminator and ignores truncation: "abcdef" with size 4 stores "abc" and
// returns 6, so a result of size or more means the text was cut. A null out or zero size just
// measures.
size_t CopyOut(const std::string& text, char* out, size_t size) {
    if (out != nullptr && size > 0) {
        size_t n = std::min(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size();
}

// ---- Request counting: the board counts the requests the host reads ----

std::atomic<bool> counting{false};
std::atomic<uint64_t> countedFrom{0};  // the board's count when counting started

}  // namespace

void orbexsim::ResetRequestCountForTests() {
    counting.store(false, std::memory_order_relaxed);
    countedFrom.store(0, std::memory_order_relaxed);
}

extern "C" {

ORBEX_API int OrbexSimCheckScript(const char* script, size_t length, char* error, size_t errorSize) {
    // A null script is checked as empty text whatever its length, whereas OrbexSimBuildImage
    // refuses null with a nonzero length.
    std::string_view text(script != nullptr ? script : "", script != nullptr ? length : 0);
    if (text.size() > orbexsim::kMaxScriptLength) {
        CopyOut("the script is longer than " + std::to_string(orbexsim::kMaxScriptLength) + " bytes", error,
                errorSize);
        return 0;
    }
    orbexsim::ParseResult parsed = orbexsim::ParseScript(text);
    if (parsed.program) {
        CopyOut("", error, errorSize);
        return 1;
    }
    CopyOut(parsed.error, error, errorSize);
    return 0;
}

ORBEX_API size_t OrbexSimBuildImage(int transputer, const char* script, size_t length, unsigned char* out,
                                    size_t capacity) {
    // Checked before the cast below; a new kind numbered outside these two bounds would be refused
    // here.
    if (transputer < TransputerT800 || transputer > TransputerT425) return 0;
    if (length > orbexsim::kMaxScriptLength || (script == nullptr && length != 0)) return 0;
    std::vector<uint8_t> image = orbexsim::BuildImage(static_cast<orbexsim::Transputer>(transputer),
                                                      std::string_view(script != nullptr ? script : "", length));
    // An image is copied whole or not at all, so the caller must compare the returned size with
    // capacity.
    if (out != nullptr && capacity >= image.size()) std::memcpy(out, image.data(), image.size());
    return image.size();
}

ORBEX_API int OrbexSimState(void) { return static_cast<int>(orbexsim::InProcessBoard().state()); }

ORBEX_API int OrbexSimMismatchCount(void) {
    return static_cast<int>(orbexsim::InProcessBoard().Mismatches().size());
}

ORBEX_API size_t OrbexSimMismatch(int index, char* out, size_t size) {
    std::vector<std::string> all = orbexsim::InProcessBoard().Mismatches();
    if (index < 0 || static_cast<size_t>(index) >= all.size()) return CopyOut("", out, size);
    return CopyOut(all[static_cast<size_t>(index)], out, size);
}

ORBEX_API int OrbexSimCountRequests(void) {
    countedFrom.store(orbexsim::InProcessBoard().RequestsRead(), std::memory_order_relaxed);
    // Stored after the baseline with release order, so a reader that sees the flag also sees the
    // baseline. Calling again restarts the count.
    counting.store(true, std::memory_order_release);
    return 1;
}

ORBEX_API unsigned long OrbexSimRequestCount(void) {
    if (!counting.load(std::memory_order_acquire)) return 0;
    // With a baseline of 40 and 47 requests read by now, this gives 7.
    return static_cast<unsigned long>(orbexsim::InProcessBoard().RequestsRead() -
                                      countedFrom.load(std::memory_order_relaxed));
}

}  // extern "C"
