/**
 * @file orbex_host.h
 * @brief What a Linux application needs around liborbex32: windows and their
 * message loop, thread timers, the message-box presenter, the main window for
 * alerts, the edition, the device and the drive map.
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

/**
 * @defgroup host_messages Windows, messages and timers
 * @brief The message layer: windows owned by threads, per-thread queues,
 * sent messages, the message loop and timers.
 *
 * Handles are never reused: a destroyed window's handle stays invalid for the
 * life of the process, and OrbexIsWindow on any pointer value is safe. When a
 * thread ends, its windows stop being windows. "Own" below means: acts on the
 * calling thread's queue.
 * @{
 */

/** Message numbers of the layer; the library's own are in orbex32.h. */
enum {
    OrbexMsgNull = 0x0000,    /**< no message */
    OrbexMsgDestroy = 0x0002, /**< sent to a window as it is destroyed */
    OrbexMsgQuit = 0x0012,    /**< ends the message loop: OrbexGetMessage returns 0; wParam = exit code */
    OrbexMsgTimer = 0x0113,   /**< a timer tick: wParam = timer identifier, lParam = timer procedure (or 0) */
    OrbexMsgUser = 0x0400     /**< first number free for the application's own messages */
};

/** Flags of OrbexPeekMessage. */
enum {
    OrbexPeekNoRemove = 0, /**< leave the message in the queue */
    OrbexPeekRemove = 1    /**< take the message out of the queue */
};

/** A window procedure: handles one message of its window, on the window's thread. */
typedef LRESULT (*OrbexWindowProc)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
/** A timer procedure: called by OrbexDispatchMessage for a tick of its timer. */
typedef void (*OrbexTimerProc)(HWND window, UINT message, uintptr_t timerId, uint32_t time);

/** One message, as OrbexPeekMessage and OrbexGetMessage hand it out. */
typedef struct OrbexMsg {
    HWND window;      /**< null for thread messages and thread timers */
    UINT message;     /**< the message number */
    WPARAM wParam;    /**< first parameter */
    LPARAM lParam;    /**< second parameter; for OrbexMsgTimer of a timer with a procedure: the procedure */
    uint32_t time;    /**< milliseconds of a monotonic clock when the message was queued, cut to 32 bits */
} OrbexMsg;

/**
 * Creates a window owned by the calling thread.
 * @param proc handles the window's messages, always on this thread
 * @param userData any pointer, returned by OrbexGetWindowUserData
 * @return the window; null when proc is null
 */
ORBEX_API HWND OrbexCreateWindow(OrbexWindowProc proc, void* userData);
/**
 * Destroys a window: it receives OrbexMsgDestroy (sent to its owner thread if
 * need be), then stops being a window. Its queued messages and timers are
 * dropped; senders waiting on it get 0. Any thread.
 * @param window the window
 * @return 1, or 0 if window is not a window
 */
ORBEX_API int OrbexDestroyWindow(HWND window);
/**
 * Whether a handle names a live window. Any thread; safe on any pointer value.
 * @param window the handle to check
 * @return 1 while window names a live window, else 0
 */
ORBEX_API int OrbexIsWindow(HWND window);
/**
 * The user data of a window. Any thread.
 * @param window the window
 * @return the pointer given to OrbexCreateWindow; null if window is not a window
 */
ORBEX_API void* OrbexGetWindowUserData(HWND window);

/**
 * Queues a message for window's thread. Any thread.
 * @param window the window
 * @param message the message number
 * @param wParam first parameter
 * @param lParam second parameter
 * @return 1 queued, 0 if window is not a window
 */
ORBEX_API int OrbexPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
/**
 * Queues a message with no window in the calling thread's own queue.
 * @param message the message number
 * @param wParam first parameter
 * @param lParam second parameter
 * @return 1 queued, 0 not
 */
ORBEX_API int OrbexPostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);
/**
 * Delivers a message to window's procedure and returns its result. On the
 * owner thread it calls the procedure directly; from another thread it waits
 * until the owner has handled it, handling messages sent to the caller
 * meanwhile. Any thread.
 * @param window the window
 * @param message the message number
 * @param wParam first parameter
 * @param lParam second parameter
 * @return the procedure's result; 0 if window is not (or stops being) a window
 */
ORBEX_API LRESULT OrbexSendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
/**
 * Handles the messages sent to the calling thread, then takes or looks at the
 * first of its messages that matches: posted messages in order, then a
 * pending quit, then due timer ticks. Never waits. Own thread.
 * @param msg receives the message
 * @param window only messages for this window; null for any
 * @param first lowest message number; first and last both 0 for any
 * @param last highest message number
 * @param flags OrbexPeekRemove takes the message, OrbexPeekNoRemove leaves it
 * @return 1 if a message was found, else 0
 */
