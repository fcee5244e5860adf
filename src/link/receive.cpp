// Link installation and the receive thread. Installing takes the
// communications buffer (locked in memory), the device handle and the receive
// thread; the thread reads one packet at a time, hands it to LorqCallBack under
// the critical section and waits for End-of-Command before it reads the next.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "link/handlers.h"
#include "link/link.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/alloc.h"
#include "platform/appinfo.h"
#include "platform/clock.h"
#include "platform/nyst.h"
#include "platform/sync.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr size_t CommBufferSize = LorqCommBufferSize;
constexpr int NoTableSleepMs = 5000;
constexpr int NotReadySleepMs = 5000;
// How often a thread waiting for End-of-Command looks whether removal began.
constexpr int RemovalCheckMs = 200;

// Read by the receive thread, the transmission primitives and the console.
std::atomic<LorqChannel*> channelTable{nullptr};
// Open while installed; the receive thread runs while it is not null.
std::atomic<plat::NystHandle*> deviceHandle{nullptr};
// True from the start of the receive thread until its loop has ended.
std::atomic<bool> receiving{false};
std::atomic<size_t> commandReceiveCapacity{CommBufferSize};

// Installation state, touched only by the thread that installs and removes.
unsigned char* commBuffer = nullptr;
plat::Thread dmaThread;

// The receive thread and its helpers.
int StartDmaThread(HWND window);
int AiNystDmaThread(HWND window);
// After a failed read: 1 when the thread must stop, 0 when it goes on.
int DmaReadError(int extended);
void StopDmaThread();

// ---- The communications buffer ----

// Whole pages, so that locking and unlocking it touch no other block.
bool AllocateCommBuffer() {
    long page = sysconf(_SC_PAGESIZE);
    commBuffer = static_cast<unsigned char*>(plat::Allocate(CommBufferSize, page > 0 ? static_cast<size_t>(page) : 4096));
    return commBuffer != nullptr;
}

bool LockCommBuffer() { return mlock(commBuffer, CommBufferSize) == 0; }

void FreeCommBuffer() {
    if (commBuffer == nullptr) return;
    munlock(commBuffer, CommBufferSize);
    plat::Free(commBuffer);
    commBuffer = nullptr;
}

// ---- Receiving ----

// Room in the channel's receive buffer for data and checksum byte. Channel 2
// receives into the command's own buffer, whose size the command layer gives.
size_t ReceiveCapacity(int channel, const LorqChannel& record) {
    if (record.rxBuffer == nullptr) return 0;
    if (channel != CommandChannel) return CommBufferSize;
    return std::min(commandReceiveCapacity.load(relaxed), CommBufferSize);
}

enum class Received { Whole, TooLong, ReadFailed };

// Reads count bytes of a packet whose header has been read. A read that fails
// with 21 (not ready) has taken nothing: after the pause it is tried again,
// for the rest of the packet must not be read as the next header. False on
// any other failure, or when removal began during the pause.
bool ReadPacketBytes(plat::NystHandle* handle, void* buffer, uint32_t count) {
    while (!plat::NystRead(handle, buffer, count)) {
        if (plat::NystLastError() != plat::NystErrorNotReady) return false;
        plat::SleepMs(NotReadySleepMs);
        if (deviceHandle.load(relaxed) == nullptr) return false;
    }
    return true;
}

// Reads and drops count bytes so that the next header is found where it is.
bool DiscardInput(plat::NystHandle* handle, size_t count) {
    unsigned char scratch[4096];
    while (count > 0) {
        uint32_t chunk = static_cast<uint32_t>(std::min(count, sizeof scratch));
        if (!ReadPacketBytes(handle, scratch, chunk)) return false;
        count -= chunk;
    }
    return true;
}

// Reads length data bytes and the checksum byte into buffer, which holds
// capacity bytes; what does not fit is read and dropped.
Received ReadExtendedData(plat::NystHandle* handle, unsigned char* buffer, size_t capacity, uint16_t length) {
    size_t wanted = size_t{length} + 1;
    size_t kept = std::min(wanted, capacity);
    if (kept > 0 && !ReadPacketBytes(handle, buffer, static_cast<uint32_t>(kept))) return Received::ReadFailed;
    if (!DiscardInput(handle, wanted - kept)) return Received::ReadFailed;
    return kept == wanted ? Received::Whole : Received::TooLong;
}

// An extended packet longer than its channel's buffer lost its checksum byte:
// it is dropped as a checksum failure would drop it.
void DropTooLong(int channel, uint8_t command, uint16_t length, size_t capacity, LorqChannel& record) {
    AiErrorMessage(0, "Extended packet too long - Chan: %1u, Cmd: %1u, Len: %1u, Room: %1u",
                   static_cast<unsigned>(channel), unsigned{command}, unsigned{length},
                   static_cast<unsigned>(capacity));
    record.command = command;
    record.checksum = 0;
    record.rxLength = 0;
    record.ready = channel == CommandChannel ? 0 : 1;
    LorqEndOfCommand();
}

