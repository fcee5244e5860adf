"""Loading liborbex32.so.1 and the ctypes prototypes of its C interface.

The library is found through the environment variable ``ORBEX32_LIBRARY``
(a path to the shared library), else as an installed library by its soname
``liborbex32.so.1`` through the dynamic linker's search path. It is loaded
once per process: the library keeps one link, one board and one set of hooks
for the whole process, so there is nothing to gain from a second handle.

Every prototype below follows include/orbex32.h, include/orbex_host.h and
include/orbex_simulator.h. ctypes releases the GIL around every call, so a
library thread that calls back into Python (a hook, the box presenter) can
always take the GIL, even while a Python thread waits inside the library.
"""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int,
    c_int32,
    c_size_t,
    c_ssize_t,
    c_uint,
    c_uint16,
    c_uint32,
    c_ulong,
    c_void_p,
)
from pathlib import Path
from typing import Optional

from .errors import LibraryNotFound

SONAME = "liborbex32.so.1"
ENVIRONMENT_VARIABLE = "ORBEX32_LIBRARY"

# ---- Values of the headers ----

LorqCommBufferSize = 32768

ResultBusy = -1
ResultSendFailed = -6
ResultTimeout = -7

AiMsgAlert = 1529
AiMsgResponse = 2024
AiMsgHandOver = 2025

CmdHalt = 5
CmdBootFileVersion = 12
CmdSetParaValue = 28
CmdClose = 29
CmdVerifySerialComms = 31

TransputerT800 = 1
TransputerOther = 2
TransputerT425 = 3

OrbexMsgNull = 0x0000
OrbexMsgDestroy = 0x0002
OrbexMsgQuit = 0x0012
OrbexMsgTimer = 0x0113
OrbexMsgUser = 0x0400

OrbexBoxOk = 0x0000
OrbexBoxOkCancel = 0x0001
OrbexBoxRetryCancel = 0x0005
OrbexIdOk = 1
OrbexIdCancel = 2
OrbexIdRetry = 4

OrbexDiagError = 1
OrbexDiagWarning = 2
OrbexDiagNote = 3

OrbexSimAwaitingImage = 0
OrbexSimSilent = 1
OrbexSimRunning = 2
OrbexSimFinished = 3
OrbexSimStopped = 4

# The highest command number a window can be registered for.
HighestRegisteredCommand = 50

# ---- Types ----

HWND = c_void_p
WPARAM = c_size_t
LPARAM = c_ssize_t
LRESULT = c_ssize_t
UINT = c_uint


class OrbexMsg(Structure):
    """One message of the message layer (orbex_host.h)."""

    _fields_ = [
        ("window", HWND),
        ("message", UINT),
        ("wParam", WPARAM),
        ("lParam", LPARAM),
        ("time", c_uint32),
    ]


class AiResponseRecord(Structure):
    """{status, length} of a command result; the heartbeat's {0, time}."""

    _fields_ = [("status", c_int32), ("length", c_int32)]


WindowProc = CFUNCTYPE(LRESULT, HWND, UINT, WPARAM, LPARAM)
BoxPresenter = CFUNCTYPE(c_int, c_void_p, HWND, c_char_p, c_char_p, UINT)

