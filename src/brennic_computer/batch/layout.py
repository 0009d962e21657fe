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
