"""The Dask engine: each job a task that carries its model as data, for workers that
share no disk with the caller.

A cluster fails in ways one machine does not, and none of them is a model's fault: a
machine whose installation cannot be set up is left out (its jobs run elsewhere), and
jobs lost with the scheduler or the connection to it are submitted again once it is
back. The journal decides what is done: a job is committed once, whatever comes back."""
from __future__ import annotations

import asyncio
import contextlib
import importlib
import logging
import os
import queue
import sys
import time
from typing import Any, Callable

from .bookkeeping import _Campaign, _Job
from .connect import check, connect
from .jobs import _describe
from .worker import _pack, _release_worker, _run_job

# Jobs submitted at once, per worker: enough that a worker never waits for the caller.
AHEAD = 2
# How long a campaign waits for a scheduler it lost to come back, by default.
RECONNECT = 120.0
# How often the caller looks at its connection while no job ends.
LOOK = 0.5
# How long a campaign whose every machine is left out waits for another to join.
ALONE = 10.0
SETUP_FAILED = "setup failed:"
log = logging.getLogger(__name__)


class SchedulerLost(ConnectionError):
    """The scheduler did not come back in time; the journal keeps what was done."""


def _workers(client: Any) -> dict[str, Any]:
    """The scheduler's workers, or none while it cannot be asked (Dask's own answer
    then lacks the key, or the call fails)."""
    try:
        info = client.scheduler_info(n_workers=-1)
        return dict(info.get("workers") or {})
    except Exception:
        return {}


def _host(address: str) -> str:
    from distributed.comm import get_address_host
    return str(get_address_host(address))


class _OwnReconnection(logging.Filter):
    """Drops the client's report of its own attempts to reach a lost scheduler: the
    campaign waits for the scheduler itself and says in one line if it stays away."""

    def filter(self, record: logging.LogRecord) -> bool:
        cancelled = record.exc_info is not None and isinstance(record.exc_info[1], asyncio.CancelledError)
        return not (cancelled or str(record.msg).startswith("Failed to reconnect"))


@contextlib.contextmanager
def _quiet_reconnection() -> Any:
    own = _OwnReconnection()
    logger = logging.getLogger("distributed.client")
    logger.addFilter(own)
    try:
        yield
    finally:
        logger.removeFilter(own)


def _connected(client: Any) -> bool:
    return getattr(client.status, "value", client.status) == "running"


