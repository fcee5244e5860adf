// The command channel's own contract between its parts: sending and time-outs,
// the queue and event timer, and the built-in commands.
#pragma once

#include <cstddef>

#include "orbex32.h"
#include "platform/messages.h"

constexpr int PostBackEntryCount = 51;  // commands 0..50
constexpr int CommandQueueSize = 128;

struct PostBackEntry {
    HWND window;   // receives the command's responses; null for none
    int timeout;   // seconds; 0 = never times out
};

// Registry accesses, each whole under the registry's lock (a leaf lock, never
// held while calling out). Command numbers outside 0..50 have no entry: they
// read as {null, the default time-out} and writes to them are ignored.
PostBackEntry PostBackEntryAt(int command);
void SetPostBackWindow(int command, HWND window);
void SetPostBackEntry(int command, PostBackEntry entry);
// Stores timeout as the entry's time-out and returns the time-out it had.
int ExchangePostBackTimeout(int command, int timeout);
// Every entry: window null, time-out timeout.
void ResetPostBackTable(int timeout);
bool AnyPostBackWindow();

// The command named by CheckCommandResponse when there is nothing to post
// (a packet that arrived while the installed flag was 0).
constexpr int NoCommand = -2147483647 - 1;

// Trace record types of WriteCommandTrace.
enum CommandTraceType {
    TraceReceiveNone = 0,
    TraceReceive = 1,
    TraceAboutToTransmit = 2,
    TraceTransmitFailed = 3,
    TraceTransmitSuccess = 4
};

// receiveCapacity: the bytes receiveBuffer holds (data and checksum byte); a
// longer reply is read, dropped and logged.
int SendCommandNow(int command, int length, const unsigned char* data, unsigned char* receiveBuffer,
                   size_t receiveCapacity);
int CheckCommandResponse(int* command, int* length, int* status);
int CheckCommandTimeout(int* command, int* status);
void WriteCommandTrace(int command, int length, const unsigned char* data, int status, int receiveLength,
                       int type);

// The entries start-up puts in the link's table (link/upper.h says when
// each is called and under which lock).
// Channel 2 responses; 1 when a response or time-out was taken.
int PostCommandResult();
// Installation and removal: accept commands again after a close.
void CommandQueueClearClosing();
// The link has gone (removal, or the receive thread ended on a read error):
// the outstanding command and every queued one end with a posted result, and
// none of their buffers is written afterwards.
void CommandChannelLinkLost();

// The link has gone: clears the outstanding command (none is outstanding
// afterwards) and returns the one that was, or 0. Caller holds the critical
// section.
int EndOutstandingCommand();

// Threads waiting for the outstanding command to end or the link to go.
plat::WakeList& CommandWaiters();

// AiQueueCommand with the size of the receive buffer.
int QueueCommand(int command, int length, const void* data, void* receiveBuffer, size_t receiveCapacity);
// Queue: appends an entry (false when its data copy cannot be made: no
// memory, or FaultSeam::CommandCopy in platform/fault_seam.h).
bool AppendCommand(int command, int length, const unsigned char* data, unsigned char* receiveBuffer,
                   size_t receiveCapacity = LorqCommBufferSize);
int SendNextQueuedCommand();

// The size of each built-in command's receive buffer.
constexpr int BuiltinResponseBufferSize = 100;
namespace commands {
// ---- Test support (not exported) ----
// Stops the event timer (AiRemoveControlEventProc: a timer of the calling
// thread), then puts the command channel's state back as at load: no command
// outstanding or queued (the data of queued ones freed, nothing posted), no
// close requested, the default time-out 50 s and every post-back entry empty
// with time-out 0, the time-out status 0, no AiCommand in progress, no test
// seam armed. Call with no link installed.
void ResetForTests();
// Its pieces, each defined beside the state it resets.
void ResetQueueForTests();     // command_queue.cpp
void ResetSendingForTests();   // command_send.cpp
void ResetBuiltinsForTests();  // builtin.cpp
}  // namespace commands
