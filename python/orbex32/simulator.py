"""The simulated AI board from Python: firmware scripts and their boot
images (orbex_simulator.h), the in-process board behind the device ``sim``,
and the device server ``orbex-aisim`` in a process of its own.

The in-process board is one per process. It is created on its first use
with the transputer that ``ORBEX_SIM_TRANSPUTER`` names (T800 by default)
and keeps it; its list of mismatches only grows. A Link on it therefore
reads the mismatches from the count it found at its start. For a board of
another kind in the same process, serve one with ``AiSim``.
"""

from __future__ import annotations

import ctypes
import enum
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import weakref
from pathlib import Path
from typing import IO, Dict, List, Optional, Sequence, Union

from . import _lib
from ._lib import lib
from .errors import FirmwareError, SimulatorError

PathLike = Union[str, "os.PathLike[str]"]

TRANSPUTERS: Dict[str, int] = {
    "t800": _lib.TransputerT800,
    "t425": _lib.TransputerT425,
    "other": _lib.TransputerOther,
}

# The suffix the host completes a boot file name with, for each kind
# (docs/startup.md, "Boot file names").
BOOT_SUFFIXES: Dict[str, str] = {"t800": "8.TP", "t425": "M.TP", "other": ".TP"}

# The longest script a boot image carries (docs/firmware.md).
MAX_SCRIPT_LENGTH = 1 << 20


class SimState(enum.IntEnum):
    """States of the in-process board (OrbexSimState)."""

    AWAITING_IMAGE = _lib.OrbexSimAwaitingImage
    SILENT = _lib.OrbexSimSilent
    RUNNING = _lib.OrbexSimRunning
    FINISHED = _lib.OrbexSimFinished
    STOPPED = _lib.OrbexSimStopped

    @property
    def ended(self) -> bool:
        """The firmware runs no more: finished, stopped, or its image refused."""
        return self in (SimState.FINISHED, SimState.STOPPED, SimState.SILENT)


def transputer_kind(name: str) -> str:
    """The canonical name (``t800``, ``t425``, ``other``) of a transputer kind."""
    lower = name.strip().lower()
    if lower in ("800", "425"):
        lower = "t" + lower
    if lower not in TRANSPUTERS:
        raise ValueError(f"unknown transputer {name!r} (t800, t425 or other)")
    return lower


# ---- Scripts and boot images ----


def _script_bytes(script: str) -> bytes:
    return script.encode("utf-8")


def check_script(script: str) -> None:
    """Checks a firmware script (docs/firmware.md); raises FirmwareError with
    the parser's ``line N: what is wrong`` when it is not sound."""
    data = _script_bytes(script)
    error = ctypes.create_string_buffer(512)
    if not lib().OrbexSimCheckScript(data, len(data), error, len(error)):
        raise FirmwareError(_lib.text(error.value) or "the script is not sound")


def build_image(script: str, transputer: str = "t800") -> bytes:
    """The boot image of a script for one transputer kind."""
    kind = TRANSPUTERS[transputer_kind(transputer)]
    check_script(script)
    data = _script_bytes(script)
    if len(data) > MAX_SCRIPT_LENGTH:
        raise FirmwareError(f"the script is {len(data)} bytes long; a boot image carries at most {MAX_SCRIPT_LENGTH}")
    size = lib().OrbexSimBuildImage(kind, data, len(data), None, 0)
    if size == 0:
        raise FirmwareError("the library built no image of the script")
    image = ctypes.create_string_buffer(size)
    lib().OrbexSimBuildImage(kind, data, len(data), image, size)
    return image.raw


def write_boot_files(script: str, directory: PathLike, base: str = "FW") -> List[Path]:
    """Builds the script into one boot file per transputer kind in
    ``directory`` (``FW8.TP``, ``FWM.TP``, ``FW.TP`` for base ``FW``), so that
    a ``BootFile`` of that base boots it whatever the board carries. Each
    file is written under a temporary name and renamed into place."""
    folder = Path(directory)
    folder.mkdir(parents=True, exist_ok=True)
    written = []
    for kind, suffix in BOOT_SUFFIXES.items():
        target = folder / (base + suffix)
        temporary = target.with_name(target.name + ".part")
        temporary.write_bytes(build_image(script, kind))
        os.replace(temporary, target)
        written.append(target)
    return written


