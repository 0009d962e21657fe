"""A campaign from the caller's side: its checks, its results folder and journal, and
the engine that runs its jobs. Two front doors, one engine: `solve_many` solves model
files, `map_many` runs the caller's function on each case of a parametric study."""
from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import os
import shutil
import signal
import socket
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Iterable, NoReturn, Sequence

from .bookkeeping import _Campaign, _job_folder, _Study
from .cases import BadCase, checked_cases, inputs_digest
from .decks import SharedDeck, refuse_shared_decks
from .functions import Unreachable, ship
from .jobs import INVALID_SOLVER, MAIN_GUARD, MAIN_GUARD_MARK, SETUP_FAILED, SOLVERS, BatchReport, Installation
from .journal import CALLER, Journal, JournalError
from .reports import render_reports

__all__ = ["solve_many", "map_many", "CampaignMismatch", "SharedDeck", "BadCase", "Unreachable",
           "Interrupted"]


class CampaignMismatch(JournalError, ValueError):
    """The results folder holds another campaign (another solver or installation)."""


def _installation_record(installation: Installation) -> dict[str, Any]:
    return dataclasses.asdict(installation)


class Interrupted(KeyboardInterrupt):
    """Ctrl-C during a campaign, raised once its journal and reports are written:
    `done` of `total` jobs had finished (now or before), `page` is where they are."""

    def __init__(self, done: int, total: int, page: str | None) -> None:
        self.done, self.total, self.page = done, total, page
        where = f"; they are in {page}, and the same call again resumes the campaign" if page else ""
        super().__init__(f"interrupted: {done} of {total} jobs finished{where}")


# What makes a campaign, as a refusal names it.
_FIELDS = (("kind", "kind"), ("solver", "solver"), ("directory", "installation"), ("module", "module"),
           ("settings", "settings file"), ("data_sources", "data-sources file"))
_KINDS = {"solve": "models solved", "map": "a parametric study"}


def _differences(held: dict[str, Any], solver: str, installation: Installation, kind: str) -> list[str]:
    ours = dict(_installation_record(installation), solver=solver, kind=_KINDS[kind])
    theirs = dict(held["installation"], solver=held["solver"], kind=_KINDS.get(held.get("kind") or "solve"))

    def shown(value: Any) -> str:
        return "the module's default" if value is None else str(value)
    fields = _FIELDS[:1] if theirs["kind"] != ours["kind"] else _FIELDS  # a study has no solver
    return [f"{name} is {shown(theirs.get(key))} (this one: {shown(ours[key])})"
            for key, name in fields if theirs.get(key) != ours[key]]


def _check_same_campaign(journal: Journal, results: str, installation: Installation,
                         solver: str, kind: str) -> None:
    """Refuses a folder that holds another campaign, naming what differs; a folder whose
    campaign never got a worker set up (a mistyped option) is not yet that campaign's."""
    held = journal.campaign()
    if held is not None:
        differ = _differences(held, solver, installation, kind)
        if differ and not journal.ended_beyond_setup(SETUP_FAILED):
            _start_over(journal, results)
            return
        what = "; ".join(differ)
    else:  # a folder from before the journal: only the solver is known
        solvers = [s for s in journal.solvers() if s]
        differ = [s for s in solvers if s != solver]
        what = "solver is " + ", ".join(solvers)
    if differ:
        raise CampaignMismatch(f"results folder {results} holds another campaign, whose {what}: "
                               "use another folder, or start it over (restart=True, --restart)")


def _importing_the_script() -> bool:
    """Whether this process is a worker being started, which imports the caller's script
    (the spawn method) and so meets the script's own campaign a second time."""
    import multiprocessing
    return bool(getattr(multiprocessing.current_process(), "_inheriting", False))


def _leave_as_a_worker() -> NoReturn:
    """Ends a worker that met its caller's campaign while importing the script: it
    leaves a mark for the caller, which stops the campaign and says why in one line."""
    mark = os.environ.get(MAIN_GUARD_MARK)
    if mark:
        with contextlib.suppress(OSError):
            open(mark, "a").close()
    os._exit(1)


def _record_runtime(journal: Journal) -> None:
    """What the runtime said as it started in this process (a script that used the
    module itself), kept in the journal rather than shown: whatever it said, nothing
    included, as runtimes differ in what they warn about."""
    import brennic_computer
    if brennic_computer.__name__ + ".brennic_core" not in sys.modules:
        return   # the runtime never started here
    said = list(brennic_computer._runtime_said)
    journal.record_worker(f"{CALLER}{socket.gethostname()}:{os.getpid()}", time.time(), said)


