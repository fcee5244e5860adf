"""An installed orbex32, checked from outside the source tree (scripts/test-package.sh).

Run by Debian's python3 with PYTHONPATH=SITE and ORBEX32_LIBRARY set to an
installed liborbex32.so.1: orbex32 must come from SITE, with the version and
the pytest11 entry point of the dist-info there, agree with the library's
version, find the sample firmware installed under PREFIX beside the library,
and start a Link on the simulated AI, have the boot file's version from the
board and stop it.

Usage: check-python-install.py SITE PREFIX RUN_DIR
"""

import importlib.metadata as metadata
import pathlib
import sys

import orbex32

BOOT_FILE_VERSION = "installed orbex32"


def check(condition: bool, failure: str) -> None:
    """Ends the program with the failure (not assert: PYTHONOPTIMIZE would drop it)."""
    if not condition:
        sys.exit(f"check-python-install.py: {failure}")


def main() -> None:
    site, prefix = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    run_dir = pathlib.Path(sys.argv[3])
    where = pathlib.Path(orbex32.__file__).resolve()
    check(where.is_relative_to(site), f"orbex32 was imported from {where}, not from {site}")
    dist = metadata.distribution("orbex32")
    found = pathlib.Path(dist.locate_file("")).resolve()
    check(found == site, f"the orbex32 distribution found first is in {found}, not in {site}")
    check(dist.version == orbex32.__version__ == orbex32.library_version(),
          f"versions differ: dist-info {dist.version}, orbex32.__version__ {orbex32.__version__}, "
          f"library {orbex32.library_version()}")
    plugins = [entry.value for entry in dist.entry_points if entry.group == "pytest11"]
    check(plugins == ["orbex32.pytest_plugin"], f"pytest11 entry points: {plugins}")
    sample = orbex32.sample_firmware("acquisition").resolve()
    check(sample == prefix / "share" / "orbex32" / "firmware" / "acquisition.fw",
          f"the sample firmware found is {sample}, not the one installed in {prefix}")

    firmware = f'answer 12 data "{BOOT_FILE_VERSION}" 0\n'
    with orbex32.Link(run_dir, device="sim", firmware=firmware) as link:
        version = link.boot_file_version()
        link.wait_firmware(timeout=60)
        check(link.mismatches() == [], f"the simulated AI found: {link.mismatches()}")
    check(version == BOOT_FILE_VERSION, f"boot file version {version!r}, not {BOOT_FILE_VERSION!r}")
    print(f"orbex32 {dist.version}: a link started on the simulated AI "
          f"(boot file version {version!r}) and stopped")


if __name__ == "__main__":
    main()