def read_firmware(source: Union[str, "os.PathLike[str]"], relative_to: Optional[PathLike] = None) -> str:
    """The script text of a firmware given as text or as a file.

    A ``Path`` is always a file. A string is a file when it has no line
    break and names an existing file or ends in ``.fw``; otherwise it is the
    script itself. Relative names are looked up in ``relative_to`` first,
    then in the current directory.
    """
    if isinstance(source, str) and ("\n" in source or not (source.endswith(".fw") or _existing(source, relative_to))):
        return source
    path = _existing(os.fspath(source), relative_to)
    if path is None:
        raise FirmwareError(f"firmware file {os.fspath(source)} does not exist")
    try:
        return path.read_text(encoding="utf-8")
    except OSError as error:
        raise FirmwareError(f"cannot read firmware file {path}: {error.strerror}") from error


def _existing(name: str, relative_to: Optional[PathLike]) -> Optional[Path]:
    candidates = [Path(name)]
    if relative_to is not None and not Path(name).is_absolute():
        candidates.insert(0, Path(relative_to) / name)
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    return None


def sample_firmware(name: str = "acquisition") -> Path:
    """The path of a sample firmware script shipped with the library
    (``acquisition``, ``console``, ``filer``: docs/firmware.md).

    Looked for in ``ORBEX_FIRMWARE_DIR``; in ``share/orbex32/firmware``
    beside the library's installation; in the source tree of a build tree's
    library; in /usr/share and /usr/local/share.
    """
    file_name = name if name.endswith(".fw") else name + ".fw"
    places: List[Path] = []
    if os.environ.get("ORBEX_FIRMWARE_DIR"):
        places.append(Path(os.environ["ORBEX_FIRMWARE_DIR"]))
    library = Path(_lib.library_path())
    if library.is_absolute():
        for prefix in (library.parent.parent, library.parent.parent.parent):
            places.append(prefix / "share" / "orbex32" / "firmware")
        source = _build_tree_source(library.parent.parent)
        if source is not None:
            places.append(source / "sim" / "firmware")
    places += [Path("/usr/share/orbex32/firmware"), Path("/usr/local/share/orbex32/firmware")]
    for place in places:
        if (place / file_name).is_file():
            return place / file_name
    raise FileNotFoundError(f"no sample firmware {file_name} in " + ", ".join(str(p) for p in places))


def _build_tree_source(build: Path) -> Optional[Path]:
    try:
        cache = (build / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace")
    except OSError:
        return None
    match = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.MULTILINE)
    return Path(match.group(1)) if match else None


# ---- The in-process board ----

_board_lock = threading.Lock()
_board_kind: Optional[str] = None


def in_process_kind() -> Optional[str]:
    """The transputer of the in-process board, once it has been used in this
    process (by a Link on ``sim`` or a call of this module); else None."""
    return _board_kind


def claim_in_process_board(transputer: Optional[str] = None) -> str:
    """Makes sure the in-process board carries ``transputer`` (None: whatever
    it carries or will carry) before its first use, and returns its kind.

    The board takes its kind once, from ``ORBEX_SIM_TRANSPUTER``: asking for
    another kind later raises FirmwareError.
    """
    global _board_kind
    wanted = transputer_kind(transputer) if transputer else None
    with _board_lock:
        if _board_kind is None:
            if wanted is not None:
                os.environ["ORBEX_SIM_TRANSPUTER"] = wanted
            configured = os.environ.get("ORBEX_SIM_TRANSPUTER", "")
            _board_kind = transputer_kind(configured) if configured else "t800"
        elif wanted is not None and wanted != _board_kind:
            raise FirmwareError(
                f"the in-process board of this process carries a {_board_kind.upper()} since its first use; "
                f"a {wanted.upper()} board needs orbex-aisim (orbex32.AiSim) or another process"
            )
        return _board_kind


def board_state() -> SimState:
    """The in-process board's state."""
    claim_in_process_board()
    return SimState(lib().OrbexSimState())


