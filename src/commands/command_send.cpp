// Command transmission and time-outs: the one outstanding command on channel 2,
// its deadline, the default and per-command time-outs (the post-back registry's
// time-out column), the time-out status flag and the command trace records.
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "commands/commands.h"
#include "diag/diag.h"
#include "link/link.h"
#include "orbex_host.h"
#include "platform/clock.h"
#include "platform/messages.h"

namespace {

// The command whose response the application awaits (0: none). Written under
// the critical section; read without a lock by AiOutstandingCommand.
std::atomic<int> awaitedCommand{0};
// Seconds of the clock, 64 bits so that it does not wrap in 2038. Only touched
// inside the critical section.
time_t commandDeadline = 0;
constexpr int DefaultCommandTimeoutAtLoad = 50;  // seconds
std::atomic<int> defaultCommandTimeout{DefaultCommandTimeoutAtLoad};
std::atomic<int> timeOutStatus{0};
// The command that last timed out, until the next reply arrives: that reply
// may be its late one. Only touched inside the critical section.
int timedOutCommand = 0;

PostBackEntry postBackTable[PostBackEntryCount];
std::mutex postBackLock;

bool HasEntry(int command) { return command >= 0 && command < PostBackEntryCount; }

bool Installed() { return AiServerIsInstalled() != 0; }
bool Tracing() { return diag::CommandTraceFlag() != 0; }

// "MM/DD/YY HH:MM:SS - ", the prefix of every trace record header.
std::string TracePrefix() {
    char date[9];
    char time[9];
    plat::StrDate(date);
    plat::StrTime(time);
    return std::string(date) + " " + time + " - ";
}

// The data dump: lines of up to 16 bytes, " %2x" per byte, eight blanks, then
// the bytes themselves with control characters and blanks shown as blanks.
void AppendDump(std::string& out, int length, const unsigned char* data) {
    if (data == nullptr) return;
    for (int start = 0; start < length; start += 16) {
        std::string hex;
        std::string chars;
        for (int i = start; i < length && i < start + 16; ++i) {
            char cell[8];
            snprintf(cell, sizeof cell, " %2x", static_cast<unsigned>(data[i]));
            hex += cell;
            chars += data[i] <= 32 ? ' ' : static_cast<char>(data[i]);
        }
        out += hex + "        " + chars + "\r\n";
    }
}

void WriteTraceRecord(const std::string& record) {
    diag::AppendToTraceLog(record.data(), static_cast<unsigned>(record.size()));
}

// The time-out of a command: its entry's, or the default for numbers above 50.
int CommandTimeout(int command) { return PostBackEntryAt(command).timeout; }

}  // namespace

// ---- Reset for tests -----------------------------------------------------------

void commands::ResetSendingForTests() {
    {
        lorq::CriticalSectionGuard guard;
        awaitedCommand.store(0, std::memory_order_relaxed);
        commandDeadline = 0;
        timedOutCommand = 0;
    }
    defaultCommandTimeout.store(DefaultCommandTimeoutAtLoad, std::memory_order_relaxed);
    timeOutStatus.store(0, std::memory_order_relaxed);
    // Entries are zero at load: no window, time-out 0, until the event
    // procedure is installed.
    ResetPostBackTable(0);
}

// ---- Post-back registry --------------------------------------------------------


PostBackEntry PostBackEntryAt(int command) {
    if (!HasEntry(command)) return {nullptr, defaultCommandTimeout.load(std::memory_order_relaxed)};
    std::lock_guard<std::mutex> lock(postBackLock);
    return postBackTable[command];
}

void SetPostBackWindow(int command, HWND window) {
    if (!HasEntry(command)) return;
    std::lock_guard<std::mutex> lock(postBackLock);
    postBackTable[command].window = window;
}

void SetPostBackEntry(int command, PostBackEntry entry) {
    if (!HasEntry(command)) return;
    std::lock_guard<std::mutex> lock(postBackLock);
    postBackTable[command] = entry;
}

int ExchangePostBackTimeout(int command, int timeout) {
    if (!HasEntry(command)) return defaultCommandTimeout.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(postBackLock);
    int earlier = postBackTable[command].timeout;
    postBackTable[command].timeout = timeout;
    return earlier;
}

