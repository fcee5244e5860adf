"""orbex32: the ORBEX32 host library (liborbex32.so.1) from Python.

Pure Python on ctypes. ``Link`` starts the library and runs its message loop
on a thread of its own; commands, the console, the logs and the events of the
library come through it. ``orbex32.simulator`` builds firmware for the
simulated AI and serves a board with orbex-aisim; ``orbex32.pytest_plugin``
gives tests a started board. docs/python.md tells the whole story.
"""

from __future__ import annotations

from . import simulator
from ._lib import ENVIRONMENT_VARIABLE, library_path
from ._lib import OrbexIdCancel as BUTTON_CANCEL
from ._lib import OrbexIdOk as BUTTON_OK
from ._lib import OrbexIdRetry as BUTTON_RETRY
from ._lib import lib as _load
from .errors import (
    CommandError,
    CommandRefused,
    CommandTimeout,
    ConsoleError,
    DeviceError,
    DriveError,
    FirmwareError,
    LibraryNotFound,
    LinkStopped,
    OrbexError,
    SimulatorError,
    StartError,
)
from .link import (
    BUILTIN_COMMANDS,
    AlertEvent,
    BoxEvent,
    BuiltinResult,
    CommandResult,
    Console,
    Event,
    HeartbeatEvent,
    Link,
    LinkLostEvent,
    ResponseEvent,
    default_answer,
)
from ._diagnostics import install as install_diagnostic_hook
from .logs import LogFile, LogRecord, parse_line
from .simulator import AiSim, SimState, sample_firmware

__version__ = "1.0.0"


def library_version() -> str:
    """The version of the loaded liborbex32 (OrbexVersion)."""
    return (_load().OrbexVersion() or b"").decode("ascii", errors="replace")


def log_error(text: str, beep: bool = False) -> None:
    """Appends a line to C:\\AiError.Log as the library writes its own (AiErrorMessage)."""
    _load().AiErrorMessage(1 if beep else 0, b"%s", text.encode("utf-8"))


def log_trace(text: str, beep: bool = False) -> None:
    """Appends a line to C:\\AiTrace.Log while tracing is on (AiTraceMessage)."""
    _load().AiTraceMessage(1 if beep else 0, b"%s", text.encode("utf-8"))


__all__ = [
    "AiSim",
    "AlertEvent",
    "BUILTIN_COMMANDS",
    "BUTTON_CANCEL",
    "BUTTON_OK",
    "BUTTON_RETRY",
    "BoxEvent",
    "BuiltinResult",
    "CommandError",
    "CommandRefused",
    "CommandResult",
    "CommandTimeout",
    "Console",
    "ConsoleError",
    "DeviceError",
    "DriveError",
    "ENVIRONMENT_VARIABLE",
    "Event",
    "FirmwareError",
    "HeartbeatEvent",
    "LibraryNotFound",
    "Link",
    "LinkLostEvent",
    "LinkStopped",
    "LogFile",
    "LogRecord",
    "OrbexError",
    "ResponseEvent",
    "SimState",
    "SimulatorError",
    "StartError",
    "default_answer",
    "install_diagnostic_hook",
    "library_path",
    "library_version",
    "log_error",
    "log_trace",
    "parse_line",
    "sample_firmware",
    "simulator",
]
