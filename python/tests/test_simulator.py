"""The simulated board from Python: scripts and boot images, the in-process
board's findings, and orbex-aisim serving a board on a socket."""

from __future__ import annotations

import struct
from pathlib import Path

import pytest

import orbex32
from orbex32 import simulator


def fnv1a(data: bytes) -> int:
    value = 0x811C9DC5
    for byte in data:
        value = ((value ^ byte) * 0x01000193) & 0xFFFFFFFF
    return value


@pytest.mark.parametrize("kind, code", [("t800", 1), ("other", 2), ("t425", 3), ("T425", 3)])
def test_a_boot_image_is_the_header_and_the_script(kind: str, code: int) -> None:
    script = 'message "hello"\n'
    image = simulator.build_image(script, kind)
    magic, version, transputer, zero, length, hashed = struct.unpack("<4sBBHII", image[:16])
    assert (magic, version, transputer, zero, length) == (b"ORBF", 1, code, 0, len(script))
    assert hashed == fnv1a(script.encode())
    assert image[16:] == script.encode()


BAD_SCRIPTS = [
    ("open 3 \"C:\\X\" mode 3\n", "line 1: filer channel 3 is out of range 4 to 103"),
    ("date\nwrite 5 size 0\n", "line 2:"),
    ("repeat 2\ndate\n", "line"),
    ("frobnicate\n", "line 1:"),
]


@pytest.mark.parametrize("script, error", BAD_SCRIPTS, ids=["channel", "block-size", "no-end", "unknown"])
def test_an_unsound_script_is_refused_with_its_line(script: str, error: str, tmp_path: Path) -> None:
    with pytest.raises(orbex32.FirmwareError, match=error.replace("\\", "\\\\")):
        simulator.check_script(script)
    with pytest.raises(orbex32.FirmwareError, match="line"):
        orbex32.Link(tmp_path / "run", firmware=script).start()


def test_boot_files_are_written_for_every_kind(tmp_path: Path) -> None:
    written = simulator.write_boot_files("date\n", tmp_path, "FW")
    assert sorted(p.name for p in written) == ["FW.TP", "FW8.TP", "FWM.TP"]
    assert {p.read_bytes()[5] for p in written} == {1, 2, 3}
    assert not list(tmp_path.glob("*.part"))


FIRMWARE_SOURCES = [
    # (how the firmware is given, the script read)
    (lambda d: "date\n", "date\n"),
    (lambda d: "date", "date"),
    (lambda d: str(d / "a.fw"), "message \"file\"\n"),
    (lambda d: d / "a.fw", "message \"file\"\n"),
    (lambda d: "a.fw", "message \"file\"\n"),
]


@pytest.mark.parametrize("given, script", FIRMWARE_SOURCES,
                         ids=["text", "one-line-text", "path-string", "path", "name-beside"])
def test_a_firmware_is_its_text_or_its_file(tmp_path: Path, given, script: str) -> None:
    (tmp_path / "a.fw").write_text("message \"file\"\n")
    assert simulator.read_firmware(given(tmp_path), relative_to=tmp_path) == script


def test_a_missing_firmware_file_is_named(tmp_path: Path) -> None:
    with pytest.raises(orbex32.FirmwareError, match="missing.fw does not exist"):
        simulator.read_firmware(str(tmp_path / "missing.fw"))


def test_the_in_process_board_keeps_its_first_kind(run_dir: Path) -> None:
    with orbex32.Link(run_dir, firmware=""):
        kind = simulator.in_process_kind()
    other = "t425" if kind != "t425" else "t800"
    with pytest.raises(orbex32.FirmwareError, match="orbex-aisim"):
        orbex32.Link(run_dir, firmware="", transputer=other).start()


def test_mismatches_of_the_in_process_board_are_those_since_the_start(run_dir: Path, tmp_path: Path) -> None:
    with orbex32.Link(run_dir, firmware="kernel 9 expect 0\n") as link:
        link.wait_firmware(30)
        assert link.mismatches() == ["line 1 kernel: answer status 240, expected 0"]
    with orbex32.Link(tmp_path / "clean", firmware="date\n") as link:
        link.wait_firmware(30)
        assert link.mismatches() == []


def test_a_refused_image_is_told(run_dir: Path) -> None:
    # The file the host boots is corrupted after it was built.
    with orbex32.Link(run_dir, firmware="date\n") as link:
        pass
    image = run_dir / "FIRMWARE" / "FW8.TP"
    data = bytearray(image.read_bytes())
    data[-2] ^= 0x20
    image.write_bytes(bytes(data))
    with orbex32.Link(run_dir) as link:
        with pytest.raises(orbex32.FirmwareError, match="refused its boot image"):
            link.wait_firmware(30)


@pytest.mark.parametrize("listen", [None, "tcp:127.0.0.1:0"], ids=["unix", "tcp-loopback"])
def test_orbex_aisim_serves_a_board_that_reports_its_mismatches(tmp_path: Path, listen) -> None:
    with orbex32.AiSim(listen, transputer="t425") as aisim:
        assert aisim.device.startswith("unix:" if listen is None else "tcp:127.0.0.1:")
        with orbex32.Link(tmp_path / "run", device=aisim.device, firmware="kernel 9 expect 0\ndate\n") as link:
            assert link.boot_file == "\\FIRMWARE\\FWM.TP"
            assert link.command(41).status == 0
            aisim.wait_for_line("the firmware has finished", timeout=30)
    assert aisim.returncode == 1
    assert aisim.mismatches() == ["line 1 kernel: answer status 240, expected 0"]


def test_orbex_aisim_that_cannot_listen_says_why(tmp_path: Path) -> None:
    with pytest.raises(orbex32.SimulatorError, match=r"ended \(status 2\): orbex-aisim: .*nowhere"):
        orbex32.AiSim(f"unix:{tmp_path}/nowhere/ai.sock").start()


def test_orbex_aisim_is_found_through_its_variable(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    monkeypatch.setenv("ORBEX_AISIM", str(tmp_path / "no-such-program"))
    with pytest.raises(orbex32.SimulatorError, match="ORBEX_AISIM=.*no-such-program is not an executable file"):
        simulator.find_aisim()
    monkeypatch.delenv("ORBEX_AISIM")
    assert simulator.find_aisim().name == "orbex-aisim"
