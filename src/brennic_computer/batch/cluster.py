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
# How long one attempt to reach a lost scheduler lasts while nothing listens at its
# address: Dask's own tries back off within it, so the scheduler is found soon after it
# listens again. A scheduler that listens but answers slowly gets longer attempts.
ATTEMPT = 1.0
# How often the caller looks at the cluster's workers: and, for a while after the
# scheduler is back, as often as at its connection (workers join it one by one).
WORKERS_EVERY = 5.0
SETTLE = 10.0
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


def _refused(exc: BaseException) -> bool:
    """Whether a failed connection met nothing listening (Dask keeps the reason as the
    cause of its own error)."""
    chain: list[BaseException] = []
    seen: BaseException | None = exc
    while seen is not None and seen not in chain:
        chain.append(seen)
        seen = seen.__cause__ or seen.__context__
    return any(isinstance(link, ConnectionRefusedError) for link in chain)


def _host(address: str) -> str:
    from distributed.comm.addressing import get_address_host
    return str(get_address_host(address))


class _OwnReconnection(logging.Filter):
    """Drops the client's report of its own attempts to reach a lost scheduler, and its
    batched stream's report (with a traceback) of the connection closing under a
    message: the campaign waits for the scheduler itself and says in one line if it
    stays away."""

    def filter(self, record: logging.LogRecord) -> bool:
        cancelled = record.exc_info is not None and isinstance(record.exc_info[1], asyncio.CancelledError)
        return not (cancelled or str(record.msg).startswith(("Failed to reconnect", "Batched Comm Closed")))


@contextlib.contextmanager
def _quiet_reconnection() -> Any:
    own = _OwnReconnection()
    loggers = [logging.getLogger(name) for name in ("distributed.client", "distributed.batched")]
    for logger in loggers:
        logger.addFilter(own)
    try:
        yield
    finally:
        for logger in loggers:
            logger.removeFilter(own)


def _connected(client: Any) -> bool:
    return bool(getattr(client.status, "value", client.status) == "running")


def _run_dask(campaign: _Campaign, plan: dict[str, Any], cluster: Any,
              timeout: float | None, *, security: Any = None, insecure: bool = False,
              reconnect: float = RECONNECT, say: Callable[[str], None] | None = None) -> None:
    """Each job is one Dask task carrying its model as data. A worker that dies is
    replaced by its nanny and the task rerun by the scheduler (its allowed-failures
    setting counts the reruns); a job over its time is stopped by the worker itself.
    A machine that fails its set-up is left out; a lost scheduler is waited for up to
    `reconnect` seconds, then every job not committed is submitted again."""
    with _quiet_reconnection():
        _DaskRun(campaign, plan, cluster, timeout, security, insecure, reconnect,
                 say or (lambda line: print(line, file=sys.stderr, flush=True))).run()


