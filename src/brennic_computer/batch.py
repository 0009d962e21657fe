"""Solve many models at once: each job in a worker process with a session of its own.

    report = solve_many(models, "PipeStress", installation=Installation(directory, ...),
                        results="results", workers=2, timeout=600)

On one machine the jobs run on a local process pool (pebble, spawn start method); with
``cluster`` they run on Dask distributed workers, which receive each model (with its
deck and thf file) as data and send the solver's outputs back as data. The command
line is ``python -m brennic_computer.batch --help``.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import csv
import dataclasses
import hashlib
import importlib
import io
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, Sequence

from .brennic_core import BrennicModule

try:
    import fcntl
except ImportError:  # Windows: no process groups to stop, folders go with the campaign
    fcntl = None  # type: ignore[assignment]

__all__ = ["Installation", "JobResult", "BatchReport", "solve_many", "main"]

SOLVERS = ("PipeStress", "Aster")
INVALID_SOLVER = "Invalid solver name. use 'Aster' or 'PipeStress'."
# Lines with which `solve` refuses a job before any solver runs.
REFUSALS = ("Invalid filename", "Invalid kyrel", INVALID_SOLVER)
STATUSES = ("solved", "no solution", "failed", "timeout", "worker died")
WORKER_PREFIX = "brennic-batch-"
ALIVE = ".alive"


# --- what a job is and what it gives back ---------------------------------------

@dataclasses.dataclass(frozen=True)
class Installation:
    """What a worker needs to set its session up: the installation directory, the
    module, and the two settings files (None keeps the module's defaults)."""

    directory: str
    module: Any = BrennicModule.Pelorin
    settings: str | None = None
    data_sources: str | None = None

    def __post_init__(self) -> None:
        # Kept by name: a name pickles everywhere, the extension's enumeration may not.
        name = self.module if isinstance(self.module, str) else getattr(self.module, "name", None)
        if name not in BrennicModule.__members__:
            raise ValueError(f"unknown module {self.module!r}: use one of "
                             + ", ".join(BrennicModule.__members__))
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
    # size, mtime_ns and sha256 of the model file when it was solved (for reruns)
    fingerprint: dict[str, Any] | None = None

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)


CSV_FIELDS = ("index", "model", "solver", "status", "seconds", "attempts", "worker",
              "outputs", "error", "printed")


@dataclasses.dataclass
class BatchReport:
    jobs: list[JobResult]
    seconds: float = 0.0

    @property
    def solved(self) -> int:
        return sum(job.status == "solved" for job in self.jobs)

    @property
    def failed(self) -> int:
        """Jobs that did not end solved, whatever the reason."""
        return len(self.jobs) - self.solved

    def to_json(self, path: str | os.PathLike[str]) -> None:
        data = {"jobs": [job.to_dict() for job in self.jobs], "solved": self.solved,
                "failed": self.failed, "seconds": self.seconds}
        _write_atomically(path, json.dumps(data, indent=2) + "\n")

    def to_csv(self, path: str | os.PathLike[str]) -> None:
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(CSV_FIELDS)
        for job in self.jobs:
            writer.writerow([job.index, job.model, job.solver, job.status, f"{job.seconds:.3f}",
                             job.attempts, job.worker, ";".join(job.outputs), job.error,
                             "\n".join(job.printed)])
        _write_atomically(path, out.getvalue())


def _write_atomically(path: str | os.PathLike[str], text: str) -> None:
    path = os.fspath(path)
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(tmp, path)


# --- the worker side ---------------------------------------------------------------

class _Worker:
    """This process's worker state: its folder in the temporary folder (where the
    module's sandboxes go) and the installation its session was set up for."""
    folder: str | None = None
    lock: Any = None
    session: Installation | None = None
    printed: list[str] = []  # what an early setup printed, handed to the first job


