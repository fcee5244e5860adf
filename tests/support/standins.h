// Recording stand-ins for the handlers the link layer calls upward. Each one
// records its call and, unless told otherwise, ends the packet as the real
// handler must: channel reset (checksum and rxLength 0, ready 1) and
// LorqEndOfCommand; PostCommandResult ends channel 2 with LorqEndOfCommand.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace standins {

struct HandlerCall {
    std::string handler;  // "kernel", "filer", "command", "console", "resetRing", "clearClosing",
                          // "closeFiles"
    int channel;
    int command;
    int checksumAtEntry;  // the channel's running checksum when the handler started
};

std::vector<HandlerCall> Calls();
// Waits until ready holds for the calls recorded so far, tested again at
// each new call; true when it held within patience.
bool AwaitCalls(const std::function<bool(const std::vector<HandlerCall>&)>& ready,
                std::chrono::milliseconds patience);
void Clear();
// When false, the stand-ins record but leave End-of-Command to the test.
void SetAutoEnd(bool autoEnd);
// Characters handed to the console stand-in.
std::string ConsoleChars();

}  // namespace standins
