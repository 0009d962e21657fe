"""A campaign from the caller's side: its checks, its results folder and journal, and
the engine that runs its jobs."""
from __future__ import annotations

import contextlib
import dataclasses
import os
import shutil
import socket
import sys
import time
from typing import Any, Iterable, NoReturn

from .bookkeeping import _Campaign, _job_folder
from .decks import SharedDeck, refuse_shared_decks
from .jobs import INVALID_SOLVER, MAIN_GUARD, MAIN_GUARD_MARK, SETUP_FAILED, SOLVERS, BatchReport, Installation
from .journal import CALLER, Journal, JournalError
from .reports import render_reports

__all__ = ["solve_many", "CampaignMismatch", "SharedDeck"]


class CampaignMismatch(JournalError, ValueError):
    """The results folder holds another campaign (another solver or installation)."""


def _installation_record(installation: Installation) -> dict[str, Any]:
    return dataclasses.asdict(installation)


# What makes a campaign, as a refusal names it.
_FIELDS = (("solver", "solver"), ("directory", "installation"), ("module", "module"),
           ("settings", "settings file"), ("data_sources", "data-sources file"))


def _differences(held: dict[str, Any], solver: str, installation: Installation) -> list[str]:
    ours = dict(_installation_record(installation), solver=solver)
    theirs = dict(held["installation"], solver=held["solver"])

    def shown(value: Any) -> str:
        return "the module's default" if value is None else str(value)
    return [f"{name} is {shown(theirs.get(key))} (this one: {shown(ours[key])})"
            for key, name in _FIELDS if theirs.get(key) != ours[key]]


def _check_same_campaign(journal: Journal, results: str, installation: Installation,
                         solver: str) -> None:
    """Refuses a folder that holds another campaign, naming what differs; a folder whose
    campaign never got a worker set up (a mistyped option) is not yet that campaign's."""
    held = journal.campaign()
    if held is not None:
        differ = _differences(held, solver, installation)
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
        shutil.rmtree(_job_folder(results, job["idx"], job["model"]), ignore_errors=True)
    for name in ("report.json", "report.csv", "report.html"):
        with_path = os.path.join(results, name)
        if os.path.exists(with_path):
            os.remove(with_path)
    journal.reset()


def solve_many(models: Iterable[str | os.PathLike[str]], solver: str, *,
               installation: Installation, sandbox: bool = True,
               results: str | os.PathLike[str] | None = None, workers: int | None = None,
               cluster: Any = None, timeout: float | None = None, retries: int = 1,
               progress: bool | None = None, restart: bool = False, security: Any = None,
               insecure: bool = False, reconnect: float = 120.0) -> BatchReport:
    """Solves every model in a worker process of its own session and reports each job.

    One job's failure never touches another; a job over `timeout` seconds has its
    worker stopped ("timeout"); a worker that dies is replaced and the job run again
    up to `retries` more times ("worker died"). With `results`, each job is committed
    to results/campaign.db as it ends, the solver's outputs go to
    results/<NNNN>-<model stem>/, and report.json / report.csv are rendered from the
    journal now and then and at the end; a rerun skips models solved there that have
    not changed. A folder that holds another campaign (solver, installation) is
    refused unless `restart` (which forgets what the folder held).

    `cluster` is a Dask scheduler address or a Client. With a ``tls://`` address,
    `security` is a `distributed.Security` or the three paths (CA, certificate, key);
    plain ``tcp://`` to an address that is not loopback is refused unless `insecure`.
    A worker machine that fails its set-up is left out and its jobs run elsewhere; a
    scheduler lost is waited for up to `reconnect` seconds at the same address, and the
    jobs not committed are submitted again (else `ConnectionError`, the journal keeping
    what was done for the rerun)."""
    if _importing_the_script():
        _leave_as_a_worker()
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
    if not reconnect >= 0:
        raise ValueError("reconnect must not be negative")
    if cluster is not None:  # refused addresses and bad security, before anything starts
        from .connect import check
        check(cluster, security, insecure)
    elif security is not None:
        raise ValueError("security applies to a cluster only")
    if cluster is None:
        # The workers start elsewhere than the caller's working folder may be by then.
        installation = dataclasses.replace(installation,
                                           directory=os.path.abspath(installation.directory))
    paths = [os.fspath(m) for m in models]
    refuse_shared_decks(paths, solver, sandbox)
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
            _remove_stale_renderings(results_dir)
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
                          cluster if isinstance(cluster, str) else None, sys.orig_argv)
        _record_runtime(journal)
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
            _run_dask(campaign, plan, cluster, timeout, security=security, insecure=insecure,
                      reconnect=reconnect)
        if campaign.stopped:
            campaign.record_stop()
        report = campaign.report()
        if report.stopped == MAIN_GUARD:
            raise SystemExit(f"error: {MAIN_GUARD}")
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

