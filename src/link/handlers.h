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
// The link has gone (removal, or the receive thread ended on a read error):
// the outstanding command and every queued one end with a posted result, and
// none of their buffers is written afterwards. Called by the receive thread as
// it ends and by removal after the thread has ended; no lock held.
void CommandChannelLinkLost();
// Installation, before the receive thread starts: closes every filer file the
// board left open under the previous link (temporary files kept), one
// error-log line each; sends nothing. Installing thread; takes the critical
// section itself.
void FilerCloseAllForNewLink();
