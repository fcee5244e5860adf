/*
 * orbex32.h - the exported interface of liborbex32, the host library through
 * which a mass-spectrometer data system talks to its Acquisition Interface (AI).
 *
 * Every function here keeps the name, arguments and results of the Windows
 * library. On Linux there is one calling convention; ORBEX_CALL holds it so a
 * Windows build could set __stdcall in one place.
 *
 * Threads: unless a comment says otherwise, call these from the application's
 * thread (the one that runs the message loop and installed the event timer).
 */
#ifndef ORBEX32_H
#define ORBEX32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ORBEX_API
#  if defined(ORBEX_BUILDING_LIBRARY)
#    define ORBEX_API __attribute__((visibility("default")))
#  else
#    define ORBEX_API
#  endif
#endif

/* The calling convention of every exported function (stdcall on Windows). */
#ifndef ORBEX_CALL
#  define ORBEX_CALL
#endif

#if defined(__GNUC__)
#  define ORBEX_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#  define ORBEX_PRINTF(fmt, first)
#endif

/* ---- Window types (opaque handles; parameters are pointer-sized) ---------- */

#ifndef ORBEX_NO_WIN_TYPES
typedef struct OrbexWindowRec* HWND;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef unsigned int UINT;
#endif

/* ---- Channels, packets, status bytes and host results --------------------- */

enum {
    LorqChannelCount = 104,   /* records in a channel table, channels 0..103 */
    KernelChannel = 1,
    CommandChannel = 2,
    EngConChannel = 3,
    FirstFilerChannel = 4,
    LastFilerChannel = 103,
    LorqCommBufferSize = 32768 /* the shared communications buffer */
};

/* Status bytes the host answers to the AI (byte 1 of a reply). */
enum {
    StatusOk = 0,
    StatusBadCommand = 240,
    StatusBadMode = 247,
    StatusNoData = 248,
    StatusNotOpen = 249,
    StatusAlreadyOpen = 250,
    StatusIoError = 251
};

/* Host-side results of the command primitives. */
enum {
    ResultBusy = -1,
    ResultSendFailed = -6,
    ResultTimeout = -7
};

/*
 * One record per logical channel. The field order and integer widths are those
 * of the 32-bit interface; pointers are native, so the record is larger than 28
 * bytes on a 64-bit platform. Size tables with sizeof(LorqChannel).
 */
typedef struct LorqChannel {
    int32_t reserved;         /* never read or written by the library */
    uint32_t ready;           /* channel state flag */
    int16_t command;          /* byte 1 of the last packet received, 0..255 */
    int16_t parameter;        /* byte 2 of the last normal packet received */
    int16_t checksum;         /* running checksum, the seed of the next reply */
    int16_t txLength;         /* data bytes of the host command; 0 = normal */
    unsigned char* txData;    /* data to transmit */
    int16_t rxLength;         /* data length of the extended packet received */
    unsigned char* rxBuffer;  /* receives extended data + checksum byte */
} LorqChannel;

/* ---- Window messages and the records behind them -------------------------- */

enum {
    AiMsgAlert = 1529,    /* posted: wParam = alert type, lParam = 0 */
    AiMsgResponse = 2024, /* posted: wParam = command, lParam = AiResponseRecord* (or AiHeartbeatRecord*) */
    AiMsgHandOver = 2025  /* sent: wParam = command, lParam = AiHandOverRecord*; result 0 or AiHandOverRecord* */
};

/* Alert types carried by AiMsgAlert. */
enum {
    AlertHardware = 1,
    AlertTuneHardware = 2,
    AlertDiskWrite = 3,
    AlertCorruptComms = 4
};

/* Transputer types written by LorqIdentifyTp. */
enum {
    TransputerT800 = 1,
    TransputerOther = 2,
    TransputerT425 = 3
};

/* Built-in command numbers. */
enum {
    CmdHalt = 5,
    CmdBootFileVersion = 12,
    CmdSetParaValue = 28,
    CmdClose = 29,
    CmdVerifySerialComms = 31
};

typedef struct AiResponseRecord {
    int32_t status;  /* response status byte 0..255, or ResultTimeout */
    int32_t length;  /* data bytes of the response */
} AiResponseRecord;

typedef struct AiHeartbeatRecord {
    int32_t zero;
    int32_t time;    /* seconds of the library clock at the heartbeat */
} AiHeartbeatRecord;