def _remove_stale_renderings(results: str) -> None:
    """Report files half written by a caller that was killed as it rendered them."""
    for name in os.listdir(results):
        parts = name.split(".")
        if len(parts) == 4 and parts[0] == "report" and parts[2].isdigit() and parts[3] == "tmp":
            with contextlib.suppress(OSError):
                os.remove(os.path.join(results, name))


def _start_over(journal: Journal, results: str) -> None:
    """Forgets the folder's campaign: its jobs' folders, its reports, its journal."""
    for job in journal.jobs():
        shutil.rmtree(_job_folder(results, job["idx"], job["model"], job["case"]), ignore_errors=True)
    for name in ("report.json", "report.csv", "report.html"):
        with_path = os.path.join(results, name)
        if os.path.exists(with_path):
            os.remove(with_path)
    journal.reset()


def _check_engine(installation: Any, workers: int | None, retries: int, reconnect: float,
                  wait_for_workers: float, cluster: Any, security: Any, insecure: bool) -> None:
    """The checks both front doors make of what runs the jobs, before anything starts."""
    if not isinstance(installation, Installation):
        raise TypeError("installation must be an Installation")
    if workers is not None and workers < 1:
        raise ValueError("workers must be at least 1")
    if retries < 0:
        raise ValueError("retries must not be negative")
    if not reconnect >= 0:
        raise ValueError("reconnect must not be negative")
    if not wait_for_workers >= 0:
        raise ValueError("wait_for_workers must not be negative")
    if cluster is not None:  # refused addresses and bad security, before anything starts
        from .connect import check
        check(cluster, security, insecure)
    elif security is not None:
        raise ValueError("security applies to a cluster only")


def _results_folder(results: str | os.PathLike[str] | None) -> str | None:
    results_dir = None if results is None else os.fspath(results)
    if results_dir is not None:
        if os.path.exists(results_dir) and not os.path.isdir(results_dir):
            raise NotADirectoryError(f"results folder is a file: {results_dir}")
        os.makedirs(results_dir, exist_ok=True)
    return results_dir


class _NoSecondInterrupt:
    """Ctrl-C again while the journal and reports are written would lose them: the
    interrupt already taken is the one that counts."""

    def __init__(self) -> None:
        self.saved: Any = None

    def hold(self) -> None:
        if self.saved is None and threading.current_thread() is threading.main_thread():
            self.saved = signal.signal(signal.SIGINT, signal.SIG_IGN)

    def release(self) -> None:
        if self.saved is not None:
            signal.signal(signal.SIGINT, self.saved)
            self.saved = None


def _run_campaign(kind: str, paths: list[str], solver: str, installation: Installation,
                  results_dir: str | None, workers: int | None, cluster: Any, timeout: float | None,
                  retries: int, progress: bool | None, restart: bool, security: Any, insecure: bool,
                  reconnect: float, plan: dict[str, Any], shipped: dict[str, Any] | None,
                  study: _Study | None = None, *, wait_for_workers: float = 120.0) -> BatchReport:
    """The one engine behind both front doors, their checks made: the results folder
    and its journal, the jobs left to run, the local or Dask engine, the reports."""
    if cluster is not None and shipped is not None:
        from .cluster import check_reach
        check_reach(cluster, security, insecure, shipped)
    if cluster is None:
        # The workers start elsewhere than the caller's working folder may be by then.
        installation = dataclasses.replace(installation,
                                           directory=os.path.abspath(installation.directory))
    journal = Journal(results_dir)
    campaign = None
    returned = interrupted = False
    second = _NoSecondInterrupt()
    try:
        if results_dir is not None:
            _remove_stale_renderings(results_dir)
            legacy = os.path.join(results_dir, "report.json")
            if journal.campaign() is None and not journal.counts() and os.path.exists(legacy):
                journal.import_report(legacy)
            if restart:
                _start_over(journal, results_dir)
            else:
                _check_same_campaign(journal, results_dir, installation, solver, kind)
        before = journal.campaign()
        engine_workers = workers or os.cpu_count() or 1
        journal.start_run(_installation_record(installation), solver,
                          "local" if cluster is None else "dask",
                          engine_workers if cluster is None else None,
                          cluster if isinstance(cluster, str) else None, sys.orig_argv,
                          kind=kind, function=shipped["name"] if shipped else None,
                          code=shipped["code"] if shipped else None)
        _record_runtime(journal)
        campaign = _Campaign(journal, paths, solver, results_dir, progress,
                             stop_on_setup=cluster is None, study=study,
                             code=shipped["code"] if shipped else None)
        campaign.skip_unchanged(before)
        plan = dict(plan, installation=installation, collect=results_dir is not None)
        try:
            if cluster is None:
                from .local import _run_local
                _run_local(campaign, plan, engine_workers, timeout, retries)
            else:
                from .cluster import _run_dask
                _run_dask(campaign, plan, cluster, timeout, security=security, insecure=insecure,
                          reconnect=reconnect, wait_for_workers=wait_for_workers)
        except KeyboardInterrupt:
            interrupted = True
            second.hold()
        if campaign.stopped:
            campaign.record_stop()
        report = campaign.report()
        if report.stopped == MAIN_GUARD:
            raise SystemExit(f"error: {MAIN_GUARD}")
        returned = not interrupted
        if returned:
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
            second.release()
    assert campaign is not None
    page = None if results_dir is None else os.path.join(results_dir, "report.html")
    raise Interrupted(campaign.done(), len(set(campaign.numbers)), page) from None


