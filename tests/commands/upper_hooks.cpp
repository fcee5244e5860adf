// The command suites run the real command channel behind the link, installed
// from load on as start-up installs it; the services' entries record (the
// services are not linked).
#include "commands/commands.h"
#include "link/upper.h"
#include "support/recording_hooks.h"

namespace {

constexpr lorq::UpperHooks CommandsWithRecordedServices = {
    .kernelRequest = recording::KernelRequest,
    .filerRequest = recording::FilerRequest,
    .setFilerStatus = recording::SetFilerStatus,
    .commandResponse = PostCommandResult,
    .consoleChar = recording::ConsoleChar,
    .resetConsoleRing = recording::ResetConsoleRing,
    .clearCommandClosing = CommandQueueClearClosing,
    .commandLinkLost = CommandChannelLinkLost,
    .closeFilerFiles = recording::CloseFilerFiles,
};

__attribute__((constructor)) void InstallCommandsTable() { lorq::InstallUpperHooks(&CommandsWithRecordedServices); }

}  // namespace