# (name, result type, argument types)
_PROTOTYPES: list[tuple[str, object, list[object]]] = [
    # orbex32.h: start-up
    ("AiInitialise", c_int, [HWND, c_int]),
    ("AiEngConInitialise", c_int, [HWND, c_int, c_char_p]),
    ("AiGetBootFileName", c_char_p, []),
    ("AiServerIsInstalled", c_int, []),
    ("AiGetTraceState", c_int, []),
    # orbex32.h: commands
    ("AiQueueCommand", c_int, [c_int, c_int, c_void_p, c_void_p]),
    ("AiInstallControlEventProc", c_int, []),
    ("AiRemoveControlEventProc", c_int, []),
    ("AiRegisterEventPostBack", HWND, [HWND, c_uint, POINTER(c_int), c_int]),
    ("AiGetCmdQueueLength", c_uint16, [POINTER(c_int), POINTER(c_int), POINTER(c_int), c_int]),
    ("AiCmdTimeout", c_int, []),
    ("AiOutstandingCommand", c_int, []),
    ("AiCommand", c_int, [HWND, c_int, POINTER(HWND)]),
    ("AiCmdResponse", c_int, [HWND, c_int, c_int, c_int]),
    ("AiSetParaValue", c_int, [c_int, c_int, c_char_p, c_int32]),
    # orbex32.h: console, filer, logs, alerts, counters
    ("AiGetEngConCharBuffer", c_int, [POINTER(c_char)]),
    ("AiWriteEngConChar", c_int, [ctypes.c_ubyte]),
    ("AiGetFilerStatus", c_int, []),
    ("AiSetFilerStatus", c_int, [c_int]),
    ("AiErrorMessageBoxMsg", c_int, [HWND, c_int]),
    ("AiGetErrorCount", c_int, []),
    # orbex_host.h: windows and the message loop
    ("OrbexCreateWindow", HWND, [WindowProc, c_void_p]),
    ("OrbexDestroyWindow", c_int, [HWND]),
    ("OrbexIsWindow", c_int, [HWND]),
    ("OrbexPostMessage", c_int, [HWND, UINT, WPARAM, LPARAM]),
    ("OrbexGetMessage", c_int, [POINTER(OrbexMsg), HWND, UINT, UINT]),
    ("OrbexTranslateMessage", c_int, [POINTER(OrbexMsg)]),
    ("OrbexDispatchMessage", LRESULT, [POINTER(OrbexMsg)]),
    ("OrbexPostQuitMessage", None, [c_int]),
    ("OrbexSetTimer", c_size_t, [HWND, c_size_t, UINT, c_void_p]),
    ("OrbexKillTimer", c_int, [HWND, c_size_t]),
    ("OrbexSetBoxPresenter", None, [c_void_p, c_void_p]),
    ("OrbexSetDiagnosticHook", None, [c_void_p, c_void_p]),
    ("OrbexSetMainWindow", None, [HWND]),
    ("OrbexVersion", c_char_p, []),
    ("OrbexSetDevice", None, [c_char_p]),
    ("OrbexGetDevice", c_char_p, []),
    ("OrbexDeviceError", c_char_p, []),
    ("OrbexCheckDevice", c_char_p, [c_char_p]),
    ("OrbexMapDrive", c_int, [c_char, c_char_p]),
    ("OrbexDosToHostPath", c_int, [c_char_p, c_char_p, c_size_t]),
    ("OrbexQueueCommandSized", c_int, [c_int, c_int, c_void_p, c_void_p, c_size_t]),
    ("OrbexReadResponseRecord", AiResponseRecord, [LPARAM]),
    # orbex_simulator.h
    ("OrbexSimCheckScript", c_int, [c_char_p, c_size_t, c_char_p, c_size_t]),
    ("OrbexSimBuildImage", c_size_t, [c_int, c_char_p, c_size_t, c_void_p, c_size_t]),
    ("OrbexSimState", c_int, []),
    ("OrbexSimMismatchCount", c_int, []),
    ("OrbexSimMismatch", c_size_t, [c_int, c_char_p, c_size_t]),
    ("OrbexSimRequestCount", c_ulong, []),
]

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None


def _open() -> tuple[ctypes.CDLL, str]:
    explicit = os.environ.get(ENVIRONMENT_VARIABLE, "")
    if explicit:
        path = Path(explicit)
        if not path.exists():
            raise LibraryNotFound(f"{ENVIRONMENT_VARIABLE}={explicit}: no such file")
        try:
            return ctypes.CDLL(str(path)), str(path.resolve())
        except OSError as error:
            raise LibraryNotFound(f"{ENVIRONMENT_VARIABLE}={explicit} cannot be loaded: {error}") from error
    try:
        return ctypes.CDLL(SONAME), SONAME
    except OSError as error:
        raise LibraryNotFound(
            f"{SONAME} is not installed where the dynamic linker looks ({error}); install liborbex32-1, "
            f"or set {ENVIRONMENT_VARIABLE} to the library's path"
        ) from error


def _declare(library: ctypes.CDLL) -> None:
    for name, result, arguments in _PROTOTYPES:
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    # Variadic: the format is given, the one argument is passed as char*.
    for name in ("AiErrorMessage", "AiTraceMessage"):
        function = getattr(library, name)
        function.restype = None


def lib() -> ctypes.CDLL:
    """The loaded library, loaded and declared on first use.

    Raises LibraryNotFound naming where it looked and why it failed.
    """
    global _library, _library_path
    with _lock:
        if _library is None:
            library, path = _open()
            _declare(library)
            _library, _library_path = library, path
            loaded = True
        else:
            loaded = False
    if loaded:
        from . import _diagnostics

        _diagnostics.install(_library)
    return _library


def library_path() -> str:
    """The path the library was loaded from: ORBEX32_LIBRARY's file, or the
    file the dynamic linker chose for the soname."""
    library = lib()
    if _library_path is not None and os.path.isabs(_library_path):
        return _library_path
    # Ask the dynamic linker which file it mapped for the soname.
    address = ctypes.cast(library.OrbexVersion, c_void_p).value
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) < 6:
                continue
            start, end = (int(part, 16) for part in fields[0].split("-"))
            if address is not None and start <= address < end:
                return fields[5]
    return SONAME


def text(value: Optional[bytes]) -> str:
    """A C string of the library as text; null reads as ""."""
    if value is None:
        return ""
    return value.decode("utf-8", errors="replace")


def encode(value: str) -> bytes:
    """Text for a C string argument of the library."""
    return value.encode("utf-8")


__all__ = ["lib", "library_path", "text", "encode"]
