"""The Dask engine: each job a task that carries its model as data, for workers that
share no disk with the caller."""
from __future__ import annotations

import contextlib
import importlib
import os
import time
from typing import Any

from .bookkeeping import _Campaign, _Job
from .connect import connect
from .jobs import _describe
from .worker import _pack, _release_worker, _run_job

# Jobs submitted at once, per worker: enough that a worker never waits for the caller.
AHEAD = 2


def _run_dask(campaign: _Campaign, plan: dict[str, Any], cluster: Any,
              timeout: float | None, *, security: Any = None, insecure: bool = False) -> None:
    """Each job is one Dask task carrying its model as data. A worker that dies is
    replaced by its nanny and the task rerun by the scheduler (its allowed-failures
    setting counts the reruns); a job over its time is stopped by the worker itself."""
    # The one place a campaign connects (connect.py): its security, and plain tcp refused.
    client, owned = connect(cluster, security, insecure)
    # Typed as Any: the optional engine ships no annotations.
    distributed: Any = importlib.import_module("distributed")
    topic = f"brennic-batch-{os.getpid()}-{time.time_ns()}"
    starts: dict[int, list[tuple[float, str]]] = {}

    def started(event: Any) -> None:
        _, message = event
        starts.setdefault(message["index"], []).append((time.time(), message["worker"]))

    try:
        client.wait_for_workers(1, timeout=120)
        crowded = {address: info.get("nthreads") for address, info in
                   client.scheduler_info()["workers"].items() if info.get("nthreads") != 1}
        if crowded:
            raise ValueError("every Dask worker must be a one-thread process (start them with "
                             "--nthreads 1); these are not: "
                             + ", ".join(f"{a} ({n} threads)" for a, n in sorted(crowded.items())))
        client.subscribe_topic(topic, started)
        running: dict[Any, _Job] = {}
        finished = distributed.as_completed()
        counted: dict[str, float] = {"workers": 1, "at": -1e9}

        def ahead() -> int:
            # The cluster may grow or shrink while the campaign runs: looked at now and then.
            now = time.monotonic()
            if now - counted["at"] > 5:
                counted["workers"] = max(1, len(client.scheduler_info()["workers"]))
                counted["at"] = now
            return AHEAD * int(counted["workers"])

        def submit_ready() -> None:
            # A job's model is read as it is submitted, and its data dropped with its task.
            while len(running) < ahead():
                job = campaign.next_job()
                if job is None:
                    return
                campaign.submitted(job)
                work = dict(plan, index=job.index, model=job.model, temp_root=None,
                            payload=_pack(job.model), topic=topic, timeout=timeout)
                future = client.submit(_run_job, work, pure=False, key=f"{topic}-{job.index}")
                del work
                running[future] = job
                finished.add(future)

        submit_ready()
        for future in finished:
            job = running.pop(future)
            seen = starts.pop(job.index, [])
            job.attempts = max(1, len(seen))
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
                else:
                    job.status, job.error = "failed", _describe(exc)
            future.release()
            campaign.finish(job, outcome)
            del outcome, future
            submit_ready()
    finally:
        with contextlib.suppress(Exception):
            client.unsubscribe_topic(topic)
        with contextlib.suppress(Exception):
            client.run(_release_worker)
        if owned:
            client.close()
