"""What a results folder is made of, shared by the campaign and its page: the statuses
a job ends with, the name of each job's folder, and files replaced whole."""
from __future__ import annotations

import os

STATUSES = ("solved", "no solution", "failed", "timeout", "worker died")
# A job that has not ended, as a campaign that is over calls it: stopped, or lost with
# the cluster (the rerun takes it).
NOT_RUN = "not run"


def model_stem(base: str) -> str:
    """A model file's name without its extension (pathlib's rule), spelled out once so
    that a results folder's job folders keep their names whatever the Python version."""
    dot = base.rfind(".")
    return base[:dot] if 0 < dot < len(base) - 1 else base


def job_folder_name(number: int, stem: str) -> str:
    """The folder of a job's outputs in the results folder: its number and its model."""
    return f"{number:04d}-{stem}"


def write_atomically(path: str | os.PathLike[str], text: str) -> None:
    path = os.fspath(path)
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(tmp, path)


# A job folder's name keeps these characters of a case's name, and this many of them.
_SAFE = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+=,")
NAME_CHARACTERS = 60


def case_name(case: object) -> str | None:
    """A case's name: its "name" field (text), or the case itself when it is text."""
    if isinstance(case, dict):
        case = case.get("name")
    return case if isinstance(case, str) else None


def safe_stem(name: str | None) -> str:
    """A case's name as the end of a folder name: only characters that mean nothing to
    any file system (no separator, no drive, no ".." that stays one), cut short; a case
    without a name is "case"."""
    stem = "".join(c if c in _SAFE else "_" for c in (name or ""))[:NAME_CHARACTERS].strip(".")
    return stem or "case"


def job_stem(model: str, case: object) -> str:
    """What follows the number in a job's folder name: the model's stem for a model
    (`case` None), the case's name made safe for a case."""
    if case is None:
        return model_stem(os.path.basename(model))
    return safe_stem(case_name(case))