ORBEX_API int OrbexPeekMessage(OrbexMsg* msg, HWND window, UINT first, UINT last, UINT flags);
/**
 * Waits for and takes one message, as OrbexPeekMessage with OrbexPeekRemove
 * would, handling sent messages while it waits. Own thread.
 * @param msg receives the message
 * @param window only messages for this window; null for any
 * @param first lowest message number; first and last both 0 for any
 * @param last highest message number
 * @return 0 when it is OrbexMsgQuit, 1 for any other message; -1 if window is
 * not a live window of this thread or msg is null
 */
ORBEX_API int OrbexGetMessage(OrbexMsg* msg, HWND window, UINT first, UINT last);
/**
 * Calls the timer procedure of a timer tick, or the window procedure of a
 * window message. A tick of a timer killed since it was taken calls nothing.
 * Own thread.
 * @param msg the message
 * @return the procedure's result; 0 for a timer procedure or no procedure
 */
ORBEX_API LRESULT OrbexDispatchMessage(const OrbexMsg* msg);
/**
 * Kept for the shape of a Windows message loop; does nothing.
 * @param msg ignored
 * @return 0
 */
ORBEX_API int OrbexTranslateMessage(const OrbexMsg* msg);
/**
 * Posts OrbexMsgQuit with the exit code to the calling thread: its
 * OrbexGetMessage returns 0 once the posted messages are done.
 * @param exitCode wParam of the quit message
 */
ORBEX_API void OrbexPostQuitMessage(int exitCode);
/**
 * Handles every message that is due, waiting up to timeoutMs for the first
 * one. Presenters and programs with loops of their own (a terminal interface,
 * a socket server) call it so that messages and timer ticks keep flowing.
 * Own thread.
 * @param timeoutMs 0 does not wait, -1 waits without limit
 * @return the number handled; -1 if OrbexMsgQuit was taken (it is posted again
 * so that the outer loop sees it)
 */
ORBEX_API int OrbexPumpMessages(int timeoutMs);

/**
 * Starts or restarts a timer. Every periodMs a tick is generated when the
 * queue is otherwise empty; at most one tick is pending, and ticks missed
 * while the thread was busy are not made up. Periods below 10 ms count as
 * 10 ms.
 * @param window null for a thread timer of the calling thread; a window for a
 * window timer, which runs on that window's thread and ends with it
 * @param timerId a thread timer: 0, or an identifier the thread has no timer
 * under, gets a fresh identifier (1 to 0xFFFF), an existing one restarts that
 * timer; a window timer: the nonzero identifier
 * @param periodMs the period in milliseconds
 * @param proc called on dispatch; null for a window timer calls the window
 * procedure with OrbexMsgTimer and wParam = the identifier
 * @return the timer identifier, 0 on failure
 */
ORBEX_API uintptr_t OrbexSetTimer(HWND window, uintptr_t timerId, UINT periodMs, OrbexTimerProc proc);
/**
 * Stops a timer.
 * @param window null for a thread timer of the calling thread, else the timer's window
 * @param timerId the identifier OrbexSetTimer returned
 * @return 1 if the timer ran and is now stopped, else 0
 */
ORBEX_API int OrbexKillTimer(HWND window, uintptr_t timerId);

/** @} */

/**
 * @defgroup host_boxes Message boxes
 * @brief Every box of the library goes through OrbexMessageBox and the
 * presenter the application installed.
 * @{
 */

/** Styles of a box: one set of buttons, optionally an icon and system-modal. */
enum {
    OrbexBoxOk = 0x0000,              /**< an OK button */
    OrbexBoxOkCancel = 0x0001,        /**< OK and Cancel */
    OrbexBoxRetryCancel = 0x0005,     /**< Retry and Cancel */
    OrbexBoxIconError = 0x0010,       /**< the error icon */
    OrbexBoxIconWarning = 0x0030,     /**< the warning icon */
    OrbexBoxIconInformation = 0x0040, /**< the information icon */
    OrbexBoxSystemModal = 0x1000      /**< system-modal (the alert boxes) */
};
/** Buttons a presenter answers with. */
enum {
    OrbexIdOk = 1,     /**< OK */
    OrbexIdCancel = 2, /**< Cancel */
    OrbexIdRetry = 4   /**< Retry */
};

