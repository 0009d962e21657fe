"""What a campaign is made of: the installation a worker sets up, one job's result, the
report of all jobs, and the files written for people."""
from __future__ import annotations

import csv
import dataclasses
import importlib
import io
import json
import ntpath
import os
from types import ModuleType
from typing import Any, Iterable, Sequence

from .layout import STATUSES, job_folder_name, model_stem, write_atomically as _write_atomically
from .paths import nt_name_refusal

SOLVERS = ("PipeStress", "Aster")
# The extension's BrennicModule, by name: a campaign's caller never loads the runtime.
MODULES = ("All", "Pelorin", "Strovane")
INVALID_SOLVER = "Invalid solver name. use 'Aster' or 'PipeStress'."
# Where the module reads its two settings files when a script names none (its
# `_settingsPath_` and `_dataSourcesPath_` at import).
DEFAULT_SETTINGS = r"C:\ProgramData\Brennic\Pelorin\Settings\Pelorin.settings"
DEFAULT_DATA_SOURCES = r"C:\ProgramData\Brennic\Pelorin\Settings\DataSources.settings"
# Why a campaign stops when its workers, importing the caller's script as they start,
# meet the script's campaign again; and the variable naming the file where they say so.
MAIN_GUARD = ('a worker process ran the campaign again as it imported the script: '
              'put the campaign under if __name__ == "__main__": (workers import the script)')
MAIN_GUARD_MARK = "BRENNIC_BATCH_MAIN_GUARD"
# How the error of a job whose worker could not set its session up begins.
SETUP_FAILED = "setup failed: "
# Lines with which `solve` refuses a job before any solver runs.
REFUSALS = ("Invalid filename", "Invalid kyrel", INVALID_SOLVER)


@dataclasses.dataclass(frozen=True)
class Installation:
    """What a worker needs to set its session up: the installation directory, the
    module, and the two settings files (None keeps the module's defaults)."""

    directory: str
    module: Any = "Pelorin"
    settings: str | None = None
    data_sources: str | None = None

    def __post_init__(self) -> None:
        # Kept by name: a name pickles everywhere, the extension's enumeration may not.
        name = self.module if isinstance(self.module, str) else getattr(self.module, "name", None)
        if name not in MODULES:
            raise ValueError(f"unknown module {self.module!r}: use one of " + ", ".join(MODULES))
        object.__setattr__(self, "module", name)
        object.__setattr__(self, "directory", os.fspath(self.directory))
        for field in ("settings", "data_sources"):
            value = getattr(self, field)
            if value is not None:
                object.__setattr__(self, field, os.fspath(value))


@dataclasses.dataclass
class JobResult:
    index: int
    model: str
    solver: str
    status: str
    seconds: float = 0.0
    outputs: list[str] = dataclasses.field(default_factory=list)
    printed: list[str] = dataclasses.field(default_factory=list)
    error: str = ""
    worker: str = ""
    attempts: int = 0
    # what the result was computed from (for reruns): the model's size, mtime_ns and
    # sha256, its deck's and thf file's; a case's, the function's code, the inputs'
    fingerprint: dict[str, Any] | None = None
    case: Any = None        # the case of a parametric study's job (a JSON value)
    value: Any = None       # what the function or collect returned (a JSON value)
    traceback: str = ""     # of what the function or collect raised

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)


CSV_FIELDS = ("index", "model", "solver", "status", "seconds", "attempts", "worker",
              "outputs", "error", "printed")