def mismatch_count() -> int:
    """How many mismatches the in-process board has recorded in this process."""
    claim_in_process_board()
    return int(lib().OrbexSimMismatchCount())


def mismatches(start: int = 0) -> List[str]:
    """The in-process board's mismatches from index ``start`` on, in order."""
    claim_in_process_board()
    library = lib()
    found = []
    for index in range(start, library.OrbexSimMismatchCount()):
        size = library.OrbexSimMismatch(index, None, 0)
        text = ctypes.create_string_buffer(size + 1)
        library.OrbexSimMismatch(index, text, len(text))
        found.append(_lib.text(text.value))
    return found


# ---- orbex-aisim ----


def find_aisim() -> Path:
    """The orbex-aisim program: ``ORBEX_AISIM``, else the one beside the
    library (the build tree's bin/, or the installation's bin/), else the
    first on PATH. Raises SimulatorError naming the places it looked."""
    explicit = os.environ.get("ORBEX_AISIM", "")
    if explicit:
        if os.access(explicit, os.X_OK) and Path(explicit).is_file():
            return Path(explicit)
        raise SimulatorError(f"ORBEX_AISIM={explicit} is not an executable file")
    looked: List[str] = []
    library = Path(_lib.library_path())
    if library.is_absolute():
        for folder in (library.parent, library.parent.parent / "bin", library.parent.parent.parent / "bin"):
            candidate = folder / "orbex-aisim"
            looked.append(str(folder))
            if candidate.is_file() and os.access(candidate, os.X_OK):
                return candidate
    found = shutil.which("orbex-aisim")
    if found:
        return Path(found)
    looked.append("PATH")
    raise SimulatorError("orbex-aisim not found (looked in " + ", ".join(looked) + "); set ORBEX_AISIM to its path")


_SERVING = re.compile(r"^aisim: serving an? (\S+) board on (\S+)$")
_MISMATCH_PREFIX = "MISMATCH: "


