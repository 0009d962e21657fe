"""Paths where a campaign uses them as keys, compared as the platform compares them.

Each function takes the path module (``os.path`` by default, ``ntpath`` or
``posixpath`` to apply one platform's rules on another)."""
from __future__ import annotations

import os
from types import ModuleType

# On Windows, prefixes that name the same file as the path without them.
_NT_PREFIXES = ((r"\\?\unc" + "\\", "\\\\"), (r"\\.\unc" + "\\", "\\\\"),
                ("\\\\?\\", ""), ("\\\\.\\", ""))
# Names Windows gives to devices in every folder, with any extension.
_NT_DEVICES = frozenset(["con", "prn", "aux", "nul", "conin$", "conout$"]
                        + [f"{port}{n}" for port in ("com", "lpt") for n in "123456789¹²³"])
_NT_FORBIDDEN = frozenset('<>:"|?*') | frozenset(map(chr, range(32)))


def path_key(path: str, pathmod: ModuleType = os.path) -> str:
    """What two names of one file have in common: the absolute, normalised path; on
    Windows also case-folded, with one kind of separator and no extended-length or
    device prefix (``C:\\Plant\\A.kyrel``, ``c:/plant/a.kyrel`` and
    ``\\\\?\\C:\\Plant\\A.kyrel`` are one file, and so are ``\\\\Server\\Share\\x`` and
    ``//server/share/x``). A POSIX path keeps its case: that is its file system's
    business, as are links and short names, which no key resolves."""
    key: str = pathmod.normcase(pathmod.abspath(path))
    if pathmod.sep == "\\":
        for prefix, replacement in _NT_PREFIXES:
            if key.startswith(prefix):
                return replacement + key[len(prefix):]
    return key


def nt_name_refusal(name: str) -> str | None:
    """Why a plain file name would not be a file of its own in a Windows folder (a
    device, a stream of another file, a name Windows trims), else None."""
    if set(name) & _NT_FORBIDDEN:
        return "a character Windows does not allow in a file name"
    if name.endswith((".", " ")):
        return "a trailing dot or space, which Windows drops"
    if name.split(".", 1)[0].rstrip(" ").lower() in _NT_DEVICES:
        return "a device name on Windows"
    return None
