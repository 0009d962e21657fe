"""The local engine: a pool of worker processes on this machine (pebble, spawn)."""
from __future__ import annotations

import concurrent.futures
import contextlib
import os
import signal
import socket
import tempfile
import threading
from typing import Any

from .campaign import _Campaign
from .jobs import JobResult, _describe
from .worker import _init_worker, _run_job, _sweep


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