@dataclasses.dataclass
class BatchReport:
    """One JobResult per model, in input order (read from the campaign's journal as
    they are asked for); `skipped`: jobs a rerun found solved and unchanged; `stopped`:
    why the campaign stopped before its end (a set-up that fails for every job)."""
    jobs: Sequence[JobResult]
    seconds: float = 0.0
    skipped: int = 0
    stopped: str = ""

    @property
    def solved(self) -> int:
        return sum(job.status == "solved" for job in self.jobs)

    @property
    def failed(self) -> int:
        """Jobs that did not end solved, whatever the reason."""
        return len(self.jobs) - self.solved

    def _repr_html_(self) -> str:
        """The summary and a small timeline, for notebooks (report.html's look), and the
        first rows of the table when the jobs have values."""
        from .page import job_rows, notebook_html
        timed = getattr(self.jobs, "timed_rows", None)   # a campaign's jobs, in its journal
        if timed is None:
            shown = notebook_html(job_rows(self.jobs), self.seconds)
        else:
            rows, run_started, page = timed()
            shown = notebook_html(rows, self.seconds, run_started, page)
        return shown + self._values_html()

    # Rows of the table a notebook shows; the rest are in rows(), to_pandas() and the page.
    NOTEBOOK_ROWS = 10

    def _values_html(self) -> str:
        import html
        first = BatchReport(self.jobs[:self.NOTEBOOK_ROWS])
        if all(job.value is None for job in first.jobs):
            return ""
        rows = first.rows()
        cell = "<td style='padding:0 .6em;text-align:right'>{}</td>".format
        head = "".join(f"<th style='padding:0 .6em'>{html.escape(name)}</th>" for name in rows[0])
        body = "".join("<tr>" + "".join(cell(html.escape("" if v is None else str(v))) for v in row.values())
                       + "</tr>" for row in rows)
        more = len(self.jobs) - len(rows)
        tail = f"<p>and {more:,} more jobs: report.rows(), report.to_pandas()</p>" if more > 0 else ""
        return f"<table class='brc-values'><tr>{head}</tr>{body}</table>{tail}"

    def to_json(self, path: str | os.PathLike[str]) -> None:
        data = {"jobs": [job.to_dict() for job in self.jobs], "solved": self.solved,
                "failed": self.failed, "seconds": self.seconds}
        _write_atomically(path, json.dumps(data, indent=2) + "\n")

    def to_csv(self, path: str | os.PathLike[str]) -> None:
        from .table import Columns
        columns = Columns(CSV_FIELDS)
        for job in self.jobs:
            columns.see(job.case, job.value)
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(CSV_FIELDS + tuple(columns.case_names() + columns.value_names()))
        for job in self.jobs:
            writer.writerow(csv_row(job.to_dict(), columns))
        _write_atomically(path, out.getvalue())

    def rows(self) -> list[dict[str, Any]]:
        """The jobs as a table, one flat dict each, all with the same keys: the case's
        fields (a model's path as "model"), status, seconds, attempts, error, then the
        value's fields. Nested fields are joined with "." ("support.x"); a name that an
        earlier column has gets "case." or "value." in front; a case or value that is
        not a dict is the column "case" or "value"."""
        from .table import ROW_FIELDS, Columns
        # A campaign's jobs read only what the table shows from the journal.
        read = getattr(self.jobs, "table_rows", None)
        jobs = list(read() if read is not None else
                    ((j.model, j.case, j.value, j.status, j.seconds, j.attempts, j.error) for j in self.jobs))
        columns = Columns(ROW_FIELDS)
        for model, case, value, *_ in jobs:
            columns.see({"model": model} if case is None else case, value)
        case_names, value_names = columns.case_names(), columns.value_names()
        table = []
        for model, case, value, status, seconds, attempts, error in jobs:
            case_cells, value_cells = columns.cells({"model": model} if case is None else case, value)
            row = {name: case_cells.get(name) for name in case_names}
            row.update(status=status, seconds=seconds, attempts=attempts, error=error)
            row.update((name, value_cells.get(name)) for name in value_names)
            table.append(row)
        return table

    def to_pandas(self) -> Any:
        """rows() as a pandas DataFrame (pandas is the "table" extra)."""
        try:
            pandas: Any = importlib.import_module("pandas")  # annotations are a package of their own
        except ImportError:
            raise ImportError("BatchReport.to_pandas() needs pandas: pip install pandas "
                              "(or the package with its extra, in its clone: pip install .[table])") from None
        rows = self.rows()
        return pandas.DataFrame(rows, columns=list(rows[0]) if rows else None)


def csv_row(job: dict[str, Any], columns: Any) -> list[Any]:
    """A job's line of report.csv (`job`: JobResult.to_dict's keys), its case's and
    value's cells under `columns` (a table.Columns that has seen every job)."""
    from .table import csv_cell
    case_cells, value_cells = columns.cells(job["case"], job["value"])
    cells = {**case_cells, **value_cells}
    return ([job["index"], job["model"], job["solver"], job["status"], f"{job['seconds']:.3f}",
             job["attempts"], job["worker"], ";".join(job["outputs"]), job["error"],
             "\n".join(job["printed"])]
            + [csv_cell(cells.get(name)) for name in columns.case_names() + columns.value_names()])


def _checked_output_name(name: Any, pathmod: ModuleType = os.path, nested: bool = False) -> str | None:
    """None for a plain file name, else why a worker's output name is refused: what a
    worker sends back is data, and its names must not reach outside the job's folder.
    Where the caller is on Windows, a name must also be a file of its own there."""
    parts = name.split("/") if nested and isinstance(name, str) else [name]
    for part in parts:
        plain = (isinstance(part, str) and part not in ("", ".", "..") and "\0" not in part
                 and not any(sep in part for sep in ("/", "\\", os.sep, os.altsep) if sep)
                 # "C:name" is relative to drive C's own folder on Windows
                 and not ntpath.splitdrive(part)[0])
        if not plain:
            return f"refused output name {name!r}"
        why = nt_name_refusal(part) if pathmod.sep == "\\" else None
        if why is not None:
            return f"refused output name {name!r}: {why}"
    return None


def _refused_outputs(names: Iterable[Any], pathmod: ModuleType = os.path, nested: bool = False) -> str | None:
    """Why a worker's output names cannot all be stored in one folder: the first name
    refused, or the second of two names of one file (on Windows, "A.OUT" and "a.out").
    `nested`: names may be paths below the folder, "/" between their parts."""
    seen: dict[str, str] = {}
    folders: dict[str, str] = {}  # of nested names: each folder, and a name below it
    for name in names:
        refused = _checked_output_name(name, pathmod, nested)
        if refused is not None:
            return refused
        parts = [pathmod.normcase(part) for part in name.split("/")] if nested else [pathmod.normcase(name)]
        other = seen.setdefault("/".join(parts), name)
        if other != name:
            return f"refused output name {name!r}: the same file as {other!r}"
        for depth in range(1, len(parts)):
            folders.setdefault("/".join(parts[:depth]), name)
    for folder, below in folders.items():
        if folder in seen:
            return f"refused output name {seen[folder]!r}: a folder of {below!r}"
    return None


def _describe(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"
