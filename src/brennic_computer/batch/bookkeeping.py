"""The caller's bookkeeping of a campaign, whatever runs its jobs: which jobs are left
to run, and each finished one committed to the journal.

The journal holds every job; the caller keeps only what the jobs in flight need and,
per job of the campaign, its model's path and its number, so that its memory and its
work per job do not grow with the campaign."""
from __future__ import annotations

import array
import concurrent.futures
import importlib
import itertools
import os
import shutil
import sys
import time
from pathlib import Path
from typing import Any, Iterator, Sequence, overload

from .decks import STALE, stale_deck
from .jobs import SETUP_FAILED, BatchReport, JobResult, _refused_outputs
from .journal import Journal
from .layout import job_folder_name, model_stem
from .reports import Throttle
from .worker import _sha256

# Threads that hash models on a rerun (hashlib lets go of the GIL on large buffers).
HASHERS = 4


def _job_folder(results: str, number: int, model: str) -> str:
    """Where a job's outputs go: its number and its model's name, for the folder's life."""
    return os.path.join(results, job_folder_name(number, model_stem(os.path.basename(model))))


def _unchanged(model: str, fingerprint: dict[str, Any], outputs: list[str]) -> bool:
    """Whether a model solved before is still what was solved, with its outputs there:
    size and modification time first, the hash only where they match."""
    try:
        st = os.stat(model)
        if (st.st_size, st.st_mtime_ns) != (fingerprint.get("size"), fingerprint.get("mtime_ns")):
            return False
        if not all(os.path.exists(p) for p in outputs):
            return False
        return _sha256(model) == fingerprint.get("sha256")
    except OSError:
        return False


class _Job:
    """A job the caller is about to run or runs: what the engines need, no more."""
    __slots__ = ("index", "model", "attempts", "submitted", "fingerprint", "status", "error",
                 "seconds", "worker", "started")

    def __init__(self, index: int, model: str) -> None:
        self.index, self.model = index, model
        self.attempts = 0
        self.submitted = 0.0  # wall clock of the latest submission
        self.fingerprint: dict[str, Any] | None = None
        self.status = self.error = self.worker = ""
        self.seconds = 0.0
        self.started: float | None = None  # the worker's start, when the engine knows it


class JournalJobs(Sequence[JobResult]):
    """A campaign's jobs in input order, read from its journal as they are asked for:
    a finished campaign of any size holds one number per model, not its results."""

    CHUNK = 500

    def __init__(self, journal: Journal, paths: Sequence[str], numbers: Sequence[int]) -> None:
        self._journal, self._paths, self._numbers = journal, paths, numbers

    def __len__(self) -> int:
        return len(self._numbers)

    def _make(self, row: dict[str, Any] | None, position: int) -> JobResult:
        if row is None:
            return JobResult(index=self._numbers[position], model=self._paths[position], solver="",
                             status="")
        return JobResult(index=row["idx"], model=self._paths[position], solver=row["solver"],
                         status=row["status"], seconds=row["seconds"], outputs=row["outputs"],
                         printed=row["printed"], error=row["error"], worker=row["worker"],
                         attempts=row["attempts"], fingerprint=row["fingerprint"])

    @overload
    def __getitem__(self, i: int) -> JobResult: ...

    @overload
    def __getitem__(self, i: slice) -> list[JobResult]: ...

    def __getitem__(self, i: int | slice) -> JobResult | list[JobResult]:
        if isinstance(i, slice):
            return [self[p] for p in range(*i.indices(len(self)))]
        position = range(len(self))[i]  # IndexError and negative indexes as a list has them
        number = self._numbers[position]
        return self._make(self._journal.rows([number]).get(number), position)

    def __iter__(self) -> Iterator[JobResult]:
        for start in range(0, len(self), self.CHUNK):
            numbers = self._numbers[start:start + self.CHUNK]
            rows = self._journal.rows(numbers)
            for offset, number in enumerate(numbers):
                yield self._make(rows.get(number), start + offset)

    def __repr__(self) -> str:
        return f"<{len(self)} jobs of {self._journal.path}>"

    def timed_rows(self) -> tuple[list[tuple[Any, ...]], float | None, str | None]:
        """The jobs with their times, as the page reads them (its ROW columns), the
        latest run's start, and report.html's path if the campaign has a folder."""
        rows = []
        for start in range(0, len(self), self.CHUNK):
            numbers = self._numbers[start:start + self.CHUNK]
            found = self._journal.rows(numbers)
            for offset, number in enumerate(numbers):
                r = found.get(number) or {}
                rows.append((number, self._paths[start + offset], r.get("status", ""), r.get("seconds", 0.0),
                             r.get("attempts", 0), r.get("started"), r.get("ended"), r.get("worker", ""),
                             r.get("error", ""), r.get("printed", [])))
        campaign = self._journal.campaign()
        results = self._journal.results
        return (rows, campaign["started"] if campaign else None,
                None if results is None else os.path.abspath(os.path.join(results, "report.html")))