def _init_worker(temp_root: str | None, installation: Installation | None = None) -> None:
    """Makes this process a worker: the leader of a process group of its own (so that
    the solver programs it starts can be stopped with it), with a folder of its own
    that holds a lock for as long as the process lives. With `installation`, the
    session is set up now, so that a job's timeout counts its solve only."""
    if _Worker.folder is None:
        _make_worker_folder(temp_root)
    if installation is not None:
        out = io.StringIO()
        with contextlib.suppress(Exception), _captured_descriptors(), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            _set_up(installation)
        _Worker.printed = out.getvalue().splitlines()


def _make_worker_folder(temp_root: str | None) -> None:
    if hasattr(os, "setsid"):
        try:
            os.setsid()
        except OSError:  # already a group leader
            pass
    root = temp_root or tempfile.gettempdir()
    _sweep(root)
    folder = os.path.join(root, f"{WORKER_PREFIX}{os.getpid()}")
    os.makedirs(folder, exist_ok=True)
    # Locked before it gets its name, so that a sweep never sees it unlocked.
    staging = os.path.join(folder, f"{ALIVE}.{os.getpid()}")
    lock = open(staging, "w")
    if fcntl is not None:
        fcntl.flock(lock, fcntl.LOCK_EX)
    os.replace(staging, os.path.join(folder, ALIVE))
    _Worker.folder, _Worker.lock = folder, lock
    tempfile.tempdir = folder


def _sweep(root: str) -> None:
    """Stops what dead workers left running (their process group) and removes their
    folders: a worker stopped by a timeout or killed never cleaned up after itself."""
    if fcntl is None:
        return
    try:
        names = os.listdir(root)
    except OSError:
        return
    for name in names:
        pid_text = name[len(WORKER_PREFIX):]
        if not name.startswith(WORKER_PREFIX) or not pid_text.isdigit():
            continue
        folder = os.path.join(root, name)
        try:
            probe = open(os.path.join(folder, ALIVE), "r+")
        except OSError:
            continue  # being made, or not a worker's folder
        with probe:
            try:
                fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # its worker is alive
            # The kernel keeps a dead leader's pid as long as its group has members,
            # so this reaches only what that worker started.
            with contextlib.suppress(OSError):
                os.killpg(int(pid_text), signal.SIGKILL)
        shutil.rmtree(folder, ignore_errors=True)


def _set_up(installation: Installation) -> None:
    from . import brennic_core as core
    if _Worker.session == installation and core._validSetup_:
        return
    _Worker.session = None
    if installation.settings is not None:
        core._settingsPath_ = installation.settings
    if installation.data_sources is not None:
        core._dataSourcesPath_ = installation.data_sources
    module = getattr(core.BrennicModule, str(installation.module))
    if core.setup_brennic_computer(installation.directory, module) is not True:
        raise OSError(f"the installation {installation.directory!r} is not valid")
    _Worker.session = installation


@contextlib.contextmanager
def _captured_descriptors() -> Iterator[Callable[[], str]]:
    """Sends what the solver programs write on the worker's stdout and stderr to a
    file instead of the caller's terminal; yields a reader of that text."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    sink = tempfile.TemporaryFile()
    try:
        os.dup2(sink.fileno(), 1)
        os.dup2(sink.fileno(), 2)

        def read() -> str:
            sink.seek(0)
            return sink.read().decode("utf-8", "replace")
        yield read
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved:
            os.close(fd)
        sink.close()


def _snapshot(folder: str) -> dict[str, tuple[int, int]]:
    found = {}
    with contextlib.suppress(OSError):
        for entry in os.scandir(folder):
            if entry.is_file():
                st = entry.stat()
                found[entry.name] = (st.st_size, st.st_mtime_ns)
    return found


def _companions(model: str) -> tuple[str, str]:
    """The deck and thf file that `solve` takes beside a model: the model's name with
    ".fre", else "conception.fre"; the first ".thf" file of the folder's listing."""
    folder = os.path.dirname(model)
    deck = os.path.splitext(model)[0] + ".fre"
    if not os.path.exists(deck):
        deck = os.path.join(folder, "conception.fre")
    thf = ""
    with contextlib.suppress(OSError):
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if name.lower().endswith(".thf") and os.path.isfile(path):
                thf = path
                break
    return deck, thf


