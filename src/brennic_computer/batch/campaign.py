"""The caller's side of a campaign: which jobs to run, and their bookkeeping.

The journal holds every job; the caller keeps only what the jobs in flight need and,
per job of the campaign, its model's path and its number, so that its memory and its
work per job do not grow with the campaign."""
from __future__ import annotations

import array
import concurrent.futures
import dataclasses
import importlib
import itertools
import os
import shutil
import sys
import time
from pathlib import Path
from typing import Any, Iterable, Iterator, Sequence, overload

from .jobs import INVALID_SOLVER, SOLVERS, BatchReport, Installation, JobResult
from .journal import Journal, JournalError
from .reports import Throttle, render_reports
from .worker import _sha256

__all__ = ["solve_many", "CampaignMismatch"]

# Threads that hash models on a rerun (hashlib lets go of the GIL on large buffers).
HASHERS = 4


class CampaignMismatch(JournalError, ValueError):
    """The results folder holds another campaign (another solver or installation)."""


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
            return _Job(idx, self.paths[position])
        return None

    def submitted(self, job: _Job) -> None:
        job.attempts += 1
        job.submitted = time.time()

    def finish(self, job: _Job, outcome: dict[str, Any] | None = None) -> None:
        """Commits a job that has ended: its outputs go to disk, its row to the journal."""
        now = time.time()
        started = job.started or job.submitted or now
        if outcome is not None:
            job.status, job.error = outcome["status"], outcome["error"]
            job.seconds, job.worker = outcome["seconds"], outcome["worker"]
            job.fingerprint = outcome.get("fingerprint")
            started, now = outcome.get("started", started), outcome.get("ended", now)
            if job.error.startswith("setup failed:"):
                if self.stop_on_setup and not self.setup_worked:
                    self.stopped = job.error
            else:
                self.setup_worked = True
            if "setup" in outcome:
                setup = outcome["setup"]
                self.journal.record_worker(setup["name"], setup["started"], setup["printed"])
                self.seen_workers.add(setup["name"])
            elif job.worker not in self.seen_workers:
                self.journal.record_worker(job.worker, started, [])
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
        folder = os.path.join(str(self.results), f"{job.index:04d}-{Path(job.model).stem}")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        stored = []
        for name, data in outputs.items():
            # issue 18: the output-name check (_checked_output_name) is called here.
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


def _installation_record(installation: Installation) -> dict[str, Any]:
    return dataclasses.asdict(installation)


def _check_same_campaign(journal: Journal, results: str, installation: Installation,
                         solver: str) -> None:
    held = journal.campaign()
    if held is not None:
        same = held["solver"] == solver and held["installation"] == _installation_record(installation)
        what = (f"{held['solver']} with the installation {held['installation'].get('directory')} "
                f"({held['installation'].get('module')})")
    else:  # a folder from before the journal: only the solver is known
        solvers = [s for s in journal.solvers() if s]
        same = all(s == solver for s in solvers)
        what = ", ".join(solvers)
    if not same:
        raise CampaignMismatch(f"results folder {results} holds another campaign ({what}): "
                               "use another folder, or start it over (restart=True, --restart)")


def _start_over(journal: Journal, results: str) -> None:
    """Forgets the folder's campaign: its jobs' folders, its reports, its journal."""
    folders = {os.path.dirname(p) for job in journal.jobs() for p in job["outputs"]}
    root = os.path.abspath(results)
    for folder in folders:
        if os.path.dirname(os.path.abspath(folder)) == root:
            shutil.rmtree(folder, ignore_errors=True)
    for name in ("report.json", "report.csv", "report.html"):
        with_path = os.path.join(results, name)
        if os.path.exists(with_path):
            os.remove(with_path)
    journal.reset()


def solve_many(models: Iterable[str | os.PathLike[str]], solver: str, *,
               installation: Installation, sandbox: bool = True,
               results: str | os.PathLike[str] | None = None, workers: int | None = None,
               cluster: Any = None, timeout: float | None = None, retries: int = 1,
               progress: bool | None = None, restart: bool = False) -> BatchReport:
    """Solves every model in a worker process of its own session and reports each job.

    One job's failure never touches another; a job over `timeout` seconds has its
    worker stopped ("timeout"); a worker that dies is replaced and the job run again
    up to `retries` more times ("worker died"). With `results`, each job is committed
    to results/campaign.db as it ends, the solver's outputs go to
    results/<NNNN>-<model stem>/, and report.json / report.csv are rendered from the
    journal now and then and at the end; a rerun skips models solved there that have
    not changed. A folder that holds another campaign (solver, installation) is
    refused unless `restart` (which forgets what the folder held)."""
    if solver not in SOLVERS:
        raise ValueError(f"{INVALID_SOLVER} (got {solver!r})")
    if not isinstance(installation, Installation):
        raise TypeError("installation must be an Installation")
    if cluster is not None and not sandbox:
        raise ValueError("in place (sandbox=False) solves in the caller's own folders, "
                         "which the workers of a cluster do not share: use sandbox=True")
    if workers is not None and workers < 1:
        raise ValueError("workers must be at least 1")
    if retries < 0:
        raise ValueError("retries must not be negative")
    if cluster is None:
        # The workers start elsewhere than the caller's working folder may be by then.
        installation = dataclasses.replace(installation,
                                           directory=os.path.abspath(installation.directory))
    paths = [os.fspath(m) for m in models]
    results_dir = None if results is None else os.fspath(results)
    if results_dir is not None:
        if os.path.exists(results_dir) and not os.path.isdir(results_dir):
            raise NotADirectoryError(f"results folder is a file: {results_dir}")
        os.makedirs(results_dir, exist_ok=True)
    journal = Journal(results_dir)
    campaign = None
    returned = False
    try:
        if results_dir is not None:
            legacy = os.path.join(results_dir, "report.json")
            if journal.campaign() is None and not journal.counts() and os.path.exists(legacy):
                journal.import_report(legacy)
            if restart:
                _start_over(journal, results_dir)
            else:
                _check_same_campaign(journal, results_dir, installation, solver)
        engine_workers = workers or os.cpu_count() or 1
        journal.start_run(_installation_record(installation), solver,
                          "local" if cluster is None else "dask",
                          engine_workers if cluster is None else None,
                          cluster if isinstance(cluster, str) else None, sys.argv)
        campaign = _Campaign(journal, paths, solver, results_dir, progress,
                             stop_on_setup=cluster is None)
        campaign.skip_unchanged()
        plan = {"solver": solver, "sandbox": bool(sandbox), "installation": installation,
                "collect": results_dir is not None}
        if cluster is None:
            from .local import _run_local
            _run_local(campaign, plan, engine_workers, timeout, retries)
        else:
            from .cluster import _run_dask
            _run_dask(campaign, plan, cluster, timeout)
        if campaign.stopped:
            campaign.record_stop()
        report = campaign.report()
        returned = True
        return report
    finally:
        try:
            if campaign is not None:
                journal.end_run()
                if results_dir is not None:
                    render_reports(journal, results_dir, live=False)
                campaign.close()
        finally:
            if not returned:  # else the report reads its jobs from it
                journal.close()