class _Campaign:
    """The caller's bookkeeping: the jobs still to run, and each finished one committed
    to the journal as it comes, the reports rendered from it now and then."""

    def __init__(self, journal: Journal, paths: list[str], solver: str, results: str | None,
                 progress: bool | None, stop_on_setup: bool) -> None:
        self.journal, self.paths, self.solver, self.results = journal, paths, solver, results
        self.numbers = array.array("q", journal.number([os.path.abspath(p) for p in paths]))
        self.started = time.monotonic()
        self.skipped: set[int] = set()
        self.finished: set[int] = set()
        self.failed = 0
        # A set-up that fails on this machine before any has worked fails for every job.
        self.stop_on_setup = stop_on_setup
        self.setup_worked = False
        self.stopped = ""
        self.seen_workers: set[str] = set()
        self.throttle = Throttle(journal, results)
        self._positions: Iterator[int] = iter(range(len(paths)))
        self._taken: set[int] = set()
        if progress is None:
            progress = sys.stderr.isatty()
        tqdm: Any = importlib.import_module("tqdm").tqdm  # no annotations shipped
        self.bar = tqdm(total=len(set(self.numbers)), file=sys.stderr, disable=not progress,
                        unit="job", dynamic_ncols=True)
        self.bar.set_postfix(failed=0)

    def skip_unchanged(self) -> None:
        """Finds the jobs solved before whose model has not changed since."""
        wanted = set(self.numbers)
        candidates = ((idx, model, fingerprint, outputs) for idx, model, fingerprint, outputs
                      in self.journal.solved(self.solver) if idx in wanted)

        def check(candidate: tuple[int, str, dict[str, Any], list[str]]) -> int | None:
            idx, model, fingerprint, outputs = candidate
            return idx if _unchanged(model, fingerprint, outputs) else None

        with concurrent.futures.ThreadPoolExecutor(HASHERS) as pool:
            while batch := list(itertools.islice(candidates, 256)):
                self.skipped.update(idx for idx in pool.map(check, batch) if idx is not None)
        if self.skipped:
            self.journal.mark_skipped(sorted(self.skipped))
            self.bar.update(len(self.skipped))

    def next_job(self) -> _Job | None:
        """The next job to submit, in input order (a model given twice runs once), with
        (the worker takes the model's fingerprint as it solves it)."""
        for position in self._positions:
            idx = self.numbers[position]
            if idx in self.skipped or idx in self._taken:
                continue
            self._taken.add(idx)
            job = _Job(idx, self.paths[position])
            if stale_deck(job.model, self.solver):
                # Solved, it would pass another state of the model for this one's result.
                job.status, job.error = "failed", STALE
                self.finish(job)
                continue
            return job
        return None

    def submitted(self, job: _Job) -> None:
        job.attempts += 1
        job.submitted = time.time()

    def finish(self, job: _Job, outcome: dict[str, Any] | None = None) -> None:
        """Commits a job that has ended: its outputs go to disk, its row to the journal."""
        now = time.time()
        # a job never submitted (its deck older than its model) has no time to draw
        started = job.started or job.submitted or (now if job.attempts else None)
        if outcome is not None:
            job.status, job.error = outcome["status"], outcome["error"]
            job.seconds, job.worker = outcome["seconds"], outcome["worker"]
            job.fingerprint = outcome.get("fingerprint")
            started, now = outcome.get("started", started), outcome.get("ended", now)
            if job.error.startswith(SETUP_FAILED):
                if self.stop_on_setup and not self.setup_worked:
                    self.stopped = job.error
            else:
                self.setup_worked = True
            if "setup" in outcome:
                setup = outcome["setup"]
                self.journal.record_worker(setup["name"], setup["started"], setup["printed"])
                self.seen_workers.add(setup["name"])
            elif job.worker not in self.seen_workers:
                self.journal.record_worker(job.worker, started or now, [])
                self.seen_workers.add(job.worker)
        outputs = self._store(job, outcome["outputs"]) if outcome and self.results else []
        self.journal.record_job({
            "idx": job.index, "model": os.path.abspath(job.model), "solver": self.solver,
            "status": job.status, "attempts": job.attempts, "seconds": round(job.seconds, 3),
            "started": started, "ended": now, "worker": job.worker, "error": job.error,
            "printed": outcome["printed"] if outcome else [], "outputs": outputs,
            "fingerprint": job.fingerprint if job.status == "solved" else None})
        self.finished.add(job.index)
        if job.status != "solved":
            self.failed += 1
        if not self.bar.disable:
            self.bar.update(1)
            self.bar.set_postfix(failed=self.failed, refresh=False)
        self.throttle.tick()

    def _store(self, job: _Job, outputs: dict[str, bytes]) -> list[str]:
        # Names come from a worker: checked before anything is written, and one refused
        # name fails the job with nothing of it stored.
        refused = _refused_outputs(outputs)
        if refused is not None:
            job.status, job.error = "failed", refused
            return []
        folder = _job_folder(str(self.results), job.index, job.model)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        stored = []
        for name, data in outputs.items():
            path = os.path.join(folder, name)
            Path(path).write_bytes(data)
            stored.append(path)
        return stored

    def record_stop(self) -> None:
        """The set-up failed the way it fails for every job: the jobs not run share that
        failure, committed together (a rerun tries them again)."""
        now = time.time()
        rows, seen = [], set()
        for position, idx in enumerate(self.numbers):
            if idx in self.skipped or idx in self.finished or idx in seen:
                continue
            seen.add(idx)
            rows.append({"idx": idx, "model": os.path.abspath(self.paths[position]),
                         "solver": self.solver, "status": "failed", "attempts": 0, "seconds": 0.0,
                         "started": None, "ended": now, "worker": "", "error": self.stopped,
                         "printed": [], "outputs": [], "fingerprint": None})
        self.journal.record_jobs(rows)
        self.bar.update(len(rows))

    def report(self) -> BatchReport:
        return BatchReport(JournalJobs(self.journal, self.paths, self.numbers),
                           time.monotonic() - self.started, skipped=len(self.skipped),
                           stopped=self.stopped)

    def close(self) -> None:
        self.bar.close()