def _pack(model: str) -> dict[str, Any]:
    """A model with its deck and thf file as data, for a worker that shares no disk."""
    if not os.path.exists(model):
        return {"name": os.path.basename(model), "files": None}
    files = {}
    deck, thf = _companions(model)
    for path in (model, deck, thf):
        if path and os.path.isfile(path):
            files[os.path.basename(path)] = Path(path).read_bytes()
    return {"name": os.path.basename(model), "files": files}


def _unpack(payload: dict[str, Any], folder: str) -> str:
    os.makedirs(folder)
    if payload["files"] is not None:
        for name, data in payload["files"].items():
            Path(folder, name).write_bytes(data)
    return os.path.join(folder, payload["name"])


def _run_job(job: dict[str, Any]) -> dict[str, Any]:
    """One job in a worker process: set up (once), solve, collect, dispose."""
    _init_worker(job.get("temp_root"))
    started = time.monotonic()
    outcome: dict[str, Any] = {"worker": f"{socket.gethostname()}:{os.getpid()}",
                               "outputs": {}, "printed": [], "error": ""}
    if job.get("topic"):
        from distributed import get_worker
        this = get_worker()
        this.log_event(job["topic"], {"index": job["index"], "worker": this.address})
    staging = None
    out, err = io.StringIO(), io.StringIO()
    watchdog = _Watchdog(job.get("timeout"))
    try:
        with _captured_descriptors() as programs, \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                _set_up(job["installation"])
            except Exception as exc:
                outcome.update(status="failed", error=f"setup failed: {_describe(exc)}")
            else:
                model = job["model"]
                if job.get("payload") is not None:
                    staging = os.path.join(str(_Worker.folder), f"job-{job['index']}")
                    shutil.rmtree(staging, ignore_errors=True)
                    model = _unpack(job["payload"], staging)
                _solve(model, job, outcome, out)
            solver_output = programs()
    finally:
        watchdog.cancel()
        if staging:
            shutil.rmtree(staging, ignore_errors=True)
    if watchdog.expired:
        outcome.update(status="timeout", error=f"timed out after {job['timeout']} s", outputs={})
    outcome["printed"] = _Worker.printed + out.getvalue().splitlines()
    _Worker.printed = []
    reported = err.getvalue().strip()
    if not outcome["error"]:
        outcome["error"] = reported or (solver_output.strip()
                                        if outcome["status"] == "no solution" else "")
    outcome["seconds"] = time.monotonic() - started
    return outcome


def _solve(model: str, job: dict[str, Any], outcome: dict[str, Any], printed: io.StringIO) -> None:
    from . import brennic_core as core
    sandbox = job["sandbox"]
    folder = os.path.dirname(model)
    before = {} if sandbox else _snapshot(folder)
    inputs = {os.path.basename(p) for p in (model, *_companions(model)) if p and os.path.exists(p)}
    core._tempDirectory_ = None  # so that a sandbox made by this solve is recognised
    try:
        try:
            solution = core.solve(model, job["solver"], sandbox)
        except Exception as exc:
            outcome.update(status="failed", error=_describe(exc))
            return
        if solution is not None:
            outcome["status"] = "solved"
        else:
            refusal = next((line for line in printed.getvalue().splitlines() if line in REFUSALS), None)
            outcome["status"] = "failed" if refusal else "no solution"
            outcome["error"] = refusal or ""
        solve_folder = core._tempDirectory_ if sandbox else folder
        if job["collect"] and solve_folder and os.path.isdir(solve_folder):
            for name, stamp in sorted(_snapshot(solve_folder).items()):
                if sandbox and name in inputs:
                    continue
                if not sandbox and before.get(name) == stamp:
                    continue
                outcome["outputs"][name] = Path(solve_folder, name).read_bytes()
    finally:
        core.disposeSolution()


