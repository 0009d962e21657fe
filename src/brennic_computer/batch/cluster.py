"""The Dask engine: each job a task that carries its model as data, for workers that
share no disk with the caller.

A cluster fails in ways one machine does not, and none of them is a model's fault: a
worker that cannot set its session up is left out (its jobs run on the others, its
machine's among them), jobs lost with the scheduler or the connection to it are
submitted again once it is back, and a scheduler without workers is waited on for a
bounded time, said at once. The journal decides what is done: a job is committed once,
whatever comes back."""
from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import importlib
import logging
import os
import queue
import sys
import time
from typing import Any, Callable

from .bookkeeping import _Campaign, _Job
from .connect import check, client_class, connect
from .jobs import _describe
from .functions import Unreachable, reachable
from .worker import _release_worker, _run_job

# Jobs submitted at once, per worker: enough that a worker never waits for the caller.
AHEAD = 2
# How long a campaign waits for a scheduler it lost to come back, by default.
RECONNECT = 120.0
# How often the caller looks at its connection while no job ends.
LOOK = 0.5
# How often a campaign knocks at a lost scheduler's address while nothing listens there.
KNOCK = 0.1
# How often the caller looks at the cluster's workers: and, for a while after the
# scheduler is back, as often as at its connection (workers join it one by one).
WORKERS_EVERY = 5.0
SETTLE = 10.0
# How long a campaign whose every worker is left out waits for another to join.
ALONE = 10.0
# How long a campaign waits for workers at a scheduler that has none, by default.
WORKERS_WAIT = 120.0
SETUP_FAILED = "setup failed:"
log = logging.getLogger(__name__)


class SchedulerLost(ConnectionError):
    """The scheduler did not come back in time; the journal keeps what was done."""


class NoWorkers(ConnectionError):
    """No worker joined the scheduler in time; the journal keeps what was done."""


def _workers(client: Any) -> dict[str, Any] | None:
    """The scheduler's workers, or None while it cannot be asked (Dask's own answer
    then lacks the key, or the call fails)."""
    try:
        info = client.scheduler_info(n_workers=-1)
    except Exception:
        return None
    workers = info.get("workers") if isinstance(info, dict) else None
    return None if workers is None else dict(workers)


def _identity(address: str, info: dict[str, Any] | None) -> str:
    """What names a worker for as long as its nanny lives: a worker its nanny starts
    again listens at another address, its nanny at the same."""
    return str((info or {}).get("nanny") or address)


def _host(address: str) -> str:
    from distributed.comm.addressing import get_address_host
    return str(get_address_host(address))


def _connect_timeout() -> float:
    """How long a connection may take to be made, TLS handshake included: Dask's own
    setting (distributed.comm.timeouts.connect)."""
    import dask
    from dask.utils import parse_timedelta
    return float(parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), "s"))


async def _answers(address: str, args: dict[str, Any], timeout: float) -> bool:
    """Whether the scheduler at `address` takes a connection: one try, refused at once
    while nothing listens there, and once it is made, the whole `timeout` for its
    handshakes (TLS, then Dask's), so that the scheduler never sees one cut short.
    Closed once whole, as any connection of a pool is: the scheduler logs nothing."""
    from distributed.comm.addressing import parse_address
    from distributed.comm.registry import get_backend
    scheme, location = parse_address(address)
    backend: Any = get_backend(scheme)  # Dask leaves its connectors untyped
    try:
        comm = await asyncio.wait_for(backend.get_connector().connect(location, **args), timeout)
    except OSError:
        return False
    try:
        await asyncio.wait_for(comm.write(comm.handshake_info()), timeout)
        await asyncio.wait_for(comm.read(), timeout)
    except OSError:
        return False
    finally:
        with contextlib.suppress(Exception):
            await comm.close()
    return True


class _OwnReconnection(logging.Filter):
    """Drops the client's report of its own attempts to reach a lost scheduler, and its
    batched stream's report (with a traceback) of the connection closing under a
    message: the campaign waits for the scheduler itself and says in one line if it
    stays away."""

    def filter(self, record: logging.LogRecord) -> bool:
        cancelled = isinstance(record.exc_info, tuple) and isinstance(record.exc_info[1], asyncio.CancelledError)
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
              reconnect: float = RECONNECT, wait_for_workers: float = WORKERS_WAIT,
              say: Callable[[str], None] | None = None) -> None:
    """Each job is one Dask task carrying its model as data. A worker that dies is
    replaced by its nanny and the task rerun by the scheduler (its allowed-failures
    setting counts the reruns); a job over its time is stopped by the worker itself.
    A worker that fails its set-up is left out; a lost scheduler is waited for up to
    `reconnect` seconds, then every job not committed is submitted again; a scheduler
    without workers, up to `wait_for_workers` seconds."""
    with _quiet_reconnection():
        _DaskRun(campaign, plan, cluster, timeout, security, insecure, reconnect, wait_for_workers,
                 say or (lambda line: print(line, file=sys.stderr, flush=True))).run()