class _DaskRun:
    """One call's run of a campaign on a cluster, through the connections it needs."""

    def __init__(self, campaign: _Campaign, plan: dict[str, Any], cluster: Any,
                 timeout: float | None, security: Any, insecure: bool, reconnect: float,
                 say: Callable[[str], None]) -> None:
        # The one place a campaign connects (connect.py): its security, and plain tcp refused.
        self.client, self.owned = connect(cluster, security, insecure)
        # Typed as Any: the optional engine ships no annotations.
        self.distributed: Any = importlib.import_module("distributed")
        # What a new connection needs: the address and security of the first.
        if isinstance(cluster, str):
            self.target, self.security = cluster, check(cluster, security, insecure)
        elif isinstance(cluster, self.distributed.Client):
            self.target, self.security = cluster.scheduler.address, cluster.security
        else:  # a cluster object of this process
            self.target, self.security = cluster, None
        self.where = str(self.client.scheduler.address)
        self.campaign, self.timeout, self.reconnect, self.say = campaign, timeout, reconnect, say
        self.plan = plan
        self.topic = f"brennic-batch-{os.getpid()}-{time.time_ns()}"
        self.starts: dict[int, list[tuple[float, str]]] = {}
        self.left_out: dict[str, str] = {}  # machine (host) -> why
        self.running: dict[Any, _Job] = {}  # future -> job, of the current connection
        self.held: list[_Job] = []  # jobs to submit again (lost, or on a machine left out)
        self.ended: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self.known: dict[str, Any] = {}  # the scheduler's workers at the last look
        self.looked = -1e9
        self.settling = 0.0  # until when the workers are looked at often
        self.sent = 0  # submissions, for keys that never meet an older one
        self.more = True  # whether the campaign has jobs not yet taken
        self.alone = 0.0  # since when every machine known is left out

    def started(self, event: Any) -> None:
        _, message = event
        self.starts.setdefault(message["index"], []).append((time.time(), message["worker"]))

    def workers(self, fresh: bool = False) -> dict[str, Any]:
        # The cluster may grow or shrink while the campaign runs: looked at now and then.
        now = time.monotonic()
        if fresh or now - self.looked > (LOOK if now < self.settling else WORKERS_EVERY):
            found = _workers(self.client)
            if found or not _connected(self.client):
                self.known, self.looked = found, now
        return self.known

    def allowed(self) -> list[str] | None:
        """The machines a job may run on: None for any, [] for none left."""
        if not self.left_out:
            return None
        known = self.workers()
        hosts = sorted({_host(a) for a in known} - set(self.left_out))
        if known and not hosts:  # a machine may have joined since the last look
            hosts = sorted({_host(a) for a in self.workers(fresh=True)} - set(self.left_out))
        return hosts if known else None

    def check_workers(self) -> None:
        crowded = {address: info.get("nthreads") for address, info in
                   self.workers(fresh=True).items() if info.get("nthreads") != 1}
        if crowded:
            raise ValueError("every Dask worker must be a one-thread process (start them with "
                             "--nthreads 1); these are not: "
                             + ", ".join(f"{a} ({n} threads)" for a, n in sorted(crowded.items())))

    def submit(self, job: _Job, hosts: list[str] | None) -> None:
        self.sent += 1
        work = dict(self.plan, index=job.index, model=job.model, temp_root=None,
                    payload=_pack(job.model), topic=self.topic, timeout=self.timeout)
        # Machines by host: a worker its nanny starts again keeps its machine's host.
        restriction = {} if hosts is None else {"workers": hosts, "allow_other_workers": False}
        future = self.client.submit(_run_job, work, pure=False, key=f"{self.topic}-{job.index}-{self.sent}",
                                    **restriction)
        del work
        self.running[future] = job
        future.add_done_callback(self.ended.put)

    def submit_ready(self) -> None:
        # A job's model is read as it is submitted, and its data dropped with its task.
        campaign = self.campaign
        while len(self.running) < AHEAD * max(1, len(self.workers())) and not campaign.stopped:
            hosts = self.allowed()
            if hosts == []:
                # Every machine known is left out: a good one may still join, else the
                # campaign stops as the local engine does when its set-up fails.
                self.alone = self.alone or time.monotonic()
                if not self.running and time.monotonic() - self.alone > ALONE:
                    campaign.stopped = ("every worker machine of the cluster was left out: "
                                        + next(iter(self.left_out.values())))
                return
            self.alone = 0.0
            job = self.held.pop(0) if self.held else campaign.next_job()
            if job is None:
                self.more = False
                return
            campaign.submitted(job)
            self.submit(job, hosts)

    def again(self, job: _Job) -> None:
        """A job that did not run through no fault of its model: it goes back in line,
        and this try does not count."""
        job.attempts -= 1
        self.starts.pop(job.index, None)
        self.held.append(job)

    def wait_for_scheduler(self) -> None:
        """The connection is lost: its jobs go back in line, and the scheduler is waited
        for at the same address. Raises SchedulerLost when it does not come back."""
        log.info("lost the scheduler at %s: waiting up to %g s for it", self.where, self.reconnect)
        for job in self.running.values():
            self.again(job)
        self.running.clear()
        self.looked = -1e9
        deadline = time.monotonic() + self.reconnect
        if self.owned:
            with contextlib.suppress(Exception):
                self.client.close(timeout=2)
        attempt = ATTEMPT
        while (left := deadline - time.monotonic()) > 0:
            try:
                client = self.distributed.Client(self.target, security=self.security,
                                                 timeout=max(0.1, min(attempt, left)))
            except (OSError, TimeoutError) as exc:
                if not _refused(exc):
                    attempt = min(10.0, 2 * attempt)
                time.sleep(min(0.1, max(0.0, deadline - time.monotonic())))
                continue
            self.client, self.owned = client, True
            self.settling = time.monotonic() + SETTLE
            client.subscribe_topic(self.topic, self.started)
            log.info("back at the scheduler at %s: submitting %d jobs again", self.where, len(self.held))
            return
        done = len(self.campaign.finished) + len(self.campaign.skipped)
        total = len(set(self.campaign.numbers))
        raise SchedulerLost(f"lost the scheduler at {self.where} and it did not come back within "
                            f"{self.reconnect:g} s: {done} of {total} jobs done, {total - done} "
                            "remain; run the same command again to resume")

    def leave_out(self, job: _Job, outcome: dict[str, Any]) -> None:
        """A set-up failed: every job on that machine would fail it. The machine is left
        out (said once), the job goes back in line."""
        machine = _host(outcome["address"])
        if machine not in self.left_out:
            self.left_out[machine] = outcome["error"]
            self.say(f"left out worker machine {machine}: {outcome['error'].splitlines()[0]}")
            setup = outcome.get("setup") or {}
            self.campaign.journal.record_worker(
                setup.get("name") or outcome["worker"], setup.get("started") or time.time(),
                setup.get("printed") or [], excluded=f"machine {machine} left out: {outcome['error']}")
        self.again(job)

    def take(self, future: Any, job: _Job) -> None:
        """A task that has ended: its job committed, or back in line if it was lost."""
        if future.cancelled():  # Dask cancels a client's futures as it loses the scheduler
            self.again(job)
            return
        seen = self.starts.pop(job.index, [])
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
            elif not _connected(self.client) or isinstance(exc, self.distributed.client.FutureCancelledError):
                self.again(job)
                return
            else:
                job.status, job.error = "failed", _describe(exc)
        finally:
            future.release()
        if job.index in self.campaign.finished:
            return  # committed already: each job is committed once
        if outcome is not None and outcome.get("address") and \
                str(outcome.get("error", "")).startswith(SETUP_FAILED):
            self.leave_out(job, outcome)
        else:
            self.campaign.finish(job, outcome)

    def run(self) -> None:
        try:
            self.client.wait_for_workers(1, timeout=120)
            self.check_workers()
            self.client.subscribe_topic(self.topic, self.started)
            self.submit_ready()
            while (self.running or self.held or self.more) and not self.campaign.stopped:
                try:
                    future = self.ended.get(timeout=LOOK)
                except queue.Empty:
                    future = None
                if not _connected(self.client):
                    self.wait_for_scheduler()
                elif future is not None and future in self.running:
                    self.take(future, self.running.pop(future))
                elif self.running:
                    continue  # a look at the connection, or a future of a connection lost
                del future
                self.submit_ready()
        finally:
            with contextlib.suppress(Exception):
                self.client.unsubscribe_topic(self.topic)
            if _connected(self.client):
                with contextlib.suppress(Exception):
                    self.client.run(_release_worker)
            if self.owned:
                with contextlib.suppress(Exception):
                    self.client.close()