def _describe(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


# After a timeout, how long a job may take to come back once its programs are stopped.
GRACE = 10.0


class _Watchdog:
    """A job's time limit where no pool enforces one (Dask): when it runs out, the
    programs the worker started are stopped, so that the run ends and the job comes
    back as "timeout"; a worker that still does not come back is ended itself (its
    nanny replaces it)."""

    def __init__(self, seconds: float | None) -> None:
        self.expired = False
        self.timers = []
        if seconds is not None:
            self.timers = [threading.Timer(seconds, self._expire),
                           threading.Timer(seconds + GRACE, self._end_worker)]
            for timer in self.timers:
                timer.daemon = True
                timer.start()

    def _expire(self) -> None:
        self.expired = True
        _stop_programs()

    @staticmethod
    def _end_worker() -> None:
        if hasattr(os, "killpg"):
            os.killpg(os.getpid(), signal.SIGKILL)
        os._exit(70)

    def cancel(self) -> None:
        for timer in self.timers:
            timer.cancel()


def _stop_programs() -> None:
    """Kills every other member of this worker's process group: what it started."""
    me = os.getpid()
    with contextlib.suppress(OSError):
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == me:
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    group = int(f.read().rsplit(")", 1)[1].split()[2])
                if group == me:
                    os.kill(int(entry), signal.SIGKILL)
            except (OSError, ValueError, IndexError):
                pass


# --- the caller side ---------------------------------------------------------------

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
               progress: bool | None = None) -> BatchReport:
    """Solves every model in a worker process of its own session and reports each job.

    One job's failure never touches another; a job over `timeout` seconds has its
    worker stopped ("timeout"); a worker that dies is replaced and the job run again
    up to `retries` more times ("worker died"). With `results`, the solver's outputs
    go to results/<NNNN>-<model stem>/ and report.json / report.csv are rewritten
    after every job; a rerun skips models solved there that have not changed."""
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
                _run_local(campaign, todo, plan, workers or os.cpu_count() or 1, timeout, retries)
            else:
                _run_dask(campaign, todo, plan, cluster, timeout)
        return campaign.report()
    finally:
        campaign.save()
        campaign.close()


def _in_place_folder(job: JobResult, plan: dict[str, Any]) -> str | None:
    return None if plan["sandbox"] else os.path.abspath(os.path.dirname(job.model))


