"""Starting and stopping a Link: on leaving the block, on an exception, on
Ctrl-C, at the exit of a program that never stopped it; the reasons of a
start that fails; AI.INI and the drive map."""

from __future__ import annotations

import logging
import os
import threading
from pathlib import Path

import pytest

import orbex32
from orbex32 import _ini
from orbex32._lib import lib
from conftest import installed, last_json, run_python

# Answers nothing to command 40: a command that stays outstanding.
SILENT_40 = "answer 40 silent\n"


def loop_thread(link: orbex32.Link) -> threading.Thread:
    assert link._thread is not None
    return link._thread


def test_a_link_boots_its_firmware_and_leaves_nothing_behind_when_stopped(run_dir: Path) -> None:
    with orbex32.Link(run_dir, firmware='answer 12 data "test firmware 7" 0\n') as link:
        assert link.started and installed()
        assert link.boot_file == "\\FIRMWARE\\FW8.TP"
        assert link.boot_file_version() == "test firmware 7"
        thread = loop_thread(link)
        assert thread.is_alive()
    assert not link.started and not installed()
    assert not thread.is_alive()
    with pytest.raises(orbex32.LinkStopped):
        link.command(41)
    # The stop gave the library back: a new link starts in the same process.
    with orbex32.Link(run_dir, firmware="") as again:
        assert again.command(41).status == 0


@pytest.mark.parametrize("raised", [RuntimeError("the test's own failure"), KeyboardInterrupt()],
                         ids=["exception", "keyboard-interrupt"])
def test_leaving_the_block_by_an_exception_stops_the_link_and_ends_its_commands(
        run_dir: Path, raised: BaseException) -> None:
    with pytest.raises(type(raised)):
        with orbex32.Link(run_dir, firmware=SILENT_40) as link:
            outstanding = link.command_async(40, timeout=0)
            thread = loop_thread(link)
            raise raised
    assert not installed() and not thread.is_alive()
    with pytest.raises(orbex32.LinkStopped, match="command 40"):
        outstanding.result()


