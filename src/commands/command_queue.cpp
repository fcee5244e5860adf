// The command queue, the 50 ms event-control timer and the post-back registry's
// window column: commands go out at once when the channel is free and wait in
// a 128-entry queue otherwise; each tick takes the outstanding command's result
// or time-out, posts it, sends the next queued command and paces the heartbeat.
//
// Lock order: NystLock, then the queue lock, then the critical section. The
// queue lock is recursive because a send may show a box whose message loop
// runs a tick on the same thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "commands/commands.h"
#include "diag/diag.h"
#include "link/link.h"
#include "orbex_host.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/fault_seam.h"
#include "platform/messages.h"
#include "platform/nyst.h"

namespace {

struct CommandQueueEntry {
    int command;
    int length;
    unsigned char* receiveBuffer;
    size_t receiveCapacity;   // bytes the reply may fill, data and checksum byte
    unsigned char* dataCopy;  // plat::Allocate'd copy of the data, null when length is 0
};

constexpr int TickPeriodMs = 50;
constexpr int HeartbeatTicks = 4;

CommandQueueEntry commandQueue[CommandQueueSize];
// Changed only under queueLock; read without it by the queue-full wait.
std::atomic<uint16_t> commandQueueLength{0};
std::recursive_mutex queueLock;
// Wakes the queue-full waits when an entry leaves or the link goes.
plat::WakeList roomWaiters;

std::atomic<int> closingRequested{0};

AiResponseRecord responseRecord{};
AiHeartbeatRecord heartbeatRecord{};
AiHandOverRecord handOverRecord{};

// Timer state. The countdown is the timer thread's, but the procedure is
// exported and an application may call it from elsewhere.
std::atomic<int> heartbeatCountdown{0};
std::atomic<uintptr_t> eventTimerId{0};
std::atomic<bool> eventProcInstalled{false};
std::atomic<std::thread::id> timerThread{};
std::atomic<uint64_t> lastTickMs{0};

bool Tracing() { return diag::CommandTraceFlag() != 0; }

// NystLock/NystUnlock around a stretch, when a device is open. Each call
// holds the handle only while it runs (the stretch may wait for the user), and
// the unlock goes to the installation that took the lock, or nowhere.
class NystLockGuard {
public:
    NystLockGuard() {
        lorq::DeviceUse device;
        if (device) plat::NystLock(device.get());
        generation_ = device.generation();
    }
    ~NystLockGuard() {
        lorq::DeviceUse device;
        if (device && device.generation() == generation_) plat::NystUnlock(device.get());
    }
    NystLockGuard(const NystLockGuard&) = delete;
    NystLockGuard& operator=(const NystLockGuard&) = delete;

private:
    uint64_t generation_ = 0;
};

// What one packet can carry: a 16-bit length, and the bytes when there are any.
bool SendableData(int length, const void* data) {
    return length >= 0 && length <= 0xFFFF && (length == 0 || data != nullptr);
}

bool QueueFull() { return commandQueueLength.load(std::memory_order_relaxed) >= CommandQueueSize; }

unsigned char* CopyData(int length, const unsigned char* data) {
    if (plat::NextCallFails(plat::FaultSeam::CommandCopy)) return nullptr;
    auto* copy = static_cast<unsigned char*>(plat::Allocate(static_cast<size_t>(length)));
    if (copy != nullptr) memcpy(copy, data, static_cast<size_t>(length));
    return copy;
}

// Removes the head entry (its data already freed). Caller holds queueLock.
void DropHead() {
    uint16_t length = commandQueueLength.load(std::memory_order_relaxed);
    memmove(&commandQueue[0], &commandQueue[1], sizeof(CommandQueueEntry) * (length - 1u));
    commandQueueLength.store(static_cast<uint16_t>(length - 1u), std::memory_order_relaxed);
    roomWaiters.WakeAll();
}

bool OnTimerThread() {
    return eventProcInstalled.load(std::memory_order_relaxed) &&
           timerThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// Milliseconds until the timer's next tick is due (0: due now).
int MsUntilTick() {
    uint64_t since = plat::MonotonicMs() - lastTickMs.load(std::memory_order_relaxed);
    return since >= TickPeriodMs ? 0 : static_cast<int>(TickPeriodMs - since);
}

// The messages the queue-full wait handles besides its own wake: the
// application's 3020..3023 first, then the command messages.
constexpr UINT WaitMessagesFirst = 3020;
constexpr UINT WaitMessagesLast = 3023;

// One pass of the queue-full wait: the trace line, at most one message of the
// ranges the wait handles, and on the timer's own thread the tick that is due
// (its timer messages are not among those ranges, so nothing else drains it).
void QueueFullPass() {
    if (Tracing()) {
        static const char line[] = "Command queue is full!\r\n";
        diag::AppendToTraceLog(line, sizeof line - 1);
    }
    if (!plat::PumpOneMessage(WaitMessagesFirst, WaitMessagesLast)) plat::PumpOneMessage(AiMsgResponse, AiMsgHandOver);
    if (OnTimerThread() && MsUntilTick() == 0) AiControlEventProc(nullptr, OrbexMsgTimer, eventTimerId.load(), 0);
}

bool LinkUp() { return AiServerIsInstalled() != 0; }

// Waits for room in the queue; false when the link went meanwhile. Each pass
// blocks until an entry leaves, the link goes, a message the wait handles
// comes, or (on the timer's thread) the next tick is due.
bool WaitForRoom() {
    plat::WakeList::Registration registration(roomWaiters);
    while (QueueFull()) {
        if (!LinkUp()) return false;
        QueueFullPass();
        if (!QueueFull() || !LinkUp()) break;
        plat::WaitForMessageIn(OnTimerThread() ? MsUntilTick() : -1, WaitMessagesFirst, WaitMessagesLast,
                               AiMsgResponse, AiMsgHandOver);
    }
    return LinkUp();
}

// The records behind the posted messages are written by whichever thread
// posts (the receive thread or the timer's); a late handler sees the latest
// values. Both halves are written atomically, as OrbexReadRecord reads them.
void StoreRecord(int32_t* fields, int32_t first, int32_t second) {
    std::atomic_ref<int32_t>(fields[0]).store(first, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(fields[1]).store(second, std::memory_order_relaxed);
}

void PostResult(int command, int status, int length) {
    HWND window = PostBackEntryAt(command).window;
    if (window == nullptr || !OrbexIsWindow(window)) return;
    StoreRecord(&responseRecord.status, status, length);
    OrbexPostMessage(window, AiMsgResponse, static_cast<WPARAM>(command),
                     reinterpret_cast<LPARAM>(&responseRecord));
}

void Heartbeat() {
    if (heartbeatCountdown.load(std::memory_order_relaxed) > 0) heartbeatCountdown.fetch_sub(1);
    if (heartbeatCountdown.load(std::memory_order_relaxed) > 0) return;
    HWND window = PostBackEntryAt(0).window;
    if (window != nullptr && OrbexIsWindow(window)) {
        StoreRecord(&heartbeatRecord.zero, 0, static_cast<int32_t>(plat::Now()));
        OrbexPostMessage(window, AiMsgResponse, 0, reinterpret_cast<LPARAM>(&heartbeatRecord));
    }
    heartbeatCountdown = HeartbeatTicks;
}

// One step of a tick: take a result, or send the next queued command. 1 when
// it did something, so that the tick goes on.
int TickStep() {
    lorq::CriticalSection().Enter();
    if (AiOutstandingCommand() == 1) {
        int taken = PostCommandResult();
        lorq::CriticalSection().Leave();
        return taken;
    }
    lorq::CriticalSection().Leave();
    return SendNextQueuedCommand();
}

// FaultSeam::TimerStart fails a start as if no timer were left.
bool StartTimer() {
    if (plat::NextCallFails(plat::FaultSeam::TimerStart)) return false;
    uintptr_t id = OrbexSetTimer(nullptr, 0, TickPeriodMs, AiControlEventProc);
    eventTimerId.store(id, std::memory_order_relaxed);
    return id != 0;
}

}  // namespace

// ---- Queue ---------------------------------------------------------------------

bool AppendCommand(int command, int length, const unsigned char* data, unsigned char* receiveBuffer,
                   size_t receiveCapacity) {
    std::lock_guard<std::recursive_mutex> lock(queueLock);
    uint16_t index = commandQueueLength.load(std::memory_order_relaxed);
    if (index >= CommandQueueSize) return false;
    unsigned char* copy = nullptr;
    if (length > 0) {
        copy = CopyData(length, data);
        if (copy == nullptr) {
            AiErrorMessage(1, "Command queue: no memory for the data of command %1i (%1i bytes)", command,
                           length);
            return false;
        }
    }
    commandQueue[index] = {command, length, receiveBuffer, receiveCapacity, copy};
    commandQueueLength.store(static_cast<uint16_t>(index + 1u), std::memory_order_relaxed);
    return true;
}

int SendNextQueuedCommand() {
    NystLockGuard nyst;
    std::lock_guard<std::recursive_mutex> lock(queueLock);
    if (commandQueueLength.load(std::memory_order_relaxed) == 0 || AiLorqProcessing() != 0) return 0;
    // Another thread's command may have gone out since the tick looked.
    if (AiOutstandingCommand() == 1) return 0;
    CommandQueueEntry head = commandQueue[0];
    if (SendCommandNow(head.command, head.length, head.dataCopy, head.receiveBuffer, head.receiveCapacity) == 0)
        return 0;
    plat::Free(head.dataCopy);
    DropHead();
    return 1;
}

void CommandQueueClearClosing() { closingRequested.store(0, std::memory_order_relaxed); }

void commands::ResetQueueForTests() {
    AiRemoveControlEventProc();
    {
        std::lock_guard<std::recursive_mutex> lock(queueLock);
        uint16_t count = commandQueueLength.load(std::memory_order_relaxed);
        for (uint16_t i = 0; i < count; ++i) plat::Free(commandQueue[i].dataCopy);
        std::fill(std::begin(commandQueue), std::end(commandQueue), CommandQueueEntry{});
        commandQueueLength.store(0, std::memory_order_relaxed);
    }
    closingRequested.store(0, std::memory_order_relaxed);
    responseRecord = {};
    heartbeatRecord = {};
    handOverRecord = {};
    heartbeatCountdown.store(0, std::memory_order_relaxed);
    timerThread.store(std::thread::id{}, std::memory_order_relaxed);
    lastTickMs.store(0, std::memory_order_relaxed);
}

// Ends every queued command with a posted time-out result and frees its
// data. The queue is emptied under its lock, so a command queued by another
// thread either is among these or finds the link gone (AiQueueCommand looks
// again under the lock).
int EndQueuedCommands() {
    CommandQueueEntry ended[CommandQueueSize];
    uint16_t count;
    {
        std::lock_guard<std::recursive_mutex> lock(queueLock);
        count = commandQueueLength.load(std::memory_order_relaxed);
        std::copy(commandQueue, commandQueue + count, ended);
        commandQueueLength.store(0, std::memory_order_relaxed);
    }
    roomWaiters.WakeAll();
    for (uint16_t i = 0; i < count; ++i) {
        plat::Free(ended[i].dataCopy);
        PostResult(ended[i].command, ResultTimeout, 0);
    }
    return count;
}

void CommandChannelLinkLost() {
    int outstanding = 0;
    {
        lorq::CriticalSectionGuard guard;
        outstanding = EndOutstandingCommand();
    }
    if (outstanding != 0) PostResult(outstanding, ResultTimeout, 0);
    int queued = EndQueuedCommands();
    if (outstanding != 0 || queued != 0)
        AiErrorMessage(0, "Link removed - commands ended without a response: %1i outstanding, %1i queued",
                       outstanding != 0 ? 1 : 0, queued);
}

int PostCommandResult() {
    int command = 0;
    int length = 0;
    int status = 0;
    if (CheckCommandResponse(&command, &length, &status) == 1) {
        if (command != NoCommand) PostResult(command, status, length);
        return 1;
    }
    if (CheckCommandTimeout(&command, &status) == 1) {
        PostResult(command, status, 0);
        return 1;
    }
    return 0;
}

extern "C" {

int ORBEX_CALL AiQueueCommand(int command, int length, const void* data, void* receiveBuffer) {
    return QueueCommand(command, length, data, receiveBuffer, LorqCommBufferSize);
}

}  // extern "C"

int QueueCommand(int command, int length, const void* data, void* receiveBuffer, size_t receiveCapacity) {
    if (AiServerIsInstalled() == 0 || closingRequested.load(std::memory_order_relaxed) != 0) return 0;
    if (!SendableData(length, data)) {
        // The link could never send it: queued, it would hold the head for ever.
        AiErrorMessage(1, "Command queue: command %1i refused, %1i data bytes cannot be sent", command, length);
        return 0;
    }
    if (command == CmdClose) closingRequested.store(1, std::memory_order_relaxed);
    const auto* bytes = static_cast<const unsigned char*>(data);
    auto* buffer = static_cast<unsigned char*>(receiveBuffer);
    for (;;) {
        if (!WaitForRoom()) return 0;  // the link went while the queue was full
        NystLockGuard nyst;
        std::lock_guard<std::recursive_mutex> lock(queueLock);
        if (QueueFull()) continue;  // another thread took the room
        if (!LinkUp()) return 0;    // the link went: nothing will send or end it
        bool sendNow = commandQueueLength.load(std::memory_order_relaxed) == 0 && AiOutstandingCommand() == 0 &&
                       AiLorqProcessing() == 0;
        if (sendNow && SendCommandNow(command, length, bytes, buffer, receiveCapacity) == 1) return 1;
        return AppendCommand(command, length, bytes, buffer, receiveCapacity) ? 1 : 0;
    }
}

extern "C" {

AiResponseRecord OrbexReadResponseRecord(LPARAM lParam) {
    if (lParam == 0) return {0, 0};
    auto* fields = reinterpret_cast<int32_t*>(lParam);
    return {std::atomic_ref<int32_t>(fields[0]).load(std::memory_order_relaxed),
            std::atomic_ref<int32_t>(fields[1]).load(std::memory_order_relaxed)};
}

int OrbexQueueCommandSized(int command, int length, const void* data, void* receiveBuffer,
                                      size_t receiveBufferSize) {
    return QueueCommand(command, length, data, receiveBuffer, receiveBuffer == nullptr ? 0 : receiveBufferSize);
}

void ORBEX_CALL AiControlEventProc(HWND, UINT, uintptr_t, uint32_t) {
    lastTickMs.store(plat::MonotonicMs(), std::memory_order_relaxed);
    while (TickStep() != 0) {
    }
    Heartbeat();
}

int ORBEX_CALL AiInstallControlEventProc(void) {
    if (eventProcInstalled.exchange(true)) return 0;
    timerThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ResetPostBackTable(AiCmdTimeout());
    while (!StartTimer()) {
        if (OrbexMessageBox(nullptr, "No timer available; Close another application",
                            "Acquisition Interface Event Control",
                            OrbexBoxRetryCancel | OrbexBoxIconWarning) != OrbexIdRetry) {
            return 0;
        }
    }
    return 1;
}

int ORBEX_CALL AiRemoveControlEventProc(void) {
    uintptr_t id = eventTimerId.exchange(0);
    if (id != 0) OrbexKillTimer(nullptr, id);
    eventProcInstalled.store(false);
    return 1;
}

HWND ORBEX_CALL AiRegisterEventPostBack(HWND window, unsigned int index, int* timeout, int handOver) {
    if (index >= static_cast<unsigned>(PostBackEntryCount)) return nullptr;
    int command = static_cast<int>(index);
    HWND previous = PostBackEntryAt(command).window;
    if (handOver != 0 && previous != nullptr) {
        // The holder decides: 0 keeps the entry, a record replaces it.
        handOverRecord = {window, 0};
        LRESULT answer = OrbexSendMessage(previous, AiMsgHandOver, static_cast<WPARAM>(index),
                                          reinterpret_cast<LPARAM>(&handOverRecord));
        if (answer != 0) {
            const auto* chosen = reinterpret_cast<const AiHandOverRecord*>(answer);
            SetPostBackEntry(command, {chosen->window, chosen->timeout});
        }
        return previous;
    }
    SetPostBackWindow(command, window);
    if (timeout != nullptr) *timeout = ExchangePostBackTimeout(command, *timeout);
    return previous;
}

uint16_t ORBEX_CALL AiGetCmdQueueLength(int* anyWindow, int* outstanding, int* headCommand, int) {
    if (anyWindow != nullptr) *anyWindow = AnyPostBackWindow() ? 1 : 0;
    if (outstanding != nullptr) *outstanding = AiOutstandingCommand();
    std::lock_guard<std::recursive_mutex> lock(queueLock);
    if (headCommand != nullptr) *headCommand = commandQueue[0].command;
    return commandQueueLength.load(std::memory_order_relaxed);
}

int ORBEX_CALL LorqGetOrbexError(void) {
    AiInstallControlEventProc();
    return 0;
}

}  // extern "C"
