"""The complete example of docs/python.md runs as it stands."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from conftest import run_python

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "python.md"


def complete_example() -> str:
    text = GUIDE.read_text(encoding="utf-8")
    section = text.split("## A complete example", 1)[1]
    match = re.search(r"```python\n(.*?)```", section, re.DOTALL)
    assert match is not None, "the complete example has no python block"
    return match.group(1)


@pytest.mark.skipif(not GUIDE.exists(), reason="docs/python.md is not beside these tests (an installed copy)")
def test_the_complete_example_acquires_and_checks_the_digest(tmp_path: Path) -> None:
    example = complete_example()
    assert len(example.strip().splitlines()) <= 15
    result = run_python(example, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("booted \\FIRMWARE\\FW8.TP - TARVO8 acquisition firmware 2.3 (simulated)")
    assert "RUN0001.DAT: 131072 bytes, sha256 " in result.stdout and result.stdout.rstrip().endswith(" ok")
    assert (tmp_path / "run" / "RUN0001.DAT").stat().st_size == 131072