// What to do after a packet has been taken from the driver.
enum class Next { Dispatch, Wait, Skip, Stop };

// After a failed read of a packet's data: removal stops the thread quietly,
// any other failure as DmaReadError says.
Next DataReadFailed() {
    if (deviceHandle.load(relaxed) == nullptr) return Next::Stop;
    return DmaReadError(1) ? Next::Stop : Next::Skip;
}

// Reads the data of an extended packet for channel into the table.
Next ReceiveExtended(plat::NystHandle* handle, int channel, const unsigned char header[4], LorqChannel* table) {
    uint16_t length = static_cast<uint16_t>(header[2] | (header[3] << 8));
    if (channel >= LorqChannelCount) {
        // No record to read into; dispatch discards the packet.
        if (!DiscardInput(handle, size_t{length} + 1)) return DataReadFailed();
        return Next::Dispatch;
    }
    LorqChannel& record = table[channel];
    unsigned char* buffer;
    size_t capacity;
    {
        lorq::CriticalSectionGuard guard;
        buffer = record.rxBuffer;
        capacity = ReceiveCapacity(channel, record);
        record.rxLength = static_cast<int16_t>(size_t{length} + 1 <= capacity ? length : 0);
    }
    Received outcome = ReadExtendedData(handle, buffer, capacity, length);
    if (outcome == Received::ReadFailed) return DataReadFailed();
    if (outcome == Received::TooLong) {
        lorq::CriticalSectionGuard guard;
        DropTooLong(channel, header[1], length, capacity, record);
        return Next::Wait;
    }
    return Next::Dispatch;
}

void DispatchPacket(HWND window, int channel, const unsigned char header[4], bool extended, LorqChannel* table) {
    lorq::CriticalSectionGuard guard;
    if (channel < LorqChannelCount) {
        if (!extended) table[channel].parameter = header[2];
        table[channel].command = header[1];
    }
    LorqCallBack(window, static_cast<uint16_t>(channel), header[1], header[2], header[3], table);
}

// Waits for End-of-Command; gives up only when removal has begun, so that a
// handler that never ends its packet cannot hold removal for ever.
void WaitForEndOfCommand() {
    plat::ManualResetEvent* event = lorq::EndOfCommandEvent();
    while (!event->WaitFor(RemovalCheckMs)) {
        if (deviceHandle.load(relaxed) == nullptr) return;
    }
    event->Reset();
}

// One pass of the receive loop: read a header and whatever follows it,
// dispatch, wait. False when the thread must stop.
bool ReceiveOnePacket(HWND window, plat::NystHandle* handle) {
    unsigned char header[4];
    if (!plat::NystRead(handle, header, sizeof header)) return DmaReadError(0) == 0;
    LorqChannel* table = channelTable.load(relaxed);
    if (table == nullptr) {
        plat::SleepMs(NoTableSleepMs);
        return true;
    }
    if (header[0] == 0) {
        AiErrorMessage(1, "Going to resynch comms...");
        plat::NystResync(handle);
        return true;
    }
    int channel = header[0] & 0x7F;
    bool extended = (header[0] & 0x80) != 0;
    Next next = Next::Dispatch;
    if (extended) {
        next = ReceiveExtended(handle, channel, header, table);
        header[3] = 0;
    }
    if (next == Next::Stop) return false;
    if (next == Next::Skip) return true;
    if (next == Next::Dispatch) DispatchPacket(window, channel, header, extended, table);
    WaitForEndOfCommand();
    return true;
}

void ShowBox(HWND owner, const char* text, const char* caption) {
    OrbexMessageBox(owner, text, caption, OrbexBoxIconError);
}

const char* EditionCaption() { return plat::IsVorl() ? "Delvaro Boot" : "Sorrith Boot"; }

// Installation steps 1 and 7 reach the layers above through handlers.h.
void ClearCommandState() {
    CommandQueueClearClosing();
    lorq::SetProcessing(0);
}

void PrepareChannels(LorqChannel* table) {
    lorq::CriticalSectionGuard guard;
    for (int channel = 0; channel < LorqChannelCount; ++channel) {
        LorqChannel& record = table[channel];
        record.checksum = 0;
        record.rxLength = 0;
        record.txLength = 0;
        if (channel == CommandChannel) {
            record.ready = 0;
            continue;
        }
        record.ready = 1;
        record.rxBuffer = commBuffer;
        record.txData = commBuffer;
    }
}

