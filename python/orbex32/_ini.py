"""AI.INI text: the defaults a run directory gets, and single keys set in an
existing file with every other line kept as it was (the library reads the
file with the same rules: sections and keys without regard to case)."""

from __future__ import annotations

from typing import Mapping, Union

IniValue = Union[str, int, bool]
IniSettings = Mapping[str, Mapping[str, IniValue]]

DEFAULT_TEXT = """\
; AI.INI of a run directory prepared by the orbex32 Python package.
; The library reads it from the current directory at every start (docs/startup.md).
[Options]
Timeout=10
AiTimeout=50
Trace=0
[Filer]
SyncOnClose=1
[Boot]
BootFile=TARVO
BootBufSize=512
"""


def value_text(value: IniValue) -> str:
    """A setting as AI.INI writes it: on/off as 1/0, numbers in decimal."""
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def _section_name(line: str) -> str | None:
    stripped = line.strip()
    if stripped.startswith("[") and "]" in stripped:
        return stripped[1 : stripped.index("]")].strip()
    return None


def _entry_key(line: str) -> str | None:
    stripped = line.strip()
    if not stripped or stripped.startswith(";") or "=" not in stripped:
        return None
    return stripped.split("=", 1)[0].strip()


def set_value(text: str, section: str, key: str, value: IniValue) -> str:
    """The text with ``key`` of ``section`` set to ``value``: the first entry
    of the key is rewritten in place, or a new entry ends the section, or a new
    section ends the file."""
    newline = "\r\n" if "\r\n" in text else "\n"
    lines = text.splitlines()
    entry = f"{key}={value_text(value)}"
    current: str | None = None
    section_end: int | None = None
    for index, line in enumerate(lines):
        name = _section_name(line)
        if name is not None:
            if current is not None and current.lower() == section.lower() and section_end is None:
                section_end = index
            current = name
            continue
        if current is not None and current.lower() == section.lower():
            found = _entry_key(line)
            if found is not None and found.lower() == key.lower():
                lines[index] = entry
                return newline.join(lines) + newline
    if current is not None and current.lower() == section.lower() and section_end is None:
        section_end = len(lines)
    if section_end is not None:
        # After the section's last entry, before blank lines that part it from the next.
        while section_end > 0 and not lines[section_end - 1].strip():
            section_end -= 1
        lines.insert(section_end, entry)
    else:
        lines += [f"[{section}]", entry]
    return newline.join(lines) + newline


def apply(text: str, settings: IniSettings) -> str:
    """The text with every key of ``settings`` set."""
    for section, entries in settings.items():
        for key, value in entries.items():
            text = set_value(text, section, key, value)
    return text