def _terminate(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.kill()
        process.wait()


class AiSim:
    """orbex-aisim serving one simulated board on a socket, in a process of
    its own; use its ``device`` as a Link's device.

    ``listen`` is ``unix:PATH`` or ``tcp:HOST:PORT`` (port 0 picks a free
    one); by default a Unix socket in a fresh private directory. Every line
    the server prints (the board's log, its mismatches, its own notes) is
    kept in ``lines``.
    """

    def __init__(
        self,
        listen: Optional[str] = None,
        *,
        transputer: str = "t800",
        once: bool = False,
        reply_timeout: Optional[int] = None,
        identify_status: Optional[int] = None,
        log: Optional[PathLike] = None,
        executable: Optional[PathLike] = None,
        start_timeout: float = 30.0,
    ) -> None:
        self.transputer = transputer_kind(transputer)
        self._listen = listen
        self._once = once
        self._reply_timeout = reply_timeout
        self._identify_status = identify_status
        self._log = log
        self._executable = Path(executable) if executable is not None else None
        self._start_timeout = start_timeout
        self._socket_dir: Optional[str] = None
        self._process: Optional[subprocess.Popen] = None
        self._reader: Optional[threading.Thread] = None
        self._changed = threading.Condition()
        self._lines: List[str] = []
        self._address: Optional[str] = None
        self._ended = False
        self.returncode: Optional[int] = None

    def __enter__(self) -> "AiSim":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    @property
    def device(self) -> str:
        """The device name a Link opens to reach this board."""
        if self._address is None:
            raise SimulatorError("orbex-aisim is not serving (start it first)")
        return self._address

    @property
    def lines(self) -> List[str]:
        """Every line the server has printed so far."""
        with self._changed:
            return list(self._lines)

    def mismatches(self) -> List[str]:
        """What the board found wrong in the host's packets, in order."""
        return [line[len(_MISMATCH_PREFIX) :] for line in self.lines if line.startswith(_MISMATCH_PREFIX)]

    def command_line(self) -> List[str]:
        """The program and arguments the server is started with."""
        program = self._executable or find_aisim()
        listen = self._listen
        if listen is None:
            self._socket_dir = tempfile.mkdtemp(prefix="orbex-aisim-")
            listen = "unix:" + os.path.join(self._socket_dir, "ai.sock")
        arguments = [str(program), "--listen", listen, "--transputer", self.transputer]
        if self._once:
            arguments.append("--once")
        if self._reply_timeout is not None:
            arguments += ["--reply-timeout", str(self._reply_timeout)]
        if self._identify_status is not None:
            arguments += ["--identify-status", str(self._identify_status)]
        if self._log is not None:
            arguments += ["--log", os.fspath(self._log)]
        return arguments

    def start(self) -> "AiSim":
        """Starts the server and waits until it listens. Raises
        SimulatorError with what it printed when it ends instead."""
        if self._process is not None:
            raise SimulatorError("orbex-aisim is already started")
        arguments = self.command_line()
        try:
            self._process = subprocess.Popen(
                arguments,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                errors="replace",
                bufsize=1,
            )
        except OSError as error:
            raise SimulatorError(f"cannot start {arguments[0]}: {error.strerror}") from error
        weakref.finalize(self, _terminate, self._process)
        self._reader = threading.Thread(target=self._read, args=(self._process.stdout,), name="orbex-aisim output",
                                        daemon=True)
        self._reader.start()
        with self._changed:
            ready = self._changed.wait_for(lambda: self._address is not None or self._ended, self._start_timeout)
        if self._address is None:
            output = "\n".join(self.lines).strip()
            code = self.stop() if ready else self._kill()
            why = "ended" if ready else f"did not listen within {self._start_timeout} s"
            raise SimulatorError(f"orbex-aisim {why} (status {code}): {output or 'no output'}")
        return self

    def wait_for_line(self, pattern: str, timeout: Optional[float] = None) -> str:
        """The first line the server printed that matches ``pattern`` (a
        regular expression, searched); TimeoutError when none comes."""
        expression = re.compile(pattern)

        def found() -> Optional[str]:
            for line in self._lines:
                if expression.search(line):
                    return line
            return None

        with self._changed:
            self._changed.wait_for(lambda: found() is not None or self._ended, timeout)
            line = found()
        if line is None:
            raise TimeoutError(f"orbex-aisim printed no line matching {pattern!r}" +
                               (" before it ended" if self._ended else f" within {timeout} s"))
        return line

    def stop(self) -> Optional[int]:
        """Ends the server (SIGTERM) and waits for it: its exit status (0 no
        mismatch, 1 with mismatches). None if it was never started."""
        process = self._process
        if process is None:
            return None
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
        self.returncode = process.wait()
        self._finish()
        return self.returncode

    def wait(self, timeout: Optional[float] = None) -> int:
        """Waits for the server to end by itself (as ``--once`` does)."""
        if self._process is None:
            raise SimulatorError("orbex-aisim was never started")
        self.returncode = self._process.wait(timeout)
        self._finish()
        return self.returncode

    def _kill(self) -> int:
        assert self._process is not None
        self._process.kill()
        self.returncode = self._process.wait()
        self._finish()
        return self.returncode

    def _finish(self) -> None:
        if self._reader is not None:
            self._reader.join()
        if self._socket_dir is not None:
            shutil.rmtree(self._socket_dir, ignore_errors=True)
            self._socket_dir = None

    def _read(self, stream: IO[str]) -> None:
        # The reader thread: one line at a time, each waking the waiters.
        for raw in stream:
            line = raw.rstrip("\n")
            with self._changed:
                self._lines.append(line)
                serving = _SERVING.match(line)
                if serving is not None and self._address is None:
                    self._address = serving.group(2)
                self._changed.notify_all()
        stream.close()
        with self._changed:
            self._ended = True
            self._changed.notify_all()


__all__: Sequence[str] = [
    "AiSim",
    "SimState",
    "board_state",
    "build_image",
    "check_script",
    "claim_in_process_board",
    "find_aisim",
    "in_process_kind",
    "mismatch_count",
    "mismatches",
    "read_firmware",
    "sample_firmware",
    "transputer_kind",
    "write_boot_files",
]
