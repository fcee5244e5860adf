"""The exceptions of the package. Each carries the library's own reason as
its message and in ``reason``: where the C interface answers 0, the package
asks the library why (OrbexDeviceError, the boxes it showed, the state of the
command queue) and says so."""

from __future__ import annotations

from typing import Optional, Sequence


class OrbexError(Exception):
    """Base class of every error of the package."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


class LibraryNotFound(OrbexError, OSError):
    """liborbex32.so.1 could not be found or loaded."""


class DeviceError(OrbexError):
    """The device cannot be used: a malformed name, or an open that failed.

    ``device`` is the name; ``reason`` the library's text, such as
    ``cannot connect to unix:/run/ai.sock: No such file or directory (is
    orbex-aisim running?)``.
    """

    def __init__(self, device: str, reason: str) -> None:
        super().__init__(reason)
        self.device = device


class DriveError(OrbexError):
    """A drive letter could not be mapped to its directory."""


class StartError(OrbexError):
    """The library did not start: the reset, the boot or the link failed.

    ``boxes`` holds the ``(caption, text)`` of every box the library showed
    during the start; they say why.
    """

    def __init__(self, reason: str, boxes: Sequence[tuple[str, str]] = ()) -> None:
        super().__init__(reason)
        self.boxes = list(boxes)


class LinkStopped(OrbexError):
    """The link is not running (never started, stopped, or lost), or it
    stopped before the operation ended."""


class CommandError(OrbexError):
    """A command to the AI failed; ``command`` is its number."""

    def __init__(self, command: int, reason: str) -> None:
        super().__init__(reason)
        self.command = command


class CommandRefused(CommandError):
    """The library refused to queue the command (AiQueueCommand gave 0)."""


class CommandTimeout(CommandError, TimeoutError):
    """The command's time-out passed before its response came (status -7)."""


class ConsoleError(OrbexError):
    """A console character could not be sent."""


class FirmwareError(OrbexError):
    """A firmware script is not sound, or the simulated board could not run it.

    ``mismatches`` holds what the board found wrong, when it says.
    """

    def __init__(self, reason: str, mismatches: Optional[Sequence[str]] = None) -> None:
        super().__init__(reason)
        self.mismatches = list(mismatches or [])


class SimulatorError(OrbexError):
    """orbex-aisim could not be found, started or stopped."""
