// The command channel's reset for tests (commands.h).
#include "commands/commands.h"

namespace commands {

void ResetForTests() {
    // The timer first: nothing ticks while the rest is put back.
    ResetQueueForTests();
    ResetSendingForTests();
    ResetBuiltinsForTests();
}

}  // namespace commands
