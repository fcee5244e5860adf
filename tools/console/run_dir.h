// The run directory of orbex-console: the current directory while it runs,
// so that the library reads AI.INI there, and drive C:, so that the boot file
// is read and the logs are written there.
#pragma once

#include <string>
#include <vector>

namespace console {

// Base name of the boot file in the AI.INI written for a new run directory.
inline constexpr const char* SampleBootBase = "TARVO";
// The boot files of one firmware, one per transputer kind.
const std::vector<std::string>& SampleBootFiles();

struct RunDirSetup {
    std::string path;                 // absolute
    bool wroteSettings = false;       // AI.INI was missing and has been written
    std::vector<std::string> copied;  // boot files copied from the sample firmware
    std::string error;                // empty on success
};

// Creates directory when it is missing. When it holds no AI.INI, writes a
// commented one and copies the sample boot files from sampleDirectory (when
// not empty) that the directory lacks. An AI.INI that exists is never touched.
RunDirSetup PrepareRunDir(const std::string& directory, const std::string& sampleDirectory);

// The AI.INI written into a new run directory.
std::string DefaultSettingsText();

}  // namespace console