void ResetPostBackTable(int timeout) {
    std::lock_guard<std::mutex> lock(postBackLock);
    for (PostBackEntry& entry : postBackTable) entry = {nullptr, timeout};
}

bool AnyPostBackWindow() {
    std::lock_guard<std::mutex> lock(postBackLock);
    for (const PostBackEntry& entry : postBackTable) {
        if (entry.window != nullptr) return true;
    }
    return false;
}

// ---- Trace records -------------------------------------------------------------

void WriteCommandTrace(int command, int length, const unsigned char* data, int status, int receiveLength,
                       int type) {
    char header[128];
    switch (type) {
        case TraceReceiveNone:
            snprintf(header, sizeof header, "Receive: Command %2i\r\n", command);
            break;
        case TraceReceive:
            snprintf(header, sizeof header, "Receive: Command %2i, Length %3i, Status %2i\r\n", command,
                     receiveLength, status);
            break;
        case TraceAboutToTransmit:
            snprintf(header, sizeof header, "About to Transmit: Command %2i, Length %3i\r\n", command, length);
            break;
        case TraceTransmitFailed:
            snprintf(header, sizeof header, "Transmit Failed : Command %2i, Length %3i\r\n", command, length);
            break;
        case TraceTransmitSuccess:
            snprintf(header, sizeof header, "Transmit Success : Command %2i, Length %3i\r\n", command, length);
            break;
        default:
            return;
    }
    std::string record = TracePrefix() + header;
    if (type >= TraceAboutToTransmit) AppendDump(record, length, data);
    WriteTraceRecord(record);
}

// ---- Sending -------------------------------------------------------------------

namespace {

// Shows the "previous command" warning while a command is outstanding. False
// when the user dismissed it (the command must not go); true once the channel
// is free. Only a box that cannot be shown at all makes it look again, once
// the outstanding command has ended or a message for this thread has come.
bool WaitOutPreviousCommand() {
    plat::WakeList::Registration registration(CommandWaiters());
    while (AiOutstandingCommand() == 1) {
        if (OrbexMessageBox(nullptr, "A previous command is outstanding", "AI Command",
                            OrbexBoxOk | OrbexBoxIconWarning) != 0) {
            return false;
        }
        // No box: let this thread's messages (and ticks) run meanwhile.
        if (!plat::PumpOneMessage() && AiOutstandingCommand() == 1) plat::WaitForMessage(-1);
    }
    return true;
}

// The outstanding command has ended: whoever waits for that may go on.
void OutstandingEnded() {
    awaitedCommand.store(0, std::memory_order_relaxed);
    CommandWaiters().WakeAll();
}

}  // namespace

plat::WakeList& CommandWaiters() {
    static auto* waiters = new plat::WakeList;  // never destroyed: used until exit
    return *waiters;
}

int SendCommandNow(int command, int length, const unsigned char* data, unsigned char* receiveBuffer,
                   size_t receiveCapacity) {
    if (!Installed()) return 0;
    if (!WaitOutPreviousCommand()) return 0;
    if (AiLorqProcessing() != 0) return 0;

    lorq::CriticalSectionGuard guard;
    // The link may have gone while the box was up: a command sent now would
    // never be ended.
    if (!Installed()) return 0;
    if (Tracing()) WriteCommandTrace(command, length, data, 0, 0, TraceAboutToTransmit);
    awaitedCommand.store(command, std::memory_order_relaxed);
    commandDeadline = plat::Now() + CommandTimeout(command);
    lorq::SetCommandReceiveCapacity(receiveBuffer == nullptr ? 0 : receiveCapacity);
    int sent = LorqSendCmd(CommandChannel, command, length, data, 0, receiveBuffer);
    if (sent != 0) {
        OutstandingEnded();
        if (Tracing()) WriteCommandTrace(command, length, data, 0, 0, TraceTransmitFailed);
        return 0;
    }
    if (Tracing()) WriteCommandTrace(command, length, data, 0, 0, TraceTransmitSuccess);
    return 1;
}