def _run_local(campaign: _Campaign, todo: list[JobResult], plan: dict[str, Any],
               workers: int, timeout: float | None, retries: int) -> None:
    import multiprocessing

    import pebble

    temp_root = tempfile.gettempdir()
    _sweep(temp_root)
    others = set(multiprocessing.active_children())
    # spawn, never fork: a forked .NET runtime is broken
    pool: Any = pebble.ProcessPool(max_workers=workers, initializer=_init_worker,
                                   initargs=(temp_root, plan["installation"]),
                                   context=multiprocessing.get_context("spawn"))
    waiting = list(todo)
    busy: set[str] = set()  # model folders of in-place jobs in flight
    running: dict[Any, JobResult] = {}

    def submit_ready() -> None:
        for job in list(waiting):
            folder = _in_place_folder(job, plan)
            if folder is not None and folder in busy:
                continue
            if folder is not None:
                busy.add(folder)
            waiting.remove(job)
            job.attempts += 1
            work = dict(plan, index=job.index, model=job.model, temp_root=temp_root)
            running[pool.submit(_run_job, timeout, work)] = job

    try:
        submit_ready()
        while running:
            done, _ = concurrent.futures.wait(list(running), return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                job = running.pop(future)
                folder = _in_place_folder(job, plan)
                try:
                    outcome = future.result()
                except concurrent.futures.TimeoutError:
                    job.status, job.error = "timeout", f"timed out after {timeout} s"
                    job.seconds = float(timeout or 0)
                    outcome = None
                except pebble.ProcessExpired as died:
                    job.status, job.error = "worker died", f"worker died: {_exit_text(died.exitcode)}"
                    job.worker = f"{socket.gethostname()}:{died.pid}"
                    outcome = None
                except Exception as exc:  # the job function itself failed
                    job.status, job.error = "failed", _describe(exc)
                    outcome = None
                if folder is not None:
                    busy.discard(folder)
                # A stopped or dead worker's programs may still run until this (or a
                # later) sweep finds its folder unlocked.
                _sweep(temp_root)
                if job.status == "worker died" and job.attempts <= retries:
                    job.status = job.error = job.worker = ""
                    waiting.insert(0, job)
                    continue
                campaign.finish(job, outcome)
            submit_ready()
    finally:
        # The pool stops its workers one by one and winds its threads down for more
        # than a second; the workers (idle or not wanted any more) are ended here.
        processes = set(multiprocessing.active_children()) - others
        pool.stop()
        for process in processes:
            process.kill()
        for process in processes:
            process.join(30)
        threading.Thread(target=pool.join, daemon=True).start()
        _sweep(temp_root)


def _exit_text(code: int | None) -> str:
    if code is not None and code < 0:
        with contextlib.suppress(ValueError):
            return f"signal {signal.Signals(-code).name}"
    return f"exit code {code}"


def _run_dask(campaign: _Campaign, todo: list[JobResult], plan: dict[str, Any],
              cluster: Any, timeout: float | None) -> None:
    """Each job is one Dask task carrying its model as data. A worker that dies is
    replaced by its nanny and the task rerun by the scheduler (its allowed-failures
    setting counts the reruns); a job over its time is stopped by the worker itself."""
    # Typed as Any: the optional engine ships no annotations for its client.
    distributed: Any = importlib.import_module("distributed")
    client: Any = cluster if isinstance(cluster, distributed.Client) else distributed.Client(cluster)
    topic = f"brennic-batch-{os.getpid()}-{time.time_ns()}"
    starts: dict[int, list[tuple[float, str]]] = {}

    def started(event: Any) -> None:
        _, message = event
        starts.setdefault(message["index"], []).append((time.monotonic(), message["worker"]))

    try:
        client.wait_for_workers(1, timeout=120)
        crowded = {address: info.get("nthreads") for address, info in
                   client.scheduler_info()["workers"].items() if info.get("nthreads") != 1}
        if crowded:
            raise ValueError("every Dask worker must be a one-thread process (start them with "
                             "--nthreads 1); these are not: "
                             + ", ".join(f"{a} ({n} threads)" for a, n in sorted(crowded.items())))
        client.subscribe_topic(topic, started)
        running: dict[Any, JobResult] = {}
        for job in todo:
            work = dict(plan, index=job.index, model=job.model, temp_root=None,
                        payload=_pack(job.model), topic=topic, timeout=timeout)
            running[client.submit(_run_job, work, pure=False, key=f"{topic}-{job.index}")] = job
        while running:
            done = [future for future in running if future.done()]
            for future in done:
                job = running.pop(future)
                job.attempts = max(1, len(starts.get(job.index, [])))
                try:
                    outcome = future.result()
                except Exception as exc:
                    outcome = None
                    if type(exc).__name__ == "KilledWorker":
                        job.status, job.error = "worker died", f"worker died: {exc}"
                    else:
                        job.status, job.error = "failed", _describe(exc)
                campaign.finish(job, outcome)
            if not done:
                time.sleep(0.05)
    finally:
        with contextlib.suppress(Exception):
            client.unsubscribe_topic(topic)
        with contextlib.suppress(Exception):
            client.run(_release_worker)
        if client is not cluster:
            client.close()


def _release_worker() -> None:
    """Ends a Dask worker's part in a campaign: its folder goes (the next job makes a
    new one), and so does what dead workers on its machine left behind."""
    folder, lock = _Worker.folder, _Worker.lock
    _Worker.folder = _Worker.lock = None
    if folder is not None:
        tempfile.tempdir = None
        lock.close()
        shutil.rmtree(folder, ignore_errors=True)
    _sweep(tempfile.gettempdir())


# --- the command line --------------------------------------------------------------

class _UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> Any:  # one line, no usage block, status 2
        raise _UsageError(message)


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog="python -m brennic_computer.batch",
                description="Solve many model files, each job in a worker process of its own.")
    p.add_argument("--installation", required=True, metavar="DIR", help="installation directory")
    p.add_argument("--module", default="Pelorin", choices=list(BrennicModule.__members__),
                   help="default: Pelorin")
    p.add_argument("--settings", metavar="FILE", help="settings file (Pelorin.settings)")
    p.add_argument("--data-sources", metavar="FILE", help="data-sources file (DataSources.settings)")
    p.add_argument("--solver", required=True, choices=SOLVERS)
    p.add_argument("--in-place", action="store_true",
                   help="solve beside each model instead of in a sandbox folder")
    engine = p.add_mutually_exclusive_group()
    engine.add_argument("--workers", type=int, metavar="N", help="local worker processes (default: CPU count)")
    engine.add_argument("--cluster", metavar="ADDRESS", help="Dask scheduler address, e.g. tcp://host:8786")
    p.add_argument("--timeout", type=float, metavar="S", help="seconds per job")
    p.add_argument("--retries", type=int, default=1, metavar="N", help="re-runs after a worker died (default 1)")
    p.add_argument("--results", required=True, metavar="DIR", help="folder for outputs and the report")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="progress bar on standard error (default: when it is a terminal)")
    p.add_argument("models", nargs="+", metavar="MODEL_OR_FOLDER",
                   help='model files; a folder stands for every ".kyrel" file below it')
    return p


