"""The caller's bookkeeping of a campaign, whatever runs its jobs: which jobs are left
to run, and each finished one committed to the journal.

The journal holds every job; the caller keeps only what the jobs in flight need and,
per job of the campaign, its model's path and its number, so that its memory and its
work per job do not grow with the campaign."""
from __future__ import annotations

import array
import collections
import concurrent.futures
import importlib
import itertools
import json
import os
import shutil
import sys
import time
from pathlib import Path
from typing import Any, Iterator, Sequence, overload

from .cases import canonical, digest
from .decks import STALE, stale_deck
from .jobs import SETUP_FAILED, BatchReport, JobResult, _refused_outputs
from .journal import Journal
from .layout import STATUSES, job_folder_name, job_stem
from .paths import path_key
from .reports import Throttle
from .worker import _companions, _pack, _sha256

# Threads that hash models on a rerun (hashlib lets go of the GIL on large buffers).
HASHERS = 4


def _job_folder(results: str, number: int, model: str, case: Any = None) -> str:
    """Where a job's outputs go: its number and its model's (or case's) name, for the
    folder's life."""
    return os.path.join(results, job_folder_name(number, job_stem(model, case)))


def _same_file(path: str, recorded: dict[str, Any]) -> dict[str, Any] | None:
    """The file's fingerprint when it holds the bytes it held (`recorded`), else None.
    Size and modification time as they were spare the hash; equal bytes with a new
    time are the same file (its fingerprint taken again, with the new time)."""
    st = os.stat(path)
    if st.st_size != recorded.get("size"):
        return None
    if st.st_mtime_ns == recorded.get("mtime_ns"):
        return recorded
    if _sha256(path) != recorded.get("sha256"):
        return None
    return dict(recorded, mtime_ns=st.st_mtime_ns)


def _unchanged(model: str, fingerprint: dict[str, Any], outputs: list[str], solver: str = "PipeStress",
               code: str | None = None) -> dict[str, Any] | None:
    """The fingerprint of a model solved before if it is still what was solved, with
    what it was solved from (its deck and thf file, by content; the collect's code)
    and its outputs there; None when anything changed. A fingerprint from a version
    that took only the model's is judged by the model alone."""
    try:
        if fingerprint.get("code") != code or not all(os.path.exists(p) for p in outputs):
            return None
        now = _same_file(model, fingerprint)
        if now is None:
            return None
        if "deck" not in fingerprint:  # taken before decks and thf files were
            return now
        deck, thf = _companions(model)
        for key, path in (("deck", deck if solver == "PipeStress" else ""), ("thf", thf)):
            recorded = fingerprint[key]
            if recorded is None:
                if path and os.path.isfile(path):  # one there now, none then
                    return None
                continue
            if not path or path_key(path) != path_key(recorded.get("path", "")):
                return None
            same = _same_file(path, recorded)  # gone since: OSError, so changed
            if same is None:
                return None
            if same is not recorded:
                now = dict(now, **{key: same})
        return now
    except OSError:
        return None


class _Job:
    """A job the caller is about to run or runs: what the engines need, no more."""
    __slots__ = ("index", "model", "attempts", "submitted", "fingerprint", "status", "error",
                 "seconds", "worker", "started", "position", "case")

    def __init__(self, index: int, model: str, position: int = 0, case: Any = None) -> None:
        self.index, self.model = index, model
        self.position, self.case = position, case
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
        # The journal's name of the model (absolute, as first given), or the case's key.
        return JobResult(index=row["idx"], model=row["model"], solver=row["solver"],
                         status=row["status"], seconds=row["seconds"], outputs=row["outputs"],
                         printed=row["printed"], error=row["error"], worker=row["worker"],
                         attempts=row["attempts"], fingerprint=row["fingerprint"],
                         case=row["case"], value=row["value"], traceback=row["traceback"])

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

    def table_rows(self) -> Iterator[tuple[Any, ...]]:
        """(model, case, value, status, seconds, attempts, error) of each job, in order:
        what BatchReport.rows() shows, read without the rest of each job."""
        query = ('SELECT idx, model, "case", value, status, seconds, attempts, error FROM jobs '
                 "WHERE idx IN ({})")
        for start in range(0, len(self), self.CHUNK):
            numbers = self._numbers[start:start + self.CHUNK]
            found = {row[0]: row[1:] for row in self._journal.db.execute(
                query.format(", ".join("?" for _ in numbers)), tuple(numbers))}
            for offset, number in enumerate(numbers):
                row = found.get(number)
                if row is None:
                    yield self._paths[start + offset], None, None, "", 0.0, 0, ""
                    continue
                model, case, value, *rest = row
                yield (model, None if case is None else json.loads(case),
                       None if value is None else json.loads(value), *rest)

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


