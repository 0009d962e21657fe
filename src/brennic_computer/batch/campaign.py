"""The caller's side of a campaign: which jobs to run, and their bookkeeping."""
from __future__ import annotations

import hashlib
import importlib
import json
import os
import shutil
import sys
import time
from pathlib import Path
from typing import Any, Iterable, Sequence

from .jobs import INVALID_SOLVER, SOLVERS, BatchReport, Installation, JobResult, _checked_output_name

__all__ = ["solve_many"]


def _fingerprint(path: str) -> dict[str, Any] | None:
    try:
        st = os.stat(path)
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return None
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "sha256": digest.hexdigest()}


def _previous_jobs(results: str | None) -> dict[tuple[str, str], dict[str, Any]]:
    if results is None:
        return {}
    try:
        with open(os.path.join(results, "report.json"), encoding="utf-8") as f:
            jobs = json.load(f)["jobs"]
    except (OSError, ValueError, KeyError, TypeError):
        return {}
    return {(os.path.abspath(j["model"]), j["solver"]): j for j in jobs
            if isinstance(j, dict) and j.get("status") == "solved" and j.get("fingerprint")}


class _Campaign:
    """The caller's bookkeeping: jobs in input order, results written as they come."""

    def __init__(self, models: Sequence[str], solver: str, results: str | None,
                 progress: bool | None) -> None:
        self.results = results
        self.jobs = [JobResult(index=i, model=m, solver=solver, status="") for i, m in enumerate(models)]
        self.started = time.monotonic()
        if progress is None:
            progress = sys.stderr.isatty()
        tqdm: Any = importlib.import_module("tqdm").tqdm  # no annotations shipped
        self.bar = tqdm(total=len(self.jobs), file=sys.stderr, disable=not progress,
                        unit="job", dynamic_ncols=True)
        self.bar.set_postfix(failed=0)

    def report(self) -> BatchReport:
        return BatchReport(self.jobs, time.monotonic() - self.started)

    def finish(self, job: JobResult, outcome: dict[str, Any] | None = None) -> None:
        if outcome is not None:
            job.status = outcome["status"]
            job.seconds = round(outcome["seconds"], 3)
            job.printed = outcome["printed"]
            job.error = outcome["error"]
            job.worker = outcome["worker"]
            job.outputs = self._store(job, outcome["outputs"]) if self.results else []
        if job.status != "solved":
            job.fingerprint = None
        self.bar.update(1)
        self.bar.set_postfix(failed=sum(j.status not in ("", "solved") for j in self.jobs))
        self.save()

    def _store(self, job: JobResult, outputs: dict[str, bytes]) -> list[str]:
        # Names come from a worker: checked before anything is written, and one refused
        # name fails the job with nothing of it stored.
        refused = next(filter(None, map(_checked_output_name, outputs)), None)
        if refused is not None:
            job.status, job.error = "failed", refused
            return []
        folder = os.path.join(str(self.results), f"{job.index:04d}-{Path(job.model).stem}")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        stored = []
        for name, data in outputs.items():
            path = os.path.join(folder, name)
            Path(path).write_bytes(data)
            stored.append(path)
        return stored

    def save(self) -> None:
        if self.results is None:
            return
        done = BatchReport([j for j in self.jobs if j.status], time.monotonic() - self.started)
        done.to_json(os.path.join(self.results, "report.json"))
        done.to_csv(os.path.join(self.results, "report.csv"))

    def close(self) -> None:
        self.bar.close()


def solve_many(models: Iterable[str | os.PathLike[str]], solver: str, *,
               installation: Installation, sandbox: bool = True,
               results: str | os.PathLike[str] | None = None, workers: int | None = None,
               cluster: Any = None, timeout: float | None = None, retries: int = 1,
               progress: bool | None = None, security: Any = None,
               insecure: bool = False) -> BatchReport:
    """Solves every model in a worker process of its own session and reports each job.

    One job's failure never touches another; a job over `timeout` seconds has its
    worker stopped ("timeout"); a worker that dies is replaced and the job run again
    up to `retries` more times ("worker died"). With `results`, the solver's outputs
    go to results/<NNNN>-<model stem>/ and report.json / report.csv are rewritten
    after every job; a rerun skips models solved there that have not changed.

    `cluster` is a Dask scheduler address or a Client. With a ``tls://`` address,
    `security` is a `distributed.Security` or the three paths (CA, certificate, key);
    plain ``tcp://`` to an address that is not loopback is refused unless `insecure`."""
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
    if cluster is not None:  # refused addresses and bad security, before anything starts
        from .connect import check
        check(cluster, security, insecure)
    elif security is not None:
        raise ValueError("security applies to a cluster only")
    paths = [os.fspath(m) for m in models]
    results_dir = None if results is None else os.fspath(results)
    if results_dir is not None:
        os.makedirs(results_dir, exist_ok=True)
    previous = _previous_jobs(results_dir)
    campaign = _Campaign(paths, solver, results_dir, progress)
    try:
        todo = []
        for job in campaign.jobs:
            job.fingerprint = _fingerprint(job.model)
            before = previous.get((os.path.abspath(job.model), solver))
            if before and job.fingerprint == before["fingerprint"] and all(
                    os.path.exists(p) for p in before.get("outputs", [])):
                job.status, job.attempts = "solved", 0
                job.outputs, job.worker = list(before.get("outputs", [])), before.get("worker", "")
                campaign.finish(job)
            else:
                todo.append(job)
        plan = {"solver": solver, "sandbox": bool(sandbox), "installation": installation,
                "collect": results_dir is not None}
        if todo:
            if cluster is None:
                from .local import _run_local
                _run_local(campaign, todo, plan, workers or os.cpu_count() or 1, timeout, retries)
            else:
                from .cluster import _run_dask
                _run_dask(campaign, todo, plan, cluster, timeout, security=security, insecure=insecure)
        return campaign.report()
    finally:
        campaign.save()
        campaign.close()
