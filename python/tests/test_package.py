"""The package as pip installs it into a virtual environment, offline: it
imports, finds the library, registers its pytest plugin by entry point; and
its version is the library's."""

from __future__ import annotations

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import orbex32

SOURCE = Path(__file__).resolve().parents[1]


def test_the_package_version_is_the_project_s() -> None:
    pyproject = (SOURCE / "pyproject.toml").read_text(encoding="utf-8")
    match = re.search(r'^version = "([^"]+)"$', pyproject, re.MULTILINE)
    assert match is not None
    assert match.group(1) == orbex32.__version__ == orbex32.library_version()


def test_pip_installs_it_into_a_virtual_environment_without_network(tmp_path: Path) -> None:
    if sys.executable != "/usr/bin/python3" and not os.environ.get("ORBEX_TEST_ANY_PYTHON"):
        pytest.skip("the offline install uses Debian's python3 with python3-setuptools and python3-wheel")
    missing = [name for name in ("venv", "ensurepip") if importlib.util.find_spec(name) is None]
    if missing:
        pytest.skip(f"no virtual environments here (no {', '.join(missing)}; Debian: python3-venv)")
    # A copy, so that the build leaves nothing in the source tree.
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build"))
    environment = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(environment)], check=True)
    python = environment / "bin" / "python"
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation", str(source)],
                             capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    probe = subprocess.run([str(python), "-c", (
        "import importlib.metadata as m, orbex32\n"
        "print(orbex32.__file__)\n"
        "print([e.value for e in m.entry_points(group='pytest11') if e.value == 'orbex32.pytest_plugin'])\n"
        "print(orbex32.library_version())\n")],
        capture_output=True, text=True, cwd=tmp_path, env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert probe.returncode == 0, probe.stderr
    where, entry_points, version = probe.stdout.splitlines()
    assert Path(where).is_relative_to(environment)
    assert entry_points == "['orbex32.pytest_plugin']"
    assert version == orbex32.__version__
    assert (Path(where).parent / "py.typed").exists()
    # The entry point alone brings the fixtures into a pytest of the venv.
    (tmp_path / "test_installed.py").write_text("def test_board(ai_board):\n    assert ai_board.command(41).status == 0\n")
    run = subprocess.run([str(python), "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_installed.py"],
                         capture_output=True, text=True, cwd=tmp_path,
                         env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 passed" in run.stdout
