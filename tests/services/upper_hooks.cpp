// The services suites run the real kernel, filer and console behind the
// link, installed from load on as start-up installs them; the command
// channel's entries record (the command channel is not linked).
#include "link/upper.h"
#include "services/services.h"
#include "support/recording_hooks.h"

namespace {

constexpr lorq::UpperHooks ServicesWithRecordedCommands = {
    .kernelRequest = KernelDispatch,
    .filerRequest = FilerDispatch,
    .setFilerStatus = [](int status) { AiSetFilerStatus(status); },
    .commandResponse = recording::CommandResponse,
    .consoleChar = EngConAppendChar,
    .resetConsoleRing = EngConResetRing,
    .clearCommandClosing = recording::ClearCommandClosing,
    .commandLinkLost = recording::CommandLinkLost,
    .closeFilerFiles = FilerCloseAllForNewLink,
};

__attribute__((constructor)) void InstallServicesTable() { lorq::InstallUpperHooks(&ServicesWithRecordedCommands); }

}  // namespace