class _Study:
    """What a parametric study's jobs are computed from, besides their cases: the
    function's code and the input files' contents (one hash of them all)."""

    def __init__(self, cases: Sequence[Any], code: str, inputs: str) -> None:
        self.cases, self.code, self.inputs = cases, code, inputs

    def fingerprint(self, position: int) -> dict[str, Any]:
        return {"case": digest(canonical(self.cases[position])), "code": self.code, "inputs": self.inputs}


class _Campaign:
    """The caller's bookkeeping: the jobs still to run, and each finished one committed
    to the journal as it comes, the reports rendered from it now and then. `paths` are
    the models, or a study's case keys (`study`); `code` identifies a collect's code."""

    def __init__(self, journal: Journal, paths: list[str], solver: str, results: str | None,
                 progress: bool | None, stop_on_setup: bool, *, study: _Study | None = None,
                 code: str | None = None) -> None:
        self.journal, self.solver, self.results = journal, solver, results
        self.study = study
        self.code = study.code if study is not None else code
        self.paths = paths if study is not None else [os.path.abspath(p) for p in paths]
        # Jobs numbered from here on are new to the folder, which holds no folder of theirs.
        self.fresh_from = journal.next_number()
        self.numbers = array.array("q", journal.number(self.paths, None if study is not None else os.path))
        self.started = time.monotonic()
        self.skipped: set[int] = set()
        self.finished: set[int] = set()
        self.failed = 0
        self.ended: collections.Counter[str] = collections.Counter()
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

    def _forget_other_code(self, before: dict[str, Any] | None) -> None:
        """Results computed by another version of the function (or collect) no longer
        hold: those jobs go back to not run, their folders emptied, so that the folder
        never holds the values of two versions. (`before`: the campaign's row as this
        run found it.)"""
        if before is not None and before.get("code") == self.code:
            return  # each run forgets them as it starts: none are left from before
        stale = [idx for idx, code in self.journal.computed() if code != self.code]
        if not stale:
            return
        if self.results is not None:
            for number, row in self.journal.rows(stale).items():
                shutil.rmtree(_job_folder(self.results, number, row["model"], row["case"]),
                              ignore_errors=True)
        self.journal.forget(stale)

    def skip_unchanged(self, before: dict[str, Any] | None = None) -> None:
        """Finds the jobs computed before from what is still there, unchanged (`before`:
        the campaign's row as this run found it)."""
        self._forget_other_code(before)
        wanted = set(self.numbers)
        refreshed: dict[int, dict[str, Any]] = {}
        if self.study is not None:
            first: dict[int, int] = {}
            for position, idx in enumerate(self.numbers):
                first.setdefault(idx, position)
            for idx, _, fingerprint, outputs in self.journal.solved(""):
                if idx in first and fingerprint == self.study.fingerprint(first[idx]) \
                        and all(os.path.exists(p) for p in outputs):
                    self.skipped.add(idx)
        else:
            candidates = ((idx, model, fingerprint, outputs) for idx, model, fingerprint, outputs
                          in self.journal.solved(self.solver) if idx in wanted)

            def check(candidate: tuple[int, str, dict[str, Any], list[str]]) -> tuple[int, Any]:
                idx, model, fingerprint, outputs = candidate
                now = _unchanged(model, fingerprint, outputs, self.solver, self.code)
                return idx, (None if now is None else (now is not fingerprint, now))

            with concurrent.futures.ThreadPoolExecutor(HASHERS) as pool:
                while batch := list(itertools.islice(candidates, 256)):
                    for idx, found in pool.map(check, batch):
                        if found is not None:
                            self.skipped.add(idx)
                            if found[0]:
                                refreshed[idx] = found[1]
        if self.skipped:
            self.journal.mark_skipped(sorted(self.skipped), refreshed)
        # The bar counts the jobs this run does: its rate and time left are theirs.
        self.bar.reset(total=len(wanted) - len(self.skipped))
        if self.skipped:
            self.bar.set_description(f"{len(self.skipped)} reused", refresh=False)

    def next_job(self) -> _Job | None:
        """The next job to submit, in input order (a model given twice runs once), with
        (the worker takes the model's fingerprint as it solves it)."""
        for position in self._positions:
            idx = self.numbers[position]
            if idx in self.skipped or idx in self._taken:
                continue
            self._taken.add(idx)
            if self.study is not None:
                return _Job(idx, self.paths[position], position, self.study.cases[position])
            job = _Job(idx, self.paths[position], position)
            if stale_deck(job.model, self.solver):
                # Solved, it would pass another state of the model for this one's result.
                job.status, job.error = "failed", STALE
                self.finish(job)
                continue
            return job
        return None

    def work(self, job: _Job, remote: bool) -> dict[str, Any]:
        """What a job carries besides the campaign's plan: its model (as data for a
        worker that shares no disk), or its case."""
        if self.study is not None:
            return {"index": job.index, "model": job.model, "case": job.case}
        work: dict[str, Any] = {"index": job.index, "model": job.model}
        if remote:
            work["payload"] = _pack(job.model, self.solver)
        return work

    def submitted(self, job: _Job) -> None:
        job.attempts += 1
        job.submitted = time.time()

    def finish(self, job: _Job, outcome: dict[str, Any] | None = None) -> None:
        """Commits a job that has ended: its outputs go to disk (and nothing of an
        earlier run stays in its folder), its row to the journal."""
        now = time.time()
        # a job never submitted (its deck older than its model) has no time to draw
        started = job.started or job.submitted or (now if job.attempts else None)
        value = None
        if outcome is not None:
            job.status, job.error = outcome["status"], outcome["error"]
            job.seconds, job.worker = outcome["seconds"], outcome["worker"]
            job.fingerprint = outcome.get("fingerprint")
            started, now = outcome.get("started", started), outcome.get("ended", now)
            if outcome.get("value") is not None:
                value = json.loads(outcome["value"])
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
        outputs: list[str] = []
        if self.results:
            folder = _job_folder(self.results, job.index, job.model, job.case)
            if job.index < self.fresh_from:
                shutil.rmtree(folder, ignore_errors=True)
            if outcome:
                outputs = self._store(job, outcome["outputs"], folder)
        if job.status != "solved":
            value = None
        if job.status != "solved":
            fingerprint = None
        elif self.study is not None:
            fingerprint = self.study.fingerprint(job.position)
        else:
            fingerprint = None if job.fingerprint is None else dict(job.fingerprint, code=self.code)
        self.journal.record_job({
            "idx": job.index, "model": job.model, "solver": self.solver,
            "status": job.status, "attempts": job.attempts, "seconds": round(job.seconds, 3),
            "started": started, "ended": now, "worker": job.worker, "error": job.error,
            "printed": outcome["printed"] if outcome else [], "outputs": outputs,
            "fingerprint": fingerprint, "case": job.case, "value": value,
            "traceback": (outcome or {}).get("traceback") or ""})
        self.finished.add(job.index)
        self.ended[job.status] += 1
        if job.status != "solved":
            self.failed += 1
        if not self.bar.disable:
            self.bar.update(1)
            self.bar.set_postfix_str(self.words(), refresh=False)
        self.throttle.tick()

    def words(self) -> str:
        """The jobs that did not end solved, in the summary's words."""
        return ", ".join(f"{self.ended[s]} {s}" for s in STATUSES[1:] if self.ended[s])

    def _store(self, job: _Job, outputs: dict[str, bytes], folder: str) -> list[str]:
        # Names come from a worker: checked before anything is written, and one refused
        # name fails the job with nothing of it stored.
        refused = _refused_outputs(outputs, nested=self.study is not None)
        if refused is not None:
            job.status, job.error = "failed", refused
            return []
        os.makedirs(folder)
        stored = []
        for name, data in outputs.items():
            path = os.path.join(folder, *name.split("/"))
            if "/" in name:
                os.makedirs(os.path.dirname(path), exist_ok=True)
            Path(path).write_bytes(data)
            stored.append(path)
        return stored

    def record_stop(self) -> None:
        """The set-up failed the way it fails for every job: the jobs not run share that
        failure, committed together (a rerun tries them again)."""
        now = time.time()
        rows: list[dict[str, Any]] = []
        seen: set[int] = set()
        for position, idx in enumerate(self.numbers):
            if idx in self.skipped or idx in self.finished or idx in seen:
                continue
            seen.add(idx)
            case = None if self.study is None else self.study.cases[position]
            if self.results is not None:  # a result of an earlier run is not this one's
                shutil.rmtree(_job_folder(self.results, idx, self.paths[position], case), ignore_errors=True)
            rows.append({"idx": idx, "model": self.paths[position],
                         "solver": self.solver, "status": "failed", "attempts": 0, "seconds": 0.0,
                         "started": None, "ended": now, "worker": "", "error": self.stopped,
                         "printed": [], "outputs": [], "fingerprint": None, "value": None,
                         "case": case})
        self.journal.record_jobs(rows)
        self.bar.update(len(rows))

    def done(self) -> int:
        """Jobs of the call that have ended, now or before (reused)."""
        return len(self.finished | self.skipped)

    def report(self) -> BatchReport:
        return BatchReport(JournalJobs(self.journal, self.paths, self.numbers),
                           time.monotonic() - self.started, skipped=len(self.skipped),
                           stopped=self.stopped)

    def close(self) -> None:
        self.bar.close()
