// The command channel's own contract between its parts: sending and time-outs,
// the queue and event timer, and the built-in commands.
#pragma once

#include "orbex32.h"

constexpr int PostBackEntryCount = 51;  // commands 0..50
constexpr int CommandQueueSize = 128;

struct PostBackEntry {
    HWND window;   // receives the command's responses; null for none
    int timeout;   // seconds; 0 = never times out
};

// The registry indexed by command number 0..50.
PostBackEntry* PostBackTable();

// Trace record types of WriteCommandTrace.
enum CommandTraceType {
    TraceReceiveNone = 0,
    TraceReceive = 1,
    TraceAboutToTransmit = 2,
    TraceTransmitFailed = 3,
    TraceTransmitSuccess = 4
};

int SendCommandNow(int command, int length, const unsigned char* data, unsigned char* receiveBuffer);
int CheckCommandResponse(int* command, int* length, int* status);
int CheckCommandTimeout(int* command, int* status);
void WriteCommandTrace(int command, int length, const unsigned char* data, int status, int receiveLength,
                       int type);

// Queue: appends an entry (false when its data copy cannot be made).
bool AppendCommand(int command, int length, const unsigned char* data, unsigned char* receiveBuffer);
int SendNextQueuedCommand();