// Releases what a failed installation took: thread, device handle, buffer.
int FailInstallation() {
    StopDmaThread();
    FreeCommBuffer();
    return 0;
}

int Install(HWND window, LorqChannel* table, int showMessage) {
    ClearCommandState();
    if (!AllocateCommBuffer()) return 0;
    if (!StartDmaThread(window)) {
        if (showMessage != 0) ShowBox(window, "The Acquisition server is not installed.", EditionCaption());
        FreeCommBuffer();
        return 0;
    }
    if (!LockCommBuffer()) {
        ShowBox(window, "Failed to allocate communications memory for the Acquisition server.", "AI Boot");
        return FailInstallation();
    }
    if (table == nullptr) return FailInstallation();
    PrepareChannels(table);
    channelTable.store(table, relaxed);
    EngConResetRing();
    return 1;
}

int Remove() {
    ClearCommandState();
    channelTable.store(nullptr, relaxed);
    if (commBuffer != nullptr) munlock(commBuffer, CommBufferSize);
    StopDmaThread();
    FreeCommBuffer();
    return 1;
}

// ---- Thread and device ----

int StartDmaThread(HWND window) {
    plat::NystHandle* device = plat::NystOpen();
    if (device == nullptr) return 0;
    deviceHandle.store(device, relaxed);
    receiving.store(true);
    if (!dmaThread.Start([window] { AiNystDmaThread(window); })) {
        receiving.store(false);
        ShowBox(nullptr, "Could not create dma thread", nullptr);
        deviceHandle.store(nullptr, relaxed);
        plat::NystClose(device);
        return 0;
    }
    return 1;
}

int AiNystDmaThread(HWND window) {
    plat::NystHandle* handle = plat::NystOpen();
    if (handle == nullptr) {
        receiving.store(false);
        ShowBox(nullptr, "Could not get NYST device handle", "AiNystDmaThread()");
        return 1;
    }
    lorq::CreateEndOfCommandEvent();
    if (lorq::EndOfCommandEvent() == nullptr) {
        receiving.store(false);
        ShowBox(nullptr, "Could not create EndOfCommandEvent", nullptr);
        plat::NystClose(handle);
        return 2;
    }
    while (deviceHandle.load(relaxed) != nullptr) {
        if (!ReceiveOnePacket(window, handle)) break;
    }
    plat::NystClose(handle);
    lorq::DestroyEndOfCommandEvent();
    // Cleared before the status, so that a start that marks the server
    // installed and then finds the loop still running is always followed by
    // this reset (see lorq::ReceiveThreadRunning).
    receiving.store(false);
    AiSetServerStatus(0, 0);
    return 0;
}

int DmaReadError(int extended) {
    uint32_t code = plat::NystLastError();
    if (code == plat::NystErrorNotReady) {
        plat::SleepMs(NotReadySleepMs);
        return 0;
    }
    if (code == plat::NystErrorDevNotExist) return 1;
    AiErrorMessage(1, "%s dma error: %s (%u)", extended ? "Extended" : "Normal", "Error code",
                   static_cast<unsigned>(code));
    AiErrorMessageBox(nullptr, AlertHardware);
    return 1;
}

// Clears the device handle first (the thread's run condition), inside the
// critical section so that no packet is being written on it, then releases the
// thread's pending read and waits for the thread to end.
void StopDmaThread() {
    plat::NystHandle* device;
    {
        lorq::CriticalSectionGuard guard;
        device = deviceHandle.exchange(nullptr, relaxed);
    }
    if (device != nullptr) {
        plat::NystRelease(device);
        plat::NystClose(device);
    }
    dmaThread.Join();
}

}  // namespace

namespace lorq {

LorqChannel* ChannelTable() { return channelTable.load(relaxed); }

plat::NystHandle* Device() { return deviceHandle.load(relaxed); }

bool ReceiveThreadRunning() { return receiving.load(); }

plat::CriticalSection& CriticalSection() {
    static plat::CriticalSection section;
    return section;
}

void SetCommandReceiveCapacity(size_t bytes) { commandReceiveCapacity.store(bytes, relaxed); }

}  // namespace lorq

extern "C" ORBEX_API int ORBEX_CALL LorqInstallFiler(HWND window, LorqChannel* table, int showMessage) {
    if (window == nullptr) return Remove();
    // A second installation replaces the first rather than leaking it.
    if (commBuffer != nullptr || dmaThread.Running()) Remove();
    return Install(window, table, showMessage);
}

extern "C" ORBEX_API void ORBEX_CALL AiEnterCriticalSection(void) { lorq::CriticalSection().Enter(); }

extern "C" ORBEX_API void ORBEX_CALL AiLeaveCriticalSection(void) { lorq::CriticalSection().Leave(); }
