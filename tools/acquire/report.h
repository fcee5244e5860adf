// What an orbex-acquire run did, printed at the end and written as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace acquire {

class Terminal;

struct CommandOutcome {
    int number = 0;
    std::string name;
    bool answered = false;  // a response or a time-out reached the window
    int status = 0;         // response status, or -7 for a time-out
    std::string text;       // what AiCmdResponse showed, if anything
};

struct FileReport {
    std::string dosName;
    std::string path;  // host path
    uintmax_t size = 0;
    std::string sha256;
};

struct AlertReport {
    int type = 0;
    std::string text;
};

struct Summary {
    std::string version;                 // the library's (OrbexVersion)
    std::string device;
    bool simulated = false;
    std::string runDir;
    double seconds = 0;
    bool bootOk = false;
    std::string bootFile;
    std::vector<CommandOutcome> commands;
    std::vector<FileReport> files;
    std::vector<std::string> errorLog;   // lines the run added to C:\AiError.Log
    std::vector<AlertReport> alerts;
    // Link counters.
    int writeFailures = 0;               // driver writes refused (AiGetErrorCount)
    unsigned maxFailuresOneWrite = 0;    // AiGetMaxErrorCount
    int checksumErrors = 0;              // "Checksum Error" lines of the run's error log
    long requests = -1;                  // AI requests read; -1 when not counted
    // The simulator's checks (in-process board only).
    std::string simState;
    std::vector<std::string> mismatches;
    bool interrupted = false;
    std::vector<std::string> failures;   // why the run counts as failed; empty: success
};

void PrintSummary(Terminal& terminal, const Summary& summary);
// The summary as JSON; any bytes in its texts give valid JSON.
std::string SummaryJson(const Summary& summary);

}  // namespace acquire
