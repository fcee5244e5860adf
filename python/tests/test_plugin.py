"""The pytest plugin, run on small test files in a pytest of their own
(a subprocess): a passing firmware passes, a firmware the host does not
answer as it expects fails with the mismatch, unexpected error-log lines
fail, the firmware comes from a marker, a file or a parameter."""

from __future__ import annotations

import os
import textwrap
from pathlib import Path
from typing import Callable

import pytest

import orbex32



@pytest.fixture
def run(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> Callable[[str], pytest.RunResult]:
    """Runs a test file of the given source in a pytest of its own, with the plugin."""
    # The inner pytest imports the package this run tests.
    package_root = str(Path(orbex32.__file__).resolve().parent.parent)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))

    def run_file(source: str) -> pytest.RunResult:
        pytester.makepyfile(test_board=textwrap.dedent(source))
        return pytester.runpytest_subprocess("-p", "orbex32.pytest_plugin", "-p", "no:cacheprovider", "-rA")

    return run_file


def test_a_passing_firmware_passes_and_a_failing_one_fails_with_its_mismatch(run) -> None:
    result = run("""
        import pytest

        @pytest.mark.firmware('answer 40 status 3\\ndate\\nmessage "hello"\\n')
        def test_good(ai_board):
            assert ai_board.command(40).status == 3
            ai_board.wait_firmware(30)

        @pytest.mark.firmware("kernel 9 expect 0\\n")
        def test_bad(ai_board):
            ai_board.wait_firmware(30)
        """)
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines([
        "*_ test_bad _*",
        "the simulated AI's checks failed:",
        "  simulator mismatch: line 1 kernel: answer status 240, expected 0",
        "  unexpected error-log line: * - KERNEL - Bad command: 9",
        "FAILED test_board.py::test_bad",
    ])


def test_expected_error_log_lines_do_not_fail_the_test(run) -> None:
    result = run("""
        import orbex32, pytest

        @pytest.mark.firmware("kernel 9 expect 240\\n")
        @pytest.mark.error_log(r"KERNEL - Bad command: 9")
        def test_marker(ai_board):
            ai_board.wait_firmware(30)

        @pytest.mark.firmware("")
        def test_expected_by_the_test(ai_board):
            orbex32.log_error("a line the test writes")
            ai_board.expect_error_log("^a line the test")

        @pytest.mark.firmware("")
        def test_unexpected(ai_board):
            orbex32.log_error("a line nobody expects")
        """)
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines(["  unexpected error-log line: * - a line nobody expects",
                                 "FAILED test_board.py::test_unexpected"])


def test_the_firmware_comes_from_a_file_or_a_parameter(pytester: pytest.Pytester, run) -> None:
    pytester.path.joinpath("version.fw").write_text('answer 12 data "from the file" 0\n')
    result = run("""
        import pytest

        @pytest.mark.firmware("version.fw")
        def test_file(ai_board, ai_run_dir):
            assert ai_board.boot_file_version() == "from the file"
            assert ai_board.run_dir == ai_run_dir

        @pytest.mark.parametrize("ai_board", ["answer 41 status 5", "answer 41 status 6"], indirect=True)
        def test_parameter(ai_board):
            assert ai_board.command(41).status in (5, 6)

        def test_default(ai_board):
            assert ai_board.command(41).status == 0
        """)
    result.assert_outcomes(passed=4)


def test_a_board_served_by_orbex_aisim_reports_its_mismatches(run) -> None:
    result = run("""
        import pytest

        @pytest.mark.firmware("date\\n", aisim=True, transputer="t425")
        def test_good(ai_board):
            assert ai_board.boot_file.endswith("FWM.TP")
            assert ai_board.aisim.wait_for_line("the firmware has finished", timeout=30)

        @pytest.mark.firmware("kernel 9 expect 0\\n", aisim=True, transputer="other")
        @pytest.mark.error_log("Bad command")
        def test_bad(ai_board):
            ai_board.aisim.wait_for_line("the firmware has finished", timeout=30)
        """)
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["  simulator mismatch: line 1 kernel: answer status 240, expected 0"])


def test_a_test_that_fails_on_its_own_still_shows_the_board_s_findings(run) -> None:
    result = run("""
        import pytest

        @pytest.mark.firmware("kernel 9 expect 0\\n")
        def test_fails(ai_board):
            ai_board.wait_firmware(30)
            assert False, "its own failure"
        """)
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*AssertionError: its own failure*", "*ai_board teardown*",
                                 "  simulator mismatch: line 1 kernel: answer status 240, expected 0"])
