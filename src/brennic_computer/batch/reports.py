"""The files for people, rendered from a results folder's journal: report.json,
report.csv and report.html, each replaced atomically, so that a reader never meets
half a file. They show the jobs of the folder's latest call (its run)."""
from __future__ import annotations

import csv
import json
import os
import time
from typing import Any

from .jobs import CSV_FIELDS, csv_row
from . import page
from .journal import CALL, Journal
from .table import Columns

# The fields of a job in report.json, in the order the report has always had, then a
# study's case and the value.
JSON_FIELDS = ("index", "model", "solver", "status", "seconds", "outputs", "printed", "error",
               "worker", "attempts", "fingerprint", "case", "value")


def _as_report_job(row: dict[str, Any]) -> dict[str, Any]:
    job = dict(row, index=row["idx"])
    return {field: job[field] for field in JSON_FIELDS}


def _elapsed(journal: Journal, live: bool) -> float:
    campaign = journal.campaign()
    if campaign is None:
        return 0.0
    end = campaign["ended"] if campaign["ended"] is not None and not live else time.time()
    return max(0.0, float(end) - float(campaign["started"]))


def _columns(journal: Journal) -> Columns:
    """The case's and value's columns of report.csv, over the call's jobs that ended."""
    columns = Columns(CSV_FIELDS)
    query = (f"SELECT \"case\", value FROM jobs WHERE status != '' AND {CALL} "
             "AND (\"case\" IS NOT NULL OR value IS NOT NULL) ORDER BY idx")
    for case, value in journal.db.execute(query):
        columns.see(None if case is None else json.loads(case), None if value is None else json.loads(value))
    return columns


def render_reports(journal: Journal, results: str, *, live: bool) -> None:
    """Writes report.json and report.csv: every job of the call that has ended, in
    number order (with its case and value; in the CSV, their fields as columns);
    `live` while the campaign runs, False for its last rendering."""
    json_path = os.path.join(results, "report.json")
    csv_path = os.path.join(results, "report.csv")
    json_tmp, csv_tmp = f"{json_path}.{os.getpid()}.tmp", f"{csv_path}.{os.getpid()}.tmp"
    solved = ended = 0
    columns = _columns(journal)
    extra = columns.case_names() + columns.value_names()
    # Written a job at a time: the same text as json.dumps(report, indent=2), without
    # holding the whole of it.
    with open(json_tmp, "w", encoding="utf-8", newline="") as fj, \
            open(csv_tmp, "w", encoding="utf-8", newline="") as fc:
        writer = csv.writer(fc, lineterminator="\n")
        writer.writerow(CSV_FIELDS + tuple(extra))
        fj.write('{\n  "jobs": [')
        for row in journal.jobs(call=True):
            if not row["status"]:
                continue
            job = _as_report_job(row)
            fj.write(",\n" if ended else "\n")
            fj.write("    " + json.dumps(job, indent=2).replace("\n", "\n    "))
            writer.writerow(csv_row(job, columns))
            ended += 1
            solved += job["status"] == "solved"
        tail = {"solved": solved, "failed": ended - solved, "seconds": _elapsed(journal, live)}
        fj.write("\n  ],\n" if ended else "],\n")
        fj.write(json.dumps(tail, indent=2)[2:] + "\n")
    os.replace(json_tmp, json_path)
    os.replace(csv_tmp, csv_path)
    page.write_page(journal, results, live=live)


class Throttle:
    """Renders the reports while a campaign runs, no more often than keeps their cost a
    small share of the caller's time: the pause after a rendering is a multiple of what
    it cost, so it grows with the folder's size (and the machine's load)."""

    SHARE = 100     # pause = SHARE x the last rendering's cost: about 1 % of the time
    LEAST = 0.1     # seconds between renderings, at the least

    def __init__(self, journal: Journal, results: str | None) -> None:
        self.journal, self.results = journal, results
        self.due = 0.0

    def tick(self) -> None:
        if self.results is None:
            return
        now = time.monotonic()
        if now < self.due:
            return
        render_reports(self.journal, self.results, live=True)
        cost = time.monotonic() - now
        self.due = now + cost + max(self.LEAST, self.SHARE * cost)