// ---- Ending the outstanding command --------------------------------------------

int CheckCommandResponse(int* command, int* length, int* status) {
    *command = 0;
    *length = 0;
    *status = 0;
    if (!Installed()) {
        // The packet is ended (End-of-Command) and ends any command with it;
        // nothing is reported.
        LorqFinished(CommandChannel, nullptr, nullptr, 1);
        OutstandingEnded();
        *command = NoCommand;
        return 1;
    }
    int outstanding = awaitedCommand.load(std::memory_order_relaxed);
    if (outstanding == 0) {
        // A packet nobody waits for: reported as command 0 with its status
        // byte and length, and ended so that the receive side goes on. Its
        // data, if any, was not stored anywhere.
        if (Tracing()) WriteCommandTrace(0, 0, nullptr, 0, 0, TraceReceiveNone);
        LorqFinished(CommandChannel, status, length, 1);
        if (timedOutCommand != 0) {
            AiErrorMessage(0, "Command reply after the time-out of command %1i, dropped - Status: %1i, Len: %1i",
                           timedOutCommand, *status, *length);
        } else {
            AiErrorMessage(0, "Command reply with no command outstanding, dropped - Status: %1i, Len: %1i",
                           *status, *length);
        }
        timedOutCommand = 0;
        return 1;
    }
    if (LorqFinished(CommandChannel, status, length, 0) == 0) return 0;
    if (Tracing()) WriteCommandTrace(outstanding, 0, nullptr, *status, *length, TraceReceive);
    if (timedOutCommand != 0) {
        // Nothing on the wire tells the two apart: say so where it can be seen.
        AiErrorMessage(0, "Command %1i: reply taken, but it may be the late reply of command %1i, which timed out",
                       outstanding, timedOutCommand);
        timedOutCommand = 0;
    }
    *command = outstanding;
    OutstandingEnded();
    return 1;
}

int EndOutstandingCommand() {
    int outstanding = awaitedCommand.load(std::memory_order_relaxed);
    lorq::ForgetOutstandingCommand();
    timedOutCommand = 0;
    OutstandingEnded();
    return outstanding;
}

int CheckCommandTimeout(int* command, int* status) {
    int outstanding = awaitedCommand.load(std::memory_order_relaxed);
    if (!Installed() || outstanding == 0) return 0;
    time_t now = plat::Now();
    time_t grace = defaultCommandTimeout.load(std::memory_order_relaxed);
    // A check long after the deadline (clock set forward, no ticks) gives the
    // command the default time-out again instead of failing it.
    if (now > commandDeadline + grace) commandDeadline = now + grace;
    if (CommandTimeout(outstanding) == 0) return 0;
    if (!(now > commandDeadline)) return 0;

    if (Tracing()) {
        char line[64];
        snprintf(line, sizeof line, "Timeout: Command %2i\r\n", outstanding);
        WriteTraceRecord(TracePrefix() + line);
    }
    *status = ResultTimeout;
    timeOutStatus.store(1, std::memory_order_relaxed);
    *command = outstanding;
    timedOutCommand = outstanding;
    // Also lets go of the command's buffer: a late reply is not stored.
    LorqFinished(CommandChannel, nullptr, nullptr, 1);
    OutstandingEnded();
    return 1;
}

// ---- Exports -------------------------------------------------------------------

extern "C" {

int ORBEX_CALL AiOutstandingCommand(void) {
    return Installed() && awaitedCommand.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

int ORBEX_CALL AiCmdTimeout(void) { return defaultCommandTimeout.load(std::memory_order_relaxed); }

int ORBEX_CALL AiSetAiCmdTimeout(int seconds) {
    defaultCommandTimeout.store(seconds, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(postBackLock);
    for (PostBackEntry& entry : postBackTable) entry.timeout = seconds;
    return seconds;
}

int ORBEX_CALL AiGetTimeOutStatus(void) { return timeOutStatus.load(std::memory_order_relaxed); }

int ORBEX_CALL AiSetTimeOutStatus(int value) {
    timeOutStatus.store(value, std::memory_order_relaxed);
    return value;
}

}  // extern "C"