/**
 * A presenter shows one box and returns the button chosen (OrbexIdOk ...).
 * It is called on the thread that shows the box, mostly the application's,
 * but the receive thread shows its own start-up failures: it must be callable
 * from any thread. While it waits for the user it must keep the calling
 * thread's messages and timer ticks flowing (OrbexPumpMessages), as a modal
 * box does. Returning 0 means it failed: the box is then also written to
 * standard error.
 */
typedef int (*OrbexBoxPresenter)(void* context, HWND owner, const char* text, const char* caption,
                                 UINT style);
/**
 * Installs the presenter for every box of the library. Waits until boxes the
 * old presenter shows on other threads have closed, so its context may be
 * freed right after; meanwhile it handles messages sent to the calling thread
 * (posted ones wait), so a presenter that sends to this thread can finish.
 * @param presenter the presenter; null restores the headless default, which
 * writes caption and text to standard error and answers at once: Cancel where
 * OK/Cancel or Retry/Cancel is offered, else OK
 * @param context passed to every call of the presenter
 */
ORBEX_API void OrbexSetBoxPresenter(OrbexBoxPresenter presenter, void* context);
/**
 * Shows a box through the presenter.
 * @param owner the window that owns the box; may be null
 * @param text the text
 * @param caption the caption
 * @param style OrbexBoxOk ... with icon and modality flags
 * @return the button chosen, or 0 when the presenter failed
 */
ORBEX_API int OrbexMessageBox(HWND owner, const char* text, const char* caption, UINT style);

/** @} */

/**
 * @defgroup host_beep Beep
 * @brief The beep that comes with many error-log lines.
 * @{
 */

/** Called on every beep, on whichever thread beeps (the receive thread too): keep it short. */
typedef void (*OrbexBeepHook)(void* context, UINT type);
/**
 * Installs the function called on every beep of the library. With none,
 * nothing sounds.
 * @param hook the hook; null removes it
 * @param context passed to every call of the hook
 */
ORBEX_API void OrbexSetBeepHook(OrbexBeepHook hook, void* context);
/**
 * The number of beeps so far.
 * @return the number of beeps since the library was loaded
 */
ORBEX_API unsigned long OrbexBeepCount(void);

/** @} */

/**
 * @defgroup host_diagnostics Diagnostics
 * @brief What the library has to say outside its logs: a log that cannot be
 * written, a device that cannot be opened, a doubtful setting in AI.INI, a
 * drive mapped to a directory that cannot be opened.
 *
 * Without a hook, errors go to standard error (as `orbex32: TEXT`) always;
 * warnings and notes go there only while the environment variable
 * `ORBEX_DEBUG` is set to anything but empty or `0` (read at each diagnostic).
 * @{
 */

/** Levels of a diagnostic. */
enum {
    OrbexDiagError = 1,   /**< something is being lost, such as log lines that cannot be written */
    OrbexDiagWarning = 2, /**< an operation failed and the caller is told otherwise too, such as a device open;
                               or something is likely a mistake, such as an AI.INI value that is not a number or
                               a drive's missing directory */
    OrbexDiagNote = 3     /**< for following what the library does */
};

/** Receives one diagnostic, on whichever thread has it (the receive thread too): keep it short. */
typedef void (*OrbexDiagnosticHook)(void* context, int level, const char* text);
/**
 * Installs the function that receives every diagnostic of the library, of
 * every level, in place of standard error.
 * @param hook the hook; null returns to standard error
 * @param context passed to every call of the hook
 */
ORBEX_API void OrbexSetDiagnosticHook(OrbexDiagnosticHook hook, void* context);

/** @} */

/**
 * @defgroup host_app Application information
 * @brief The main window that receives alerts, and the edition that names
 * the product in several captions.
 * @{
 */

/**
 * Names the window that receives AiMsgAlert (alerts of the receive thread and
 * the filer). Until it is set, alerts are lost. Its handler should call
 * AiErrorMessageBoxMsg with its own window and the wParam.
 * @param window the main window
 */
ORBEX_API void OrbexSetMainWindow(HWND window);
/**
 * The main window.
 * @return the window set by OrbexSetMainWindow, or null
 */
ORBEX_API HWND OrbexGetMainWindow(void);
/**
 * Chooses the edition for the product names in captions. Without this call
 * the environment variable `ORBEX_EDITION` decides at each use: `delvaro` (any
 * case) for Delvaro, anything else or unset for Sorrith.
 * @param isVorl nonzero for the Delvaro edition, zero for the Sorrith edition
 */
