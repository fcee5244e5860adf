// The run directory of orbex-console: the current directory while it runs,
// so that the library reads AI.INI there, and drive C:, so that the boot file
// is read and the logs are written there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace console {

struct RunDirSetup {
    std::string path;                 // absolute
    bool wroteSettings = false;       // AI.INI was missing and has been written
    std::vector<std::string> written; // boot files made from the sample firmware
    std::string error;                // empty on success
};

// Creates directory when it is missing, then checks that new files can be
// made in it ("cannot write in the run directory DIR: why" when not). When it
// holds no AI.INI, writes a
// commented one and the boot files TARVO8.TP, TARVOM.TP and TARVO.TP (one per
// transputer kind) of the sample console firmware, each only if it is not
// there yet. A directory with an AI.INI is left as it is.
RunDirSetup PrepareRunDir(const std::string& directory);

// The AI.INI written into a new run directory.
std::string DefaultSettingsText();
// The script of the simulator's console session (sim/firmware/console.fw).
std::string_view SampleFirmware();

}  // namespace console