def solve_many(models: Iterable[str | os.PathLike[str]], solver: str, *,
               installation: Installation, sandbox: bool = True,
               results: str | os.PathLike[str] | None = None, workers: int | None = None,
               cluster: Any = None, timeout: float | None = None, retries: int = 1,
               progress: bool | None = None, restart: bool = False, security: Any = None,
               insecure: bool = False, reconnect: float = 120.0,
               collect: Callable[[Any, str], Any] | None = None,
               wait_for_workers: float = 120.0) -> BatchReport:
    """Solves every model in a worker process of its own session and reports each job.

    One job's failure never touches another; a job over `timeout` seconds has its
    worker stopped ("timeout"); a worker that dies is replaced and the job run again
    up to `retries` more times ("worker died"). With `results`, each job is committed
    to results/campaign.db as it ends, the solver's outputs go to
    results/<NNNN>-<model stem>/ (which holds only what the job's latest run
    produced), and report.json / report.csv are rendered from the journal now and
    then and at the end. A rerun reuses a job while everything it was computed from
    is unchanged, judged by content: the model, its deck and its thf file (size and
    modification time only spare the hash: equal bytes saved again are unchanged),
    and the code of `collect`. A folder that holds another campaign (solver,
    installation) is refused unless `restart` (which forgets what the folder held).

    `collect(solution, folder)` runs in the worker after a solve that left a solution,
    before it is disposed, with the folder the solver wrote in; what it returns (a JSON
    value) is the job's `value`, what it raises fails the job. It must be a function
    defined at the top level of a module or of the script (see `map_many`).

    `cluster` is a Dask scheduler address or a Client. With a ``tls://`` address,
    `security` is a `distributed.Security` or the three paths (CA, certificate, key);
    plain ``tcp://`` to an address that is not loopback is refused unless `insecure`.
    A worker that fails its set-up is left out and its jobs run on the others; a
    scheduler lost is waited for up to `reconnect` seconds at the same address, and the
    jobs not committed are submitted again; a scheduler without workers (at the start,
    or back without them) is waited on up to `wait_for_workers` seconds. Either wait
    that runs out raises `ConnectionError`, the journal keeping what was done for the
    rerun. Ctrl-C stops the campaign: `Interrupted` (a KeyboardInterrupt) is raised
    once the journal and reports are written."""
    if _importing_the_script():
        _leave_as_a_worker()
    if solver not in SOLVERS:
        raise ValueError(f"{INVALID_SOLVER} (got {solver!r})")
    _check_engine(installation, workers, retries, reconnect, wait_for_workers, cluster, security,
                  insecure)
    if cluster is not None and not sandbox:
        raise ValueError("in place (sandbox=False) solves in the caller's own folders, "
                         "which the workers of a cluster do not share: use sandbox=True")
    shipped = None if collect is None else ship(collect, "collect")
    paths = [os.fspath(m) for m in models]
    refuse_shared_decks(paths, solver, sandbox)
    results_dir = _results_folder(results)
    plan = {"solver": solver, "sandbox": bool(sandbox), "collect_func": shipped}
    return _run_campaign("solve", paths, solver, installation, results_dir, workers, cluster, timeout,
                         retries, progress, restart, security, insecure, reconnect, plan, shipped,
                         wait_for_workers=wait_for_workers)


