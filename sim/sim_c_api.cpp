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

size_t CopyOut(const std::string& text, char* out, size_t size) {
    if (out != nullptr && size > 0) {
        size_t n = std::min(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size();
}

// ---- Request counting: the "sim" backend with a packet framer on its reads ----

std::atomic<unsigned long> requests{0};

// Follows the packets in the bytes the host reads from one connection.
struct Counted {
    void* inner;
    uint8_t header[4] = {0, 0, 0, 0};
    size_t headerBytes = 0;
    size_t dataLeft = 0;
};

void Follow(Counted& c, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (c.dataLeft > 0) {
            --c.dataLeft;
            continue;
        }
        c.header[c.headerBytes++] = bytes[i];
        if (c.headerBytes < 4) continue;
        c.headerBytes = 0;
        int channel = c.header[0] & 0x7F;
        if ((c.header[0] & 0x80) != 0) c.dataLeft = size_t{c.header[2]} + (size_t{c.header[3]} << 8) + 1;
        // Kernel and filer channels carry the board's requests.
        if (channel == KernelChannel || (channel >= FirstFilerChannel && channel <= LastFilerChannel)) {
            requests.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

Counted* AsCounted(void* connection) { return static_cast<Counted*>(connection); }

void* CountedOpen(const char* address, uint32_t* error) {
    void* inner = orbexsim::SimBackendOps().open(address, error);
    return inner == nullptr ? nullptr : new Counted{inner};
}

void CountedClose(void* connection) {
    orbexsim::SimBackendOps().close(AsCounted(connection)->inner);
    delete AsCounted(connection);
}

int CountedRead(void* connection, void* buffer, uint32_t count, uint32_t* error) {
    Counted& c = *AsCounted(connection);
    int ok = orbexsim::SimBackendOps().read(c.inner, buffer, count, error);
    if (ok != 0) Follow(c, static_cast<const uint8_t*>(buffer), count);
    return ok;
}

int CountedControl(void* connection, uint32_t code, const void* in, uint32_t inLength, void* out,
                   uint32_t outLength, uint32_t* returned, uint32_t* error) {
    return orbexsim::SimBackendOps().control(AsCounted(connection)->inner, code, in, inLength, out, outLength,
                                             returned, error);
}

constexpr plat::NystBackendOps kCountedOps = {&CountedOpen, &CountedClose, &CountedRead, &CountedControl};

}  // namespace

void orbexsim::ResetRequestCountForTests() { requests.store(0, std::memory_order_relaxed); }

extern "C" {

ORBEX_API int OrbexSimCheckScript(const char* script, size_t length, char* error, size_t errorSize) {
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
    if (transputer < TransputerT800 || transputer > TransputerT425) return 0;
    if (length > orbexsim::kMaxScriptLength || (script == nullptr && length != 0)) return 0;
    std::vector<uint8_t> image = orbexsim::BuildImage(static_cast<orbexsim::Transputer>(transputer),
                                                      std::string_view(script != nullptr ? script : "", length));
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
    plat::NystRegisterBackend("sim", &kCountedOps);
    return 1;
}

ORBEX_API unsigned long OrbexSimRequestCount(void) { return requests.load(std::memory_order_relaxed); }

}  // extern "C"
