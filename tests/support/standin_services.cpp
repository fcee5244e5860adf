// Recording stand-ins for the services the link layer routes to: the kernel,
// the filer, the console ring and the filer's close at installation, and the
// filer-activity flag dispatch sets.
#include <atomic>

#include "link/handlers.h"
#include "support/standin_store.h"

namespace {

std::atomic<int> filerStatus{0};

// Ends an AI request as the real handlers must: channel reset, End-of-Command.
void EndRequest(LorqChannel* table, int channel) {
    if (!standins::AutoEnd()) return;
    if (table != nullptr) {
        table[channel].checksum = 0;
        table[channel].rxLength = 0;
        table[channel].ready = 1;
    }
    LorqEndOfCommand();
}

void RecordRequest(const char* handler, LorqChannel* table, int channel, int command) {
    int checksum = table != nullptr ? table[channel].checksum : -1;
    standins::Record({handler, channel, command, checksum});
}

}  // namespace

void KernelDispatch(HWND, int channel, int command, LorqChannel* table) {
    RecordRequest("kernel", table, channel, command);
    EndRequest(table, channel);
}

void FilerDispatch(HWND, int channel, int command, LorqChannel* table, int) {
    RecordRequest("filer", table, channel, command);
    EndRequest(table, channel);
}

void EngConAppendChar(unsigned char character) {
    standins::Record({"console", EngConChannel, character, -1});
    std::lock_guard<std::mutex> lock(standins::TheStore().mutex);
    standins::TheStore().consoleChars.push_back(static_cast<char>(character));
}

void EngConResetRing() { standins::Record({"resetRing", -1, -1, -1}); }

void FilerCloseAllForNewLink() { standins::Record({"closeFiles", -1, -1, -1}); }

extern "C" ORBEX_API int ORBEX_CALL AiGetFilerStatus(void) { return filerStatus.load(); }

extern "C" ORBEX_API int ORBEX_CALL AiSetFilerStatus(int status) {
    filerStatus.store(status);
    return status;
}
