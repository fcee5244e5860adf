// Shared status of the library kept beside the logs: the logs' names and size
// limit, the trace switch, and the installed and command trace flags written
// by AiSetServerStatus. All are read from several threads.
#pragma once

#include <cstdint>

namespace diag {

constexpr const char* ErrorLogName = "C:\\AiError.Log";
constexpr const char* TraceLogName = "C:\\AiTrace.Log";
// The kept predecessor of each log (its rotation).
constexpr const char* ErrorLogKeptName = "C:\\AiError.Log.1";
constexpr const char* TraceLogKeptName = "C:\\AiTrace.Log.1";
// Room for one log line, terminator included, and for its text: the line
// less its stamp "MM/DD/YY HH:MM:SS - ", its CR LF and the terminator.
constexpr int LogLineSize = 392;
constexpr int LogTextRoom = LogLineSize - 20 - 2 - 1;

// The size limit of each log in bytes: a line that would take a log past it
// first renames the log to its .1 (replacing the older one) and begins a new
// one. Set at each start from AI.INI ([Options] LogSizeLimit, in KB).
constexpr uint64_t DefaultLogSizeLimit = 64ull * 1024 * 1024;
void SetLogSizeLimit(uint64_t bytes);
uint64_t LogSizeLimit();

// The trace switch: AiTraceMessage writes only while it is on.
void SetTraceSwitch(int on);
int TraceSwitch();

// The command trace flag (second argument of AiSetServerStatus).
int CommandTraceFlag();

// What can go wrong with a log itself: a line cannot be written (Write), or
// a log at its size limit cannot be renamed to its kept .1 (Rotate).
enum class LogProblem { Write, Rotate };
// Tells a problem of a log (its DOS name) with its errno value as an error
// diagnostic (the hook, else standard error). The log writers call it once
// per log and cause, until the log can be written (or rotated) again.
void ReportLogProblem(const char* logName, LogProblem problem, int error);

// Appends raw bytes to the trace log if it exists (opened for reading and
// writing, never created); used by the command trace records. False if lost.
bool AppendToTraceLog(const char* bytes, unsigned count);

// ---- Test support (not exported) ----
// Every piece of the diagnostics' state back to its value at load: the
// installed and command trace flags 0, tracing off, the default size limit,
// no repeat of a line held back (its count is dropped, not written), no log
// problem told, no alert box up, no scan information registered and the
// sequence's first sample 1. Call with nothing logging on another thread.
void ResetForTests();
// Its pieces, each defined beside the state it resets.
void ResetLogsForTests();          // error_log.cpp
void ResetAlertsForTests();        // alerts.cpp
void ResetScanInfoForTests();      // scan_info.cpp
void ResetServerStatusForTests();  // server_status.cpp

}  // namespace diag
