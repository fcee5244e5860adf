/**
 * @file orbex32.h
 * @brief The exported interface of liborbex32, the host library through which
 * a mass-spectrometer data system talks to its Acquisition Interface (AI).
 *
 * Every function here keeps the name, arguments and results of the Windows
 * library. On Linux there is one calling convention; ORBEX_CALL holds it so a
 * Windows build could set `__stdcall` in one place.
 *
 * Threads: unless a comment says otherwise, call these from the application's
 * thread (the one that runs the message loop and installed the event timer).
 *
 * File names in these comments are DOS names: `C:\AiError.Log` is the file
 * `AiError.Log` in the directory drive C: maps to (orbex_host.h, OrbexMapDrive).
 */
#ifndef ORBEX32_H
#define ORBEX32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup orbex32_build Build macros
 * @brief Visibility, calling convention and format checking of the declarations.
 * @{
 */

/**
 * @def ORBEX_API
 * @brief Marks an exported function: default visibility while the library is
 * built (ORBEX_BUILDING_LIBRARY), nothing for an application. Define it before
 * including the header to override.
 */
#ifndef ORBEX_API
#  if defined(ORBEX_BUILDING_LIBRARY)
#    define ORBEX_API __attribute__((visibility("default")))
#  else
#    define ORBEX_API
#  endif
#endif

/**
 * @def ORBEX_CALL
 * @brief The calling convention of every exported function: empty on Linux
 * (plain, undecorated names), `__stdcall` on Windows.
 */
#ifndef ORBEX_CALL
#  define ORBEX_CALL
#endif

/**
 * @def ORBEX_PRINTF
 * @brief Lets GCC and Clang check the format string and arguments of the two
 * log writers; empty for other compilers.
 */
#if defined(__GNUC__)
#  define ORBEX_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#  define ORBEX_PRINTF(fmt, first)
#endif

/** @} */

/**
 * @defgroup orbex32_version Version
 * @brief The version of these headers; OrbexVersion (orbex_host.h) gives the
 * library's. A test keeps them in step with the CMake project version.
 * @{
 */

/** Major version: changes with an incompatible change of the interface. */
#define ORBEX_VERSION_MAJOR 1
/** Minor version: changes when functions are added. */
#define ORBEX_VERSION_MINOR 0
/** Patch version: changes with fixes alone. */
#define ORBEX_VERSION_PATCH 0
/** The version as text, "MAJOR.MINOR.PATCH". */
#define ORBEX_VERSION_STRING "1.0.0"

/** @} */

/**
 * @defgroup orbex32_values Channels, status bytes and host results
 * @brief Window types, channel numbers, the status bytes the host answers to
 * the AI and the negative results of the command primitives.
 * @{
 */

#ifndef ORBEX_NO_WIN_TYPES
/** Opaque window handle (orbex_host.h creates windows). Define
 * ORBEX_NO_WIN_TYPES to take these five types from elsewhere. */
typedef struct OrbexWindowRec* HWND;
/** Unsigned, pointer-sized message parameter. */
typedef uintptr_t WPARAM;
/** Signed, pointer-sized message parameter; several messages carry addresses. */
typedef intptr_t LPARAM;
/** Signed, pointer-sized result of a window procedure. */
typedef intptr_t LRESULT;
/** Message number. */
typedef unsigned int UINT;
#endif

/** Logical channels of the link and the size of the shared buffer. */
enum {
    LorqChannelCount = 104,    /**< records in a channel table, channels 0..103 */
    KernelChannel = 1,         /**< kernel requests from the AI: date and time, messages, close all */
    CommandChannel = 2,        /**< host commands and their responses */
    EngConChannel = 3,         /**< engineering-console characters, both ways */
    FirstFilerChannel = 4,     /**< first filer channel; filer slot = channel - 4 */
    LastFilerChannel = 103,    /**< last filer channel */
    LorqCommBufferSize = 32768 /**< the shared communications buffer, bytes */
};

/** Status bytes the host answers to the AI (byte 1 of a reply). */
enum {
    StatusOk = 0,            /**< the request was carried out */
    StatusBadCommand = 240,  /**< unknown command on the channel */
    StatusBadMode = 247,     /**< unknown open mode */
    StatusNoData = 248,      /**< no data where some were needed (empty message, null block size) */
    StatusNotOpen = 249,     /**< the filer slot has no open file */
    StatusAlreadyOpen = 250, /**< the filer slot already has an open file */
    StatusIoError = 251      /**< the host file operation failed */
};

/** Host-side results of the command primitives. */
enum {
    ResultBusy = -1,       /**< a command is already outstanding */
    ResultSendFailed = -6, /**< refused: an AI request is being handled, no link, or bad arguments */
    ResultTimeout = -7     /**< the command's time-out passed before its response came */
};

/** @} */

/**
 * @defgroup orbex32_channel The channel record
 * @brief LorqChannel, one per logical channel, in a table the application supplies.
 * @{
 */

/**
 * One record per logical channel; a channel table holds LorqChannelCount of
 * them. The field order and integer widths are those of the 32-bit interface;
 * pointers are native, so the record is larger than 28 bytes on a 64-bit
 * platform. Size tables with `sizeof(LorqChannel)`.
 */
typedef struct LorqChannel {
    int32_t reserved;         /**< never read or written by the library */
    uint32_t ready;           /**< channel state: on channels other than 2, 1 idle and 0 while a request is handled; on channel 2, 1 while the command awaits its response */
    int16_t command;          /**< byte 1 of the last packet received (command, or status of a response), 0..255 */
    int16_t parameter;        /**< byte 2 of the last normal packet received */
    int16_t checksum;         /**< running checksum, the seed of the next reply */
    int16_t txLength;         /**< data bytes of the host command; 0 = normal packet */
    unsigned char* txData;    /**< data to transmit */
    int16_t rxLength;         /**< data length of the extended packet received; 0 for a normal packet */
    unsigned char* rxBuffer;  /**< receives extended data followed by the checksum byte */
} LorqChannel;

/** @} */

/**
 * @defgroup orbex32_messages Window messages and their records
 * @brief The messages the library sends and posts to the application's
 * windows, the values they carry and the records behind them.
 *
 * The records that lParam points to are library storage, overwritten by the
 * next message of the same kind: read them while handling the message.
 * @{
 */

/** Window messages of the library. */
enum {
    AiMsgAlert = 1529,    /**< posted to the main window: wParam = alert type (AlertHardware ...), lParam = 0 */
    AiMsgResponse = 2024, /**< posted: wParam = command, lParam = AiResponseRecord*; for wParam 0, the heartbeat, an AiHeartbeatRecord* */
    AiMsgHandOver = 2025  /**< sent: wParam = command, lParam = AiHandOverRecord* of the newcomer; answer 0 to keep the registration or the address of an AiHandOverRecord to put in its place */
};

/** Alert types carried by AiMsgAlert. */
enum {
    AlertHardware = 1,     /**< the instrument electronics or the link failed (receive errors) */
    AlertTuneHardware = 2, /**< the same, in the tuning application's words (caption "Tune") */
    AlertDiskWrite = 3,    /**< a filer write or directory creation failed: disk full or faulty */
    AlertCorruptComms = 4  /**< a filer write reached a slot with no open file: corrupt communications */
};

/** Transputer types written by LorqIdentifyTp. */
enum {
    TransputerT800 = 1,  /**< a T800: boot files ending in `8.TP` */
    TransputerOther = 2, /**< the other kind: boot files ending in `.TP` */
    TransputerT425 = 3   /**< a T425: boot files ending in `M.TP` */
};

/** Built-in command numbers (AiCommand, AiCmdResponse, AiSetParaValue). */
enum {
    CmdHalt = 5,              /**< halt the AI's software */
    CmdBootFileVersion = 12,  /**< the version text of the boot file that runs */
    CmdSetParaValue = 28,     /**< set a parameter value (AiSetParaValue) */
    CmdClose = 29,            /**< close: the queue refuses further commands until the next installation */
    CmdVerifySerialComms = 31 /**< report the serial ports and the devices found on them */
};

/** lParam of AiMsgResponse: the result of a command. */
typedef struct AiResponseRecord {
    int32_t status;  /**< response status byte 0..255, or ResultTimeout */
    int32_t length;  /**< data bytes of the response; 0 for a normal packet and a time-out */
} AiResponseRecord;

/** lParam of the heartbeat AiMsgResponse (wParam 0), posted every 200 ms. */
typedef struct AiHeartbeatRecord {
    int32_t zero;    /**< always 0 */
    int32_t time;    /**< seconds of the library clock at the heartbeat */
} AiHeartbeatRecord;

/** lParam of AiMsgHandOver, and the record its handler may answer with. */
typedef struct AiHandOverRecord {
    HWND window;     /**< the window that asks for the registration, or that is to receive it */
    int32_t timeout; /**< the command's time-out in seconds; 0 in the request */
} AiHandOverRecord;

/** The application information record of the Windows library: only
 * mainWindow is meaningful. On Linux the main window is set with
 * OrbexSetMainWindow (orbex_host.h); no exported function takes the record. */
typedef struct ApplicationInfo {
    HWND mainWindow;                       /**< the window that receives AiMsgAlert */
    unsigned char rest[960 - sizeof(HWND)]; /**< the rest of the 960 bytes, never read */
} ApplicationInfo;

/**
 * The application's acquisition progress record, laid out by byte offset.
 * The application bytes belong to the application; the library never touches
 * them. Register it with AiSaveScanInfo.
 */
typedef struct ScanInfo {
    int8_t status;               /**< offset 0: acquisition status, read by AiScanStatus */
    unsigned char appBytes1[3];  /**< offsets 1..3: the application's */
    int16_t scanNumber;          /**< offset 4: read by AiScanNumber */
    unsigned char appBytes2[30]; /**< offsets 6..35: the application's */
    int16_t sampleNumber;        /**< offset 36: read by AiSampleNumber; AiSaveScanInfo adds the sequence offset */
    int16_t bottleNumber;        /**< offset 38: read by AiBottleNumber */
    unsigned char appBytes3[8];  /**< offsets 40..47: the application's */
    char fileName[260];          /**< offset 48: zero-terminated data file name, returned by AiFileName */
} ScanInfo;

/** @} */

/**
 * @defgroup orbex32_dispatch Receive dispatch
 * @brief How a packet from the AI reaches its channel's handler, and
 * End-of-Command, which lets the receive thread read the next packet.
 * @{
 */

/**
 * Checks one received packet and routes it to its channel's handler (kernel,
 * command result, console ring, filer). Called by the receive thread with the
 * library's critical section held; the packet's header and data are already in
 * the channel's record. A packet that fails its checksum is logged and dropped.
 * @param window the window given at link installation, passed to the handlers
 * @param channel channel number from byte 0 (bit 7 cleared)
 * @param command byte 1 of the packet
 * @param parameter byte 2 of a normal packet
 * @param rxChecksum byte 3 of a normal packet (an extended packet's checksum byte follows its data in rxBuffer)
 * @param table the channel table; with none, the packet is only ended
 * @return 0; for a response on channel 2, 1 when it was taken as the outstanding command's result
 */
ORBEX_API int ORBEX_CALL LorqCallBack(HWND window, uint16_t channel, uint16_t command,
                                      uint16_t parameter, uint16_t rxChecksum, LorqChannel* table);
/**
 * Signals End-of-Command and clears the processing flag, so that the receive
 * thread reads the next packet. Every handler of an AI packet ends with it.
 * Any thread.
 * @return 0
 */
ORBEX_API int16_t ORBEX_CALL LorqEndOfCommand(void);
/**
 * The channel and command of the last packet handed to LorqCallBack.
 * @param channel receives the channel; may be null
 * @param command receives the command byte; may be null
 */
ORBEX_API void ORBEX_CALL AiGetLorqCallBack(uint16_t* channel, uint16_t* command);
/**
 * Whether an AI request is being handled; while it is, the host sends no
 * command. Any thread.
 * @return 1 while an AI request is being handled, else 0
 */
ORBEX_API int ORBEX_CALL AiLorqProcessing(void);

/** @} */

/**
 * @defgroup orbex32_transmit Transmission
 * @brief The primitives that put packets on the link, the write time-out and
 * the link counters.
 *
 * Each primitive runs inside the library's critical section, so a packet is
 * whole on the wire whichever thread sends it; hold the critical section
 * around the two calls of an extended reply. A block the device refuses is
 * offered again until the write time-out has passed.
 * @{
 */

/**
 * Whether the command channel is free for a new host command.
 * @return 1 while no host command is outstanding, else 0
 */
ORBEX_API int ORBEX_CALL LorqCmdReady(void);
/**
 * Sends a host command: a normal packet with no data or with the one data
 * byte as its parameter, an extended packet for two bytes or more. The
 * command stays outstanding until LorqFinished.
 * @param channel the command channel, CommandChannel
 * @param command the command number, byte 1 of the packet
 * @param length data bytes, 0 to 65535
 * @param data the data; may be null when length is 0; must stay valid until the call returns
 * @param unused ignored
 * @param responseBuffer receives an extended response's data followed by its checksum byte; null takes no data
 * @return 0 sent; ResultBusy a command is outstanding; ResultSendFailed refused (an AI request is being handled, no link, bad channel or length)
 */
ORBEX_API int ORBEX_CALL LorqSendCmd(int channel, int command, int length, const unsigned char* data,
                                     int unused, unsigned char* responseBuffer);
/**
 * Ends the outstanding command once its response is in, and signals
 * End-of-Command.
 * @param channel the command channel, CommandChannel
 * @param status receives the response's status byte; may be null
 * @param length receives the response's data length (0 for a normal packet); may be null
 * @param force nonzero ends the command at once, response or not
 * @return 1 finished, 0 no response yet (or no link)
 */
ORBEX_API int ORBEX_CALL LorqFinished(int channel, int* status, int* length, int force);
/**
 * Sends the normal reply `channel, result, 0, checksum`, the checksum seeded
 * with the record's running value (which it then holds).
 * @param record the channel's record
 * @param channel the channel of the reply
 * @param result the status byte (StatusOk ...)
 * @return 1 written, 0 not (null record, no link, write time-out)
 */
ORBEX_API int ORBEX_CALL LorqWriteResult(LorqChannel* record, int channel, int result);
/**
 * Sends the kernel reply `1, command, result, checksum`: byte 1 is the
 * request's command (record->command) and is left out of the seeded checksum.
 * @param record the kernel channel's record
 * @param result the result byte
 * @return 1 written, 0 not
 */
ORBEX_API int ORBEX_CALL LorqWriteKernelResult(LorqChannel* record, int result);
/**
 * Sends the 4-byte header of an extended reply, `channel + 128, command,
 * length low, length high`, adding it to the record's running checksum. The
 * data and checksum byte follow with LorqWriteRecord.
 * @param record the channel's record
 * @param channel the channel of the reply
 * @param command the status or command byte
 * @param length data bytes that follow, 0 to 65535
 * @return 1 written, 0 not
 */
ORBEX_API int ORBEX_CALL LorqWriteExtended(LorqChannel* record, int channel, int command, int length);
/**
 * Sends a block of data, then, with withChecksum, the record's running
 * checksum over it as one byte: the body of an extended reply. Without
 * checksum the bytes go raw (the boot download).
 * @param record the channel's record; may be null when withChecksum is 0
 * @param length bytes of data; 0 writes no data block
 * @param data the bytes; may be null when length is 0
 * @param withChecksum nonzero adds the data to the running checksum and sends it
 * @return 1 written, 0 not
 */
ORBEX_API int ORBEX_CALL LorqWriteRecord(LorqChannel* record, uint16_t length, const unsigned char* data,
                                         int withChecksum);
/**
 * Sets the link write time-out: how long a block the device refuses is
 * offered again. Default 10, or `Timeout` of `AI.INI`.
 * @param seconds the time-out in whole seconds of the library clock
 * @return seconds
 */
ORBEX_API int ORBEX_CALL AiSetLorqCmdTimeout(int seconds);
/**
 * The count of block writes in progress.
 * @return the number of block writes in progress, with the adjustments of AiSetLorqWriteBytes
 */
ORBEX_API int ORBEX_CALL AiGetLorqWriteBytes(void);
/**
 * Adjusts the count of block writes in progress by one (no floor).
 * @param up nonzero adds 1, zero takes 1 away
 */
ORBEX_API void ORBEX_CALL AiSetLorqWriteBytes(int up);
/**
 * The link error count.
 * @return the failed device writes since the library was loaded, plus the AiSetErrorCount increments
 */
ORBEX_API int ORBEX_CALL AiGetErrorCount(void);
/**
 * Adds one to the error count.
 * @return the new count
 */
ORBEX_API int ORBEX_CALL AiSetErrorCount(void);
/**
 * The worst retry count of one block write.
 * @return the most failed attempts within one block write that in the end succeeded
 */
ORBEX_API unsigned int ORBEX_CALL AiGetMaxErrorCount(void);

/** @} */

/**
 * @defgroup orbex32_install Link installation
 * @brief Opening the device, the receive thread and the library's critical section.
 * @{
 */

/**
 * Installs the link: takes and locks the 32768-byte communications buffer,
 * opens the device (orbex_host.h, OrbexSetDevice), starts the receive thread
 * and prepares every record of the table. Installing while installed removes
 * the old installation first; a failure part-way releases what it took.
 * AiInitialise and AiEngConInitialise call it for you.
 * @param window the window given to the handlers; null removes the link
 * (releases the device, waits for the receive thread, frees the buffer)
 * @param table the caller's table of LorqChannelCount records; must stay valid while installed
 * @param showMessage nonzero shows "The Acquisition server is not installed." when the device cannot be opened
 * @return 1 installed or removed; 0 on failure (no buffer, no device, no thread, memory lock refused, null table)
 */
ORBEX_API int ORBEX_CALL LorqInstallFiler(HWND window, LorqChannel* table, int showMessage);
/** Enters the library's critical section (recursive): the lock held around
 * every dispatch and every packet sent. Take it after NystLock, never before. */
ORBEX_API void ORBEX_CALL AiEnterCriticalSection(void);
/** Leaves the library's critical section, once for each AiEnterCriticalSection. */
ORBEX_API void ORBEX_CALL AiLeaveCriticalSection(void);

/** @} */

/**
 * @defgroup orbex32_services Filer and engineering console
 * @brief The filer activity flag and the console character stream on channel 3.
 * @{
 */

/**
 * Whether the filer has been used since the flag was last cleared.
 * @return the filer activity flag: set to 1 by every filer request, cleared only by AiSetFilerStatus
 */
ORBEX_API int ORBEX_CALL AiGetFilerStatus(void);
/**
 * Sets the filer activity flag.
 * @param status the new value, usually 0 to start watching again
 * @return status
 */
ORBEX_API int ORBEX_CALL AiSetFilerStatus(int status);
/**
 * Copies every console character that arrived since the last call. No
 * terminator is written. The ring holds 4095 characters; further ones are
 * dropped (and logged) until the application collects them.
 * @param buffer receives the characters; must hold 4095 bytes
 * @return the number of characters copied; 0 with no link installed or a null buffer
 */
ORBEX_API int ORBEX_CALL AiGetEngConCharBuffer(char* buffer);
/**
 * Sends one character to the AI on the console channel, as one normal packet
 * that never falls inside another packet.
 * @param character the character
 * @return 1 sent, 0 failed, no link installed, or a start (AiInitialise,
 * AiEngConInitialise) is resetting the AI and downloading its boot file,
 * which takes every byte that reaches it as boot image
 */
ORBEX_API int ORBEX_CALL AiWriteEngConChar(unsigned char character);

/** @} */

/**
 * @defgroup orbex32_commands Command channel
 * @brief Commands to the AI, one outstanding at a time, with a 128-entry
 * queue, time-outs and the 50 ms event timer; results as AiMsgResponse.
 *
 * Register a window per command number (0 to 50) with AiRegisterEventPostBack
 * after AiInstallControlEventProc; each result is then posted to it.
 * @{
 */

/**
 * Whether a command waits for its response.
 * @return 1 while the server is installed and a command is outstanding, else 0. Any thread.
 */
ORBEX_API int ORBEX_CALL AiOutstandingCommand(void);
/**
 * The default command time-out.
 * @return the default command time-out in seconds (`AiTimeout` of `AI.INI`, default 50)
 */
ORBEX_API int ORBEX_CALL AiCmdTimeout(void);
/**
 * Sets the default command time-out and gives it to every command 0 to 50.
 * @param seconds the time-out; 0 means a command never times out
 * @return seconds
 */
ORBEX_API int ORBEX_CALL AiSetAiCmdTimeout(int seconds);
/**
 * Whether a command has timed out.
 * @return 1 once any command has timed out; cleared by a successful boot and by the console's start without boot
 */
ORBEX_API int ORBEX_CALL AiGetTimeOutStatus(void);
/**
 * Sets the time-out status.
 * @param value the new status
 * @return value
 */
ORBEX_API int ORBEX_CALL AiSetTimeOutStatus(int value);

/**
 * Sends the command at once when the queue is empty, nothing is outstanding
 * and no AI request is being handled; otherwise queues it (first in, first
 * out). With the queue full the call waits for room, handling messages.
 * The result is posted as AiMsgResponse to the window registered for the
 * command. Any thread.
 * @param command the command number
 * @param length data bytes, 0 to 65535
 * @param data the data (the queue keeps a copy: it may be reused as soon as
 * the call returns); may be null when length is 0
 * @param receiveBuffer gets an extended reply's data followed by its checksum
 * byte: it must hold 32768 bytes (the longest reply the link reads, 32767
 * data bytes and the checksum byte; OrbexQueueCommandSized takes a smaller
 * buffer with its size) and stay valid until the result has been posted;
 * null takes no data. It is never written after the result was posted, the
 * command timed out or the link was removed.
 * @return 1 sent or queued; 0 refused (server not installed, CmdClose accepted
 * since the last installation, a length no packet can carry, no memory for
 * the copy, the link removed while the queue was full). Every accepted
 * command ends with an AiMsgResponse: its reply, or ResultTimeout for a
 * time-out and for a command the link's removal ended.
 */
ORBEX_API int ORBEX_CALL AiQueueCommand(int command, int length, const void* data, void* receiveBuffer);
/**
 * Starts the 50 ms event timer (a thread timer running AiControlEventProc) on
 * the calling thread, clears every registration and gives every command the
 * default time-out: install it first, then register. Its ticks run only while
 * this thread runs a message loop. When no timer can be had, the box "No timer
 * available; Close another application" offers Retry and Cancel.
 * @return 1 started; 0 already installed (nothing changes) or Cancel chosen
 */
ORBEX_API int ORBEX_CALL AiInstallControlEventProc(void);
/**
 * Stops the event timer; registrations and the queue stay. Unloading the
 * library stops it too.
 * @return 1
 */
ORBEX_API int ORBEX_CALL AiRemoveControlEventProc(void);
/**
 * The event timer's procedure. Each tick takes the outstanding command's
 * response or ends it when its time-out has passed, posting the result, then
 * sends the next queued command, while there is work; every fourth tick it
 * posts the heartbeat to the window registered for command 0.
 * @param window ignored
 * @param message ignored
 * @param timerId ignored
 * @param time ignored
 */
ORBEX_API void ORBEX_CALL AiControlEventProc(HWND window, UINT message, uintptr_t timerId, uint32_t time);
/**
 * Registers the window that receives the results of one command number.
 * @param window the window; null unregisters
 * @param index the command number, 0 to 50 (0 also receives the heartbeat);
 * above 50 nothing changes
 * @param timeout with handOver 0 and not null: its value becomes the command's
 * time-out (seconds, 0 never) and the old time-out is handed back through it
 * @param handOver nonzero with a window already registered: that window is
 * sent AiMsgHandOver and decides (0 keeps it, a record replaces it)
 * @return the window registered before; null for an index above 50
 */
ORBEX_API HWND ORBEX_CALL AiRegisterEventPostBack(HWND window, unsigned int index, int* timeout, int handOver);
/**
 * The state of the command queue.
 * @param anyWindow receives 1 when any command has a window registered; may be null
 * @param outstanding receives AiOutstandingCommand(); may be null
 * @param headCommand receives the command at the head of the queue (meaningful only when the queue is not empty); may be null
 * @param ignored ignored
 * @return the number of queued commands, 0 to 128
 */
ORBEX_API uint16_t ORBEX_CALL AiGetCmdQueueLength(int* anyWindow, int* outstanding, int* headCommand,
                                                  int ignored);
/**
 * Installs the event timer, as AiInstallControlEventProc does.
 * @return 0
 */
ORBEX_API int ORBEX_CALL LorqGetOrbexError(void);

/**
 * Issues a built-in command (CmdHalt, CmdBootFileVersion, CmdClose,
 * CmdVerifySerialComms): registers window for it (CmdClose with a 5 s
 * time-out) and queues it; the reply lands in a 100-byte library buffer.
 * Handle the result by calling AiCmdResponse from the window's AiMsgResponse
 * handler. Any other number shows "Command not implemented".
 * @param window the window that receives the result
 * @param command the built-in command number
 * @param previous receives the window registered before; may be null
 * @return the command number (also when the queue refused it); 0 for a number
 * that is not built in, or a nested call on a thread already inside AiCommand
 */
ORBEX_API int ORBEX_CALL AiCommand(HWND window, int command, HWND* previous);
/**
 * Shows the result of a built-in command in an OK box: "...Halted", the boot
 * file version text, the serial comms report, or "LORQ response N" for a
 * nonzero status. For CmdClose it then destroys window.
 * @param window the owner of the box (for CmdClose, the window to destroy)
 * @param command wParam of the AiMsgResponse
 * @param status the status of its AiResponseRecord
 * @param ignored ignored
 * @return the button chosen; for CmdClose, the result of OrbexDestroyWindow
 */
ORBEX_API int ORBEX_CALL AiCmdResponse(HWND window, int command, int status, int ignored);
/**
 * Queues CmdSetParaValue with 8 data bytes: the word `firstCode | secondCode
 * << 8` (16-bit little-endian), the first two characters of text (zero-padded),
 * value (32-bit little-endian).
 * @param firstCode low byte of the parameter code; negative sends nothing and returns 1
 * @param secondCode high byte; negative sends nothing and returns 0
 * @param text two characters; may be null
 * @param value the value
 * @return the result of AiQueueCommand, or as above
 */
ORBEX_API int ORBEX_CALL AiSetParaValue(int firstCode, int secondCode, const char* text, int32_t value);

/** @} */

/**
 * @defgroup orbex32_startup Start-up and boot
 * @brief Starting and stopping the library, `AI.INI`, tracing and the transputer.
 *
 * `AI.INI` is read from the process's current directory at every start.
 * @{
 */

/**
 * Starts or stops the library. Starting stops a link already installed,
 * reads `AI.INI`, installs the link, resets and identifies the transputer,
 * downloads the boot file made for it and marks the server installed.
 * Failures are shown in boxes owned by window.
 * @param window the owner of the start-up boxes and of the link
 * @param start nonzero starts; 0 removes this initialiser's link
 * @return 1 started (or stopped); 0 when the start failed
 */
ORBEX_API int ORBEX_CALL AiInitialise(HWND window, int start);
/**
 * The engineering console's start, with the caption "ZI VarOde" for its trace
 * notice and the box "The Acquisition server is not installed." when the
 * device cannot be opened.
 * @param window the owner of the start-up boxes and of the link
 * @param mode 0 stops this initialiser's link; 1 starts with reset and boot;
 * any other value attaches to a running AI without reset or boot
 * @param bootFile replaces the `BootFile` setting for this start (cut to 128 characters); null keeps it
 * @return 1 started (or stopped); 0 when the start failed
 */
ORBEX_API int ORBEX_CALL AiEngConInitialise(HWND window, int mode, const char* bootFile);
/**
 * The name of the boot file.
 * @return the boot file name as it stands (library storage): after a
 * successful boot, the DOS name of the file that was sent
 */
ORBEX_API char* ORBEX_CALL AiGetBootFileName(void);
/**
 * Flips tracing: writes `Trace=1` or `Trace=0` into the `AI.INI` read at the
 * last start (the current directory's before any start), empties the trace
 * log when it turns tracing on, and marks the server installed with the new
 * command trace state.
 * @return 1
 */
ORBEX_API int ORBEX_CALL AiTrace(void);
/**
 * Whether tracing is on.
 * @return 1 while tracing is on, else 0
 */
ORBEX_API int ORBEX_CALL AiGetTraceState(void);
/**
 * Sets the installed flag and the command trace flag together.
 * @param installed nonzero: the server is installed
 * @param commandTrace nonzero: write command trace records to the trace log
 * @return installed
 */
ORBEX_API int ORBEX_CALL AiSetServerStatus(int installed, int commandTrace);
/**
 * Whether the server (the link to a booted AI) is installed.
 * @return the installed flag of AiSetServerStatus: set by a successful start,
 * cleared when the receive thread ends. Any thread.
 */
ORBEX_API int ORBEX_CALL AiServerIsInstalled(void);
/**
 * Resets the transputer through the device.
 * @return 1 done; 0 failed or no link installed
 */
ORBEX_API int ORBEX_CALL LorqRebootTp(void);
/**
 * Identifies the transputer through the device.
 * @param transputerType receives TransputerT800, TransputerOther or TransputerT425; may be null
 * @return the identify status byte: identification failed when any of its low
 * seven bits is set. With no link, 0 and a T800.
 */
ORBEX_API uint16_t ORBEX_CALL LorqIdentifyTp(uint16_t* transputerType);

/** @} */

/**
 * @defgroup orbex32_logs Logs and alerts
 * @brief The error log, the trace log and the alert boxes.
 *
 * A log line is `MM/DD/YY HH:MM:SS - text` and CR LF, local time, appended by
 * its own open and close; lines from several threads never mix. A text too
 * long for the 392-byte line is cut; otherwise it is written as given. A line
 * of the error log that repeats its last line is held back, counted and not
 * sounded: the count follows as "Last message repeated N times" before the
 * next other line, or with a repeat a second after the first. Each log is
 * kept within the `LogSizeLimit` setting of `AI.INI`, its older lines moved
 * to `C:\AiError.Log.1` or `C:\AiTrace.Log.1`. Any thread.
 * @{
 */

/**
 * Appends one line to `C:\AiError.Log`, creating the file when it is missing,
 * then beeps if beep is nonzero. A plain C variadic function (no ORBEX_CALL)
 * on every platform.
 * @param beep nonzero sounds the beep (orbex_host.h, OrbexSetBeepHook)
 * @param format printf-style format of the text
 * @param ... the values of the format's directives
 */
ORBEX_API void AiErrorMessage(int beep, const char* format, ...) ORBEX_PRINTF(2, 3);
/**
 * Appends one line to `C:\AiTrace.Log` while tracing is on; never creates the
 * file (turning tracing on does). Does nothing while tracing is off.
 * @param beep nonzero sounds the beep after the line
 * @param format printf-style format of the text
 * @param ... the values of the format's directives
 */
ORBEX_API void AiTraceMessage(int beep, const char* format, ...) ORBEX_PRINTF(2, 3);
/**
 * Posts AiMsgAlert with the alert type to the application's main window
 * (orbex_host.h, OrbexSetMainWindow). Nothing else: no log line, no box.
 * Any thread.
 * @param window ignored
 * @param type the alert type, AlertHardware to AlertCorruptComms
 * @return 1 posted; 0 when the main window is not set or no longer a window
 */
ORBEX_API int ORBEX_CALL AiErrorMessageBox(HWND window, int type);
/**
 * Shows the system-modal error box of an alert; call it from the main
 * window's AiMsgAlert handler with its wParam. At most one alert box is up
 * at a time.
 * @param window the owner of the box
 * @param type the alert type, AlertHardware to AlertCorruptComms
 * @return the button chosen; 0 for another type, or while another alert box is up
 */
ORBEX_API int ORBEX_CALL AiErrorMessageBoxMsg(HWND window, int type);

/** @} */

/**
 * @defgroup orbex32_scaninfo Scan information
 * @brief The application's ScanInfo record, registered once and read back
 * field by field from any part of the application.
 *
 * The accessors answer 0 (null) while the server is not installed or no
 * record is registered.
 * @{
 */

/**
 * Sets the first sample number of the sequence: each AiSaveScanInfo then adds
 * first - 1 to a positive sample number, in 16-bit arithmetic.
 * @param first the first sample number; below 1 counts as 1
 * @return the number stored
 */
ORBEX_API int ORBEX_CALL AiSetSequenceSampleStart(int first);
/**
 * The first sample number of the sequence.
 * @return the first sample number of the sequence, 1 by default
 */
ORBEX_API int ORBEX_CALL AiGetSequenceSampleStart(void);
/**
 * Registers the application's record and applies the sequence's first sample
 * number to its sampleNumber.
 * @param record the record; must stay valid while registered; null acts as AiDisableScanInfo
 */
ORBEX_API void ORBEX_CALL AiSaveScanInfo(ScanInfo* record);
/** Unregisters the record: the accessors answer 0 (null) until the next AiSaveScanInfo. */
ORBEX_API void ORBEX_CALL AiDisableScanInfo(void);
/**
 * The status byte of the registered ScanInfo record.
 * @return the record's status, sign-extended, or 0
 */
ORBEX_API int ORBEX_CALL AiScanStatus(void);
/**
 * The scan number of the registered ScanInfo record.
 * @return the record's scan number, sign-extended, or 0
 */
ORBEX_API int ORBEX_CALL AiScanNumber(void);
/**
 * The sample number of the registered ScanInfo record.
 * @return the record's sample number, sign-extended, or 0
 */
ORBEX_API int ORBEX_CALL AiSampleNumber(void);
/**
 * The bottle number of the registered ScanInfo record.
 * @return the record's bottle number, sign-extended, or 0
 */
ORBEX_API int ORBEX_CALL AiBottleNumber(void);
/**
 * The data file name of the registered ScanInfo record.
 * @return the record's file name field (in the application's record), or null
 */
ORBEX_API char* ORBEX_CALL AiFileName(void);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ORBEX32_H */
