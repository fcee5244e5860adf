// The kernel service on channel 1: close every filer file, send the host's
// date and time, and put a text from the AI into the error log.
#include "platform/clock.h"
#include "services/services.h"

namespace {

constexpr int CloseAllCommand = 1;
constexpr int DateTimeCommand = 4;
constexpr int MessageCommand = 5;
constexpr int DateTimeLength = 26;

// Every kernel request ends with the channel ready and End-of-Command.
void EndKernelRequest(LorqChannel* record) {
    record->checksum = 0;
    record->rxLength = 0;
    record->ready = 1;
    LorqEndOfCommand();
}

}  // namespace

void KernelSendDateTime(int channel, LorqChannel* table) {
    LorqChannel* record = &table[channel];
    char text[DateTimeLength];
    plat::CTime(plat::Now(), text);
    AiTraceMessage(1, "KERNEL - Sending date/time: %s", text);
    LorqWriteExtended(record, KernelChannel, StatusOk, DateTimeLength);
    LorqWriteRecord(record, DateTimeLength, reinterpret_cast<const unsigned char*>(text), 1);
}

void KernelMessage(int channel, LorqChannel* table) {
    LorqChannel* record = &table[channel];
    int length = record->rxLength;
    if (length <= 0) {
        AiErrorMessage(1, "KERNEL - Null message length");
        LorqWriteResult(record, KernelChannel, StatusNoData);
        EndKernelRequest(record);
        return;
    }
    // The checksum byte after the text becomes its terminator.
    unsigned char* text = record->rxBuffer;
    text[length] = 0;
    LorqWriteResult(record, KernelChannel, StatusOk);
    EndKernelRequest(record);
    // The buffer is still intact: the next packet is read only after the
    // handler has returned. The text is made visible and cut to the line.
    constexpr size_t SaysLength = sizeof "The AI says ... " - 1;
    diag::BoardText shown(reinterpret_cast<const char*>(text), diag::LogTextRoom - SaysLength);
    AiErrorMessage(1, "The AI says ... %s", shown.c_str());
}

void KernelDispatch(HWND window, int channel, int command, LorqChannel* table) {
    (void)window;
    switch (command) {
    case CloseAllCommand: FilerCloseAll(channel, table); break;
    case DateTimeCommand: KernelSendDateTime(channel, table); break;
    case MessageCommand: KernelMessage(channel, table); return;
    default:
        AiTraceMessage(1, "KERNEL - Bad command: %1i", command);
        AiErrorMessage(1, "KERNEL - Bad command: %1i", command);
        LorqWriteResult(&table[channel], KernelChannel, StatusBadCommand);
        break;
    }
    EndKernelRequest(&table[channel]);
}
