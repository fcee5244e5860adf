"""The library's diagnostics (OrbexSetDiagnosticHook) into Python's logging.

Installed when the library is loaded, removed at exit: the library's own
teardown runs after the interpreter's, so by then it must find no Python
hook to call.
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import threading
from typing import Any, Callable, List, Optional

log = logging.getLogger("orbex32")

OrbexDiagError = 1
OrbexDiagWarning = 2
OrbexDiagNote = 3

_LEVELS = {OrbexDiagError: logging.ERROR, OrbexDiagWarning: logging.WARNING, OrbexDiagNote: logging.DEBUG}

DiagnosticHook = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)

_lock = threading.Lock()
_hook_ref: Optional[Any] = None
_library: Optional[ctypes.CDLL] = None
# Called with (level, text) for each diagnostic; a Link listens during its life.
listeners: List[Callable[[int, str], None]] = []


def _diagnostic(context: Optional[int], level: int, text: Optional[bytes]) -> None:
    # Called by the library on whichever thread has a diagnostic: a Link's
    # loop thread, any Python thread inside a library call, or the library's
    # receive thread. The library has released its hook lock but may hold its
    # critical section (a log line written while a packet is handled), so
    # this only hands the text on: it never calls the library or waits for
    # another thread, and never raises into the library.
    try:
        message = (text or b"").decode("utf-8", errors="replace")
        log.log(_LEVELS.get(level, logging.INFO), "%s", message)
        for listener in list(listeners):
            listener(level, message)
    except BaseException:
        pass


def install(library: Optional[ctypes.CDLL] = None) -> None:
    """Sends the library's diagnostics to the logger ``orbex32``: errors as
    ERROR, warnings as WARNING, notes as DEBUG. Done when the library is
    loaded; call it again after installing a hook of one's own."""
    global _hook_ref, _library
    with _lock:
        if library is not None:
            _library = library
        if _library is None:
            from ._lib import lib

            _library = lib()
        first = _hook_ref is None
        if first:
            _hook_ref = DiagnosticHook(_diagnostic)
        _library.OrbexSetDiagnosticHook(ctypes.cast(_hook_ref, ctypes.c_void_p), None)
    if first:
        atexit.register(_remove)


def _remove() -> None:
    with _lock:
        if _library is not None:
            _library.OrbexSetDiagnosticHook(None, None)
