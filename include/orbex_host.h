/*
 * orbex_host.h - what a Linux application needs around liborbex32: windows and
 * their message loop, thread timers, the message-box presenter, the main window
 * for alerts, the edition, the device and the drive map.
 *
 * Message model: a window belongs to the thread that created it. Posted messages
 * wait in that thread's queue in order; a message sent from another thread
 * blocks the sender until the owner has handled it (the waiting sender goes on
 * handling messages sent to itself). Thread timers become timer messages when
 * the thread's queue is otherwise empty. A thread with nothing to do blocks.
 *
 * Command results reach windows as AiMsgResponse. The receive buffer given to
 * AiQueueCommand (orbex32.h) has no size in the interface: it must hold the
 * longest reply plus one byte (the reply's checksum byte follows its data).
 */
#ifndef ORBEX_HOST_H
#define ORBEX_HOST_H

#include "orbex32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Messages ------------------------------------------------------------- */

enum {
    OrbexMsgNull = 0x0000,
    OrbexMsgDestroy = 0x0002,
    OrbexMsgQuit = 0x0012,
    OrbexMsgTimer = 0x0113,
    OrbexMsgUser = 0x0400
};

/* Flags of OrbexPeekMessage. */
enum { OrbexPeekNoRemove = 0, OrbexPeekRemove = 1 };

typedef LRESULT (*OrbexWindowProc)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
typedef void (*OrbexTimerProc)(HWND window, UINT message, uintptr_t timerId, uint32_t time);

typedef struct OrbexMsg {
    HWND window;      /* null for thread messages and thread timers */
    UINT message;
    WPARAM wParam;
    LPARAM lParam;    /* for OrbexMsgTimer of a thread timer: the timer procedure */
    uint32_t time;    /* milliseconds of a monotonic clock when the message was queued */
} OrbexMsg;

/* Creates a window owned by the calling thread; proc handles its messages.
 * Null when proc is null. */
ORBEX_API HWND OrbexCreateWindow(OrbexWindowProc proc, void* userData);
/* Destroys a window: it receives OrbexMsgDestroy, then stops being a window.
 * Messages still queued for it are dropped. Returns 1, or 0 if not a window. */
ORBEX_API int OrbexDestroyWindow(HWND window);
/* 1 while window names a live window. Any thread. */
ORBEX_API int OrbexIsWindow(HWND window);
ORBEX_API void* OrbexGetWindowUserData(HWND window);

/* Queues a message for window's thread; 1 queued, 0 if window is not a window. Any thread. */
ORBEX_API int OrbexPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
/* Queues a message for the calling thread's own queue (no window). */
ORBEX_API int OrbexPostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);
/* Delivers a message to window's procedure and returns its result. From another
 * thread it waits for the owner to handle it; 0 if window is not a window. */
ORBEX_API LRESULT OrbexSendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
/* Takes (flags OrbexPeekRemove) or looks at one message of the calling thread
 * whose number is in [first, last] (0, 0 = any), for window (null = any).
 * Messages sent from other threads are handled first. 1 if one was found. */
ORBEX_API int OrbexPeekMessage(OrbexMsg* msg, HWND window, UINT first, UINT last, UINT flags);
/* Waits for and takes one message; 0 when it is OrbexMsgQuit, else 1. */
ORBEX_API int OrbexGetMessage(OrbexMsg* msg, HWND window, UINT first, UINT last);
/* Calls the window procedure of msg (or the timer procedure of a timer message). */
ORBEX_API LRESULT OrbexDispatchMessage(const OrbexMsg* msg);
/* Kept for the shape of a Windows message loop; does nothing and returns 0. */
ORBEX_API int OrbexTranslateMessage(const OrbexMsg* msg);
/* Posts OrbexMsgQuit with the exit code to the calling thread. */
ORBEX_API void OrbexPostQuitMessage(int exitCode);
/* Handles every message that is due, waiting up to timeoutMs (0: none, -1: no
 * limit) for the first one. Returns the number handled; -1 if OrbexMsgQuit was
 * taken (it is posted again so that the outer loop sees it). Presenters and
 * tools call it in their own loops so that messages and ticks keep flowing. */
