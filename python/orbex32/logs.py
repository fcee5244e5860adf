"""The library's logs, C:\\AiError.Log and C:\\AiTrace.Log, as records.

A log line is ``MM/DD/YY HH:MM:SS - text`` and CR LF, in local time. A log
that reaches its size limit is renamed to ``.1`` and begun again, so a
follower keeps reading the file it has open to its end before it turns to
the new one. Following waits on inotify for the log's directory (and on a
pipe that ``close`` writes to): it wakes when the file changes, never on a
timer.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import datetime as _dt
import os
import re
import select
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, List, Optional, Pattern, Union

_LINE = re.compile(r"^(\d\d/\d\d/\d\d \d\d:\d\d:\d\d) - (.*)$", re.DOTALL)


@dataclass(frozen=True)
class LogRecord:
    """One line of a log: its time (None when the line has no time stamp)
    and its text after ``" - "``; ``line`` is the whole line without CR LF."""

    time: Optional[_dt.datetime]
    text: str
    line: str


def parse_line(line: str) -> LogRecord:
    """The record of one log line (its CR LF already cut or not)."""
    line = line.rstrip("\r\n")
    match = _LINE.match(line)
    if match is None:
        return LogRecord(None, line, line)
    try:
        stamp: Optional[_dt.datetime] = _dt.datetime.strptime(match.group(1), "%m/%d/%y %H:%M:%S")
    except ValueError:
        stamp = None
    return LogRecord(stamp, match.group(2), line)


def _decode(raw: bytes) -> str:
    return raw.decode("utf-8", errors="replace")


# ---- inotify through libc ----

_IN_MODIFY = 0x00000002
_IN_CLOSE_WRITE = 0x00000008
_IN_MOVED_FROM = 0x00000040
_IN_MOVED_TO = 0x00000080
_IN_CREATE = 0x00000100
_IN_DELETE = 0x00000200
_IN_NONBLOCK = 0o4000
_IN_CLOEXEC = 0o2000000
_WATCHED = _IN_MODIFY | _IN_CLOSE_WRITE | _IN_MOVED_FROM | _IN_MOVED_TO | _IN_CREATE | _IN_DELETE

_libc: Optional[ctypes.CDLL] = None


def _inotify() -> ctypes.CDLL:
    global _libc
    if _libc is None:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        libc.inotify_init1.argtypes = [ctypes.c_int]
        libc.inotify_init1.restype = ctypes.c_int
        libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
        libc.inotify_add_watch.restype = ctypes.c_int
        _libc = libc
    return _libc


class _Watch:
    """An inotify watch of one directory plus a wake-up pipe."""

    def __init__(self, directory: Path) -> None:
        libc = _inotify()
        self.fd = libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        if self.fd < 0:
            error = ctypes.get_errno()
            raise OSError(error, f"cannot watch {directory}: inotify_init1: {os.strerror(error)}")
        if libc.inotify_add_watch(self.fd, os.fsencode(directory), _WATCHED) < 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(error, f"cannot watch {directory}: {os.strerror(error)}")
        self.wake_read, self.wake_write = os.pipe()

    def wait(self, timeout: Optional[float]) -> bool:
        """Waits for a change in the directory or a wake-up; False when
        ``timeout`` passed first."""
        ready, _, _ = select.select([self.fd, self.wake_read], [], [], timeout)
        if self.fd in ready:
            try:
                while os.read(self.fd, 4096):
                    pass
            except BlockingIOError:
                pass
        return bool(ready)

    def wake(self) -> None:
        os.write(self.wake_write, b"\0")

    def close(self) -> None:
        for fd in (self.fd, self.wake_read, self.wake_write):
            try:
                os.close(fd)
            except OSError:
                pass


class LogFile:
    """One log file of the library, read as records.

    ``start`` is the byte offset reading begins at; ``mark()`` moves it to
    the end of the file, so that ``records()`` gives the lines written since.
    """

    def __init__(self, path: Union[str, os.PathLike[str]], start: int = 0) -> None:
        self.path = Path(path)
        self.start = start
        self._closed = threading.Event()
        self._watches: List[_Watch] = []
        self._watch_lock = threading.Lock()

    def __repr__(self) -> str:
        return f"LogFile({str(self.path)!r})"

    def mark(self) -> None:
        """Makes ``records()`` and ``follow()`` begin at the end of the file as it is now."""
        try:
            self.start = self.path.stat().st_size
        except FileNotFoundError:
            self.start = 0

    def records(self) -> List[LogRecord]:
        """The complete lines of the file from ``start`` on, as records."""
        try:
            with open(self.path, "rb") as file:
                size = os.fstat(file.fileno()).st_size
                # A log begun again since the mark is read from its beginning.
                file.seek(self.start if self.start <= size else 0)
                data = file.read()
        except FileNotFoundError:
            return []
        lines = data.split(b"\n")
        return [parse_line(_decode(raw)) for raw in lines[:-1]]

    def texts(self) -> List[str]:
        """The texts of ``records()``."""
        return [record.text for record in self.records()]

    def follow(self, timeout: Optional[float] = None) -> Iterator[LogRecord]:
        """Yields each line from ``start`` on as it is written, through the
        renames of a log that reached its size limit.

        Ends when ``timeout`` seconds pass without a new line (None: never),
        or when ``close()`` is called (the Link calls it when it stops).
        """
        return self._follow(idle=timeout, until=None)

    def wait_for(self, pattern: Union[str, Pattern[str]], timeout: Optional[float] = None) -> LogRecord:
        """The first record from ``start`` on whose text matches ``pattern``
        (a regular expression, searched). Raises TimeoutError naming the file
        and the pattern when none comes within ``timeout`` seconds."""
        expression = re.compile(pattern) if isinstance(pattern, str) else pattern
        until = None if timeout is None else time.monotonic() + timeout
        for record in self._follow(idle=None, until=until):
            if expression.search(record.text):
                return record
        if self._closed.is_set():
            raise EOFError(f"{self.path}: closed before a line matching {expression.pattern!r} came")
        raise TimeoutError(f"{self.path}: no line matching {expression.pattern!r} within {timeout} s")

    def _follow(self, idle: Optional[float], until: Optional[float]) -> Iterator[LogRecord]:
        watch = _Watch(self.path.parent)
        with self._watch_lock:
            self._watches.append(watch)
        file = None
        pending = b""
        offset = self.start
        idle_until = None if idle is None else time.monotonic() + idle
        try:
            while True:
                if file is None:
                    try:
                        file = open(self.path, "rb")
                    except FileNotFoundError:
                        file = None
                    else:
                        if offset > os.fstat(file.fileno()).st_size:
                            offset = 0
                        file.seek(offset)
                if file is not None:
                    pending += file.read()
                    *complete, pending = pending.split(b"\n")
                    for raw in complete:
                        yield parse_line(_decode(raw))
                    if complete and idle is not None:
                        idle_until = time.monotonic() + idle
                    if self._renamed(file):
                        # Lines written before the rename, after the read above.
                        pending += file.read()
                        *complete, pending = pending.split(b"\n")
                        for raw in complete:
                            yield parse_line(_decode(raw))
                        # A log that was renamed again meanwhile: the .1 now is
                        # the generation after this file (the one before is gone).
                        for raw in self._newer_backup(file):
                            yield parse_line(_decode(raw))
                        # The new file starts at 0.
                        file.close()
                        file, offset, pending = None, 0, b""
                        continue
                if self._closed.is_set():
                    return
                ends = [t for t in (idle_until, until) if t is not None]
                left = None if not ends else min(ends) - time.monotonic()
                if left is not None and left <= 0:
                    return
                if not watch.wait(left):
                    return
        finally:
            if file is not None:
                file.close()
            with self._watch_lock:
                self._watches.remove(watch)
            watch.close()

    def close(self) -> None:
        """Ends every ``follow()`` of this file, now and later."""
        self._closed.set()
        with self._watch_lock:
            for watch in self._watches:
                watch.wake()

    def _newer_backup(self, file) -> List[bytes]:
        backup = self.path.with_name(self.path.name + ".1")
        try:
            with open(backup, "rb") as older:
                mine = os.fstat(file.fileno())
                theirs = os.fstat(older.fileno())
                if (theirs.st_ino, theirs.st_dev) == (mine.st_ino, mine.st_dev):
                    return []
                data = older.read()
        except FileNotFoundError:
            return []
        return data.split(b"\n")[:-1]

    def _renamed(self, file) -> bool:
        try:
            now = os.stat(self.path)
        except FileNotFoundError:
            return True
        mine = os.fstat(file.fileno())
        return (now.st_ino, now.st_dev) != (mine.st_ino, mine.st_dev)

