"""The link to the AI: start and stop, the message loop on a thread of its
own, commands, the console, the logs and the events the library posts.

The library keeps one link per process, and its calls belong to the thread
that runs the message loop and installed the event timer (orbex32.h). A
``Link`` therefore owns a thread, the *loop thread*: it creates the window,
starts the library, installs the timer, runs the loop and stops the library.
Every other call a Link makes for you is handed to that thread as a posted
message and comes back as a ``concurrent.futures.Future``; the blocking
methods wait for that future. Commands, results, alerts, heartbeats and boxes
reach Python as events: on the queue ``Link.events`` and through the
callbacks given to ``Link(on_event=...)`` or ``Link.subscribe``.
"""

from __future__ import annotations

import atexit
import collections
import concurrent.futures
import ctypes
import logging
import math
import os
import queue
import threading
import time
from ctypes import byref
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Deque, Dict, Iterator, List, Mapping, Optional, Union

from . import _diagnostics, _ini, _lib, simulator
from ._lib import lib
from .errors import (
    CommandError,
    CommandRefused,
    CommandTimeout,
    ConsoleError,
    DeviceError,
    DriveError,
    FirmwareError,
    LinkStopped,
    OrbexError,
    StartError,
)
from .logs import LogFile
from .simulator import SimState

log = logging.getLogger("orbex32")

PathLike = Union[str, "os.PathLike[str]"]

# Messages of the loop thread's window, above the layer's OrbexMsgUser.
_MsgCall = _lib.OrbexMsgUser + 1  # run the calls handed over in _calls
_MsgStop = _lib.OrbexMsgUser + 2  # stop the library
_MsgFinish = _lib.OrbexMsgUser + 3  # after the stop's posted results: end the loop
_TickTimer = 1

BUILTIN_COMMANDS: Dict[str, int] = {
    "halt": _lib.CmdHalt,
    "boot_file_version": _lib.CmdBootFileVersion,
    "close": _lib.CmdClose,
    "verify_serial_comms": _lib.CmdVerifySerialComms,
}

MODES = ("boot", "console", "attach")
FIRMWARE_DIRECTORY = "FIRMWARE"
FIRMWARE_BASE = "FW"


# ---- Events ----


@dataclass(frozen=True)
class ResponseEvent:
    """A command's result (AiMsgResponse): its status byte, or -7 when it
    timed out or the link ended it; ``reply`` its data (raw commands only)."""

    command: int
    status: int
    reply: bytes = b""

    @property
    def timed_out(self) -> bool:
        return self.status == _lib.ResultTimeout


@dataclass(frozen=True)
class HeartbeatEvent:
    """The heartbeat the event timer posts every 200 ms: seconds of the library clock."""

    time: int


@dataclass(frozen=True)
class AlertEvent:
    """An alert (AiMsgAlert): its type (1 hardware, 2 tune hardware, 3 disk
    write, 4 corrupt communications) and the text of the box it showed."""

    type: int
    text: str


@dataclass(frozen=True)
class BoxEvent:
    """A message box of the library, with the button it was answered with.
    ``loop_thread`` is False for the boxes the receive thread shows."""

    caption: str
    text: str
    style: int
    answer: int
    loop_thread: bool


@dataclass(frozen=True)
class LinkLostEvent:
    """The receive thread has ended (the device failed): the server is no longer installed."""

    reason: str


Event = Union[ResponseEvent, HeartbeatEvent, AlertEvent, BoxEvent, LinkLostEvent]


@dataclass(frozen=True)
class CommandResult:
    """The answer to a command: its status byte and its reply's data."""

    command: int
    status: int
    reply: bytes = b""

    @property
    def ok(self) -> bool:
        return self.status == 0


@dataclass(frozen=True)
class BuiltinResult:
    """The answer to a built-in command, as the library words it
    (AiCmdResponse): the text of its box, such as the boot file version."""

    command: int
    status: int
    text: str

    @property
    def ok(self) -> bool:
        return self.status == 0


def default_answer(style: int) -> int:
    """The button the library's headless default answers a box with:
    Cancel where OK/Cancel or Retry/Cancel is offered, else OK."""
    buttons = style & 0x000F
    if buttons in (_lib.OrbexBoxOkCancel, _lib.OrbexBoxRetryCancel):
        return _lib.OrbexIdCancel
    return _lib.OrbexIdOk


@dataclass
class _Pending:
    """A command of this link, from its submission to its result."""

    command: int
    future: "concurrent.futures.Future[Any]"
    builtin: bool
    send: Callable[[], bool]  # hands it to the library on the loop thread: False when refused
    window: Optional[int] = None
    timeout: int = 0
    buffer: Optional[ctypes.Array] = None  # type: ignore[type-arg]
    data: Optional[ctypes.Array] = None  # type: ignore[type-arg]


# ---- The console ----


