/*
 * Keeps one process-wide log of the calls made through the hook table and lets a test read it or
 * wait on it. The entries append under the store's mutex and wake waiters; request and response
 * entries then end their packet if automatic ending is on. The filer status is held apart as an
 * atomic and adds nothing to the log.
 */
#include "support/recording_hooks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "link/link.h"

namespace recording {
namespace {

// The mutex guards every other member except the condition variable, which is used with it.
struct Store {
    std::mutex mutex;
    std::condition_variable recorded;  // a call was recorded
    std::vector<Call> calls;
    std::string consoleChars;
    bool autoEnd = true;
};

Store& TheStore() {
    static Store store;
    return store;
}

std::atomic<int> filerStatus{0};

void Record(const Call& call) {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    TheStore().calls.push_back(call);
    TheStore().recorded.notify_all();
}

bool AutoEnd() {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    return TheStore().autoEnd;
}

// Must run before EndRequest, which zeroes the checksum read here. Without a table the checksum is
// recorded as -1.
void RecordRequest(const char* handler, LorqChannel* table, int channel, int command) {
    int checksum = table != nullptr ? table[channel].checksum : -1;
    Record({handler, channel, command, checksum});
}

// Ends an AI request as the real handlers must: channel reset, End-of-Command.
void EndRequest(LorqChannel* table, int channel) {
    // AutoEnd releases the mutex before returning, so it is not held during LorqEndOfCommand, and
    // an entry called from there could still record.
    if (!AutoEnd()) return;
    if (table != nullptr) {
        table[channel].checksum = 0;
        table[channel].rxLength = 0;
        table[channel].ready = 1;
    }
    LorqEndOfCommand();
}

constexpr lorq::UpperHooks RecordingTable = {
    .kernelRequest = KernelRequest,
    .filerRequest = FilerRequest,
    .setFilerStatus = SetFilerStatus,
    .commandResponse = CommandResponse,
    .consoleChar = ConsoleChar,
    .resetConsoleRing = ResetConsoleRing,
    .clearCommandClosing = ClearCommandClosing,
    .commandLinkLost = CommandLinkLost,
    .closeFilerFiles = CloseFilerFiles,
};

}  // namespace

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    return TheStore().calls;
}

bool AwaitCalls(const std::function<bool(const std::vector<Call>&)>& ready, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(TheStore().mutex);
    // The predicate runs with the mutex held, so ready must look only at the vector it is given;
    // calling Calls() or Clear() from it would lock the same non-recursive mutex twice.
    return TheStore().recorded.wait_for(lock, patience, [&] { return ready(TheStore().calls); });
}

void Clear() {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    TheStore().calls.clear();
    TheStore().consoleChars.clear();
}

void Reset() {
    // Clear and SetAutoEnd each take the mutex themselves, so it must not be held here. The reset
    // is therefore not one atomic step, and a call recorded in between stays in the log.
    Clear();
    SetAutoEnd(true);
    filerStatus.store(0);
}

void SetAutoEnd(bool autoEnd) {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    TheStore().autoEnd = autoEnd;
}

std::string ConsoleChars() {
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    return TheStore().consoleChars;
}

int FilerStatus() { return filerStatus.load(); }

void KernelRequest(HWND, int channel, int command, LorqChannel* table) {
    RecordRequest("kernel", table, channel, command);
    EndRequest(table, channel);
}

void FilerRequest(HWND, int channel, int command, LorqChannel* table, int) {
    RecordRequest("filer", table, channel, command);
    EndRequest(table, channel);
}

void SetFilerStatus(int status) { filerStatus.store(status); }

int CommandResponse() {
    uint16_t channel = 0;
    uint16_t command = 0;
    // The command number comes from the link, as this entry has no parameters. The channel fetched
    // with it is not used: the call is logged under CommandChannel.
    AiGetLorqCallBack(&channel, &command);
    LorqChannel* table = lorq::ChannelTable();
    int checksum = table != nullptr ? table[CommandChannel].checksum : -1;
    Record({"command", CommandChannel, command, checksum});
    if (AutoEnd()) LorqEndOfCommand();
    return 1;
}

void ConsoleChar(unsigned char character) {
    // Locks once for both containers instead of going through Record, so a waiter that sees the
    // call also finds its character in consoleChars. No packet is ended here.
    std::lock_guard<std::mutex> lock(TheStore().mutex);
    TheStore().calls.push_back({"console", EngConChannel, character, -1});
    TheStore().consoleChars.push_back(static_cast<char>(character));
    TheStore().recorded.notify_all();
}

void ResetConsoleRing() { Record({"resetRing", -1, -1, -1}); }

void ClearCommandClosing() { Record({"clearClosing", -1, -1, -1}); }

void CommandLinkLost() { Record({"linkLost", -1, -1, -1}); }

void CloseFilerFiles() { Record({"closeFiles", -1, -1, -1}); }

const lorq::UpperHooks& Table() { return RecordingTable; }

}  // namespace recording
