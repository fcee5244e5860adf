"""The error log and the trace log as records: parsing, following as lines
are written, through the renames of a log at its size limit."""

from __future__ import annotations

import datetime as dt
import itertools
import os
import threading
from pathlib import Path
from typing import List

import pytest

import orbex32
from orbex32.logs import LogFile, LogRecord, parse_line

LINES = [
    ("06/30/93 21:49:08 - The AI says ... started\r\n",
     LogRecord(dt.datetime(1993, 6, 30, 21, 49, 8), "The AI says ... started", "06/30/93 21:49:08 - The AI says ... started")),
    ("12/24/26 09:00:01 - a - b", LogRecord(dt.datetime(2026, 12, 24, 9, 0, 1), "a - b", "12/24/26 09:00:01 - a - b")),
    (" 41 42        AB", LogRecord(None, " 41 42        AB", " 41 42        AB")),
    ("13/40/26 09:00:01 - no such date", LogRecord(None, "no such date", "13/40/26 09:00:01 - no such date")),
]


@pytest.mark.parametrize("line, record", LINES, ids=["stamped", "dash-in-text", "trace-dump", "bad-date"])
def test_a_log_line_becomes_its_time_and_text(line: str, record: LogRecord) -> None:
    assert parse_line(line) == record


def test_following_the_error_log_yields_each_line_as_it_is_written(run_dir: Path) -> None:
    with orbex32.Link(run_dir, firmware="wait console\nmessage \"from the AI\"\n") as link:
        orbex32.log_error("from the host")
        follower = link.error_log.follow(timeout=30)
        first = next(follower)
        assert first.text == "from the host" and first.time is not None
        link.console.write("\r")
        assert next(follower).text == "The AI says ... from the AI"
        follower.close()


def test_a_follower_reads_every_line_through_the_renames_at_the_size_limit(run_dir: Path) -> None:
    # LogSizeLimit is in KB: 1 KB holds about twenty of these lines. The
    # library keeps one older file (.1), so a follower can lose lines only
    # when the log turns twice past it; each batch here is shorter than a
    # file, and the next one is written when the follower has seen it.
    texts = [f"line {n:03} " + "x" * 40 for n in range(120)]
    seen: List[str] = []
    caught_up = threading.Condition()

    def follow(link: orbex32.Link) -> None:
        for record in link.error_log.follow():
            with caught_up:
                seen.append(record.text)
                caught_up.notify_all()

    with orbex32.Link(run_dir, firmware="", settings={"Options": {"LogSizeLimit": 1}}) as link:
        reader = threading.Thread(target=follow, args=(link,))
        reader.start()
        for first in range(0, len(texts), 10):
            for text in texts[first:first + 10]:
                orbex32.log_error(text)
            with caught_up:
                assert caught_up.wait_for(lambda: len(seen) >= first + 10, timeout=30), seen
    reader.join(timeout=60)
    assert not reader.is_alive()
    assert seen == texts
    assert (run_dir / "AiError.Log.1").exists()


def test_a_follower_reads_the_generation_renamed_twice_behind_it(tmp_path: Path) -> None:
    # A writer that turns its log as the library does: the log becomes .1
    # (replacing the .1 before) and a new log begins.
    path = tmp_path / "AiError.Log"

    def turn() -> None:
        os.replace(path, tmp_path / "AiError.Log.1")

    def write(*texts: str) -> None:
        with path.open("ab") as file:
            for text in texts:
                file.write(f"01/02/26 03:04:05 - {text}\r\n".encode())

    write("one")
    follower = LogFile(path).follow(timeout=5)
    assert next(follower).text == "one"
    write("two")
    turn()
    write("three", "four")
    turn()
    write("five")
    assert [record.text for record in itertools.islice(follower, 4)] == ["two", "three", "four", "five"]


def test_the_trace_log_holds_the_commands_while_tracing_is_on(run_dir: Path) -> None:
    with orbex32.Link(run_dir, firmware="", settings={"Options": {"Trace": 1}}) as link:
        link.command(40, b"AB")
        record = link.trace_log.wait_for(r"^Receive: Command 40", timeout=30)
        texts = link.trace_log.texts()
    assert record.time is not None
    assert "About to Transmit: Command 40, Length   2" in texts
    assert " 41 42        AB" in texts


def test_waiting_for_a_line_that_never_comes_names_the_file_and_the_pattern(tmp_path: Path) -> None:
    log = LogFile(tmp_path / "AiError.Log")
    with pytest.raises(TimeoutError, match=r"AiError.Log: no line matching 'never' within 0.2 s"):
        log.wait_for("never", timeout=0.2)


def test_records_begin_at_the_mark(tmp_path: Path) -> None:
    path = tmp_path / "AiError.Log"
    path.write_bytes(b"01/02/26 03:04:05 - before\r\n")
    log = LogFile(path)
    log.mark()
    with path.open("ab") as file:
        file.write(b"01/02/26 03:04:06 - after\r\n01/02/26 03:04:07 - cut")
    assert log.texts() == ["after"]