def _study_inputs(inputs: Iterable[str | os.PathLike[str]], remote: bool) -> tuple[dict[str, Any], str]:
    """The study's input files as each job gets them, by name (their paths for local
    workers, their bytes for a cluster's), and one hash of their contents."""
    given: dict[str, Any] = {}
    prints = []
    for item in inputs:
        path = os.fspath(item)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"inputs file not found: {path}")
        name = os.path.basename(path)
        if name in given:
            raise ValueError(f"two inputs files are named {name} (each job gets them by name, "
                             "side by side in its working folder)")
        data = Path(path).read_bytes()
        given[name] = data if remote else os.path.abspath(path)
        prints.append((name, hashlib.sha256(data).hexdigest()))
    return given, inputs_digest(prints)


def map_many(func: Callable[[Any], Any], cases: Iterable[Any], *, installation: Installation,
             results: str | os.PathLike[str] | None = None,
             inputs: Sequence[str | os.PathLike[str]] = (), workers: int | None = None,
             cluster: Any = None, timeout: float | None = None, retries: int = 1,
             progress: bool | None = None, restart: bool = False, security: Any = None,
             insecure: bool = False, reconnect: float = 120.0,
             wait_for_workers: float = 120.0) -> BatchReport:
    """A parametric study: `func(case)` for every case, each in a worker process whose
    session is set up for `installation`, with the workers, time limits, retries,
    journal, reports and engines of `solve_many`.

    Cases are JSON values (usually dicts of parameters); a case's "name" (text) names
    its job and its folder, results/<NNNN>-<name>/ (made safe: no case names a folder
    outside `results`); cases without one are known by their contents. A job runs in
    an empty working folder of its own, its current folder, which holds a copy of each
    of `inputs` (by file name: the base model that every case reads); what the job
    leaves there are its outputs, moved to its folder. A solution it leaves held is
    disposed after it. What `func` returns (a JSON value, usually a dict of numbers)
    is the job's `value`; what it raises fails the job alone ("failed", the
    exception's type and message in `error`, its traceback in the journal), and so do
    a value that is not JSON or is too big for a table (big data belongs in files).

    A rerun reuses a job while its case, `inputs`' contents and `func`'s code are all
    unchanged. The code is the function's own source as Python parses it (comments
    and layout aside; not the functions it calls). A changed function changes every
    job: as the rerun starts, every value computed by another version is forgotten
    (those jobs are not run until it runs them, their folders emptied), so that a
    folder never mixes the values of two versions, even when the rerun is stopped.

    `func` must be defined with ``def`` at the top level of a module or of the script:
    one of an importable module is imported by the workers (on a cluster its module
    must be importable there: checked before any job), one of the script (or a
    notebook) is sent to them by value. A lambda, a local function, cases that are not
    JSON values and inputs files that are not there are refused before any job. A
    script that calls it needs ``if __name__ == "__main__":``, as for `solve_many`."""
    if _importing_the_script():
        _leave_as_a_worker()
    _check_engine(installation, workers, retries, reconnect, wait_for_workers, cluster, security,
                  insecure)
    shipped = ship(func, "func")
    if isinstance(cases, (str, bytes, dict)):
        raise TypeError("cases must be a sequence of cases (one JSON value each), "
                        f"not one {type(cases).__name__}")
    kept, keys, _ = checked_cases(cases)
    given, digest = _study_inputs(inputs, remote=cluster is not None)
    results_dir = _results_folder(results)
    plan = {"solver": "", "sandbox": True, "func": shipped, "inputs": given}
    return _run_campaign("map", keys, "", installation, results_dir, workers, cluster, timeout,
                         retries, progress, restart, security, insecure, reconnect, plan, shipped,
                         _Study(kept, shipped["code"], digest), wait_for_workers=wait_for_workers)


def open_campaign(results: str | os.PathLike[str]) -> BatchReport:
    """The report of a results folder's latest call, read back from its journal: its
    jobs (with their cases and values), without an installation and without starting
    the runtime, also while a campaign runs there (what it has committed by then)."""
    import array

    from .bookkeeping import JournalJobs
    from .journal import CALL
    folder = os.fspath(results)
    journal = Journal(folder, readonly=True)
    try:
        found = journal.db.execute(f"SELECT idx, model FROM jobs WHERE {CALL} ORDER BY idx").fetchall()
        skipped = journal.db.execute(f"SELECT count(*) FROM jobs WHERE {CALL} AND status = 'solved' "
                                     "AND attempts = 0").fetchone()[0]
        held = journal.campaign()
    except BaseException:
        journal.close()
        raise
    seconds = 0.0
    if held is not None:
        seconds = max(0.0, (held["ended"] or time.time()) - held["started"])
    numbers = array.array("q", (idx for idx, _ in found))
    return BatchReport(JournalJobs(journal, [model for _, model in found], numbers), seconds,
                       skipped=int(skipped))
