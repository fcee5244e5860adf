// Link installation and the receive thread. Installing takes the
// communications buffer (locked in memory), the device handle and the receive
// thread; the thread reads one packet at a time, hands it to LorqCallBack under
// the critical section and waits for End-of-Command before it reads the next.
//
// Removal never waits on the device: it ends the receive thread's reads in the
// driver layer (a release), ends whatever is still blocked on the device handle
// (an interrupt), and every pause of the thread ends on the removal event.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "link/link.h"
#include "link/upper.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/alloc.h"
#include "platform/appinfo.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/nyst.h"
#include "platform/sync.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr size_t CommBufferSize = LorqCommBufferSize;
constexpr int NoTableSleepMs = 5000;
constexpr int NotReadySleepMs = 5000;
// How long removal lets a packet being written finish before it takes the
// device away, so that a stop does not cut a healthy packet in half.
constexpr int PacketFinishMs = 50;

// Read by the receive thread, the transmission primitives and the console;
// published with release so that a reader sees the records prepared before.
std::atomic<LorqChannel*> channelTable{nullptr};
// Open while installed; the receive thread runs while it is not null. Changed
// under deviceUseMutex, with the count of calls that hold it (DeviceUse).
std::atomic<plat::NystHandle*> deviceHandle{nullptr};
std::mutex deviceUseMutex;
std::condition_variable deviceUsersDone;
int deviceUsers = 0;
uint64_t deviceGeneration = 0;
// True from the start of the receive thread until its loop has ended.
std::atomic<bool> receiving{false};
std::atomic<size_t> commandReceiveCapacity{CommBufferSize};
// Removal has begun: set before anything else it does, cleared at installation.
std::atomic<bool> removing{false};
// A start is resetting the board and sending it the boot image.
std::atomic<bool> booting{false};

// Channel 2's extended data is read here, never straight into the command's
// buffer: the command may time out while the data is on its way, and its
// buffer then belongs to the application again. Dispatch copies it over,
// inside the critical section, only while the command is still outstanding.
unsigned char commandStaging[CommBufferSize];

// Installation state, touched only by the thread that installs and removes.
unsigned char* commBuffer = nullptr;

// Never destroyed: a process may exit with the link installed, and the exit
// handler below still needs them.
plat::Thread& DmaThread() {
    static auto* thread = new plat::Thread;
    return *thread;
}
// Set when removal begins; every pause of the receive thread waits on it.
plat::ManualResetEvent& RemovalEvent() {
    static auto* event = new plat::ManualResetEvent;
    return *event;
}
// Set by the receive thread once it has its own handle and its event (or has
// failed to get them): installation returns only then, so that a device that
// fails right after the start is seen on both connections, and End-of-Command
// has its event from the first command on.
plat::ManualResetEvent& ThreadStarted() {
    static auto* event = new plat::ManualResetEvent;
    return *event;
}

// The receive thread and its helpers.
int StartDmaThread(HWND window);
int AiNystDmaThread(HWND window);
// After a failed read: 1 when the thread must stop, 0 when it goes on.
int DmaReadError(int extended);
void BeginRemoval();
void EndDeviceCalls(plat::NystHandle* device, bool stuck);
plat::NystHandle* WithdrawDevice();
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

// Pauses the receive thread for ms milliseconds; false when removal began
// before or during the pause. Under the test clock the pause lasts until the
// test advances that clock past its end.
bool PauseUnlessRemoved(int ms) { return !plat::PauseUnlessSet(RemovalEvent(), ms); }