def _expand(items: Sequence[str]) -> list[str]:
    models = []
    for item in items:
        if os.path.isdir(item):
            found = sorted(str(p) for p in Path(item).rglob("*")
                           if p.suffix.lower() == ".kyrel" and p.is_file())
            if not found:
                raise _UsageError(f"no .kyrel file below {item}")
            models.extend(found)
        else:
            models.append(item)
    return models


def _summary(report: BatchReport, results: str) -> str:
    width = max([len("model")] + [len(j.model) for j in report.jobs])
    lines = [f"{'#':>5}  {'status':<12} {'seconds':>8} {'tries':>5}  {'model':<{width}}  error"]
    for j in report.jobs:
        error = j.error.splitlines()[0] if j.error else ""
        lines.append(f"{j.index:>5}  {j.status:<12} {j.seconds:>8.2f} {j.attempts:>5}  "
                     f"{j.model:<{width}}  {error[:80]}")
    counts = {s: sum(j.status == s for j in report.jobs) for s in STATUSES}
    detail = ", ".join(f"{n} {s}" for s, n in counts.items() if n and s != "solved")
    lines.append(f"{report.solved} of {len(report.jobs)} solved"
                 + (f" ({detail})" if detail else "")
                 + f" in {report.seconds:.1f} s; report: {os.path.join(results, 'report.csv')}")
    return "\n".join(lines)


def main(argv: Sequence[str] | None = None) -> int:
    try:
        args = _parser().parse_args(argv)
        if args.workers is not None and args.workers < 1:
            raise _UsageError("--workers must be at least 1")
        if args.retries < 0:
            raise _UsageError("--retries must not be negative")
        if args.timeout is not None and args.timeout <= 0:
            raise _UsageError("--timeout must be positive")
        if args.in_place and args.cluster:
            raise _UsageError("--in-place cannot be used with --cluster: "
                              "cluster workers do not share the caller's folders")
        if not os.path.isdir(args.installation):
            raise _UsageError(f"installation directory not found: {args.installation}")
        models = _expand(args.models)
        installation = Installation(args.installation, args.module, args.settings, args.data_sources)
    except _UsageError as exc:
        print(f"python -m brennic_computer.batch: error: {exc}", file=sys.stderr)
        return 2
    try:
        report = solve_many(models, args.solver, installation=installation, sandbox=not args.in_place,
                            results=args.results, workers=args.workers, cluster=args.cluster,
                            timeout=args.timeout, retries=args.retries, progress=args.progress)
    except KeyboardInterrupt:
        print("interrupted: the jobs that finished are in "
              + os.path.join(args.results, "report.csv"), file=sys.stderr)
        return 130
    print(_summary(report, args.results))
    return 0 if report.failed == 0 else 1


if __name__ == "__main__":
    # Run through the package's own module, so that workers find the job function
    # under its importable name and not under __main__.
    from brennic_computer.batch import main as _main
    sys.exit(_main())