def check_reach(cluster: Any, security: Any, insecure: bool, shipped: dict[str, Any]) -> None:
    """Refuses, before any job, a function that the cluster's workers cannot load (its
    module not importable there), naming the workers and why. Workers that are not
    there yet are not asked: a job on one fails alone."""
    client, owned = connect(cluster, security, insecure)
    try:
        answers = client.run(reachable, shipped)
    finally:
        if owned:
            with contextlib.suppress(Exception):
                client.close()
    refused = sorted((address, why) for address, why in answers.items() if why)
    if refused:
        shown = "; ".join(f"{address}: {why}" for address, why in refused[:3])
        more = f" (and {len(refused) - 3} more workers)" if len(refused) > 3 else ""
        raise Unreachable(f"the cluster's workers cannot load {shipped['name']}: {shown}{more}")


class _DaskRun:
    """One call's run of a campaign on a cluster, through the connections it needs."""

    def __init__(self, campaign: _Campaign, plan: dict[str, Any], cluster: Any,
                 timeout: float | None, security: Any, insecure: bool, reconnect: float,
                 wait_for_workers: float, say: Callable[[str], None]) -> None:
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
        self.plan, self.wait_for_workers = plan, wait_for_workers
        self.topic = f"brennic-batch-{os.getpid()}-{time.time_ns()}"
        self.starts: dict[int, list[tuple[float, str]]] = {}
        self.left_out: dict[str, str] = {}  # worker (its identity) -> why
        self.left_on: dict[str, str] = {}  # worker left out -> its host
        self.hosts: dict[str, set[str]] = {}  # host -> its workers at the last look that saw it
        self.proven: set[str] = set()  # workers whose set-up worked for a job
        self.said: set[str] = set()  # hosts whose workers left out were said
        self.running: dict[Any, _Job] = {}  # future -> job, of the current connection
        self.restricted: dict[Any, list[str]] = {}  # future -> where it may run
        self.held: list[_Job] = []  # jobs to submit again (lost, or on a worker left out)
        self.ended: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self.known: dict[str, Any] = {}  # the scheduler's workers at the last look
        self.looked = -1e9
        self.settling = 0.0  # until when the workers are looked at often
        self.sent = 0  # submissions, for keys that never meet an older one
        self.more = True  # whether the campaign has jobs not yet taken
        self.alone = 0.0  # since when every worker known is left out
        self.waiting = 0.0  # since when the scheduler has had no worker
        self.back = False  # whether the scheduler came back since the last worker was seen
        self.checked = False  # whether the workers' threads were checked

    def started(self, event: Any) -> None:
        _, message = event
        self.starts.setdefault(message["index"], []).append((time.time(), message["worker"]))

    def workers(self, fresh: bool = False) -> dict[str, Any]:
        # The cluster may grow or shrink while the campaign runs: looked at now and then.
        now = time.monotonic()
        often = now < self.settling or self.waiting
        if fresh or now - self.looked > (LOOK if often else WORKERS_EVERY):
            found = _workers(self.client)
            if found is not None or not _connected(self.client):
                self.known, self.looked = found or {}, now
                seen: dict[str, set[str]] = {}
                for address, info in self.known.items():
                    seen.setdefault(_host(address), set()).add(_identity(address, info))
                self.hosts.update(seen)
        return self.known

    def allowed(self) -> list[str] | None:
        """Where a job may run: None for any worker, [] for none left. A machine none
        of whose workers is left out is named by its host, which its workers keep as
        their nannies start them again; the good workers of a machine with one left
        out, by their addresses."""
        if not self.left_out:
            return None
        known = self.workers()
        places = self.places(known)
        if known and not places:  # a worker may have joined since the last look
            known = self.workers(fresh=True)
            places = self.places(known)
        return places if known else None

    def places(self, known: dict[str, Any]) -> list[str]:
        # A look older than a failure may not list the worker that failed: its machine is
        # named worker by worker all the same, or the job could go back to it.
        mixed = {_host(a) for a, info in known.items() if _identity(a, info) in self.left_out}
        mixed |= set(self.left_on.values())
        return sorted({a if _host(a) in mixed else _host(a) for a, info in known.items()
                       if _identity(a, info) not in self.left_out})

    def unplaceable(self) -> list[Any]:
        """Jobs restricted to workers that are all gone (their nannies started them
        again elsewhere): the scheduler would hold them for ever."""
        known = self.workers() if self.restricted else {}
        if not known:
            return []  # the scheduler waits for workers; so does the campaign
        here = set(known) | {_host(a) for a in known}
        return [future for future, where in self.restricted.items() if not here & set(where)]

    def watch_workers(self) -> None:
        """A scheduler without workers is waited on, said at once and bounded."""
        if self.workers():
            if not self.checked:
                self.check_workers()
            self.waiting, self.back = 0.0, False
            return
        now = time.monotonic()
        if not self.waiting:
            self.waiting = now
            why = ("the scheduler is back and no worker has joined it yet" if self.back
                   else "none has joined the scheduler yet")
            self.say(f"waiting for workers at {self.where}: {why} (up to {self.wait_for_workers:g} s)")
            self.looked = -1e9
        elif now - self.waiting > self.wait_for_workers:
            raise NoWorkers(f"no worker joined the scheduler at {self.where} within "
                            f"{self.wait_for_workers:g} s: {self.progress()}; run the same command "
                            "again once its workers are up to resume")

    def progress(self) -> str:
        done = len(self.campaign.finished) + len(self.campaign.skipped)
        total = len(set(self.campaign.numbers))
        return f"{done} of {total} jobs done, {total - done} remain"

    def check_workers(self) -> None:
        self.checked = True
        crowded = {address: info.get("nthreads") for address, info in
                   self.workers(fresh=True).items() if info.get("nthreads") != 1}
        if crowded:
            raise ValueError("every Dask worker must be a one-thread process (start them with "
                             "--nthreads 1); these are not: "
                             + ", ".join(f"{a} ({n} threads)" for a, n in sorted(crowded.items())))

    def submit(self, job: _Job, hosts: list[str] | None) -> bool:
        """Whether the job went to the scheduler: its client closes as it loses it (the
        next look at the connection finds that), the job then back in line."""
        self.sent += 1
        work = dict(self.plan, **self.campaign.work(job, remote=True), temp_root=None,
                    topic=self.topic, timeout=self.timeout)
        restriction = {} if hosts is None else {"workers": hosts, "allow_other_workers": False}
        try:
            future = self.client.submit(_run_job, work, pure=False, key=f"{self.topic}-{job.index}-{self.sent}",
                                        **restriction)
        except self.distributed.client.ClosedClientError:
            self.again(job)
            return False
        finally:
            del work
        self.running[future] = job
        if hosts is not None:
            self.restricted[future] = hosts
        future.add_done_callback(self.ended.put)
        return True

    def subscribe(self) -> None:
        """Hears of each job as it starts, through the current client; a client closed
        already is replaced, and the new one subscribes."""
        with contextlib.suppress(self.distributed.client.ClosedClientError):
            self.client.subscribe_topic(self.topic, self.started)

    def submit_ready(self) -> None:
        # A job's model is read as it is submitted, and its data dropped with its task.
        campaign = self.campaign
        while len(self.running) < AHEAD * max(1, len(self.workers())) and not campaign.stopped:
            hosts = self.allowed()
            if hosts == []:
                # Every worker known is left out: a good one may still join, else the
                # campaign stops as the local engine does when its set-up fails.
                self.alone = self.alone or time.monotonic()
                if not self.running and time.monotonic() - self.alone > ALONE:
                    campaign.stopped = ("every worker of the cluster was left out: "
                                        + next(iter(self.left_out.values())))
                return
            self.alone = 0.0
            job = self.held.pop(0) if self.held else campaign.next_job()
            if job is None:
                self.more = False
                return
            campaign.submitted(job)
            if not self.submit(job, hosts):
                return

    def again(self, job: _Job) -> None:
        """A job that did not run through no fault of its model: it goes back in line,
        and this try does not count."""
        job.attempts -= 1
        self.starts.pop(job.index, None)
        self.held.append(job)

    def wait_for_scheduler(self) -> None:
        """The connection is lost: its jobs go back in line, and the scheduler is waited
        for at the same address. Raises SchedulerLost when it does not come back.

        The wait knocks at the address, each try refused at once while nothing listens,
        and makes a client only once a whole connection was made, with Dask's own
        timeout for its connection: a try cut short by a budget would leave the
        scheduler a TLS handshake that failed."""
        self.say(f"lost the scheduler at {self.where}: waiting up to {self.reconnect:g} s for it")
        log.debug("lost the scheduler at %s", self.where)
        for job in self.running.values():
            self.again(job)
        self.running.clear()
        self.restricted.clear()
        self.looked = -1e9
        # A wait for workers already said goes on at the scheduler that is back.
        self.back = self.back or not self.waiting
        deadline = time.monotonic() + self.reconnect
        if self.owned:
            with contextlib.suppress(Exception):
                self.client.close(timeout=2)
        timeout = _connect_timeout()
        args = self.connection_args()
        # Each knock runs on a loop of its own, one at a time (an interrupt waits for
        # one only): the caller's thread may run a loop already.
        with concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="brennic-knock") as knocker:
            while deadline - time.monotonic() > 0:
                if knocker.submit(asyncio.run, _answers(self.where, args, timeout)).result():
                    try:
                        self.client = client_class()(self.target, security=self.security, timeout=timeout)
                        self.owned = True
                        break
                    except OSError:
                        pass  # gone again, or not answering yet
                time.sleep(min(KNOCK, max(0.0, deadline - time.monotonic())))
            else:
                raise SchedulerLost(f"lost the scheduler at {self.where} and it did not come back within "
                                    f"{self.reconnect:g} s: {self.progress()}; run the same command again "
                                    "to resume")
        self.settling = time.monotonic() + SETTLE
        if self.waiting:
            self.waiting = time.monotonic()
        self.subscribe()
        self.say(f"back at the scheduler at {self.where}: submitting {len(self.held)} jobs again")
        log.debug("back at the scheduler at %s", self.where)

    def connection_args(self) -> dict[str, Any]:
        """What a connection to the scheduler needs, as the client makes it."""
        security = self.security if self.security is not None else getattr(self.target, "security", None)
        return dict((security or self.distributed.Security()).get_connection_args("client"))

    def identity(self, outcome: dict[str, Any]) -> str:
        address = outcome["address"]
        return str(outcome.get("nanny") or _identity(address, self.known.get(address)))

    def leave_out(self, job: _Job, outcome: dict[str, Any]) -> None:
        """A set-up failed: every job on that worker would fail it, not on the other
        workers of its machine (a licence seat refused to one of them looks the same).
        The worker is left out, the job goes back in line."""
        worker = self.identity(outcome)
        if worker not in self.left_out:
            self.left_out[worker], self.left_on[worker] = outcome["error"], _host(outcome["address"])
            setup = outcome.get("setup") or {}
            self.campaign.journal.record_worker(
                setup.get("name") or outcome["worker"], setup.get("started") or time.time(),
                setup.get("printed") or [], excluded=f"worker {outcome['address']} left out: {outcome['error']}")
        self.again(job)
        self.say_left_out()

    def say_left_out(self, at_end: bool = False) -> None:
        """Once per machine, how many of its workers were left out and why: when each
        of its workers has either failed or set up, or at the end of the run."""
        for host in sorted(set(self.left_on.values()) - self.said):
            out = [w for w, on in self.left_on.items() if on == host]  # the first left out first
            workers = self.hosts.get(host, set()) | set(out)
            if not (at_end or workers <= set(out) | self.proven):
                continue
            self.said.add(host)
            why = self.left_out[out[0]].splitlines()[0]
            count = (f"the {len(out)} worker{'s' if len(out) != 1 else ''}" if len(out) == len(workers)
                     else f"{len(out)} of the {len(workers)} workers")
            self.say(f"left out {count} on {host}: {why}")

    def take(self, future: Any, job: _Job) -> None:
        """A task that has ended: its job committed, or back in line if it was lost."""
        self.restricted.pop(future, None)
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
            return
        if outcome is not None and outcome.get("address"):
            self.proven.add(self.identity(outcome))
            if self.left_out:
                self.say_left_out()
        self.campaign.finish(job, outcome)

    def run(self) -> None:
        try:
            self.watch_workers()
            self.subscribe()
            self.submit_ready()
            while (self.running or self.held or self.more) and not self.campaign.stopped:
                try:
                    future = self.ended.get(timeout=LOOK)
                except queue.Empty:
                    future = None
                if not _connected(self.client):
                    self.wait_for_scheduler()
                    future = None
                self.watch_workers()
                for stuck in self.unplaceable():
                    self.restricted.pop(stuck, None)
                    with contextlib.suppress(Exception):
                        self.client.cancel(stuck)  # back in line as it ends
                if future is not None and future in self.running:
                    self.take(future, self.running.pop(future))
                elif self.running:
                    continue  # a look at the connection, or a future of a connection lost
                del future
                self.submit_ready()
        finally:
            self.say_left_out(at_end=True)
            with contextlib.suppress(Exception):
                self.client.unsubscribe_topic(self.topic)
            if _connected(self.client):
                with contextlib.suppress(Exception):
                    self.client.run(_release_worker)
            if self.owned:
                with contextlib.suppress(Exception):
                    self.client.close()
