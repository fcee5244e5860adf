// A table of the link's upward calls (link/upper.h) that records each call
// instead of reaching the services or the command channel. Each recording
// entry, unless told otherwise, ends the packet as the real handler must:
// a request resets its channel (checksum and rxLength 0, ready 1) and calls
// LorqEndOfCommand; a command response calls LorqEndOfCommand.
//
// The link suites install Table() whole; the services and commands suites
// install tables of their real part beside the recording entries of the
// other (see hooks.cpp in each folder).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "link/upper.h"
#include "orbex32.h"

namespace recording {

struct Call {
    std::string handler;  // "kernel", "filer", "command", "console", "resetRing", "clearClosing",
                          // "linkLost", "closeFiles"
    int channel;          // -1 for installation's and removal's calls
    int command;          // the packet's command; the character for "console"
    int checksumAtEntry;  // the channel's running checksum when the entry was called
};

std::vector<Call> Calls();
// Waits until ready holds for the calls recorded so far, tested again at
// each new call; true when it held within patience.
bool AwaitCalls(const std::function<bool(const std::vector<Call>&)>& ready, std::chrono::milliseconds patience);
void Clear();
// Everything as at load: no calls, no characters, entries ending their
// packets, filer status 0 (orbex::ResetAllForTests calls it).
void Reset();
// When false, the entries record but leave End-of-Command to the test.
void SetAutoEnd(bool autoEnd);
// Characters handed to the console entry.
std::string ConsoleChars();
// The last value given to the filer-status entry (0 before any).
int FilerStatus();

// The recording entries, for tables that mix them with real ones.
void KernelRequest(HWND window, int channel, int command, LorqChannel* table);
void FilerRequest(HWND window, int channel, int command, LorqChannel* table, int holdOpen);
void SetFilerStatus(int status);
int CommandResponse();
void ConsoleChar(unsigned char character);
void ResetConsoleRing();
void ClearCommandClosing();
void CommandLinkLost();
void CloseFilerFiles();

// Every entry recording.
const lorq::UpperHooks& Table();

}  // namespace recording
