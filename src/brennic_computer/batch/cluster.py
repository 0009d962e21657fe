"""The Dask engine: each job a task that carries its model as data, for workers that
share no disk with the caller."""
from __future__ import annotations

import contextlib
import os
import time
from typing import Any

from .campaign import _Campaign
from .connect import connect
from .jobs import JobResult, _describe
from .worker import _pack, _release_worker, _run_job


def _run_dask(campaign: _Campaign, todo: list[JobResult], plan: dict[str, Any],
              cluster: Any, timeout: float | None, *, security: Any = None,
              insecure: bool = False) -> None:
    """Each job is one Dask task carrying its model as data. A worker that dies is
    replaced by its nanny and the task rerun by the scheduler (its allowed-failures
    setting counts the reruns); a job over its time is stopped by the worker itself."""
    # The one place a campaign connects (connect.py): its security, and plain tcp refused.
    client, owned = connect(cluster, security, insecure)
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
                        # A worker that dies at once may take its start event with it;
                        # the scheduler's count of the workers that died is exact.
                        job.attempts = max(job.attempts, getattr(exc, "allowed_failures", 0) + 1)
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
        if owned:
            client.close()