def test_ctrl_c_while_waiting_for_a_command_stops_the_link(tmp_path: Path) -> None:
    # A real SIGINT reaches the main thread while it waits in link.command.
    result = run_python(f"""
        import json, os, signal, threading
        import orbex32
        from orbex32._lib import lib
        state = {{}}
        try:
            with orbex32.Link("run", firmware={SILENT_40!r}) as link:
                thread = link._thread
                threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
                link.command(40, timeout=0)
        except KeyboardInterrupt:
            state["interrupted"] = True
        state["installed"] = lib().AiServerIsInstalled()
        state["loop_alive"] = thread.is_alive()
        print(json.dumps(state))
        """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert last_json(result.stdout) == {"interrupted": True, "installed": 0, "loop_alive": False}


@pytest.mark.parametrize("ending", ["", "import sys; sys.exit(0)", "raise SystemExit(0)"],
                         ids=["falls-off-the-end", "sys-exit", "system-exit"])
def test_a_program_that_exits_with_the_link_started_exits_promptly_with_status_0(
        tmp_path: Path, ending: str) -> None:
    # The link is left with a command outstanding and the firmware waiting
    # for the console: the exit must still stop it and end.
    result = run_python(f"""
        import orbex32
        link = orbex32.Link("run", firmware={SILENT_40 + "wait console" + chr(10)!r})
        link.start()
        link.command_async(40, timeout=0)
        print("started", flush=True)
        {ending}
        """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "started"
    assert "Traceback" not in result.stderr


def test_one_link_at_a_time(run_dir: Path, tmp_path: Path) -> None:
    with orbex32.Link(run_dir, firmware=""):
        with pytest.raises(orbex32.OrbexError, match="another Link is started"):
            orbex32.Link(tmp_path / "second", firmware="").start()
    with orbex32.Link(tmp_path / "second", firmware="") as link:
        assert link.started


START_FAILURES = [
    # (Link arguments, the exception, text its message must hold)
    (lambda tmp: dict(device=f"unix:{tmp}/nobody.sock", firmware=""), orbex32.DeviceError,
     "cannot connect to unix:{tmp}/nobody.sock: No such file or directory (is orbex-aisim running?)"),
    (lambda tmp: dict(device="unx:/run/ai.sock", firmware=""), orbex32.DeviceError,
     'no such device type "unx" (known: sim, tcp, unix)'),
    (lambda tmp: dict(device="tcp:localhost", firmware=""), orbex32.DeviceError,
     "tcp:localhost: no port given (tcp:HOST:PORT)"),
    (lambda tmp: dict(), orbex32.StartError, "[AI Boot] Failed to open boot file TARVO8.TP"),
    (lambda tmp: dict(firmware="", drives={"D": tmp / "missing"}), orbex32.DriveError,
     "drive D: cannot be mapped to {tmp}/missing"),
]


@pytest.mark.parametrize("arguments, error, text", START_FAILURES,
                         ids=["nobody-listens", "unknown-type", "no-port", "no-boot-file", "missing-drive"])
def test_a_start_that_fails_says_why_and_leaves_the_library_free(
        run_dir: Path, tmp_path: Path, arguments, error, text) -> None:
    with pytest.raises(error) as raised:
        orbex32.Link(run_dir, **arguments(tmp_path)).start()
    assert text.format(tmp=tmp_path) in str(raised.value)
    assert raised.value.reason == str(raised.value)
    assert not installed()
    # Nothing of the failed start stays: device, drives and the one-link rule.
    with orbex32.Link(tmp_path / "after", firmware="") as link:
        assert link.device == "sim"
        assert link.command(41).status == 0


def test_a_failed_device_reaches_logging(run_dir: Path, tmp_path: Path, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.WARNING, logger="orbex32")
    with pytest.raises(orbex32.DeviceError):
        orbex32.Link(run_dir, device=f"unix:{tmp_path}/nobody.sock", firmware="").start()
    warnings = [r.getMessage() for r in caplog.records if r.name == "orbex32" and r.levelno == logging.WARNING]
    assert any(f"cannot connect to unix:{tmp_path}/nobody.sock" in w for w in warnings), warnings


def test_a_start_interrupted_by_ctrl_c_leaves_the_library_stopped(tmp_path: Path) -> None:
    # The trace notice, a box of the start, sends SIGINT while the main
    # thread waits for the start: the library must end up stopped and the
    # program free to start again.
    result = run_python("""
        import json, os, signal
        import orbex32
        from orbex32._lib import lib
        def interrupt(box):
            os.kill(os.getpid(), signal.SIGINT)
        outcome = "started"
        try:
            with orbex32.Link("run", on_box=interrupt, settings={"Options": {"Trace": 1}}, firmware=""):
                signal.pause()
        except KeyboardInterrupt:
            outcome = "interrupted"
        with orbex32.Link("run2", firmware="") as again:
            status = again.command(41).status
        print(json.dumps([outcome, lib().AiServerIsInstalled(), status]))
        """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert last_json(result.stdout) == ["interrupted", 0, 0]


def test_settings_reach_the_library_and_keep_the_rest_of_ai_ini(run_dir: Path) -> None:
    run_dir.mkdir()
    (run_dir / "AI.INI").write_bytes(b"; mine\r\n[Options]\r\nAiTimeout=50\r\n[Other]\r\nKey=kept\r\n")
    with orbex32.Link(run_dir, firmware="", settings={"options": {"aitimeout": 7}}) as link:
        assert link.call_in_loop(lambda: lib().AiCmdTimeout()).result() == 7
    assert (run_dir / "AI.INI").read_bytes() == (b"; mine\r\n[Options]\r\naitimeout=7\r\n[Other]\r\nKey=kept\r\n"
                                                b"[Boot]\r\nBootFile=\\FIRMWARE\\FW\r\n")


INI_CASES = [
    # (text, section, key, value, result)
    ("[Options]\nTimeout=10\nTrace=0\n", "Options", "Trace", 1, "[Options]\nTimeout=10\nTrace=1\n"),
    ("[options]\n trace = 0 \n", "Options", "Trace", True, "[options]\nTrace=1\n"),
    ("[Options]\nTimeout=10\n\n[Boot]\nBootFile=X\n", "Options", "Trace", 0,
     "[Options]\nTimeout=10\nTrace=0\n\n[Boot]\nBootFile=X\n"),
    ("[Boot]\n;Trace=1\n", "Options", "Trace", 1, "[Boot]\n;Trace=1\n[Options]\nTrace=1\n"),
    ("[Options]\nTrace=0\n[Boot]\nTrace=5\n", "Boot", "Trace", 2, "[Options]\nTrace=0\n[Boot]\nTrace=2\n"),
]


@pytest.mark.parametrize("text, section, key, value, result", INI_CASES,
                         ids=["in-place", "any-case", "end-of-section", "new-section", "its-own-section"])
def test_one_ai_ini_key_is_set_and_every_other_line_kept(text, section, key, value, result) -> None:
    assert _ini.set_value(text, section, key, value) == result


def test_a_drive_of_the_link_maps_and_is_dropped_at_the_stop(run_dir: Path, tmp_path: Path) -> None:
    data = tmp_path / "data"
    data.mkdir()
    with orbex32.Link(run_dir, firmware="", drives={"d": data}) as link:
        assert link.host_path("D:\\RUN.DAT") == data / "RUN.DAT"
        assert link.host_path("C:\\AiError.Log") == run_dir / "AiError.Log"
    with orbex32.Link(tmp_path / "next", firmware="") as link:
        if os.environ.get("ORBEX_DRIVE_D"):
            pytest.skip("ORBEX_DRIVE_D maps D: for this whole run")
        with pytest.raises(orbex32.OrbexError, match="no host path"):
            link.host_path("D:\\RUN.DAT")


def test_stop_from_a_callback_on_the_loop_thread_happens_after_it(run_dir: Path) -> None:
    stopped_from_callback = threading.Event()

    def on_event(event: orbex32.Event) -> None:
        if isinstance(event, orbex32.HeartbeatEvent) and not stopped_from_callback.is_set():
            stopped_from_callback.set()
            link.stop()

    link = orbex32.Link(run_dir, firmware="", on_event=on_event)
    with link:
        loop_thread(link).join()
    assert stopped_from_callback.is_set() and not installed()


def test_a_lost_link_alerts_and_refuses_what_follows(run_dir: Path) -> None:
    # The host's next read from the board fails: the receive thread ends.
    with orbex32.Link(run_dir, firmware="date\nfault readerror 99\n") as link:
        alert = link.next_event(orbex32.AlertEvent, timeout=30)
        assert alert.type == 1 and "communications hardware" in alert.text
        assert isinstance(link.next_event(orbex32.LinkLostEvent, timeout=30), orbex32.LinkLostEvent)
        with pytest.raises(orbex32.CommandRefused, match="the AI is not started"):
            link.command(41)
        assert link.error_log.texts() == ["Normal dma error: Error code (99)"]
