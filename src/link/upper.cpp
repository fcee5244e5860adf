// The table of the link's calls into the parts above it, and what the link
// does itself where an entry is missing.
#include <atomic>
#include <cstdint>

#include "link/link.h"
#include "link/upper.h"
#include "orbex32.h"

namespace {

// Published with release, read with acquire: a caller sees the entries of
// the table it loaded. The tables themselves never change.
std::atomic<const lorq::UpperHooks*> installedHooks{nullptr};
// The table installed when the program had loaded, for the tests' reset.
std::atomic<const lorq::UpperHooks*> hooksAtLoad{nullptr};

const lorq::UpperHooks* Hooks() { return installedHooks.load(std::memory_order_acquire); }

// A request nobody above the link serves: the board is told the command is
// unknown, as a service tells it of a command it does not know, and the
// request ends so that the next packet is read.
void RefuseRequest(int channel, int command, LorqChannel* table) {
    AiErrorMessage(0, "Request refused: no handler installed. Chan: %1u, Cmd: %1u", static_cast<unsigned>(channel),
                   static_cast<unsigned>(command));
    LorqChannel* record = &table[channel];
    LorqWriteResult(record, channel, StatusBadCommand);
    record->checksum = 0;
    record->rxLength = 0;
    record->ready = 1;
    LorqEndOfCommand();
}

}  // namespace

namespace lorq {

const UpperHooks* InstallUpperHooks(const UpperHooks* hooks) {
    return installedHooks.exchange(hooks, std::memory_order_acq_rel);
}

const UpperHooks* InstalledUpperHooks() { return Hooks(); }

void KeepUpperHooksAtLoadForTests() { hooksAtLoad.store(Hooks(), std::memory_order_release); }

void ResetUpperHooksForTests() { InstallUpperHooks(hooksAtLoad.load(std::memory_order_acquire)); }

namespace upper {

void KernelRequest(HWND window, int channel, int command, LorqChannel* table) {
    const UpperHooks* hooks = Hooks();
    if (hooks != nullptr && hooks->kernelRequest != nullptr)
        hooks->kernelRequest(window, channel, command, table);
    else
        RefuseRequest(channel, command, table);
}

void FilerRequest(HWND window, int channel, int command, LorqChannel* table, int holdOpen) {
    const UpperHooks* hooks = Hooks();
    if (hooks != nullptr && hooks->filerRequest != nullptr)
        hooks->filerRequest(window, channel, command, table, holdOpen);
    else
        RefuseRequest(channel, command, table);
}

void SetFilerStatus(int status) {
    const UpperHooks* hooks = Hooks();
    if (hooks != nullptr && hooks->setFilerStatus != nullptr) hooks->setFilerStatus(status);
}

// Without a command channel nobody takes the response: the command ends on
// the link, so that the link can send again, and the response is dropped.
// With no link installed (LorqCallBack called on a table of the caller's)
// there is no command to end, and only the packet ends.
int CommandResponse() {
    const UpperHooks* hooks = Hooks();
    if (hooks != nullptr && hooks->commandResponse != nullptr) return hooks->commandResponse();
    uint16_t channel = 0;
    uint16_t command = 0;
    AiGetLorqCallBack(&channel, &command);
    AiErrorMessage(0, "Packet discarded: no handler installed. Chan: %1u, Cmd: %1u", unsigned{channel},
                   unsigned{command});
    if (!LorqFinished(CommandChannel, nullptr, nullptr, 1)) LorqEndOfCommand();
    return 0;
}

void ConsoleChar(unsigned char character) {
    const UpperHooks* hooks = Hooks();
    if (hooks != nullptr && hooks->consoleChar != nullptr) hooks->consoleChar(character);
}

void ResetConsoleRing() {
    const UpperHooks* hooks = Hooks();
    if (hooks != nullptr && hooks->resetConsoleRing != nullptr) hooks->resetConsoleRing();
}

void ClearCommandClosing() {
    const UpperHooks* hooks = Hooks();
    if (hooks != nullptr && hooks->clearCommandClosing != nullptr) hooks->clearCommandClosing();
}

void CommandLinkLost() {
    const UpperHooks* hooks = Hooks();
    if (hooks != nullptr && hooks->commandLinkLost != nullptr) hooks->commandLinkLost();
}

void CloseFilerFiles() {
    const UpperHooks* hooks = Hooks();
    if (hooks != nullptr && hooks->closeFilerFiles != nullptr) hooks->closeFilerFiles();
}

}  // namespace upper

}  // namespace lorq
