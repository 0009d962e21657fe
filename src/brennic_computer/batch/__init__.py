"""Solve many models at once: each job in a worker process with a session of its own.

    report = solve_many(models, "PipeStress", installation=Installation(directory, ...),
                        results="results", workers=2, timeout=600)
    study = map_many(variant, cases, installation=..., results="study", inputs=["base.kyrel"])
    study.to_pandas()                    # one row per case: its fields, status, its value's
    open_campaign("study").rows()        # the same, read back from the folder

On one machine the jobs run on a local process pool (pebble, spawn start method); with
``cluster`` they run on Dask distributed workers, which receive each model (with its
deck and thf file) as data and send the solver's outputs back as data. The command
line is ``python -m brennic_computer.batch --help``.
"""
from __future__ import annotations

from .campaign import Interrupted, map_many, open_campaign, solve_many
from .cli import main
from .jobs import BatchReport, Installation, JobResult

__all__ = ["Installation", "JobResult", "BatchReport", "solve_many", "map_many", "open_campaign",
           "Interrupted", "main"]
