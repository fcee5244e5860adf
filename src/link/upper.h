// The link layer's calls into the parts above it. Dispatch hands the board's
// requests to the kernel, the filer, the console and the command channel, and
// installation and removal reset their state; the link reaches them only
// through this one table, so that it links nothing above itself. Start-up
// installs the library's table when the library loads; tests install tables
// of their own (recording ones, or real parts beside recording ones).
//
// Each entry says which thread calls it, which lock is held, and what the
// link does when the entry is null (a link without that service). The table
// is read again at every call, so a table installed while the link runs
// serves from the next call on.
#pragma once

#include "orbex32.h"

namespace lorq {

struct UpperHooks {
    // A verified channel 1 (kernel) request. Called by LorqCallBack: the
    // receive thread, critical section held. Must answer the board and end
    // the request (channel ready, checksum and rxLength 0, LorqEndOfCommand).
    // Null: answered StatusBadCommand, logged, ended.
    void (*kernelRequest)(HWND window, int channel, int command, LorqChannel* table);

    // A verified request on a filer channel (4..103); holdOpen is the
    // HoldOpen setting the link passes on (1). Receive thread, critical
    // section held; ends the request as kernelRequest does. Null: answered
    // StatusBadCommand, logged, ended.
    void (*filerRequest)(HWND window, int channel, int command, LorqChannel* table, int holdOpen);

    // The filer activity flag (AiGetFilerStatus): set to 1 before each filer
    // request is handed on. Receive thread, critical section held; must not
    // block. Null: no flag is kept.
    void (*setFilerStatus)(int status);

    // A verified channel 2 packet: the response to the outstanding host
    // command. Receive thread, critical section held. Returns 1 when a
    // response or time-out was taken, and ends the packet (LorqFinished or
    // LorqEndOfCommand). Null: the command is ended on the link (forced
    // LorqFinished, so that the next one can go out), the packet logged as
    // discarded, 0.
    int (*commandResponse)();

    // A character from the board on channel 3, taken whatever its checksum.
    // Receive thread, critical section held; must not end the packet (dispatch
    // does). Null: the character is dropped.
    void (*consoleChar)(unsigned char character);

    // Installation, once the channels are prepared: the console's ring back to
    // its installed indexes. Installing thread, critical section held. Null:
    // nothing.
    void (*resetConsoleRing)();

    // Installation and removal, first of all: the command queue accepts
    // commands again after a close. Installing or removing thread, no lock
    // held. Null: nothing.
    void (*clearCommandClosing)();

    // The link has gone (removal, or the receive thread ended on a read
    // error): the outstanding command and every queued one end with a posted
    // result, and none of their buffers is written afterwards. Called by the
    // receive thread as it ends and by removal after the thread has ended; no
    // lock held (the entry takes the critical section itself). Null: nothing.
    void (*commandLinkLost)();

    // Installation, before the receive thread starts: closes every filer file
    // the board left open under the previous link, one error-log line each;
    // sends nothing. Installing thread, no lock held (the entry takes the
    // critical section itself). Null: nothing.
    void (*closeFilerFiles)();
};

// Installs hooks, or the link's own behaviour for every entry when null, and
// returns the table installed before. The table must stay valid until it is
// replaced and every call made through it has returned: install tables of
// static storage. Any thread.
const UpperHooks* InstallUpperHooks(const UpperHooks* hooks);
// The table installed now, or null.
const UpperHooks* InstalledUpperHooks();

// The link's own calls through the installed table, each falling back to the
// behaviour its entry describes above.
namespace upper {
void KernelRequest(HWND window, int channel, int command, LorqChannel* table);
void FilerRequest(HWND window, int channel, int command, LorqChannel* table, int holdOpen);
void SetFilerStatus(int status);
int CommandResponse();
void ConsoleChar(unsigned char character);
void ResetConsoleRing();
void ClearCommandClosing();
void CommandLinkLost();
void CloseFilerFiles();
}  // namespace upper

}  // namespace lorq
