// The run directory of orbex-acquire: drive C: of the run, holding AI.INI,
// the boot files, the logs and whatever the AI writes. Setting it up, booting
// a firmware script from it, and telling which files a run wrote.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace acquire {

// The text of sim/firmware/acquisition.fw, built into the program.
const std::string& SampleFirmware();

// Creates the directory when absent, and AI.INI and the sample boot files
// (TARVO8.TP, TARVOM.TP, TARVO.TP) where missing. Names what it created;
// false with error when the directory cannot be used.
bool PrepareRunDir(const std::string& dir, std::vector<std::string>& created, std::string& error);

// Builds a firmware script into the boot files FIRMWARE/FW8.TP, FWM.TP and
// FW.TP beneath the run directory, beside a copy of the run's AI.INI whose
// BootFile names them; the library reads that AI.INI when started from the
// FIRMWARE directory. false with error (the script's own "line N: ..." for a
// bad script).
bool PrepareFirmware(const std::string& runDir, const std::string& scriptPath, std::string& settingsDir,
                     std::string& error);
// The run's AI.INI text with the [Boot] BootFile key set to bootFile
// (added when missing); every other line is kept as it was.
std::string WithBootFile(const std::string& ini, const std::string& bootFile);

struct FileState {
    uintmax_t size = 0;
    int64_t modified = 0;  // nanoseconds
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
};
// Files new or changed since before, leaving out the library's own logs.
std::vector<WrittenFile> WrittenSince(const Snapshot& before, const Snapshot& now);

}  // namespace acquire
