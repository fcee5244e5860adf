// What an orbex-acquire run did, printed at the end and written as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ini.h"

namespace acquire {

class Terminal;

struct CommandOutcome {
    int number = 0;
    std::string name;
    bool answered = false;  // a response or a time-out reached the window
    int status = 0;         // response status, or -7 for a time-out
    std::string text;       // what AiCmdResponse showed, if anything
};

// What tells one state of a file from another.
struct FileIdentity {
    uintmax_t size = 0;
    int64_t modified = 0;  // nanoseconds since 1970 (UTC)
    uintmax_t inode = 0;
};

struct FileReport {
    std::string dosName;
    std::string path;  // host path
    uintmax_t size = 0;
    std::string sha256;
    // The file that was there before the run, which the run replaced or changed.
    std::optional<FileIdentity> before;
};

struct AlertReport {
    int type = 0;
    std::string text;
};

struct BoxReport {
    std::string caption;
    std::string text;
};

// What the run was started with.
struct RunSettings {
    std::string device;
    std::string runDir;
    std::string firmware;    // empty: the run directory's boot files
    std::string transputer;  // the simulated AI's; empty on other devices
    bool quiet = false;
    std::string json;
    std::string iniFile;                   // the AI.INI the library was started with
    std::optional<std::vector<IniSection>> ini;  // its values; none when it could not be read
};

struct Summary {
    std::string started;                 // when the run started, ISO 8601 in UTC
    std::string toolVersion;
    std::string version;                 // the library's (OrbexVersion)
    std::string device;
    bool simulated = false;
    std::string runDir;
    RunSettings settings;
    double seconds = 0;
    bool bootOk = false;
    std::string bootFile;
    std::vector<CommandOutcome> commands;
    std::vector<FileReport> files;
    // Bytes in the files written over the time from the boot to the close's
    // end; a negative time: no acquisition ran.
    uintmax_t bytesWritten = 0;
    double acquisitionSeconds = -1;
    std::vector<std::string> errorLog;   // lines the run added to C:\AiError.Log
    std::vector<AlertReport> alerts;
    std::vector<BoxReport> boxes;        // every box the run showed, alerts and results too
    // Link counters.
    int writeFailures = 0;               // driver writes refused (AiGetErrorCount)
    unsigned maxFailuresOneWrite = 0;    // AiGetMaxErrorCount
    int checksumErrors = 0;              // "Checksum Error" lines of the run's error log
    long requests = -1;                  // AI requests read; -1 when not counted
    std::string deviceError;             // OrbexDeviceError at the end: why the device failed
    // The simulator's checks (in-process board only).
    std::string simState;
    std::vector<std::string> mismatches;
    bool interrupted = false;
    std::vector<std::string> failures;   // why the run counts as failed; empty: success
    std::string nextStep;                // what the user can do about a failure, when the tool knows
};

void PrintSummary(Terminal& terminal, const Summary& summary);
// The summary as JSON; any bytes in its texts give valid JSON.
std::string SummaryJson(const Summary& summary);

// "131072 bytes in 0.25 s, 0.52 MB/s" (MB: 10^6 bytes); without a time, the bytes alone.
std::string ThroughputText(uintmax_t bytes, double seconds);
// Nanoseconds since 1970 as ISO 8601 in UTC: "2026-12-22T16:32:28Z", with
// the fraction of the second ("...28.123456789Z") when fraction is set.
std::string IsoUtc(int64_t nanoseconds, bool fraction);

}  // namespace acquire
