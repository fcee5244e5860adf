// Built-in commands: halt, boot file version, close and the serial-comms check,
// queued for the caller's window, their results turned into message boxes; and
// command 28, which sends one parameter value.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "commands/commands.h"
#include "orbex_host.h"
#include "platform/messages.h"

namespace {

// The data of each built-in command's reply and its checksum byte, one buffer
// per command: the receive thread writes the reply of one built-in while the
// application may still be reading another's in AiCmdResponse (the serial-comms
// report and the version asked back to back), so they must not share one.
unsigned char haltReply[BuiltinResponseBufferSize];
unsigned char versionReply[BuiltinResponseBufferSize];
unsigned char closeReply[BuiltinResponseBufferSize];
unsigned char serialCommsReply[BuiltinResponseBufferSize];

unsigned char* ReplyBufferFor(int command) {
    switch (command) {
        case CmdHalt:
            return haltReply;
        case CmdBootFileVersion:
            return versionReply;
        case CmdClose:
            return closeReply;
        default:
            return serialCommsReply;
    }
}

// Set while an AiCommand call is in progress, with the thread that made it.
std::atomic<int> commandGuard{0};
std::atomic<std::thread::id> guardOwner{};
// Threads waiting for the guard (AiCommand on several threads at once).
plat::WakeList guardWaiters;

constexpr int CloseTimeoutSeconds = 5;

bool IsBuiltin(int command) {
    return command == CmdHalt || command == CmdBootFileVersion || command == CmdClose ||
           command == CmdVerifySerialComms;
}

int Box(HWND window, const char* text, const char* caption) {
    return OrbexMessageBox(window, text, caption, OrbexBoxOk);
}

int ResponseBox(HWND window, int status, const char* caption) {
    char text[64];
    snprintf(text, sizeof text, "LORQ response %1i", status);
    return Box(window, text, caption);
}

// Takes the guard, waiting (with this thread's sent messages handled) while
// another thread holds it. False for a nested call on the holding thread,
// which could never see the guard cleared.
bool EnterCommandGuard(int command) {
    if (guardOwner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        AiErrorMessage(1, "AiCommand: Cmd %1i refused, a command is already being issued on this thread",
                       command);
        return false;
    }
    plat::WakeList::Registration registration(guardWaiters);
    int expected = 0;
    while (!commandGuard.compare_exchange_strong(expected, 1)) {
        expected = 0;
        // Messages sent to this thread are handled; nothing else is taken.
        OrbexMsg msg;
        OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekNoRemove);
        if (commandGuard.load() != 0) plat::WaitForMessage(-1, 0xFFFFFFFFu, 0xFFFFFFFFu);
    }
    guardOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void LeaveCommandGuard() {
    guardOwner.store(std::thread::id{}, std::memory_order_relaxed);
    commandGuard.store(0);
    guardWaiters.WakeAll();
}

// Registers window for command; close gets its 5-second time-out.
HWND RegisterFor(HWND window, int command) {
    if (command != CmdClose) return AiRegisterEventPostBack(window, static_cast<unsigned>(command), nullptr, 0);
    int timeout = CloseTimeoutSeconds;
    return AiRegisterEventPostBack(window, CmdClose, &timeout, 0);
}

int16_t LittleEndian16(const unsigned char* bytes) {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

// The text of the serial-comms report at the start of the reply buffer.
void SerialCommsReport(char* text, size_t size) {
    static const struct {
        unsigned bit;
        const char* line;
    } devices[] = {
        {0x01, "\nKV4100 or RANZ GC detected"},
        {0x02, "\nTL2740 with Brix controller detected"},
        {0x04, "\nTL2740 with RS232 detected"},
        {0x10, "\nQ310R autosampler detected"},
        {0x20, "\nOstrel robot controller  detected"},
    };
    int port1 = LittleEndian16(&serialCommsReply[0]);
    int port2 = LittleEndian16(&serialCommsReply[2]);
    unsigned flags = serialCommsReply[4];
    int used = snprintf(text, size, "Comm 1 Baud Rate: %i\nComm 2 Baud Rate: %i\n", port1, port2);
    bool any = false;
    for (const auto& device : devices) {
        if ((flags & device.bit) == 0) continue;
        used += snprintf(text + used, size - static_cast<size_t>(used), "%s", device.line);
        any = true;
    }
    if (!any) snprintf(text + used, size - static_cast<size_t>(used), "%s", "\nNo inlet devices detected");
}

int BootFileVersionBox(HWND window) {
    // The text ends at its first zero byte or with the reply's data bytes.
    char text[BuiltinResponseBufferSize];
    size_t length = strnlen(reinterpret_cast<const char*>(versionReply), BuiltinResponseBufferSize - 1);
    memcpy(text, versionReply, length);
    text[length] = '\0';
    return Box(window, text, "Boot File Version");
}

}  // namespace

void commands::ResetBuiltinsForTests() {
    for (unsigned char* reply : {haltReply, versionReply, closeReply, serialCommsReply}) {
        std::memset(reply, 0, BuiltinResponseBufferSize);
    }
    guardOwner.store(std::thread::id{}, std::memory_order_relaxed);
    commandGuard.store(0);
}

extern "C" {

int ORBEX_CALL AiCommand(HWND window, int command, HWND* previous) {
    if (!EnterCommandGuard(command)) return 0;
    if (!IsBuiltin(command)) {
        Box(window, "Command not implemented", "Sorry...");
        LeaveCommandGuard();
        return 0;
    }
    HWND before = RegisterFor(window, command);
    if (previous != nullptr) *previous = before;
    QueueCommand(command, 0, nullptr, ReplyBufferFor(command), BuiltinResponseBufferSize);
    LeaveCommandGuard();
    return command;
}

int ORBEX_CALL AiCmdResponse(HWND window, int command, int status, int) {
    switch (command) {
        case CmdHalt:
            return status != 0 ? ResponseBox(window, status, "Halt") : Box(window, "...Halted", "Halt");
        case CmdBootFileVersion:
            return status != 0 ? ResponseBox(window, status, "Boot File Version") : BootFileVersionBox(window);
        case CmdClose:
            if (status != 0) ResponseBox(window, status, "AI Close");
            return OrbexDestroyWindow(window);
        case CmdVerifySerialComms: {
            if (status != 0) return ResponseBox(window, status, "Verify Serial Comms");
            char text[256];
            SerialCommsReport(text, sizeof text);
            return Box(window, text, "Verify Serial Comms");
        }
        default:
            return Box(window, "Command not recognised", "Sorry...");
    }
}

int ORBEX_CALL AiSetParaValue(int firstCode, int secondCode, const char* text, int32_t value) {
    auto first = static_cast<int16_t>(firstCode);
    auto second = static_cast<int16_t>(secondCode);
    if (first < 0) return 1;
    if (second < 0) return 0;
    auto word = static_cast<uint16_t>(first | (second << 8));
    auto bits = static_cast<uint32_t>(value);
    unsigned char payload[8] = {};
    payload[0] = static_cast<unsigned char>(word & 0xFF);
    payload[1] = static_cast<unsigned char>(word >> 8);
    if (text != nullptr && text[0] != '\0') {
        payload[2] = static_cast<unsigned char>(text[0]);
        payload[3] = static_cast<unsigned char>(text[1]);
    }
    for (int i = 0; i < 4; ++i) payload[4 + i] = static_cast<unsigned char>(bits >> (8 * i));
    return AiQueueCommand(CmdSetParaValue, 8, payload, nullptr);
}

}  // extern "C"