ORBEX_API int OrbexPumpMessages(int timeoutMs);

/* Starts a thread timer of the calling thread (window null) or a window timer.
 * Every periodMs a timer message is generated when the queue is otherwise
 * empty; dispatch calls proc (or the window procedure when proc is null).
 * Returns the timer identifier, 0 on failure. */
ORBEX_API uintptr_t OrbexSetTimer(HWND window, uintptr_t timerId, UINT periodMs, OrbexTimerProc proc);
ORBEX_API int OrbexKillTimer(HWND window, uintptr_t timerId);

/* ---- Message boxes -------------------------------------------------------- */

enum {
    OrbexBoxOk = 0x0000,
    OrbexBoxOkCancel = 0x0001,
    OrbexBoxRetryCancel = 0x0005,
    OrbexBoxIconError = 0x0010,
    OrbexBoxIconWarning = 0x0030,
    OrbexBoxIconInformation = 0x0040,
    OrbexBoxSystemModal = 0x1000
};
enum { OrbexIdOk = 1, OrbexIdCancel = 2, OrbexIdRetry = 4 };

/* A presenter shows one box and returns the button chosen (OrbexIdOk ...).
 * While it waits for the user it must keep the calling thread's messages and
 * timer ticks flowing (OrbexPumpMessages). Returning 0 means it failed. */
typedef int (*OrbexBoxPresenter)(void* context, HWND owner, const char* text, const char* caption,
                                 UINT style);
/* Installs the presenter for every box of the library; null restores the
 * headless default, which writes caption and text to standard error and
 * answers at once: OK, or Cancel where Retry/Cancel is offered. */
ORBEX_API void OrbexSetBoxPresenter(OrbexBoxPresenter presenter, void* context);
ORBEX_API int OrbexMessageBox(HWND owner, const char* text, const char* caption, UINT style);

/* ---- Beep ----------------------------------------------------------------- */

typedef void (*OrbexBeepHook)(void* context, UINT type);
/* Called on every beep of the library (the default sounds nothing). */
ORBEX_API void OrbexSetBeepHook(OrbexBeepHook hook, void* context);
/* Number of beeps since load. */
ORBEX_API unsigned long OrbexBeepCount(void);

/* ---- Application information ---------------------------------------------- */

/* The window that receives AiMsgAlert. */
ORBEX_API void OrbexSetMainWindow(HWND window);
ORBEX_API HWND OrbexGetMainWindow(void);
/* The edition answered by the edition query: nonzero for Delvaro, zero for
 * Sorrith. Default from ORBEX_EDITION ("delvaro" or "sorrith"), else Sorrith. */
ORBEX_API void OrbexSetEdition(int isVorl);

/* ---- Device and drives ---------------------------------------------------- */

/* The device opened by the next link installation; overrides ORBEX_DEVICE.
 * Null returns to ORBEX_DEVICE, whose default is "sim" (the simulated AI).
 * Names: "sim", "unix:PATH", "tcp:HOST:PORT". */
ORBEX_API void OrbexSetDevice(const char* deviceName);
ORBEX_API const char* OrbexGetDevice(void);
/* Maps a DOS drive letter to a host directory; overrides ORBEX_DRIVE_<LETTER>.
 * 1 on success, 0 if the directory cannot be opened. A null directory drops the
 * mapping (back to ORBEX_DRIVE_<LETTER>; for C: the current directory). */
ORBEX_API int OrbexMapDrive(char letter, const char* hostDirectory);
/* Writes the host path of a DOS name into out (size bytes); 1, or 0 when the
 * drive is unmapped or the name is unusable. Confinement is checked at open. */
ORBEX_API int OrbexDosToHostPath(const char* dosName, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ORBEX_HOST_H */