class Console:
    """The engineering console on channel 3: what the AI writes, collected on
    every tick of the loop thread, and characters written to it."""

    def __init__(self, link: "Link") -> None:
        self._link = link
        self._chunks: "queue.SimpleQueue[Optional[str]]" = queue.SimpleQueue()
        self._held = ""
        self._transcript: List[str] = []
        self._ended = False

    @property
    def transcript(self) -> str:
        """Everything the AI has written to the console since the start."""
        return "".join(self._transcript)

    def write(self, text: Union[str, bytes]) -> int:
        """Sends each character to the AI, one packet each; returns how many.
        Raises ConsoleError naming the first character that could not go."""
        data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
        return self._link._call(self._link._write_console, data).result()

    def read(self, timeout: Optional[float] = None) -> str:
        """The next text the AI wrote; "" once the link has stopped and all
        was read. Raises TimeoutError when nothing comes within ``timeout``."""
        if self._held:
            text, self._held = self._held, ""
            return text
        if self._ended:
            return ""
        try:
            chunk = self._chunks.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"the AI wrote nothing to the console within {timeout} s") from None
        if chunk is None:
            self._ended = True
            return ""
        return chunk

    def read_until(self, expected: str, timeout: Optional[float] = None) -> str:
        """The console text up to and including ``expected``; what follows
        it stays for the next read. Raises TimeoutError (with what came) or
        LinkStopped when the link stops first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        text = ""
        while expected not in text:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                chunk = self.read(left)
            except TimeoutError:
                self._held = text + self._held
                raise TimeoutError(f"no {expected!r} on the console within {timeout} s; it wrote {text!r}") from None
            if chunk == "":
                self._held = text
                raise LinkStopped(f"the link stopped before {expected!r} came on the console; it wrote {text!r}")
            text += chunk
        end = text.index(expected) + len(expected)
        self._held = text[end:] + self._held
        return text[:end]

    def __iter__(self) -> Iterator[str]:
        """The texts the AI writes, until the link stops."""
        while True:
            chunk = self.read()
            if chunk == "":
                return
            yield chunk

    def _feed(self, text: str) -> None:
        self._transcript.append(text)
        self._chunks.put(text)

    def _end(self) -> None:
        self._chunks.put(None)


# ---- The link ----

_active_lock = threading.Lock()
_active: Optional["Link"] = None
_exit_hooked = False


def _stop_at_exit() -> None:
    link = _active
    if link is not None:
        try:
            link.stop()
        except BaseException as error:  # the exit goes on
            log.warning("stopping the link at exit: %s", error)


class Link:
    """A started library: the link to the AI, with its message loop.

    Use it as a context manager: the library starts on entering and stops on
    leaving, also on an exception or Ctrl-C (KeyboardInterrupt), and at exit
    when the program ends with the link started.

    Arguments:
        run_dir: the run directory, created when absent: drive C: of the run
            (the logs, the boot file, the files the AI writes) and the place
            ``AI.INI`` is read from.
        device: ``sim`` (the in-process simulated AI), ``unix:PATH`` or
            ``tcp:HOST:PORT``; None keeps ``ORBEX_DEVICE``, else ``sim``.
        mode: ``boot`` (AiInitialise: reset and boot), ``console``
            (AiEngConInitialise with reset and boot) or ``attach``
            (AiEngConInitialise without reset or boot).
        firmware: a firmware script (text or file) for the simulated board:
            built into ``FIRMWARE/FW*.TP`` in the run directory and booted
            through ``BootFile=\\FIRMWARE\\FW``.
        boot_file: the console modes' boot file in place of ``BootFile``.
        ini: the whole text of ``AI.INI``; None keeps the run directory's,
            or writes the defaults where there is none.
        settings: keys of ``AI.INI`` to set, ``{"Options": {"Trace": 1}}``.
        drives: DOS drive letters mapped to host directories for this link;
            C: is the run directory unless given here.
        transputer: the in-process board's kind (``t800``, ``t425``,
            ``other``), fixed at its first use in the process.
        on_event: called with every event (see ``subscribe``).
        on_box: decides the answer of a box: called with a BoxEvent holding
            the default answer, returns a button (orbex32.BUTTON_OK ...) or None.
        alert_boxes: show each alert's box through the library
            (AiErrorMessageBoxMsg), as an application's main window does.
        events_kept: how many events the queue ``events`` holds; the oldest
            give way to newer ones (``events_dropped`` counts them).
        console_interval_ms: how often the loop thread collects the console
            and looks at the simulated board.
    """

    def __init__(
        self,
        run_dir: PathLike = "run",
        *,
        device: Optional[str] = None,
        mode: str = "boot",
        firmware: Optional[Union[str, "os.PathLike[str]"]] = None,
        boot_file: Optional[str] = None,
        ini: Optional[str] = None,
        settings: Optional[_ini.IniSettings] = None,
        drives: Optional[Mapping[str, PathLike]] = None,
        transputer: Optional[str] = None,
        on_event: Optional[Callable[[Event], None]] = None,
        on_box: Optional[Callable[[BoxEvent], Optional[int]]] = None,
        alert_boxes: bool = True,
        events_kept: int = 10000,
        console_interval_ms: int = 50,
    ) -> None:
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r} ({', '.join(MODES)})")
        self.run_dir = Path(run_dir).absolute()
        self.mode = mode
        self._device = device
        self._firmware = simulator.read_firmware(firmware) if firmware is not None else None
        self._boot_file = boot_file
        self._ini = ini
        self._settings = settings or {}
        self._drives = {letter.upper().rstrip(":"): Path(path).absolute() for letter, path in (drives or {}).items()}
        for letter in self._drives:
            if len(letter) != 1 or not letter.isalpha():
                raise ValueError(f"drive {letter!r} is not a drive letter")
        self._transputer = transputer
        self._on_box = on_box
        self._alert_boxes = alert_boxes
        self._console_interval_ms = max(10, int(console_interval_ms))
        self._listeners: List[Callable[[Event], None]] = [on_event] if on_event is not None else []
        self.events: "queue.Queue[Event]" = queue.Queue(maxsize=max(1, events_kept))
        self.events_dropped = 0
        self.console = Console(self)
        # C:\AiError.Log and C:\AiTrace.Log, on whichever directory is drive C:.
        drive_c = self._drives.get("C", self.run_dir)
        self.error_log = LogFile(drive_c / "AiError.Log")
        self.trace_log = LogFile(drive_c / "AiTrace.Log")

        self._lock = threading.RLock()
        self._state = "new"  # new, starting, running, stopping, stopped
        self._thread: Optional[threading.Thread] = None
        self._loop_ident: Optional[int] = None
        self._window: Optional[int] = None
        self._close_window: Optional[int] = None
        self._calls: "queue.SimpleQueue[tuple[Callable[..., Any], tuple[Any, ...], concurrent.futures.Future[Any]]]" = (
            queue.SimpleQueue()
        )
        # The library posts every command result with one record, which the
        # next result overwrites: a result handled after the next one was
        # posted would read the wrong status and length. So the link hands
        # the library one command at a time, the next once the result of the
        # one before has been read; the others wait here, in order.
        self._waiting: Deque[_Pending] = collections.deque()
        self._in_flight: Optional[_Pending] = None
        self._captured: Optional[List[tuple[str, str]]] = None
        self._start_boxes: List[tuple[str, str]] = []
        self._in_start = False
        # The latest diagnostics, for the reason of a drive that cannot be mapped.
        self._recent_diagnostics: Deque[tuple[int, str]] = collections.deque(maxlen=64)
        self._close_accepted = False
        self._stopping = False
        self._lost = False
        self._simulated = False
        self._mismatch_base = 0
        self._sim_state = SimState.AWAITING_IMAGE
        self._sim_changed = threading.Condition()
        self._mapped: List[str] = []
        self._boot_file_name = ""
        self._stopped = threading.Event()

        # The callbacks the library holds: referenced here for the link's life.
        self._proc_ref = _lib.WindowProc(self._window_proc)
        self._presenter_ref = _lib.BoxPresenter(self._present)

    # ---- Life cycle ----

    def __enter__(self) -> "Link":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        return f"<Link {self._state} run_dir={str(self.run_dir)!r}>"

    @property
    def started(self) -> bool:
        """True from a successful start until the stop."""
        return self._state == "running"

    @property
    def device(self) -> str:
        """The device the link opened (or will open)."""
        return self._device if self._device is not None else _lib.text(lib().OrbexGetDevice())

    @property
    def simulated(self) -> bool:
        """True when the link runs on the in-process simulated board."""
        return self._simulated

    @property
    def boot_file(self) -> str:
        """The DOS name of the boot file that was sent (AiGetBootFileName)."""
        return self._boot_file_name

    def start(self) -> "Link":
        """Starts the library as ``mode`` says and waits until it has
        started. Raises DeviceError, DriveError or StartError with the
        library's reason; KeyboardInterrupt leaves the library stopped."""
        global _active, _exit_hooked
        with self._lock:
            if self._state != "new":
                raise OrbexError(f"this link is {self._state}; make a new Link to start again")
            with _active_lock:
                if _active is not None:
                    raise OrbexError(
                        "another Link is started in this process, and the library has one link: stop it first"
                    )
                _active = self
                if not _exit_hooked:
                    atexit.register(_stop_at_exit)
                    _exit_hooked = True
            self._state = "starting"
            try:
                self._prepare()
            except BaseException:
                self._abandon()
                raise
            started: "concurrent.futures.Future[None]" = concurrent.futures.Future()
            self._thread = threading.Thread(target=self._thread_main, args=(started,), name="orbex32 link",
                                            daemon=True)
            self._thread.start()
        try:
            started.result()
        except BaseException:
            # A failed start has ended the thread; an interrupted one stops here.
            self.stop()
            raise
        return self

    def stop(self) -> None:
        """Stops the library: ends the commands it leaves behind (their
        futures raise LinkStopped), removes the link, ends the loop thread.
        Does nothing when not started. On the loop thread itself (in a
        callback) the stop is asked for and happens after the callback."""
        with self._lock:
            thread = self._thread
            if thread is not None and thread.ident == threading.get_ident():
                self._post(_MsgStop)
                return
            if self._state in ("running", "starting"):
                # A start still under way sees this when it ends (_thread_main).
                self._state = "stopping"
                self._post(_MsgStop)
        if thread is not None:
            thread.join()
        with self._lock:
            self._state = "stopped"
        self._release_active()

    def _prepare(self) -> None:
        # Run directory, AI.INI and the firmware's boot files, before the thread starts.
        try:
            self.run_dir.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise StartError(f"cannot create the run directory {self.run_dir}: {error.strerror}") from error
        device = self.device
        if self._device is not None:
            problem = lib().OrbexCheckDevice(_lib.encode(self._device))
            if problem is not None:
                raise DeviceError(self._device, _lib.text(problem))
        self._simulated = device == "sim" or device.startswith("sim:")
        if self._firmware is not None:
            simulator.write_boot_files(self._firmware, self.run_dir / FIRMWARE_DIRECTORY, FIRMWARE_BASE)
        if self._simulated:
            simulator.claim_in_process_board(self._transputer)
        elif self._transputer is not None:
            raise FirmwareError(f"the transputer is chosen for the in-process board only, not for {device}")
        self._write_ini()
        self.error_log.mark()
        self.trace_log.mark()

    def _abandon(self) -> None:
        self._state = "stopped"
        self._release_active()

    def _release_active(self) -> None:
        global _active
        with _active_lock:
            if _active is self:
                _active = None

    def _write_ini(self) -> None:
        path = self.run_dir / "AI.INI"
        if self._ini is not None:
            text = self._ini
        elif path.exists():
            text = path.read_bytes().decode("latin-1")
        else:
            text = _ini.DEFAULT_TEXT
        settings: Dict[str, Dict[str, _ini.IniValue]] = {s: dict(v) for s, v in self._settings.items()}
        if self._firmware is not None:
            settings.setdefault("Boot", {})["BootFile"] = f"\\{FIRMWARE_DIRECTORY}\\{FIRMWARE_BASE}"
        new_text = _ini.apply(text, settings)
        if not path.exists() or new_text != text or self._ini is not None:
            path.write_bytes(new_text.encode("latin-1"))

    # ---- The loop thread ----

    def _thread_main(self, started: "concurrent.futures.Future[None]") -> None:
        # The loop thread: owns the window, starts and stops the library and
        # runs the message loop in between.
        library = lib()
        self._loop_ident = threading.get_ident()
        try:
            _diagnostics.listeners.append(self._on_diagnostic)
            self._window = library.OrbexCreateWindow(self._proc_ref, None)
            library.OrbexSetMainWindow(self._window)
            library.OrbexSetBoxPresenter(ctypes.cast(self._presenter_ref, ctypes.c_void_p), None)
            try:
                self._start_library()
            except BaseException as error:
                self._take_down(started_library=False)
                started.set_exception(error)
                return
            with self._lock:
                stop_at_once = self._state != "starting"
                if not stop_at_once:
                    self._state = "running"
            started.set_result(None)
            if stop_at_once:
                self._on_stop()
            self._loop()
        except BaseException as error:  # a fault of this package: never leave the starter waiting
            log.exception("the link's loop thread failed")
            if not started.done():
                started.set_exception(error)
        finally:
            if self._on_diagnostic in _diagnostics.listeners:
                _diagnostics.listeners.remove(self._on_diagnostic)
            with self._lock:
                self._state = "stopped"
                leftovers = []
                while True:
                    try:
                        leftovers.append(self._calls.get_nowait())
                    except queue.Empty:
                        break
                self._window = None
            for _, _, future in leftovers:
                if not future.done():
                    future.set_exception(LinkStopped("the link has stopped"))
            self._fail_pending("the link stopped before the command was answered")
            self.console._end()
            self.error_log.close()
            self.trace_log.close()
            self._stopped.set()
            with self._sim_changed:
                self._sim_changed.notify_all()

    def _loop(self) -> None:
        library = lib()
        message = _lib.OrbexMsg()
        while library.OrbexGetMessage(byref(message), None, 0, 0) > 0:
            library.OrbexTranslateMessage(byref(message))
            library.OrbexDispatchMessage(byref(message))

    def _start_library(self) -> None:
        library = lib()
        library.OrbexSetDevice(_lib.encode(self._device) if self._device is not None else None)
        drives = dict(self._drives)
        drives.setdefault("C", self.run_dir)
        for letter, directory in drives.items():
            if not library.OrbexMapDrive(letter.encode("ascii"), os.fsencode(directory)):
                self._unmap_drives()
                raise DriveError(f"drive {letter}: cannot be mapped to {directory}: {self._drive_problem(directory)}")
            self._mapped.append(letter)
        if self._simulated:
            self._mismatch_base = library.OrbexSimMismatchCount()
        self._start_boxes = []
        self._in_start = True
        previous = os.getcwd()
        # AI.INI is read from the current directory: the process's, for the
        # moment of the start.
        os.chdir(self.run_dir)
        try:
            if self.mode == "boot":
                ok = library.AiInitialise(self._window, 1)
            else:
                boot = _lib.encode(self._boot_file) if self._boot_file is not None else None
                ok = library.AiEngConInitialise(self._window, 1 if self.mode == "console" else 2, boot)
        finally:
            os.chdir(previous)
            self._in_start = False
        if not ok:
            device_failed = bool(_lib.text(library.OrbexDeviceError()))
            reason = self._start_failure()
            self._unmap_drives()
            library.OrbexSetDevice(None)
            if device_failed:
                raise DeviceError(self.device, reason)
            raise StartError(reason, self._start_boxes)
        self._boot_file_name = _lib.text(library.AiGetBootFileName())
        if not library.AiInstallControlEventProc():
            reason = "the event timer could not be started: " + self._boxes_text(self._start_boxes)
            self._stop_library()
            raise StartError(reason, self._start_boxes)
        library.AiRegisterEventPostBack(self._window, 0, None, 0)  # the heartbeat
        library.OrbexSetTimer(self._window, _TickTimer, self._console_interval_ms, None)

    def _start_failure(self) -> str:
        device_error = _lib.text(lib().OrbexDeviceError())
        if device_error:
            return f"the device cannot be opened: {device_error}"
        if self._start_boxes:
            return "the start failed: " + self._boxes_text(self._start_boxes)
        return "the start failed, and the library showed no box (see AiError.Log in the run directory)"

    @staticmethod
    def _boxes_text(boxes: List[tuple[str, str]]) -> str:
        return "; ".join(f"[{caption}] {text}" for caption, text in boxes) or "no box shown"

    def _on_diagnostic(self, level: int, text: str) -> None:
        # From the diagnostic hook, on any thread: only kept.
        self._recent_diagnostics.append((level, text))

    def _drive_problem(self, directory: Path) -> str:
        for level, text in reversed(self._recent_diagnostics):
            if str(directory) in text:
                return text
        try:
            os.close(os.open(directory, os.O_RDONLY | os.O_DIRECTORY))
        except OSError as error:
            return error.strerror or str(error)
        return "the library refused it"

    def _unmap_drives(self) -> None:
        for letter in self._mapped:
            lib().OrbexMapDrive(letter.encode("ascii"), None)
        self._mapped = []

    def _stop_library(self) -> None:
        library = lib()
        library.AiRemoveControlEventProc()
        if self.mode == "boot":
            library.AiInitialise(None, 0)
        else:
            library.AiEngConInitialise(self._window, 0, None)

    def _take_down(self, started_library: bool) -> None:
        # The end of the loop thread's work: the hooks go before the window.
        library = lib()
        if started_library:
            self._stop_library()
        self._unmap_drives()
        library.OrbexSetDevice(None)
        library.OrbexSetMainWindow(None)
        library.OrbexSetBoxPresenter(None, None)
        if self._close_window is not None:
            library.OrbexDestroyWindow(self._close_window)
            self._close_window = None
        if self._window is not None:
            library.OrbexDestroyWindow(self._window)

    def _window_proc(self, window: Optional[int], message: int, wparam: int, lparam: int) -> int:
        # The window procedure of the link's windows, which belong to the
        # loop thread: called there only, by OrbexDispatchMessage for the
        # posted messages and the tick, and by OrbexDestroyWindow for
        # OrbexMsgDestroy (AiCmdResponse destroys the close window). The
        # library posts its messages and holds none of its locks while a
        # window procedure runs. Never raises into the library.
        try:
            if message == _MsgCall:
                self._run_calls()
            elif message == _lib.AiMsgResponse:
                self._on_response(int(wparam), lparam)
            elif message == _lib.AiMsgAlert:
                self._on_alert(int(wparam))
            elif message == _lib.OrbexMsgTimer and wparam == _TickTimer:
                self._on_tick()
            elif message == _MsgStop:
                self._on_stop()
            elif message == _MsgFinish:
                self._on_finish()
            elif message == _lib.OrbexMsgDestroy and window == self._window:
                lib().OrbexPostQuitMessage(0)
            elif message == _lib.OrbexMsgDestroy and window == self._close_window:
                self._close_window = None
        except BaseException:
            log.exception("handling message %d of the link's window", message)
        return 0

    def _post(self, message: int) -> bool:
        window = self._window
        return window is not None and lib().OrbexPostMessage(window, message, 0, 0) == 1

    def _call(self, function: Callable[..., Any], *arguments: Any) -> "concurrent.futures.Future[Any]":
        """Runs ``function(*arguments)`` on the loop thread; its result or
        exception comes back through the future."""
        future: "concurrent.futures.Future[Any]" = concurrent.futures.Future()
        with self._lock:
            if self._state not in ("running", "starting") or self._window is None:
                future.set_exception(LinkStopped("the link is not started"))
                return future
            self._calls.put((function, arguments, future))
            self._post(_MsgCall)
        return future

    def call_in_loop(self, function: Callable[..., Any], *arguments: Any) -> "concurrent.futures.Future[Any]":
        """Runs ``function(*arguments)`` on the loop thread, where the
        library's application-thread calls belong; returns a Future."""
        return self._call(function, *arguments)

    def _run_calls(self) -> None:
        while True:
            try:
                function, arguments, future = self._calls.get_nowait()
            except queue.Empty:
                return
            if not future.set_running_or_notify_cancel():
                continue
            try:
                future.set_result(function(*arguments))
            except BaseException as error:
                future.set_exception(error)

    def _on_stop(self) -> None:
        if self._stopping:
            return
        self._stopping = True
        lib().OrbexKillTimer(self._window, _TickTimer)
        self._stop_library()
        # The results the stop posted come first; then the loop ends.
        self._post(_MsgFinish)

    def _on_finish(self) -> None:
        self._fail_pending("the link stopped before the command was answered")
        self._take_down(started_library=False)

    def _on_tick(self) -> None:
        # The link's window timer, every console_interval_ms on the loop thread.
        library = lib()
        buffer = ctypes.create_string_buffer(4096)
        count = library.AiGetEngConCharBuffer(buffer)
        if count > 0:
            self.console._feed(buffer.raw[:count].decode("latin-1"))
        if self._simulated:
            state = SimState(library.OrbexSimState())
            if state != self._sim_state:
                with self._sim_changed:
                    self._sim_state = state
                    self._sim_changed.notify_all()
        if not self._lost and not self._stopping and not library.AiServerIsInstalled():
            with self._sim_changed:
                self._lost = True
                self._sim_changed.notify_all()
            self._emit(LinkLostEvent("the receive thread has ended: the device failed (see AiError.Log)"))
            self._fail_pending("the link was lost before the command was answered")

    def _on_response(self, command: int, lparam: int) -> None:
        record = lib().OrbexReadResponseRecord(lparam)
        if command == 0:
            self._emit(HeartbeatEvent(int(record.length)))
            return
        status, length = int(record.status), int(record.length)
        pending = self._in_flight
        if pending is None or pending.command != command:
            # Not this link's command (another caller of the library's queue).
            self._emit(ResponseEvent(command, status))
            return
        self._in_flight = None
        try:
            self._finish_command(pending, status, length)
        finally:
            self._send_next()

    def _finish_command(self, pending: _Pending, status: int, length: int) -> None:
        command = pending.command
        reply = b""
        if pending.buffer is not None and length > 0:
            reply = pending.buffer.raw[: min(length, len(pending.buffer))]
        self._emit(ResponseEvent(command, status, reply))
        if status == _lib.ResultTimeout:
            if pending.builtin and command == _lib.CmdClose and self._close_window is not None:
                lib().OrbexDestroyWindow(self._close_window)
            self._settle(pending, exception=self._timeout_error(pending))
        elif pending.builtin:
            boxes = self._capture(lambda: lib().AiCmdResponse(pending.window, command, status, 0))
            self._settle(pending, BuiltinResult(command, status, "\n".join(text for _, text in boxes)))
        else:
            self._settle(pending, CommandResult(command, status, reply))

    def _submit(self, pending: _Pending) -> "concurrent.futures.Future[Any]":
        # On the loop thread: the command waits its turn.
        self._waiting.append(pending)
        self._send_next()
        return pending.future

    def _send_next(self) -> None:
        if self._stopping:
            return  # the stop ends the waiting ones
        while self._in_flight is None and self._waiting:
            pending = self._waiting.popleft()
            try:
                refusal = self._refusal(pending.command, precheck=True)
                if refusal:
                    raise CommandRefused(pending.command, refusal)
                if not pending.send():
                    raise CommandRefused(pending.command, self._refusal(pending.command))
            except BaseException as error:
                self._settle(pending, exception=error)
                continue
            if pending.command == _lib.CmdClose:
                self._close_accepted = True
            self._in_flight = pending

    def _timeout_error(self, pending: _Pending) -> Exception:
        command = pending.command
        if self._stopping:
            return LinkStopped(f"the link stopped before command {command} was answered")
        if self._lost or not lib().AiServerIsInstalled():
            return LinkStopped(f"the link was lost before command {command} was answered (see AiError.Log)")
        if pending.builtin:
            return CommandTimeout(command, f"command {command}: no response within its time-out")
        return CommandTimeout(command, f"command {command}: no response within its time-out of {pending.timeout} s")

    @staticmethod
    def _settle(pending: _Pending, result: Any = None, exception: Optional[BaseException] = None) -> None:
        if pending.future.done():
            return
        if exception is not None:
            pending.future.set_exception(exception)
        else:
            pending.future.set_result(result)

    def _fail_pending(self, reason: str) -> None:
        left = ([self._in_flight] if self._in_flight is not None else []) + list(self._waiting)
        self._in_flight = None
        self._waiting.clear()
        for pending in left:
            self._settle(pending, exception=LinkStopped(f"command {pending.command}: {reason}"))

    def _on_alert(self, alert: int) -> None:
        text = ""
        if self._alert_boxes:
            boxes = self._capture(lambda: lib().AiErrorMessageBoxMsg(self._window, alert))
            text = "\n".join(t for _, t in boxes)
        self._emit(AlertEvent(alert, text))

    def _capture(self, action: Callable[[], Any]) -> List[tuple[str, str]]:
        # The boxes the action shows on the loop thread.
        outer, self._captured = self._captured, []
        try:
            action()
            return self._captured
        finally:
            self._captured = outer

    def _present(self, context: Optional[int], owner: Optional[int], text: Optional[bytes],
                 caption: Optional[bytes], style: int) -> int:
        # The box presenter. Called on the thread that shows the box: the
        # loop thread (start-up boxes, command results, alerts) or the
        # library's receive thread (its own start-up failures, shown after it
        # has let the installation go on), with no lock of the library held.
        # The loop thread's OrbexSetBoxPresenter at the stop waits for boxes
        # shown on other threads, so this answers at once and never waits
        # for the loop thread.
        try:
            on_loop = threading.get_ident() == self._loop_ident
            box_caption, box_text = _lib.text(caption), _lib.text(text)
            answer = default_answer(style)
            if self._on_box is not None:
                try:
                    chosen = self._on_box(BoxEvent(box_caption, box_text, style, answer, on_loop))
                    if chosen is not None:
                        answer = int(chosen)
                except Exception:
                    log.exception("the on_box callback failed; the box gets its default answer")
            if self._in_start:
                self._start_boxes.append((box_caption, box_text))
            if on_loop and self._captured is not None:
                self._captured.append((box_caption, box_text))
            log.info("box [%s] %s -> %d", box_caption, box_text, answer)
            self._emit(BoxEvent(box_caption, box_text, style, answer, on_loop))
            return answer
        except BaseException:
            return _lib.OrbexIdOk

    # ---- Events ----

    def subscribe(self, listener: Callable[[Event], None]) -> None:
        """Calls ``listener(event)`` for every later event: on the loop
        thread, or for a box of the receive thread on that thread. Keep it
        short; an exception it raises is logged and dropped."""
        self._listeners.append(listener)

    def unsubscribe(self, listener: Callable[[Event], None]) -> None:
        """Stops calling ``listener``."""
        self._listeners.remove(listener)

    def _emit(self, event: Event) -> None:
        while True:
            try:
                self.events.put_nowait(event)
                break
            except queue.Full:
                try:
                    self.events.get_nowait()
                    self.events_dropped += 1
                except queue.Empty:
                    pass
        for listener in list(self._listeners):
            try:
                listener(event)
            except Exception:
                log.exception("an event listener failed on %r", event)

    def next_event(self, kind: Optional[type] = None, timeout: Optional[float] = None) -> Event:
        """The next event on the queue (of class ``kind`` when given; others
        of the queue are passed over). Raises TimeoutError when none comes."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                what = kind.__name__ if kind is not None else "event"
                raise TimeoutError(f"no {what} within {timeout} s") from None
            if kind is None or isinstance(event, kind):
                return event

    # ---- Commands ----

    def command_async(self, command: int, data: bytes = b"", timeout: Optional[float] = None,
                      reply_size: int = _lib.LorqCommBufferSize) -> "concurrent.futures.Future[CommandResult]":
        """Queues a command to the AI (AiQueueCommand); the future gives its
        CommandResult, or raises CommandRefused, CommandTimeout (the
        command's time-out passed: ``timeout`` seconds, rounded up; None the
        default of AI.INI, 0 never) or LinkStopped."""
        if not 1 <= command <= _lib.HighestRegisteredCommand:
            raise ValueError(f"command {command}: results are posted for commands 1 to "
                             f"{_lib.HighestRegisteredCommand} only")
        payload = bytes(data)
        if len(payload) > 65535:
            raise ValueError(f"command {command}: {len(payload)} data bytes, a packet carries at most 65535")
        seconds = self._seconds(timeout)
        if reply_size < 0:
            raise ValueError("reply_size must not be negative")
        return self._unwrap(self._call(self._queue_command, command, payload, seconds, reply_size))

    def command(self, command: int, data: bytes = b"", timeout: Optional[float] = None,
                reply_size: int = _lib.LorqCommBufferSize) -> CommandResult:
        """Sends a command and waits for its result (see command_async)."""
        return self.command_async(command, data, timeout, reply_size).result()

    @staticmethod
    def _seconds(timeout: Optional[float]) -> Optional[int]:
        if timeout is None:
            return None
        if timeout < 0:
            raise ValueError("a command's time-out is not negative (0: it never times out)")
        return int(math.ceil(timeout))

    def _queue_command(self, command: int, data: bytes, seconds: Optional[int],
                       reply_size: int) -> "concurrent.futures.Future[CommandResult]":
        # On the loop thread: the window registered with the time-out, then
        # the library's queue (OrbexQueueCommandSized) when its turn comes.
        library = lib()
        buffer = ctypes.create_string_buffer(reply_size) if reply_size > 0 else None
        source = ctypes.create_string_buffer(data, len(data)) if data else None
        chosen = seconds if seconds is not None else library.AiCmdTimeout()

        def send() -> bool:
            exchange = ctypes.c_int(chosen)
            library.AiRegisterEventPostBack(self._window, command, byref(exchange), 0)
            return bool(library.OrbexQueueCommandSized(command, len(data), source, buffer, reply_size if buffer else 0))

        return self._submit(_Pending(command, concurrent.futures.Future(), builtin=False, send=send,
                                     window=self._window, timeout=chosen, buffer=buffer, data=source))

    def _refusal(self, command: int, precheck: bool = False) -> str:
        if self._lost or not lib().AiServerIsInstalled():
            return f"command {command} refused: the AI is not started (the link was lost; see AiError.Log)"
        if self._close_accepted:
            return (f"command {command} refused: close (command 29) was accepted, and the library takes no more "
                    f"commands until the next start")
        if precheck:
            return ""
        return f"command {command} refused by the library: no memory for a copy of its data"

    @staticmethod
    def _unwrap(future: "concurrent.futures.Future[Any]") -> "concurrent.futures.Future[Any]":
        # The loop thread's call gives the command's own future: chained
        # through, so that the caller holds one future for the result. A
        # cancelled outer future only stops caring: the command still ends.
        outer: "concurrent.futures.Future[Any]" = concurrent.futures.Future()

        def settle(source: "concurrent.futures.Future[Any]", value: Any = None) -> None:
            if outer.cancelled():
                return
            error = source.exception()
            if error is not None:
                outer.set_exception(error)
            else:
                outer.set_result(value)

        def queued(call: "concurrent.futures.Future[Any]") -> None:
            if call.exception() is not None:
                settle(call)
            else:
                call.result().add_done_callback(lambda inner: settle(inner, None if inner.exception() else inner.result()))

        future.add_done_callback(queued)
        return outer

    def builtin_async(self, name: Union[str, int]) -> "concurrent.futures.Future[BuiltinResult]":
        """Issues a built-in command by name (``halt``, ``boot_file_version``,
        ``close``, ``verify_serial_comms``) or number (AiCommand); the future
        gives the BuiltinResult with the text of the library's result box."""
        if isinstance(name, str):
            if name not in BUILTIN_COMMANDS:
                raise ValueError(f"no built-in command {name!r} ({', '.join(BUILTIN_COMMANDS)})")
            command = BUILTIN_COMMANDS[name]
        else:
            command = int(name)
            if command not in BUILTIN_COMMANDS.values():
                raise ValueError(f"command {command} is not built in ({sorted(BUILTIN_COMMANDS.values())})")
        return self._unwrap(self._call(self._issue_builtin, command))

    def builtin(self, name: Union[str, int]) -> BuiltinResult:
        """Issues a built-in command and waits for its result (see builtin_async)."""
        return self.builtin_async(name).result()

    def _issue_builtin(self, command: int) -> "concurrent.futures.Future[BuiltinResult]":
        library = lib()
        window = self._window
        if command == _lib.CmdClose:
            # AiCmdResponse destroys the window of a close: one of its own.
            if self._close_window is None:
                self._close_window = library.OrbexCreateWindow(self._proc_ref, None)
            window = self._close_window

        def send() -> bool:
            # AiCommand answers the command number also when the queue
            # refused it: the refusals are those of the checks before.
            previous = _lib.HWND()
            library.AiCommand(window, command, byref(previous))
            return True

        return self._submit(_Pending(command, concurrent.futures.Future(), builtin=True, send=send, window=window))

    def halt(self) -> BuiltinResult:
        """Command 5: halts the AI's software."""
        return self.builtin("halt")

    def boot_file_version(self) -> str:
        """Command 12: the version text of the boot file that runs."""
        result = self.builtin("boot_file_version")
        if not result.ok:
            raise CommandError(result.command, f"boot file version: the AI answered {result.text}")
        return result.text

    def verify_serial_comms(self) -> BuiltinResult:
        """Command 31: the serial ports and the devices found on them."""
        return self.builtin("verify_serial_comms")

    def close_ai(self) -> BuiltinResult:
        """Command 29: close; the library then refuses further commands until the next start."""
        return self.builtin("close")

    def set_para_value_async(self, first: int, second: int, text: str, value: int,
                             timeout: Optional[float] = None) -> "concurrent.futures.Future[CommandResult]":
        """AiSetParaValue: queues command 28 with the parameter code
        ``first | second << 8``, two characters of ``text`` and ``value``."""
        if not 0 <= first <= 255 or not 0 <= second <= 255:
            raise ValueError("the parameter code's bytes are 0 to 255")
        return self._unwrap(self._call(self._set_para_value, first, second, text, int(value), self._seconds(timeout)))

    def set_para_value(self, first: int, second: int, text: str, value: int,
                       timeout: Optional[float] = None) -> CommandResult:
        """AiSetParaValue, waiting for the result (see set_para_value_async)."""
        return self.set_para_value_async(first, second, text, value, timeout).result()

    def _set_para_value(self, first: int, second: int, text: str, value: int,
                        seconds: Optional[int]) -> "concurrent.futures.Future[CommandResult]":
        library = lib()
        command = _lib.CmdSetParaValue
        chosen = seconds if seconds is not None else library.AiCmdTimeout()

        def send() -> bool:
            exchange = ctypes.c_int(chosen)
            library.AiRegisterEventPostBack(self._window, command, byref(exchange), 0)
            return bool(library.AiSetParaValue(first, second, text.encode("latin-1")[:2], value))

        return self._submit(_Pending(command, concurrent.futures.Future(), builtin=False, send=send,
                                     window=self._window, timeout=chosen))

    # ---- The console ----

    def _write_console(self, data: bytes) -> int:
        library = lib()
        for index, byte in enumerate(data):
            if not library.AiWriteEngConChar(byte):
                if not library.AiServerIsInstalled():
                    why = "the AI is not started"
                else:
                    why = "the link write timed out (the AI takes no characters)"
                raise ConsoleError(f"console character {index + 1} of {len(data)} ({bytes([byte])!r}) "
                                   f"could not be sent: {why}")
        return len(data)

    # ---- The simulated board ----

    def sim_state(self) -> SimState:
        """The in-process board's state."""
        self._require_simulated()
        return simulator.board_state()

    def mismatches(self) -> List[str]:
        """What the in-process board found wrong in the host's packets since this link started."""
        self._require_simulated()
        return simulator.mismatches(self._mismatch_base)

    def wait_firmware(self, timeout: Optional[float] = None) -> SimState:
        """Waits until the firmware has ended (finished, stopped or refused
        its image), as the loop thread sees at its ticks; returns the state.
        Raises FirmwareError when the board stopped or refused its image,
        TimeoutError when it still runs after ``timeout`` seconds."""
        self._require_simulated()
        with self._sim_changed:
            ended = self._sim_changed.wait_for(
                lambda: self._sim_state.ended or self._stopped.is_set() or self._lost, timeout)
            state = self._sim_state
        if not ended:
            raise TimeoutError(f"the firmware still runs after {timeout} s (board {state.name.lower()})")
        if state == SimState.STOPPED:
            raise FirmwareError("the firmware stopped", self.mismatches())
        if state == SimState.SILENT:
            raise FirmwareError("the board refused its boot image (the simulator's log says why)", self.mismatches())
        if not state.ended:
            why = "was lost" if self._lost else "stopped"
            raise LinkStopped(f"the link {why} while the firmware was {state.name.lower()}")
        return state

    def _require_simulated(self) -> None:
        if not self._simulated:
            raise OrbexError(f"the link's device is {self.device}, not the in-process simulated board; "
                             f"an AiSim reports its own board")

    # ---- Files ----

    def host_path(self, dos_name: str) -> Path:
        """The host path of a DOS name, such as ``C:\\RUN0001.DAT`` (OrbexDosToHostPath)."""
        out = ctypes.create_string_buffer(4096)
        if not lib().OrbexDosToHostPath(_lib.encode(dos_name), out, len(out)):
            raise OrbexError(f"{dos_name}: no host path (its drive is not mapped, or the name is unusable)")
        return Path(os.fsdecode(out.value))