// Reads count bytes of a packet whose header has been read. A read that fails
// with 21 (not ready) has taken nothing: after the pause it is tried again,
// for the rest of the packet must not be read as the next header. False on
// any other failure, or when removal began during the pause.
bool ReadPacketBytes(plat::NystHandle* handle, void* buffer, uint32_t count) {
    while (!plat::NystRead(handle, buffer, count)) {
        if (plat::NystLastError() != plat::NystErrorNotReady) return false;
        if (!PauseUnlessRemoved(NotReadySleepMs)) return false;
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

// Reads the bytes that follow an extended header (its data and checksum byte)
// into buffer, which holds capacity bytes; what does not fit is read and dropped.
Received ReadExtendedData(plat::NystHandle* handle, unsigned char* buffer, size_t capacity,
                          const lorq::PacketHeader& header) {
    size_t wanted = header.following();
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

// Room in the outstanding command's buffer; 0 with none outstanding.
size_t CommandRoom(const LorqChannel& record) {
    if (LorqCmdReady() != 0 || record.rxBuffer == nullptr) return 0;
    return std::min(commandReceiveCapacity.load(relaxed), CommBufferSize);
}

// A command reply too long for its buffer: what fits is kept, the rest dropped.
void DropTooLongReply(uint8_t command, uint16_t length, LorqChannel& record) {
    size_t room = CommandRoom(record);
    if (room > 0) std::memcpy(record.rxBuffer, commandStaging, room);
    DropTooLong(CommandChannel, command, length, room, record);
}

// A reply read while removal takes the link down: removal has taken the table
// and, with it, the command's buffer (the application's again once the
// command ends), so the reply is dropped and the link's end ends the command.
void DropReplyAtRemoval(uint8_t command, uint16_t length, LorqChannel& record) {
    AiErrorMessage(0, "Command reply dropped, the link is being removed - Status: %1u, Len: %1u", unsigned{command},
                   unsigned{length});
    record.command = command;
    record.checksum = 0;
    record.rxLength = 0;
    record.ready = 0;
    LorqEndOfCommand();
}

// Where a command reply's data goes, inside the critical section. With the
// command still outstanding on the link, the data is copied into its buffer
// when it fits there (else the reply is dropped as too long), unless removal
// has begun. With none outstanding (a late reply, or one nobody asked for)
// the reply is dispatched from the staging buffer, so that it is checked and
// reported as before, and nothing of the application's is written. A reply
// too long for the buffer leaves what fits there and is dropped. False when
// the packet is ended.
bool PlaceCommandReply(uint8_t command, uint16_t length, LorqChannel& record) {
    const size_t needed = size_t{length} + 1;
    if (LorqCmdReady() != 0) {
        record.rxBuffer = commandStaging;
        return true;
    }
    if (channelTable.load(relaxed) == nullptr) {
        DropReplyAtRemoval(command, length, record);
        return false;
    }
    if (needed > CommandRoom(record)) {
        DropTooLongReply(command, length, record);
        return false;
    }
    std::memcpy(record.rxBuffer, commandStaging, needed);
    return true;
}

// What to do after a packet has been taken from the driver.
enum class Next { Dispatch, Wait, Skip, Stop };

// After a failed read of a packet's data: removal stops the thread quietly,
// any other failure as DmaReadError says.
Next DataReadFailed() {
    if (deviceHandle.load(relaxed) == nullptr) return Next::Stop;
    return DmaReadError(1) ? Next::Stop : Next::Skip;
}

// Reads the data of an extended packet into its channel's record.
Next ReceiveExtended(plat::NystHandle* handle, const lorq::PacketHeader& header, LorqChannel* table) {
    const int channel = header.channel;
    const uint16_t length = header.length;
    if (channel >= LorqChannelCount) {
        // No record to read into; dispatch discards the packet.
        if (!DiscardInput(handle, header.following())) return DataReadFailed();
        return Next::Dispatch;
    }
    LorqChannel& record = table[channel];
    unsigned char* buffer;
    size_t capacity;
    {
        lorq::CriticalSectionGuard guard;
        buffer = channel == CommandChannel ? commandStaging : record.rxBuffer;
        capacity = channel == CommandChannel ? sizeof commandStaging : ReceiveCapacity(channel, record);
        record.rxLength = static_cast<int16_t>(header.following() <= capacity ? length : 0);
    }
    Received outcome = ReadExtendedData(handle, buffer, capacity, header);
    if (outcome == Received::ReadFailed) return DataReadFailed();
    if (outcome == Received::TooLong) {
        lorq::CriticalSectionGuard guard;
        if (channel == CommandChannel) {
            DropTooLongReply(header.command, length, record);
        } else {
            DropTooLong(channel, header.command, length, capacity, record);
        }
        return Next::Wait;
    }
    return Next::Dispatch;
}

// The packet goes to LorqCallBack with byte 2 as its parameter (the low byte
// of an extended packet's length) and, for an extended packet, 0 as the
// received checksum: its checksum byte is in the buffer after the data.
void DispatchPacket(HWND window, const lorq::PacketHeader& header, LorqChannel* table) {
    lorq::CriticalSectionGuard guard;
    const int channel = header.channel;
    const bool extended = header.extended();
    if (channel < LorqChannelCount) {
        if (!extended) table[channel].parameter = header.parameter();
        table[channel].command = header.command;
    }
    const bool commandReply = extended && channel == CommandChannel;
    // The header's length is in rxLength by now.
    LorqChannel& reply = table[CommandChannel];
    if (commandReply && !PlaceCommandReply(header.command, static_cast<uint16_t>(reply.rxLength), reply)) return;
    const uint16_t rxChecksum = extended ? 0 : header.checksum();
    LorqCallBack(window, static_cast<uint16_t>(channel), header.command, header.parameter(), rxChecksum, table);
    if (commandReply && table[CommandChannel].rxBuffer == commandStaging) table[CommandChannel].rxBuffer = nullptr;
}

// Waits for End-of-Command. Removal sets the event too, so that a handler
// that never ends its packet cannot hold removal; the thread then stops.
void WaitForEndOfCommand() {
    plat::ManualResetEvent* event = lorq::EndOfCommandEvent();
    event->Wait();
    if (deviceHandle.load() == nullptr) return;
    event->Reset();
}

// One pass of the receive loop: read a header and whatever follows it,
// dispatch, wait. False when the thread must stop. The driver is asked for
// the header alone and then for what the codec says follows it, so that a
// packet's data are read straight into its channel's buffer.
bool ReceiveOnePacket(HWND window, plat::NystHandle* handle) {
    unsigned char bytes[lorq::PacketHeaderSize];
    if (!plat::NystRead(handle, bytes, sizeof bytes)) return DmaReadError(0) == 0;
    LorqChannel* table = channelTable.load(std::memory_order_acquire);
    if (table == nullptr) return PauseUnlessRemoved(NoTableSleepMs);
    const lorq::PacketHeader header = lorq::DecodeHeader(bytes);
    if (header.kind == lorq::HeaderKind::Resync) {
        AiErrorMessage(1, "Going to resynch comms...");
        plat::NystResync(handle);
        return true;
    }
    Next next = header.extended() ? ReceiveExtended(handle, header, table) : Next::Dispatch;
    if (next == Next::Stop) return false;
    if (next == Next::Skip) return true;
    if (next == Next::Dispatch) DispatchPacket(window, header, table);
    WaitForEndOfCommand();
    return true;
}

void ShowBox(HWND owner, const char* text, const char* caption) {
    OrbexMessageBox(owner, text, caption, OrbexBoxIconError);
}

const char* EditionCaption() { return plat::IsVorl() ? "Delvaro Boot" : "Sorrith Boot"; }

// Installation steps 1 and 7 reach the layers above through link/upper.h.
void ClearCommandState() {
    lorq::upper::ClearCommandClosing();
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

// A process may exit with the link installed: the exit handler removes it,
// which ends the receive thread's reads and joins it, so exit never hangs.
void RemoveLinkAtExit();

void RegisterExitHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Made before the handler is registered, so they outlive it.
        DmaThread();
        RemovalEvent();
        ThreadStarted();
        lorq::CriticalSection();
        std::atexit(RemoveLinkAtExit);
    });
}

int Install(HWND window, LorqChannel* table, int showMessage) {
    RegisterExitHandler();
    ClearCommandState();
    removing.store(false);
    RemovalEvent().Reset();
    lorq::upper::CloseFilerFiles();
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
    {
        lorq::CriticalSectionGuard guard;
        lorq::upper::ResetConsoleRing();
        channelTable.store(table, std::memory_order_release);
    }
    return 1;
}

bool Installed() { return commBuffer != nullptr || DmaThread().Running(); }

int Remove() {
    ClearCommandState();
    // Before the critical section is asked for: a write that keeps being
    // refused inside it gives up, and a pause of the receive thread ends.
    BeginRemoval();
    if (!lorq::CriticalSection().TryEnterFor(PacketFinishMs)) {
        // A packet has been on its way too long: the device stopped
        // answering. Ending the calls on it ends that write, and the section
        // comes free.
        EndDeviceCalls(WithdrawDevice(), true);
        lorq::CriticalSection().Enter();
    }
    // Channel 2 no longer points at a command's buffer once the link is gone.
    if (LorqChannel* table = channelTable.load(relaxed)) table[CommandChannel].rxBuffer = nullptr;
    channelTable.store(nullptr, relaxed);
    lorq::CriticalSection().Leave();
    if (commBuffer != nullptr) munlock(commBuffer, CommBufferSize);
    StopDmaThread();
    FreeCommBuffer();
    // Also when the receive thread never ran its loop.
    lorq::upper::CommandLinkLost();
    return 1;
}

void RemoveLinkAtExit() {
    if (Installed()) Remove();
}

// ---- Thread and device ----

void PublishDevice(plat::NystHandle* device) {
    std::lock_guard<std::mutex> lock(deviceUseMutex);
    ++deviceGeneration;
    deviceHandle.store(device, std::memory_order_release);
}

// Takes the device handle away: new DeviceUses find none.
plat::NystHandle* WithdrawDevice() {
    std::lock_guard<std::mutex> lock(deviceUseMutex);
    return deviceHandle.exchange(nullptr, std::memory_order_acq_rel);
}

void WaitForDeviceUsers() {
    std::unique_lock<std::mutex> lock(deviceUseMutex);
    deviceUsersDone.wait(lock, [] { return deviceUsers == 0; });
}

int StartDmaThread(HWND window) {
    plat::NystHandle* device = plat::NystOpen();
    if (device == nullptr) {
        // The installation fails; the log says why.
        AiErrorMessage(0, "Device: %s", plat::NystDeviceError().c_str());
        return 0;
    }
    PublishDevice(device);
    receiving.store(true);
    ThreadStarted().Reset();
    if (!DmaThread().Start([window] { AiNystDmaThread(window); })) {
        receiving.store(false);
        ShowBox(nullptr, "Could not create dma thread", nullptr);
        WithdrawDevice();
        plat::NystClose(device);
        return 0;
    }
    ThreadStarted().Wait();
    return 1;
}

int AiNystDmaThread(HWND window) {
    // The board's file writes run on this thread: past a file-size limit they
    // must fail (and be answered as failures), not kill the process.
    plat::BlockFileSizeSignal();
    plat::NystHandle* handle = plat::NystOpen();
    if (handle == nullptr) {
        receiving.store(false);
        ThreadStarted().Set();
        ShowBox(nullptr, "Could not get NYST device handle", "AiNystDmaThread()");
        return 1;
    }
    lorq::CreateEndOfCommandEvent();
    if (lorq::EndOfCommandEvent() == nullptr) {
        receiving.store(false);
        ThreadStarted().Set();
        ShowBox(nullptr, "Could not create EndOfCommandEvent", nullptr);
        plat::NystClose(handle);
        return 2;
    }
    ThreadStarted().Set();
    while (deviceHandle.load() != nullptr) {
        if (!ReceiveOnePacket(window, handle)) break;
    }
    plat::NystClose(handle);
    lorq::DestroyEndOfCommandEvent();
    // Cleared before the status, so that a start that marks the server
    // installed and then finds the loop still running is always followed by
    // this reset (see lorq::ReceiveThreadRunning).
    receiving.store(false);
    AiSetServerStatus(0, 0);
    lorq::upper::CommandLinkLost();
    return 0;
}

int DmaReadError(int extended) {
    uint32_t code = plat::NystLastError();
    if (code == plat::NystErrorNotReady) return PauseUnlessRemoved(NotReadySleepMs) ? 0 : 1;
    if (code == plat::NystErrorDevNotExist) return 1;
    AiErrorMessage(1, "%s dma error: %s (%u)", extended ? "Extended" : "Normal", "Error code",
                   static_cast<unsigned>(code));
    AiErrorMessageBox(nullptr, AlertHardware);
    return 1;
}

// Removal has begun: retries give up, the receive thread's pauses end.
void BeginRemoval() {
    removing.store(true);
    RemovalEvent().Set();
}

// Ends every call on a withdrawn device handle and closes it. The release
// ends the receive thread's reads in the driver layer and tells the device;
// the interrupt ends whatever another thread still has blocked on the handle
// (a device that stopped answering); the handle closes once no call holds
// it. A stuck device (a packet did not finish in PacketFinishMs) is
// interrupted first, so that the release does not wait on it as well.
void EndDeviceCalls(plat::NystHandle* device, bool stuck) {
    lorq::WakeReceiveThread();
    if (device == nullptr) return;
    if (stuck) plat::NystInterrupt(device);
    plat::NystRelease(device);
    plat::NystInterrupt(device);
    WaitForDeviceUsers();
    plat::NystClose(device);
}

// Stops the receive thread without waiting on the device. The handle is
// taken away first (the thread's run condition), inside the critical section
// when a packet being written gives it up soon, so that no packet is cut;
// then every call on it ends and the thread is joined.
void StopDmaThread() {
    BeginRemoval();
    const bool entered = lorq::CriticalSection().TryEnterFor(PacketFinishMs);
    plat::NystHandle* device = WithdrawDevice();
    if (entered) lorq::CriticalSection().Leave();
    EndDeviceCalls(device, !entered);
    DmaThread().Join();
}

}  // namespace

