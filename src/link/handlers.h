// The few entry points above the link layer that it calls: dispatch routes
// packets to the kernel, filer, console and command handlers, and installation
// resets the console ring, the closing flag of the command queue and the
// filer's file table. Link tests link recording stand-ins for these instead of
// the services.
#pragma once

#include "orbex32.h"

// Channel 1 requests (receive thread, critical section held).
void KernelDispatch(HWND window, int channel, int command, LorqChannel* table);
// Channels 4..103 requests (receive thread, critical section held).
void FilerDispatch(HWND window, int channel, int command, LorqChannel* table, int holdOpen);
// Channel 2 responses; 1 when a response or time-out was taken.
int PostCommandResult();
// Channel 3 characters from the AI; does not signal End-of-Command.
void EngConAppendChar(unsigned char character);
// Installation: ring indexes back to their installed values.
void EngConResetRing();
// Installation and removal: accept commands again after a close.
void CommandQueueClearClosing();
// Installation: closes every filer file the board left open under the previous
// link (temporary files kept), one error-log line each; sends nothing. Called
// on the installing application thread, which holds the critical section.
void FilerCloseAllForNewLink();
