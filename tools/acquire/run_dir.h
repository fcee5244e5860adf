// The run directory of orbex-acquire: drive C: of the run, holding AI.INI,
// the boot files, the logs and whatever the AI writes. Setting it up, booting
// a firmware script from it, and telling which files a run wrote.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ini.h"

namespace acquire {

// The text of sim/firmware/acquisition.fw, built into the program.
const std::string& SampleFirmware();

// Creates the directory when absent, checks that files can be made in it,
// and writes AI.INI and the sample boot files (TARVO8.TP, TARVOM.TP,
// TARVO.TP) where missing. Names what it created; false with error when the
// directory cannot be used ("cannot write in the run directory DIR: why").
bool PrepareRunDir(const std::string& dir, std::vector<std::string>& created, std::string& error);

// Builds a firmware script into the boot files FIRMWARE/FW8.TP, FWM.TP and
// FW.TP beneath the run directory, beside a copy of the run's AI.INI whose
// BootFile names them; the library reads that AI.INI when started from the
// FIRMWARE directory. false with error (the script's own "line N: ..." for a
// bad script).
bool PrepareFirmware(const std::string& runDir, const std::string& scriptPath, std::string& settingsDir,
                     std::string& error);

// A file's identity: a file is taken as written when any of them changed.
struct FileState {
    uintmax_t size = 0;
    int64_t modified = 0;  // nanoseconds since 1970
    uintmax_t inode = 0;
};
using Snapshot = std::map<std::string, FileState>;  // by path relative to the run directory

// Every regular file beneath dir, except the FIRMWARE directory.
Snapshot TakeSnapshot(const std::string& dir);

struct WrittenFile {
    std::string path;     // relative to the run directory, '/' separated
    std::string dosName;  // as the AI names it: C:\DIR\NAME
    uintmax_t size = 0;
    int64_t modified = 0;
    std::optional<FileState> before;  // the file of that name before, which the run replaced or changed
};
// Files new or changed since before, leaving out the library's own logs.
std::vector<WrittenFile> WrittenSince(const Snapshot& before, const Snapshot& now);

}  // namespace acquire
