"""The engineering console: what the AI writes, read and iterated; what is
typed, sent one character at a time."""

from __future__ import annotations

import threading
from pathlib import Path
from typing import List

import pytest

import orbex32

MONITOR = """\
answer 12 data "console firmware 9" 0
console "ready" 13 10
monitor prompt "AI> "
console "monitor closed" 13 10
"""


@pytest.fixture
def link(run_dir: Path):
    with orbex32.Link(run_dir, firmware=MONITOR, mode="console") as started:
        yield started


def test_typed_lines_reach_the_ai_and_its_answers_come_back(link) -> None:
    assert link.console.read_until("AI> ", timeout=30) == "ready\r\nAI> "
    assert link.console.write("echo hello world\r") == len("echo hello world\r")
    assert link.console.read_until("AI> ", timeout=30) == "echo hello world\r\nhello world\r\nAI> "
    link.console.write("version\r")
    assert "console firmware 9" in link.console.read_until("AI> ", timeout=30)
    link.console.write(b"quit\r")
    assert link.console.read_until("monitor closed\r\n", timeout=30).endswith("bye\r\nmonitor closed\r\n")
    assert link.wait_firmware(30) == orbex32.SimState.FINISHED
    assert link.mismatches() == []
    assert link.console.transcript.startswith("ready\r\nAI> echo hello world\r\n")


def test_what_follows_the_awaited_text_stays_for_the_next_read(link) -> None:
    assert link.console.read_until("ready", timeout=30) == "ready"
    assert link.console.read_until("AI> ", timeout=30) == "\r\nAI> "


def test_a_read_that_gets_nothing_says_what_came(link) -> None:
    link.console.read_until("AI> ", timeout=30)
    with pytest.raises(TimeoutError, match="no 'never written' on the console"):
        link.console.read_until("never written", timeout=0.5)
    # What came meanwhile is still there.
    link.console.write("echo again\r")
    assert link.console.read_until("again\r\nAI> ", timeout=30).endswith("again\r\nAI> ")


def test_iterating_the_console_ends_when_the_link_stops(run_dir: Path) -> None:
    chunks: List[str] = []
    with orbex32.Link(run_dir, firmware=MONITOR, mode="console") as link:
        reader = threading.Thread(target=lambda: chunks.extend(link.console))
        reader.start()
        link.console.write("echo x\r")
        link.next_event(orbex32.HeartbeatEvent, timeout=10)
    reader.join(timeout=60)
    assert not reader.is_alive()
    assert "".join(chunks).startswith("ready\r\nAI> ")
    with pytest.raises(orbex32.LinkStopped):
        link.console.write("x")
    with pytest.raises(orbex32.LinkStopped, match="the link stopped before"):
        link.console.read_until("never", timeout=5)


def test_attaching_talks_to_the_firmware_that_runs_without_a_reset(run_dir: Path) -> None:
    with orbex32.Link(run_dir, firmware=MONITOR, mode="console") as link:
        assert link.console.read_until("AI> ", timeout=30) == "ready\r\nAI> "
    # No reset and no boot: the same monitor answers, and says nothing first.
    with orbex32.Link(run_dir, mode="attach") as link:
        assert link.sim_state() == orbex32.SimState.RUNNING
        link.console.write("echo still here\r")
        assert link.console.read_until("AI> ", timeout=30) == "echo still here\r\nstill here\r\nAI> "
        assert link.mismatches() == []
