// The engineering console: characters from the AI on channel 3 gather in a
// 4096-byte ring until the console application collects them; characters from
// the application go out one normal packet each.
#include <cstdint>

#include "link/link.h"
#include "orbex32.h"
#include "services/services.h"

namespace {

constexpr uint32_t RingSize = 4096;
constexpr uint32_t RingMask = RingSize - 1;

// Touched only inside the library's critical section: the append runs under
// the receive thread's dispatch, the collection takes the section itself.
// The mark stands one behind the read index, so the ring holds 4095 characters.
struct EngConRingBuffer {
    unsigned char characters[RingSize];
    uint32_t writeIndex = 1;
    uint32_t lastReadMark = 0;
    uint32_t readIndex = 1;
};

EngConRingBuffer ring;

uint32_t Next(uint32_t index) { return (index + 1) & RingMask; }

}  // namespace

void services::ResetConsoleForTests() {
    lorq::CriticalSectionGuard guard;
    ring = EngConRingBuffer{};
}

// Installation holds the critical section around this, as every other
// access to the ring does.
void EngConResetRing() {
    lorq::CriticalSectionGuard guard;
    ring.writeIndex = 1;
    ring.lastReadMark = 0;
    ring.readIndex = 1;
}

void EngConAppendChar(unsigned char character) {
    if (ring.writeIndex == ring.lastReadMark) {
        AiErrorMessage(1, "EngCon ring buffer full!");
        return;
    }
    ring.characters[ring.writeIndex] = character;
    ring.writeIndex = Next(ring.writeIndex);
}

// Without an installed link there is nothing to collect: 0, ring untouched.
extern "C" ORBEX_API int ORBEX_CALL AiGetEngConCharBuffer(char* buffer) {
    if (buffer == nullptr) return 0;
    lorq::CriticalSectionGuard guard;
    if (lorq::ChannelTable() == nullptr) return 0;
    int count = 0;
    while (ring.readIndex != ring.writeIndex) {
        buffer[count++] = static_cast<char>(ring.characters[ring.readIndex]);
        ring.lastReadMark = ring.readIndex;
        ring.readIndex = Next(ring.readIndex);
    }
    return count;
}

// NystLock first, then the critical section (the lock order everywhere), which
// keeps this packet from falling inside another thread's extended reply.
// Without an installed link nothing is sent: 0; nor while a start resets the
// board and downloads the boot file, whose stream the character would join
// (looked at again inside the critical section, which the start's own
// writes take too). Each driver call holds the device handle for as long as it runs (removal
// may come between them), and the unlock goes only to the installation that
// took the lock.
extern "C" ORBEX_API int ORBEX_CALL AiWriteEngConChar(unsigned char character) {
    if (lorq::ChannelTable() == nullptr || lorq::Booting()) return 0;
    uint64_t locked = 0;
    {
        lorq::DeviceUse device;
        if (device) plat::NystLock(device.get());
        locked = device.generation();
    }
    int sent = 0;
    {
        lorq::CriticalSectionGuard guard;
        LorqChannel* table = lorq::ChannelTable();
        if (table != nullptr && !lorq::Booting()) sent = LorqWriteResult(&table[EngConChannel], EngConChannel, character);
    }
    lorq::DeviceUse device;
    if (device && device.generation() == locked) plat::NystUnlock(device.get());
    return sent;
}