ORBEX_API void OrbexSetEdition(int isVorl);
/**
 * The version of the library in use, which may be newer than the headers an
 * application was built with (ORBEX_VERSION_STRING).
 * @return "MAJOR.MINOR.PATCH"; a static string
 */
ORBEX_API const char* OrbexVersion(void);

/** @} */

/**
 * @defgroup host_device Device and drives
 * @brief Which device the link opens, and where each DOS drive letter lives
 * on the host.
 * @{
 */

/**
 * Sets the device opened by the next link installation; overrides the
 * environment variable `ORBEX_DEVICE`, whose default is `sim` (the simulated
 * AI). Names: `sim`, `unix:PATH`, `tcp:HOST:PORT`.
 * @param deviceName the device name (copied); null returns to `ORBEX_DEVICE`
 */
ORBEX_API void OrbexSetDevice(const char* deviceName);
/**
 * The device the next link installation opens: OrbexSetDevice, else `ORBEX_DEVICE`, else `sim`.
 * @return the device name in force; the string stays valid until the calling
 * thread calls this again
 */
ORBEX_API const char* OrbexGetDevice(void);
/**
 * Why the device could not be opened: the latest failed open of the process
 * (from any thread), with the device, the operation and the system's reason,
 * such as `cannot connect to unix:/run/ai.sock: No such file or directory (is
 * orbex-aisim running?)` or `no such device type "unx" (known: sim, tcp,
 * unix)`. A successful open empties it. When a link installation cannot open
 * its device, the same text goes to `C:\AiError.Log` as `Device: TEXT` and to
 * the diagnostic hook as a warning. Any thread.
 * @return the text, "" when the latest open succeeded or none has failed; the
 * string stays valid until the calling thread calls this again
 */
ORBEX_API const char* OrbexDeviceError(void);
/**
 * Checks the form of a device name without opening it: a known device type,
 * a path after `unix:`, a host and a port after `tcp:`. Any thread.
 * @param deviceName the device name to check; null checks the one in force
 * (OrbexGetDevice)
 * @return null when the name is well formed, else why not (as
 * OrbexDeviceError words it); the string stays valid until the calling thread
 * calls this again
 */
ORBEX_API const char* OrbexCheckDevice(const char* deviceName);
/**
 * Maps a DOS drive letter to a host directory, which is opened at once;
 * overrides the environment variable `ORBEX_DRIVE_<LETTER>`. Every name on the
 * drive is then resolved beneath that directory and can never leave it.
 * @param letter the drive letter, either case
 * @param hostDirectory the directory; null drops the mapping (back to
 * `ORBEX_DRIVE_<LETTER>`; for C: the current directory)
 * @return 1 on success, 0 if the directory cannot be opened (then told once
 * per drive and directory as an ::OrbexDiagWarning diagnostic)
 */
ORBEX_API int OrbexMapDrive(char letter, const char* hostDirectory);
/**
 * Writes the host path of a DOS name. Confinement is not checked here; the
 * open checks it.
 * @param dosName the DOS name, such as `C:\AiError.Log`
 * @param out receives the zero-terminated host path
 * @param size bytes available at out
 * @return 1; 0 when the drive is unmapped, the name is unusable or out is too small
 */
ORBEX_API int OrbexDosToHostPath(const char* dosName, char* out, size_t size);

/** @} */

/**
 * @name Commands with a sized reply buffer
 * @{
 */

/**
 * AiQueueCommand with the size of the reply buffer: an extended reply whose
 * data and checksum byte do not fit is read from the link and dropped, with an
 * error-log line, and the command ends as for a corrupt reply.
 * @param command the command number
 * @param length data bytes, 0 to 65535
 * @param data the data (copied when the command is queued); may be null when length is 0
 * @param receiveBuffer gets an extended reply's data and its checksum byte;
 * null takes no data
 * @param receiveBufferSize bytes at receiveBuffer (ignored when it is null)
 * @return as AiQueueCommand
 */
ORBEX_API int OrbexQueueCommandSized(int command, int length, const void* data, void* receiveBuffer,
                                     size_t receiveBufferSize);
/**
 * Reads the record an AiMsgResponse carries in lParam (an AiResponseRecord,
 * or for the heartbeat an AiHeartbeatRecord, read as the same two ints). The
 * library writes the record again at the next post, possibly from another
 * thread; this read is synchronised with those writes, a plain read is not.
 * @param lParam the message's lParam
 * @return a copy of the record; {0, 0} for a null lParam
 */
ORBEX_API AiResponseRecord OrbexReadResponseRecord(LPARAM lParam);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ORBEX_HOST_H */
