// Recording stand-ins for the command channel's entry points that the link
// layer calls.
#include "link/handlers.h"
#include "link/link.h"
#include "support/standin_store.h"

int PostCommandResult() {
    uint16_t channel = 0;
    uint16_t command = 0;
    AiGetLorqCallBack(&channel, &command);
    LorqChannel* table = lorq::ChannelTable();
    int checksum = table != nullptr ? table[CommandChannel].checksum : -1;
    standins::Record({"command", CommandChannel, command, checksum});
    if (standins::AutoEnd()) LorqEndOfCommand();
    return 1;
}

void CommandQueueClearClosing() { standins::Record({"clearClosing", -1, -1, -1}); }

void CommandChannelLinkLost() { standins::Record({"linkLost", -1, -1, -1}); }
