"""Commands to the AI: replies, statuses, the order of queued commands,
time-outs, refusals, the built-in commands by name, AiSetParaValue, and the
events and callbacks their results make."""

from __future__ import annotations

import threading
from pathlib import Path
from typing import List

import pytest

import orbex32

FIRMWARE = """\
answer 12 data "board version 4.2" 0
answer 31 serial 9600 300 0x13
answer 40 silent
answer 41 status 7
answer 42 data "xyz" 0
answer 43 status 3 data 1 2 3
"""


@pytest.fixture
def link(run_dir: Path):
    with orbex32.Link(run_dir, firmware=FIRMWARE) as started:
        yield started


REPLIES = [
    # (command, data, status, reply)
    (41, b"", 7, b""),
    (42, b"", 0, b"xyz\0"),
    (42, b"A", 0, b"xyz\0"),
    (43, b"two bytes or more", 3, b"\x01\x02\x03"),
    (44, b"", 0, b""),
]


@pytest.mark.parametrize("command, data, status, reply", REPLIES,
                         ids=["status", "extended-reply", "one-data-byte", "extended-both-ways", "default-answer"])
def test_a_command_returns_the_status_and_reply_of_its_answer(link, command, data, status, reply) -> None:
    assert link.command(command, data) == orbex32.CommandResult(command, status, reply)


def test_a_reply_longer_than_its_buffer_ends_the_command_without_data(link) -> None:
    # The library reads the whole reply and drops it: status byte, length 0.
    assert link.command(42, reply_size=2) == orbex32.CommandResult(42, 0, b"")
    link.error_log.wait_for(r"Extended packet too long - Chan: 2, Cmd: 0, Len: 4, Room: 2", timeout=10)


def test_queued_commands_are_answered_in_order_each_with_its_own_reply(link) -> None:
    futures = [link.command_async(n) for n in (42, 41, 43, 42, 44)]
    results = [f.result() for f in futures]
    assert [(r.command, r.status, r.reply) for r in results] == [
        (42, 0, b"xyz\0"), (41, 7, b""), (43, 3, b"\x01\x02\x03"), (42, 0, b"xyz\0"), (44, 0, b"")]


def test_a_command_without_an_answer_times_out_and_the_link_goes_on(link) -> None:
    with pytest.raises(orbex32.CommandTimeout) as raised:
        link.command(40, timeout=1)
    assert raised.value.command == 40
    assert "command 40: no response within its time-out of 1 s" in str(raised.value)
    assert isinstance(raised.value, TimeoutError)
    assert link.command(41).status == 7


def test_commands_after_close_are_refused_with_the_reason(link) -> None:
    assert link.close_ai() == orbex32.BuiltinResult(29, 0, "")
    with pytest.raises(orbex32.CommandRefused) as raised:
        link.command(41)
    assert "close (command 29) was accepted" in str(raised.value)
    with pytest.raises(orbex32.CommandRefused, match="close"):
        link.boot_file_version()


BUILTINS = [
    ("halt", 5, "...Halted"),
    ("boot_file_version", 12, "board version 4.2"),
    ("verify_serial_comms", 31, "Comm 2 Baud Rate: 300"),
    (12, 12, "board version 4.2"),
]


@pytest.mark.parametrize("name, number, text", BUILTINS, ids=["halt", "version", "serial", "by-number"])
def test_built_in_commands_by_name_answer_in_the_library_s_words(link, name, number, text) -> None:
    result = link.builtin(name)
    assert (result.command, result.status) == (number, 0)
    assert text in result.text


@pytest.mark.parametrize("call", [
    lambda link: link.command(0),
    lambda link: link.command(51),
    lambda link: link.command(41, b"x" * 65536),
    lambda link: link.command(41, timeout=-1),
    lambda link: link.builtin("reboot"),
    lambda link: link.builtin(28),
], ids=["command-0", "command-51", "too-much-data", "negative-time-out", "unknown-name", "not-built-in"])
def test_commands_the_library_cannot_answer_are_refused_before_sending(link, call) -> None:
    with pytest.raises(ValueError):
        call(link)
    assert link.command(41).status == 7


def test_set_para_value_sends_command_28(run_dir: Path) -> None:
    # The firmware finishes only once command 28 has come.
    with orbex32.Link(run_dir, firmware="wait command 28\n") as link:
        assert link.set_para_value(3, 1, "AB", 1234) == orbex32.CommandResult(28, 0, b"")
        assert link.wait_firmware(30) == orbex32.SimState.FINISHED
        assert link.mismatches() == []


def test_results_and_heartbeats_reach_the_queue_and_the_listeners(run_dir: Path) -> None:
    heard: List[tuple[str, orbex32.Event]] = []
    heartbeat = threading.Event()

    def listener(event: orbex32.Event) -> None:
        heard.append((threading.current_thread().name, event))
        if isinstance(event, orbex32.HeartbeatEvent):
            heartbeat.set()

    with orbex32.Link(run_dir, firmware=FIRMWARE, on_event=listener) as link:
        link.command(42)
        assert link.next_event(orbex32.ResponseEvent, timeout=10) == orbex32.ResponseEvent(42, 0, b"xyz\0")
        assert isinstance(link.next_event(orbex32.HeartbeatEvent, timeout=10), orbex32.HeartbeatEvent)
        assert heartbeat.wait(10)
    responses = [e for _, e in heard if isinstance(e, orbex32.ResponseEvent)]
    assert responses == [orbex32.ResponseEvent(42, 0, b"xyz\0")]
    assert {name for name, _ in heard} == {"orbex32 link"}


def test_built_in_results_show_their_box_as_an_event(run_dir: Path) -> None:
    answers: List[orbex32.BoxEvent] = []
    with orbex32.Link(run_dir, firmware=FIRMWARE, on_box=lambda box: answers.append(box)) as link:
        link.boot_file_version()
        box = link.next_event(orbex32.BoxEvent, timeout=10)
    assert (box.caption, box.text, box.answer, box.loop_thread) == (
        "Boot File Version", "board version 4.2", 1, True)
    assert answers == [box]


def test_the_oldest_events_give_way_when_the_queue_is_full(run_dir: Path) -> None:
    with orbex32.Link(run_dir, firmware=FIRMWARE, events_kept=2) as link:
        for _ in range(4):
            link.command(41)
        assert link.events_dropped >= 2
        kept = [link.events.get_nowait() for _ in range(link.events.qsize())]
    assert len(kept) == 2
