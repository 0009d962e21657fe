"""The local engine: a pool of worker processes on this machine (pebble, spawn)."""
from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import os
import queue
import runpy
import signal
import socket
import tempfile
import threading
import time
from typing import Any

from .bookkeeping import _Campaign, _Job
from .jobs import MAIN_GUARD, MAIN_GUARD_MARK, _describe
from .paths import path_key
from .worker import _run_job, _sweep


BOOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_boot.py")
# Jobs submitted at once, per worker: enough that a worker never waits for the caller.
AHEAD = 3


def _in_place_folder(job: _Job, plan: dict[str, Any]) -> str | None:
    """The key of the folder an in-place job solves in (None in a sandbox): two names
    of one folder are one folder."""
    return None if plan["sandbox"] else path_key(os.path.dirname(job.model))


def _run_local(campaign: _Campaign, plan: dict[str, Any], workers: int,
               timeout: float | None, retries: int) -> None:
    import multiprocessing

    import pebble

    temp_root = tempfile.gettempdir()
    _sweep(temp_root)
    others = set(multiprocessing.active_children())
    installation = plan["installation"]
    # spawn, never fork: a forked .NET runtime is broken. The initializer is run by
    # path, so that the worker loads the module only once its output is captured.
    boot = {"TEMP_ROOT": temp_root, "INSTALLATION": dataclasses.asdict(installation)}
    # A worker that meets the script's campaign as it imports the script marks this file.
    guard = os.path.join(temp_root, f"brennic-guard-{os.getpid()}-{time.monotonic_ns()}")
    saved_guard = os.environ.get(MAIN_GUARD_MARK)
    os.environ[MAIN_GUARD_MARK] = guard
    pool: Any = pebble.ProcessPool(max_workers=workers, initializer=runpy.run_path,
                                   initargs=(BOOT, boot),
                                   context=multiprocessing.get_context("spawn"))
    ahead = AHEAD * workers
    held: list[_Job] = []  # jobs to run again, and in-place jobs whose folder is busy
    busy: set[str] = set()  # model folders of in-place jobs in flight
    running: dict[Any, _Job] = {}
    ended: queue.SimpleQueue[Any] = queue.SimpleQueue()
    exhausted = False

    def take() -> _Job | None:
        nonlocal exhausted
        for i, job in enumerate(held):
            if _in_place_folder(job, plan) not in busy:
                return held.pop(i)
        while not exhausted and len(held) < 4 * ahead:
            fresh = campaign.next_job()
            if fresh is None:
                exhausted = True
            elif _in_place_folder(fresh, plan) in busy:
                held.append(fresh)
            else:
                return fresh
        return None

    def submit_ready() -> None:
        while len(running) < ahead and not campaign.stopped:
            job = take()
            if job is None:
                return
            folder = _in_place_folder(job, plan)
            if folder is not None:
                busy.add(folder)
            campaign.submitted(job)
            work = dict(plan, **campaign.work(job, remote=False), temp_root=temp_root)
            future = pool.submit(_run_job, timeout, work)
            running[future] = job
            future.add_done_callback(ended.put)

    try:
        submit_ready()
        while running and not campaign.stopped:
            done = [ended.get()]
            while not ended.empty():
                done.append(ended.get())
            stopped_a_worker = False
            for future in done:
                job = running.pop(future)
                folder = _in_place_folder(job, plan)
                try:
                    outcome = future.result()
                except concurrent.futures.TimeoutError:
                    job.status, job.error = "timeout", f"timed out after {timeout} s"
                    job.seconds = float(timeout or 0)
                    job.started = time.time() - job.seconds
                    outcome = None
                    stopped_a_worker = True
                except pebble.ProcessExpired as died:
                    job.status, job.error = "worker died", f"worker died: {_exit_text(died.exitcode)}"
                    job.worker = f"{socket.gethostname()}:{died.pid}"
                    outcome = None
                    stopped_a_worker = True
                except Exception as exc:  # the job function itself failed
                    job.status, job.error = "failed", _describe(exc)
                    outcome = None
                if folder is not None:
                    busy.discard(folder)
                if outcome is None and os.path.exists(guard):
                    campaign.stopped = MAIN_GUARD
                    break
                if job.status == "worker died" and job.attempts <= retries:
                    job.status = job.error = job.worker = ""
                    held.insert(0, job)
                    continue
                campaign.finish(job, outcome)
                del outcome
            if stopped_a_worker:
                # A stopped or dead worker's programs may still run until this (or a
                # later) sweep finds its folder unlocked.
                _sweep(temp_root)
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
        if saved_guard is None:
            os.environ.pop(MAIN_GUARD_MARK, None)
        else:
            os.environ[MAIN_GUARD_MARK] = saved_guard
        with contextlib.suppress(OSError):
            os.remove(guard)


def _exit_text(code: int | None) -> str:
    if code is not None and code < 0:
        with contextlib.suppress(ValueError):
            return f"signal {signal.Signals(-code).name}"
    return f"exit code {code}"