typedef struct AiHandOverRecord {
    HWND window;
    int32_t timeout;
} AiHandOverRecord;

/* Filled by GetApplicationInfo; the library reads only mainWindow. */
typedef struct ApplicationInfo {
    HWND mainWindow;
    unsigned char rest[960 - sizeof(HWND)];
} ApplicationInfo;

/*
 * The application's acquisition progress record, laid out by byte offset.
 * The reserved bytes belong to the application; the library never touches them.
 */
typedef struct ScanInfo {
    int8_t status;               /* offset 0 */
    unsigned char appBytes1[3];  /* 1..3 */
    int16_t scanNumber;          /* 4 */
    unsigned char appBytes2[30]; /* 6..35 */
    int16_t sampleNumber;        /* 36 */
    int16_t bottleNumber;        /* 38 */
    unsigned char appBytes3[8];  /* 40..47 */
    char fileName[260];          /* 48: zero-terminated data file name */
} ScanInfo;

/* ---- Receive dispatch ------------------------------------------------------ */

/* Checks one received packet and routes it to its channel's handler. Called by
 * the receive thread with the library's critical section held. */
ORBEX_API int ORBEX_CALL LorqCallBack(HWND window, uint16_t channel, uint16_t command,
                                      uint16_t parameter, uint16_t rxChecksum, LorqChannel* table);
/* Signals End-of-Command and clears the processing flag; always returns 0. Any thread. */
ORBEX_API int16_t ORBEX_CALL LorqEndOfCommand(void);
/* The channel and command of the last packet handed to LorqCallBack. */
ORBEX_API void ORBEX_CALL AiGetLorqCallBack(uint16_t* channel, uint16_t* command);
/* 1 while an AI request is being handled. Any thread. */
ORBEX_API int ORBEX_CALL AiLorqProcessing(void);

/* ---- Transmission ---------------------------------------------------------- */

ORBEX_API int ORBEX_CALL LorqCmdReady(void);
ORBEX_API int ORBEX_CALL LorqSendCmd(int channel, int command, int length, const unsigned char* data,
                                     int unused, unsigned char* responseBuffer);
ORBEX_API int ORBEX_CALL LorqFinished(int channel, int* status, int* length, int force);
ORBEX_API int ORBEX_CALL LorqWriteResult(LorqChannel* record, int channel, int result);
ORBEX_API int ORBEX_CALL LorqWriteKernelResult(LorqChannel* record, int result);
ORBEX_API int ORBEX_CALL LorqWriteExtended(LorqChannel* record, int channel, int command, int length);
ORBEX_API int ORBEX_CALL LorqWriteRecord(LorqChannel* record, uint16_t length, const unsigned char* data,
                                         int withChecksum);
ORBEX_API int ORBEX_CALL AiSetLorqCmdTimeout(int seconds);
ORBEX_API int ORBEX_CALL AiGetLorqWriteBytes(void);
ORBEX_API void ORBEX_CALL AiSetLorqWriteBytes(int up);
ORBEX_API int ORBEX_CALL AiGetErrorCount(void);
ORBEX_API int ORBEX_CALL AiSetErrorCount(void);
ORBEX_API unsigned int ORBEX_CALL AiGetMaxErrorCount(void);

/* ---- Link installation ----------------------------------------------------- */

/* Installs the link for window with the caller's table of LorqChannelCount
 * records; a null window removes it. 1 on success, 0 on failure. */
ORBEX_API int ORBEX_CALL LorqInstallFiler(HWND window, LorqChannel* table, int showMessage);
ORBEX_API void ORBEX_CALL AiEnterCriticalSection(void);
ORBEX_API void ORBEX_CALL AiLeaveCriticalSection(void);

/* ---- Filer and engineering console ----------------------------------------- */

ORBEX_API int ORBEX_CALL AiGetFilerStatus(void);
ORBEX_API int ORBEX_CALL AiSetFilerStatus(int status);
/* Copies every console character that arrived since the last call into buffer,
 * which must hold 4095 characters; returns their number. No terminator. */
ORBEX_API int ORBEX_CALL AiGetEngConCharBuffer(char* buffer);
/* Sends one character to the AI on the console channel; 1 sent, 0 failed. */
ORBEX_API int ORBEX_CALL AiWriteEngConChar(unsigned char character);

/* ---- Command channel ------------------------------------------------------- */