def _run_dask(campaign: _Campaign, plan: dict[str, Any], cluster: Any,
              timeout: float | None, *, security: Any = None, insecure: bool = False,
              reconnect: float = RECONNECT, say: Callable[[str], None] | None = None) -> None:
    """Each job is one Dask task carrying its model as data. A worker that dies is
    replaced by its nanny and the task rerun by the scheduler (its allowed-failures
    setting counts the reruns); a job over its time is stopped by the worker itself.
    A machine that fails its set-up is left out; a lost scheduler is waited for up to
    `reconnect` seconds, then every job not committed is submitted again."""
    say = say or (lambda line: print(line, file=sys.stderr, flush=True))
    client, owned = connect(cluster, security, insecure)
    # Typed as Any: the optional engine ships no annotations.
    distributed: Any = importlib.import_module("distributed")
    # What a new connection needs: the same address and security as the first.
    target = cluster if isinstance(cluster, str) or not isinstance(cluster, distributed.Client) \
        else client.scheduler.address
    security = check(cluster, security, insecure) if isinstance(cluster, str) else (
        client.security if isinstance(cluster, distributed.Client) else None)
    where = target if isinstance(target, str) else str(client.scheduler.address)
    topic = f"brennic-batch-{os.getpid()}-{time.time_ns()}"
    starts: dict[int, list[tuple[float, str]]] = {}
    left_out: dict[str, str] = {}  # machine (host) -> why
    running: dict[Any, _Job] = {}  # future -> job, of the current connection
    held: list[_Job] = []  # jobs to submit again (lost, or on a machine left out)
    ended: queue.SimpleQueue[Any] = queue.SimpleQueue()
    counted: dict[str, Any] = {"workers": {}, "at": -1e9}
    sent = 0  # submissions, for keys that never meet an older one
    # Since when no machine is left to run a job on; whether the campaign has jobs to take.
    alone: dict[str, Any] = {"since": 0.0, "more": True}

    def started(event: Any) -> None:
        _, message = event
        starts.setdefault(message["index"], []).append((time.time(), message["worker"]))

    def workers(fresh: bool = False) -> dict[str, Any]:
        # The cluster may grow or shrink while the campaign runs: looked at now and then.
        now = time.monotonic()
        if fresh or now - counted["at"] > 5:
            found = _workers(client)
            if found or not _connected(client):
                counted["workers"], counted["at"] = found, now
        return dict(counted["workers"])

    def allowed() -> list[str] | None:
        """The machines a job may run on: None for any, [] for none left."""
        if not left_out:
            return None
        known = workers()
        hosts = sorted({_host(a) for a in known} - set(left_out))
        if known and not hosts:  # a machine may have joined since the last look
            hosts = sorted({_host(a) for a in workers(fresh=True)} - set(left_out))
        return hosts if known else None

    def check_workers() -> None:
        crowded = {address: info.get("nthreads") for address, info in
                   workers(fresh=True).items() if info.get("nthreads") != 1}
        if crowded:
            raise ValueError("every Dask worker must be a one-thread process (start them with "
                             "--nthreads 1); these are not: "
                             + ", ".join(f"{a} ({n} threads)" for a, n in sorted(crowded.items())))

    def submit(job: _Job, hosts: list[str] | None) -> None:
        nonlocal sent
        sent += 1
        work = dict(plan, index=job.index, model=job.model, temp_root=None,
                    payload=_pack(job.model), topic=topic, timeout=timeout)
        restriction = {} if hosts is None else {"workers": hosts, "allow_other_workers": False}
        future = client.submit(_run_job, work, pure=False, key=f"{topic}-{job.index}-{sent}",
                               **restriction)
        del work
        running[future] = job
        future.add_done_callback(ended.put)

    def submit_ready() -> None:
        # A job's model is read as it is submitted, and its data dropped with its task.
        while len(running) < AHEAD * max(1, len(workers())) and not campaign.stopped:
            hosts = allowed()
            if hosts == []:
                # Every machine known is left out: a good one may still join, else the
                # campaign stops as the local engine does when its set-up fails.
                alone["since"] = alone["since"] or time.monotonic()
                if not running and time.monotonic() - alone["since"] > ALONE:
                    campaign.stopped = (f"every worker machine of the cluster was left out: "
                                        f"{next(iter(left_out.values()))}")
                return
            alone["since"] = 0.0
            job = held.pop(0) if held else campaign.next_job()
            if job is None:
                alone["more"] = False
                return
            campaign.submitted(job)
            submit(job, hosts)

    def again(job: _Job) -> None:
        """A job that did not run through no fault of its model: it goes back in line,
        and this try does not count."""
        job.attempts -= 1
        starts.pop(job.index, None)
        held.append(job)

    def back() -> None:
        """The connection is lost: its jobs go back in line, and the scheduler is waited
        for at the same address. Raises SchedulerLost when it does not come back."""
        nonlocal client, owned
        log.info("lost the scheduler at %s: waiting up to %g s for it", where, reconnect)
        for job in running.values():
            again(job)
        running.clear()
        counted["at"] = -1e9
        deadline = time.monotonic() + reconnect
        if owned:
            with contextlib.suppress(Exception):
                client.close(timeout=2)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                done = len(campaign.finished) + len(campaign.skipped)
                total = len(set(campaign.numbers))
                raise SchedulerLost(
                    f"lost the scheduler at {where} and it did not come back within "
                    f"{reconnect:g} s: {done} of {total} jobs done, {total - done} remain; "
                    "run the same command again to resume")
            try:
                client = distributed.Client(target, security=security, timeout=max(1.0, min(10.0, left)))
                owned = True
                client.subscribe_topic(topic, started)
                return
            except (OSError, TimeoutError):
                time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))

    quiet = _quiet_reconnection()
    quiet.__enter__()
    try:
        client.wait_for_workers(1, timeout=120)
        check_workers()
        client.subscribe_topic(topic, started)
        submit_ready()
        while (running or held or alone["more"]) and not campaign.stopped:
            try:
                future = ended.get(timeout=LOOK)
            except queue.Empty:
                future = None
            if not _connected(client):
                back()
                submit_ready()
                continue
            job = running.pop(future, None) if future is not None else None
            if job is None:  # a look at the connection, or a future of a connection lost
                if not running:
                    submit_ready()
                continue
            if future.cancelled():
                # Dask cancels a client's futures as it loses the scheduler.
                again(job)
                continue
            seen = starts.pop(job.index, [])
            job.attempts = max(1, job.attempts, len(seen))
            if seen:  # the caller's observations, for a job that does not come back
                job.started, job.worker = seen[-1]
            try:
                outcome = future.result()
            except Exception as exc:
                outcome = None
                if type(exc).__name__ == "KilledWorker":
                    job.status, job.error = "worker died", f"worker died: {exc}"
                    # A worker that dies at once may take its start event with it;
                    # the scheduler's count of the workers that died is exact.
                    job.attempts = max(job.attempts, getattr(exc, "allowed_failures", 0) + 1)
                elif not _connected(client) or isinstance(exc, distributed.client.FutureCancelledError):
                    again(job)
                    continue
                else:
                    job.status, job.error = "failed", _describe(exc)
            future.release()
            del future
            if job.index in campaign.finished:
                continue  # committed already: each job is committed once
            if outcome is not None and str(outcome.get("error", "")).startswith(SETUP_FAILED) \
                    and outcome.get("address"):
                machine = _host(outcome["address"])
                if machine not in left_out:
                    left_out[machine] = outcome["error"]
                    say(f"left out worker machine {machine}: {outcome['error'].splitlines()[0]}")
                    setup = outcome.get("setup") or {}
                    campaign.journal.record_worker(
                        setup.get("name") or outcome["worker"], setup.get("started") or time.time(),
                        setup.get("printed") or [], excluded=f"machine {machine} left out: "
                                                             f"{outcome['error']}")
                again(job)
            else:
                campaign.finish(job, outcome)
            del outcome
            submit_ready()
    finally:
        with contextlib.suppress(Exception):
            client.unsubscribe_topic(topic)
        if _connected(client):
            with contextlib.suppress(Exception):
                client.run(_release_worker)
        if owned:
            with contextlib.suppress(Exception):
                client.close()
        quiet.__exit__(None, None, None)