namespace lorq {

LorqChannel* ChannelTable() { return channelTable.load(std::memory_order_acquire); }

plat::NystHandle* Device() { return deviceHandle.load(std::memory_order_acquire); }

bool Removing() { return removing.load(); }

void SetBooting(bool on) { booting.store(on); }

bool Booting() { return booting.load(); }

DeviceUse::DeviceUse() {
    std::lock_guard<std::mutex> lock(deviceUseMutex);
    device_ = deviceHandle.load(relaxed);
    generation_ = device_ != nullptr ? deviceGeneration : 0;
    if (device_ != nullptr) ++deviceUsers;
}

DeviceUse::~DeviceUse() {
    if (device_ == nullptr) return;
    std::lock_guard<std::mutex> lock(deviceUseMutex);
    if (--deviceUsers == 0) deviceUsersDone.notify_all();
}

bool ReceiveThreadRunning() { return receiving.load(); }

// Never destroyed: the exit handler and a receive thread still running at
// exit may take it.
plat::CriticalSection& CriticalSection() {
    static auto* section = new plat::CriticalSection;
    return *section;
}

void SetCommandReceiveCapacity(size_t bytes) { commandReceiveCapacity.store(bytes, relaxed); }

// What a removal leaves (handle, buffer and table gone, the thread joined) is
// the state at load but for removal's own marks.
void ResetReceiveForTests() {
    removing.store(false);
    booting.store(false);
    commandReceiveCapacity.store(CommBufferSize, relaxed);
    RemovalEvent().Reset();
    ThreadStarted().Reset();
    std::memset(commandStaging, 0, sizeof commandStaging);
}

}  // namespace lorq

extern "C" ORBEX_API int ORBEX_CALL LorqInstallFiler(HWND window, LorqChannel* table, int showMessage) {
    if (window == nullptr) return Remove();
    // A second installation replaces the first rather than leaking it.
    if (Installed()) Remove();
    return Install(window, table, showMessage);
}

extern "C" ORBEX_API void ORBEX_CALL AiEnterCriticalSection(void) { lorq::CriticalSection().Enter(); }

extern "C" ORBEX_API void ORBEX_CALL AiLeaveCriticalSection(void) { lorq::CriticalSection().Leave(); }