ORBEX_API int ORBEX_CALL AiOutstandingCommand(void);
ORBEX_API int ORBEX_CALL AiCmdTimeout(void);
ORBEX_API int ORBEX_CALL AiSetAiCmdTimeout(int seconds);
ORBEX_API int ORBEX_CALL AiGetTimeOutStatus(void);
ORBEX_API int ORBEX_CALL AiSetTimeOutStatus(int value);

/* Sends the command at once or queues it. data (length bytes) may be reused as
 * soon as the call returns. receiveBuffer gets an extended reply's data followed
 * by its checksum byte: it must hold the longest reply plus one byte and stay
 * valid until the result has been posted. 1 sent or queued, 0 refused. */
ORBEX_API int ORBEX_CALL AiQueueCommand(int command, int length, const void* data, void* receiveBuffer);
ORBEX_API int ORBEX_CALL AiInstallControlEventProc(void);
ORBEX_API int ORBEX_CALL AiRemoveControlEventProc(void);
ORBEX_API void ORBEX_CALL AiControlEventProc(HWND window, UINT message, uintptr_t timerId, uint32_t time);
ORBEX_API HWND ORBEX_CALL AiRegisterEventPostBack(HWND window, unsigned int index, int* timeout, int handOver);
ORBEX_API uint16_t ORBEX_CALL AiGetCmdQueueLength(int* anyWindow, int* outstanding, int* headCommand,
                                                  int ignored);
ORBEX_API int ORBEX_CALL LorqGetOrbexError(void);

ORBEX_API int ORBEX_CALL AiCommand(HWND window, int command, HWND* previous);
ORBEX_API int ORBEX_CALL AiCmdResponse(HWND window, int command, int status, int ignored);
ORBEX_API int ORBEX_CALL AiSetParaValue(int firstCode, int secondCode, const char* text, int32_t value);

/* ---- Start-up and boot ----------------------------------------------------- */

ORBEX_API int ORBEX_CALL AiInitialise(HWND window, int start);
ORBEX_API int ORBEX_CALL AiEngConInitialise(HWND window, int mode, const char* bootFile);
ORBEX_API char* ORBEX_CALL AiGetBootFileName(void);
ORBEX_API int ORBEX_CALL AiTrace(void);
ORBEX_API int ORBEX_CALL AiGetTraceState(void);
ORBEX_API int ORBEX_CALL AiSetServerStatus(int installed, int commandTrace);
ORBEX_API int ORBEX_CALL AiServerIsInstalled(void);
ORBEX_API int ORBEX_CALL LorqRebootTp(void);
ORBEX_API uint16_t ORBEX_CALL LorqIdentifyTp(uint16_t* transputerType);

/* ---- Logs and alerts ------------------------------------------------------- */

/* Appends one line to C:\AiError.Log (created when missing); beeps if beep. */
ORBEX_API void AiErrorMessage(int beep, const char* format, ...) ORBEX_PRINTF(2, 3);
/* Appends one line to C:\AiTrace.Log while tracing is on; never creates it. */
ORBEX_API void AiTraceMessage(int beep, const char* format, ...) ORBEX_PRINTF(2, 3);
/* Posts AiMsgAlert(type) to the application's main window; the window argument is ignored. */
ORBEX_API int ORBEX_CALL AiErrorMessageBox(HWND window, int type);
/* Shows the alert box of type, owned by window; at most one at a time. */
ORBEX_API int ORBEX_CALL AiErrorMessageBoxMsg(HWND window, int type);

/* ---- Scan information ------------------------------------------------------ */

ORBEX_API int ORBEX_CALL AiSetSequenceSampleStart(int first);
ORBEX_API int ORBEX_CALL AiGetSequenceSampleStart(void);
ORBEX_API void ORBEX_CALL AiSaveScanInfo(ScanInfo* record);
ORBEX_API void ORBEX_CALL AiDisableScanInfo(void);
ORBEX_API int ORBEX_CALL AiScanStatus(void);
ORBEX_API int ORBEX_CALL AiScanNumber(void);
ORBEX_API int ORBEX_CALL AiSampleNumber(void);
ORBEX_API int ORBEX_CALL AiBottleNumber(void);
ORBEX_API char* ORBEX_CALL AiFileName(void);

#ifdef __cplusplus
}
#endif

#endif /* ORBEX32_H */
