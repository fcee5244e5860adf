// Receive dispatch: every packet from the AI is checked and routed to the
// handler of its channel, and each one ends with End-of-Command, which lets the
// receive thread read the next packet.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "link/link.h"
#include "link/upper.h"
#include "orbex32.h"

namespace {

std::atomic<int> processing{0};
std::atomic<uint16_t> lastCallbackChannel{0};
std::atomic<uint16_t> lastCallbackCommand{0};

// The End-of-Command event. Any thread may set it while the receive thread
// creates and destroys it, so those three take eventMutex.
std::atomic<plat::ManualResetEvent*> endOfCommandEvent{nullptr};
std::mutex eventMutex;

bool SetEndOfCommand() {
    std::lock_guard<std::mutex> lock(eventMutex);
    plat::ManualResetEvent* event = endOfCommandEvent.load();
    if (event == nullptr) return false;
    event->Set();
    return true;
}

// Puts a channel back to idle after a packet that got no handler.
void ResetChannel(LorqChannel& record, uint32_t ready) {
    record.checksum = 0;
    record.rxLength = 0;
    record.ready = ready;
}

// The checksum byte the packet arrived with: the argument for a normal packet,
// the byte after the data for an extended one.
unsigned ReceivedChecksum(const LorqChannel& record, uint16_t rxChecksum) {
    if (record.rxLength == 0) return rxChecksum & 0xFFu;
    if (record.rxLength < 0 || record.rxBuffer == nullptr) return 0;
    return record.rxBuffer[record.rxLength];
}

int DispatchConsole(uint16_t command, LorqChannel* table) {
    lorq::upper::ConsoleChar(static_cast<unsigned char>(command));
    ResetChannel(table[EngConChannel], 1);
    return LorqEndOfCommand();
}

// The table has no record for channels 104..127 (7 bits of byte 0).
int DiscardUnknownChannel(uint16_t channel, uint16_t command) {
    AiErrorMessage(0, "Packet discarded: no such channel. Chan: %1u, Cmd: %1u", unsigned{channel},
                   unsigned{command});
    return LorqEndOfCommand();
}

int DiscardCorrupt(uint16_t channel, uint16_t command, uint16_t rxChecksum, int16_t computed,
                   LorqChannel* table) {
    LorqChannel& record = table[channel];
    AiErrorMessage(0, "Checksum Error Chan: %1u, Cmd: %1u, Rx: %1x, Calc: %1x", unsigned{channel},
                   unsigned{command}, ReceivedChecksum(record, rxChecksum),
                   static_cast<unsigned>(static_cast<uint8_t>(computed)));
    // Channel 2 counts its command as finished; the others wait for a repeat.
    ResetChannel(record, channel == CommandChannel ? 0 : 1);
    return LorqEndOfCommand();
}

int Route(HWND window, uint16_t channel, uint16_t command, LorqChannel* table) {
    if (channel == KernelChannel) {
        lorq::upper::KernelRequest(window, KernelChannel, command, table);
        return 0;
    }
    if (channel == CommandChannel) return lorq::upper::CommandResponse();
    if (channel >= FirstFilerChannel && channel <= LastFilerChannel) {
        lorq::upper::SetFilerStatus(1);
        lorq::upper::FilerRequest(window, channel, command, table, 1);
        return 0;
    }
    return LorqEndOfCommand();  // channel 0: no handler
}

}  // namespace

namespace lorq {

void SetProcessing(int value) { processing.store(value, std::memory_order_relaxed); }

void CreateEndOfCommandEvent() {
    std::lock_guard<std::mutex> lock(eventMutex);
    if (endOfCommandEvent.load() == nullptr) endOfCommandEvent.store(new plat::ManualResetEvent);
}

void DestroyEndOfCommandEvent() {
    std::lock_guard<std::mutex> lock(eventMutex);
    delete endOfCommandEvent.exchange(nullptr);
}

plat::ManualResetEvent* EndOfCommandEvent() { return endOfCommandEvent.load(); }

void WakeReceiveThread() { SetEndOfCommand(); }

void ResetDispatchForTests() {
    DestroyEndOfCommandEvent();
    processing.store(0, std::memory_order_relaxed);
    lastCallbackChannel.store(0, std::memory_order_relaxed);
    lastCallbackCommand.store(0, std::memory_order_relaxed);
}

}  // namespace lorq

extern "C" ORBEX_API int ORBEX_CALL LorqCallBack(HWND window, uint16_t channel, uint16_t command,
                                                 uint16_t parameter, uint16_t rxChecksum,
                                                 LorqChannel* table) {
    lastCallbackChannel.store(channel, std::memory_order_relaxed);
    lastCallbackCommand.store(command, std::memory_order_relaxed);
    if (table == nullptr) return LorqEndOfCommand();
    if (channel >= LorqChannelCount) return DiscardUnknownChannel(channel, command);
    if (channel == EngConChannel) return DispatchConsole(command, table);
    int16_t computed = 0;
    if (!LorqVerifyChecksum(channel, command, parameter, rxChecksum, &computed, table))
        return DiscardCorrupt(channel, command, rxChecksum, computed, table);
    table[channel].ready = 0;
    lorq::SetProcessing(1);
    return Route(window, channel, command, table);
}

// The flag is cleared before the event is set: a receive thread woken by the
// event may dispatch its next packet at once, and that packet's flag must stand.
extern "C" ORBEX_API int16_t ORBEX_CALL LorqEndOfCommand(void) {
    lorq::SetProcessing(0);
    if (!SetEndOfCommand()) AiErrorMessage(1, "Could not set EndOfCommand event!");
    return 0;
}

extern "C" ORBEX_API void ORBEX_CALL AiGetLorqCallBack(uint16_t* channel, uint16_t* command) {
    if (channel != nullptr) *channel = lastCallbackChannel.load(std::memory_order_relaxed);
    if (command != nullptr) *command = lastCallbackCommand.load(std::memory_order_relaxed);
}

extern "C" ORBEX_API int ORBEX_CALL AiLorqProcessing(void) {
    return processing.load(std::memory_order_relaxed);
}
