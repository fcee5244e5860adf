"""pytest fixtures for tests against the simulated AI.

Load it with ``-p orbex32.pytest_plugin`` (or ``pytest_plugins =
["orbex32.pytest_plugin"]`` in a conftest); an installed package registers
it through its ``pytest11`` entry point.

``ai_board`` is a started Link on a simulated board, booted with the
firmware the test names::

    @pytest.mark.firmware("answer 40 status 3")
    def test_status(ai_board):
        assert ai_board.command(40).status == 3

The firmware is a script (text with a line break, or any text that names no
file) or a file (a Path, or a name ending in ``.fw``, looked up beside the
test file first); ``@pytest.mark.parametrize("ai_board", [...],
indirect=True)`` gives it as a parameter instead. Without either the board
runs an empty firmware, which answers every command with status 0.

Marker options: ``aisim=True`` serves the board with orbex-aisim on a Unix
socket instead of in this process, ``transputer="t425"`` chooses its kind
(with ``aisim``, or for the first board of the process), ``mode`` and
``settings`` are passed to the Link.

When the test has run, the link is stopped, and the test fails if the board
found mismatches in what the host sent, or if the error log got lines other
than the AI's own messages (``The AI says ...``) and those the test expects:
``@pytest.mark.error_log("regex", ...)`` or ``ai_board.expect_error_log(...)``.

``ai_run_dir`` is the run directory of the test's board (drive C:, AI.INI,
the logs, the files the AI writes): a fresh directory under ``tmp_path``.
"""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import Any, List, Optional, Pattern

import pytest

from . import log_error
from ._lib import lib
from .link import Link
from .simulator import AiSim, read_firmware

# The AI's own messages (kernel message requests) are what a firmware says.
EXPECTED_ERROR_LOG = [re.compile(r"^The AI says \.\.\. ")]

_BOARD = pytest.StashKey["AiBoard"]()


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "firmware(script_or_path, *, aisim=False, transputer=None, mode='boot', settings=None): "
        "the firmware the ai_board fixture boots on the simulated AI",
    )
    config.addinivalue_line(
        "markers",
        "error_log(*patterns): error-log lines (regular expressions) the test expects of the ai_board",
    )


class AiBoard:
    """A started link on a simulated board, for one test. Everything of the
    Link is reached through it (``ai_board.command(...)``); ``link`` is the
    Link itself, ``aisim`` the orbex-aisim server when one serves it."""

    def __init__(self, link: Link, aisim: Optional[AiSim], firmware: str) -> None:
        self.link = link
        self.aisim = aisim
        self.firmware = firmware
        self._expected: List[Pattern[str]] = list(EXPECTED_ERROR_LOG)
        self._problems: Optional[List[str]] = None
        self.reported = False

    def __getattr__(self, name: str) -> Any:
        return getattr(self.link, name)

    @property
    def run_dir(self) -> Path:
        return self.link.run_dir

    def expect_error_log(self, *patterns: str) -> None:
        """Error-log lines (regular expressions, searched) that do not fail the test."""
        self._expected += [re.compile(pattern) for pattern in patterns]

    def mismatches(self) -> List[str]:
        """What the board found wrong in what the host sent, since the start."""
        if self.aisim is not None:
            return self.aisim.mismatches()
        return self.link.mismatches()

    def unexpected_error_log(self) -> List[str]:
        """The error-log lines since the start that no expectation covers."""
        return [
            record.line
            for record in self.link.error_log.records()
            if not any(pattern.search(record.text) for pattern in self._expected)
        ]

    def finish(self) -> List[str]:
        """Stops the link (and the server) and tells what is wrong: each
        mismatch and each unexpected error-log line. Once; later calls give
        the same list."""
        if self._problems is not None:
            return self._problems
        self.link.stop()
        if self.aisim is not None:
            self.aisim.stop()
        problems = [f"simulator mismatch: {text}" for text in self.mismatches()]
        problems += [f"unexpected error-log line: {line}" for line in self.unexpected_error_log()]
        self._problems = problems
        return problems


@pytest.fixture
def ai_run_dir(tmp_path: Path) -> Path:
    """A fresh run directory for the test's board."""
    directory = tmp_path / "ai-run"
    directory.mkdir()
    return directory


@pytest.fixture
def ai_board(request: pytest.FixtureRequest, ai_run_dir: Path) -> Any:
    """A Link started on a simulated board with the test's firmware; stopped
    after the test, whose mismatches and unexpected error-log lines fail it."""
    marker = request.node.get_closest_marker("firmware")
    options = dict(marker.kwargs) if marker is not None else {}
    if hasattr(request, "param"):
        source = request.param
    elif marker is not None and marker.args:
        source = marker.args[0]
    else:
        source = ""
    test_directory = Path(str(request.fspath)).parent
    script = read_firmware(source, relative_to=test_directory) if source != "" else ""
    unknown = set(options) - {"aisim", "transputer", "mode", "settings"}
    if unknown:
        raise pytest.UsageError(f"firmware marker: unknown options {sorted(unknown)}")
    aisim: Optional[AiSim] = None
    link_options: dict[str, Any] = {"mode": options.get("mode", "boot"), "settings": options.get("settings")}
    if options.get("aisim"):
        aisim = AiSim(transputer=options.get("transputer") or "t800").start()
        link_options["device"] = aisim.device
    else:
        link_options["device"] = "sim"
        link_options["transputer"] = options.get("transputer")
    link = Link(ai_run_dir, firmware=script, **link_options)
    _begin_error_log(ai_run_dir, request.node.nodeid)
    try:
        link.start()
    except BaseException:
        if aisim is not None:
            aisim.stop()
        raise
    board = AiBoard(link, aisim, script)
    for error_marker in request.node.iter_markers("error_log"):
        board.expect_error_log(*error_marker.args)
    request.node.stash[_BOARD] = board
    yield board
    # A test that failed on its own did not reach the check of the hook
    # below: its board's findings go with its report.
    problems = board.finish()
    if problems and not board.reported:
        request.node.add_report_section("teardown", "ai_board", _report(problems))


@pytest.hookimpl(trylast=True)
def pytest_runtest_call(item: pytest.Item) -> None:
    # After the test function has returned (pytest's own call of it comes
    # first and raises when the test fails): the board's findings are then
    # the test's own outcome.
    board = item.stash.get(_BOARD, None)
    if board is None:
        return
    problems = board.finish()
    if problems:
        board.reported = True
        pytest.fail(_report(problems), pytrace=False)


def _begin_error_log(run_dir: Path, test: str) -> None:
    # The library holds back a line that repeats the last line it logged, in
    # whichever file: a line of an earlier test's board would hide the same
    # line of this one, and its "Last message repeated" count would land
    # here. A line of this test's own, before the board's log is marked,
    # ends that.
    library = lib()
    library.OrbexMapDrive(b"C", os.fsencode(run_dir))
    log_error(f"ai_board: {test}")


def _report(problems: List[str]) -> str:
    return "the simulated AI's checks failed:\n  " + "\n  ".join(problems)
