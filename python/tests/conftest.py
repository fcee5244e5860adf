"""Shared pieces of the package's tests. They run against the library named
by ORBEX32_LIBRARY (ctest sets it to the build's liborbex32.so.1) or the
installed one, on the in-process simulated AI unless a test serves a board
with orbex-aisim."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any, Dict, Optional

import pytest

import orbex32
from orbex32._lib import lib

pytest_plugins = ["orbex32.pytest_plugin", "pytester"]

# Generous bounds that only keep a hung run from hanging the suite.
HANG_GUARD_SECONDS = 120


@pytest.fixture
def run_dir(tmp_path: Path) -> Path:
    """A fresh run directory."""
    return tmp_path / "run"


def installed() -> bool:
    """Whether the library's server is installed (AiServerIsInstalled: any thread)."""
    return lib().AiServerIsInstalled() == 1


def run_python(code: str, cwd: Path, env: Optional[Dict[str, str]] = None,
               timeout: float = HANG_GUARD_SECONDS) -> subprocess.CompletedProcess:
    """Runs a Python program in a child process with this interpreter and the
    package and library this run uses."""
    child_env = dict(os.environ)
    package_root = str(Path(orbex32.__file__).resolve().parent.parent)
    child_env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, child_env.get("PYTHONPATH", "")]))
    child_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=child_env,
                          capture_output=True, text=True, timeout=timeout)


def last_json(output: str) -> Any:
    """The JSON object on the last line a child printed."""
    return json.loads(output.strip().splitlines()[-1])
