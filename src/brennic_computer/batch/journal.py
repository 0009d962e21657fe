"""The campaign's journal: ``results/campaign.db``, the source of truth of a results folder.

One row per job, one for the campaign, one per worker process that took part. Each
finished job is committed in a transaction of its own (SQLite in WAL mode), so that a
caller killed at any instant leaves a database that opens and holds every job that had
finished; the files for people (report.json, report.csv, report.html) are rendered from
it. A job keeps its number for the life of the folder: a model met again is found by
its absolute path, compared as the platform compares paths (paths.py).
"""
from __future__ import annotations

import json
import os
import sqlite3
import time
from types import ModuleType
from typing import Any, Iterator, Sequence

from .paths import path_key

FILE = "campaign.db"
# The workers table's row for the caller itself begins so (what its runtime said).
CALLER = "caller "
SCHEMA_VERSION = 1

_SCHEMA = """
CREATE TABLE IF NOT EXISTS campaign (
    id            INTEGER PRIMARY KEY CHECK (id = 1),
    installation  TEXT NOT NULL,   -- JSON: directory, module, settings, data_sources
    solver        TEXT NOT NULL,
    engine        TEXT NOT NULL,   -- "local" or "dask" (of the latest run)
    workers       INTEGER,         -- local worker processes, or the cluster's at the start
    cluster       TEXT,            -- the scheduler's address, if any
    started       REAL NOT NULL,   -- wall clock (Unix seconds) of the latest run's start
    ended         REAL,            -- NULL while that run goes on (or if it was killed)
    command       TEXT             -- JSON list: the command line of the latest run
);
CREATE TABLE IF NOT EXISTS jobs (
    idx          INTEGER PRIMARY KEY,  -- the job's number, for the life of the folder
    model        TEXT NOT NULL UNIQUE, -- absolute path, as first given
    solver       TEXT NOT NULL,
    status       TEXT NOT NULL DEFAULT '',  -- '' until the job has ended once
    attempts     INTEGER NOT NULL DEFAULT 0,
    seconds      REAL NOT NULL DEFAULT 0,
    started      REAL,                 -- wall clock of the job's (last) start
    ended        REAL,                 -- wall clock of its end
    worker       TEXT NOT NULL DEFAULT '',
    error        TEXT NOT NULL DEFAULT '',
    printed      TEXT NOT NULL DEFAULT '[]',  -- JSON list of lines
    outputs      TEXT NOT NULL DEFAULT '[]',  -- JSON list of paths
    fingerprint  TEXT                  -- JSON {size, mtime_ns, sha256} when solved
);
CREATE TABLE IF NOT EXISTS workers (
    name     TEXT PRIMARY KEY,      -- host:pid
    started  REAL NOT NULL,
    printed  TEXT NOT NULL DEFAULT '[]',  -- what its set-up printed, JSON list of lines
    excluded TEXT NOT NULL DEFAULT ''     -- why it was left out of the campaign
);
CREATE INDEX IF NOT EXISTS jobs_status ON jobs (status);
"""

JOB_COLUMNS = ("idx", "model", "solver", "status", "attempts", "seconds", "started", "ended",
               "worker", "error", "printed", "outputs", "fingerprint")
_JSON_COLUMNS = {"printed": list, "outputs": list, "fingerprint": None}


class JournalError(Exception):
    """The folder's journal cannot be used (not a database, another campaign's)."""


def path_in(results: str) -> str:
    return os.path.join(results, FILE)


class Journal:
    """A connection to one results folder's journal (`results` None: a journal in memory,
    for a campaign without a results folder). Used by one thread at a time."""

    def __init__(self, results: str | None) -> None:
        self.results = results
        self.path = ":memory:" if results is None else path_in(results)
        try:
            # Autocommit: each statement or explicit BEGIN...COMMIT is its own transaction.
            # The report of a finished campaign reads its jobs from here, from any thread.
            self.db = sqlite3.connect(self.path, isolation_level=None, timeout=30,
                                      check_same_thread=False)
            self.db.execute("PRAGMA journal_mode=WAL")
            # In WAL mode NORMAL loses no committed transaction when the process dies,
            # only (at worst) the last ones at a power cut, and spares an fsync per job.
            self.db.execute("PRAGMA synchronous=NORMAL")
            version = self.db.execute("PRAGMA user_version").fetchone()[0]
            if version > SCHEMA_VERSION:
                raise JournalError(f"{self.path} was written by a newer version (schema {version})")
            self.db.executescript(_SCHEMA)
            columns = {row[1] for row in self.db.execute("PRAGMA table_info(workers)")}
            if "excluded" not in columns:  # a journal of a version that left no worker out
                self.db.execute("ALTER TABLE workers ADD COLUMN excluded TEXT NOT NULL DEFAULT ''")
            self.db.execute(f"PRAGMA user_version={SCHEMA_VERSION}")
        except sqlite3.DatabaseError as exc:
            raise JournalError(f"{self.path} is not a campaign journal ({exc})") from None

    def close(self) -> None:
        self.db.close()

    def __enter__(self) -> Journal:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # --- the campaign ---------------------------------------------------------------

    def campaign(self) -> dict[str, Any] | None:
        row = self.db.execute("SELECT installation, solver, engine, workers, cluster, started, "
                              "ended, command FROM campaign WHERE id = 1").fetchone()
        if row is None:
            return None
        keys = ("installation", "solver", "engine", "workers", "cluster", "started", "ended", "command")
        found = dict(zip(keys, row))
        found["installation"] = json.loads(found["installation"])
        found["command"] = json.loads(found["command"]) if found["command"] else None
        return found

    def start_run(self, installation: dict[str, Any], solver: str, engine: str,
                  workers: int | None, cluster: str | None, command: Sequence[str] | None) -> None:
        """Records the start of a run (the first of the folder, or a rerun)."""
        self.db.execute(
            "INSERT INTO campaign (id, installation, solver, engine, workers, cluster, started, "
            "ended, command) VALUES (1, ?, ?, ?, ?, ?, ?, NULL, ?) ON CONFLICT (id) DO UPDATE SET "
            "installation = excluded.installation, solver = excluded.solver, engine = excluded.engine, "
            "workers = excluded.workers, cluster = excluded.cluster, started = excluded.started, "
            "ended = NULL, command = excluded.command",
            (json.dumps(installation, sort_keys=True), solver, engine, workers, cluster, time.time(),
             json.dumps(list(command)) if command is not None else None))

    def end_run(self) -> None:
        self.db.execute("UPDATE campaign SET ended = ? WHERE id = 1", (time.time(),))

    def reset(self) -> None:
        """Forgets everything: the user asked to start the folder over."""
        self.db.execute("BEGIN IMMEDIATE")
        for table in ("jobs", "workers", "campaign"):
            self.db.execute(f"DELETE FROM {table}")
        self.db.execute("COMMIT")

    # --- workers --------------------------------------------------------------------

    def record_worker(self, name: str, started: float, printed: Sequence[str],
                      excluded: str = "") -> None:
        self.db.execute("INSERT OR REPLACE INTO workers (name, started, printed, excluded) "
                        "VALUES (?, ?, ?, ?)", (name, started, json.dumps(list(printed)), excluded))

    def workers(self) -> list[dict[str, Any]]:
        return [{"name": n, "started": s, "printed": json.loads(p), "excluded": e} for n, s, p, e in
                self.db.execute("SELECT name, started, printed, excluded FROM workers ORDER BY started")]

    # --- jobs -----------------------------------------------------------------------

    def number(self, models: Sequence[str], pathmod: ModuleType = os.path) -> list[int]:
        """The job number of each model (absolute paths): its own if the folder has met it
        before under any name of that file (as `pathmod` compares paths), else the next
        free one. New models are committed at once, so that two runs never give one
        number to two models."""
        numbers: list[int] = []
        self.db.execute("BEGIN IMMEDIATE")
        try:
            known = {path_key(model, pathmod): idx
                     for model, idx in self.db.execute("SELECT model, idx FROM jobs ORDER BY idx DESC")}
            nxt = max(known.values(), default=-1) + 1
            fresh = []
            for model in models:
                key = path_key(model, pathmod)
                idx = known.get(key)
                if idx is None:
                    idx = known[key] = nxt
                    nxt += 1
                    fresh.append((idx, model, ""))
                numbers.append(idx)
            self.db.executemany("INSERT INTO jobs (idx, model, solver) VALUES (?, ?, ?)", fresh)
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        return numbers

    def record_job(self, job: dict[str, Any]) -> None:
        """Commits one finished job (a dict with the job columns; missing ones keep their
        defaults). One transaction: the job is either wholly there or not at all."""
        values = {c: job.get(c) for c in JOB_COLUMNS if c in job}
        for column, kind in _JSON_COLUMNS.items():
            if column in values:
                value = values[column]
                values[column] = None if value is None and kind is None else json.dumps(value or (kind() if kind else None))
        names = ", ".join(values)
        marks = ", ".join("?" for _ in values)
        updates = ", ".join(f"{c} = excluded.{c}" for c in values if c not in ("idx", "model"))
        self.db.execute(f"INSERT INTO jobs ({names}) VALUES ({marks}) "
                        f"ON CONFLICT (idx) DO UPDATE SET {updates}", tuple(values.values()))

    def record_jobs(self, jobs: Sequence[dict[str, Any]]) -> None:
        """Commits several jobs in one transaction."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            for job in jobs:
                self.record_job(job)
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise

    def mark_skipped(self, numbers: Sequence[int]) -> None:
        """Jobs a rerun found solved and unchanged: not attempted by this run."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            self.db.executemany("UPDATE jobs SET attempts = 0 WHERE idx = ?", ((n,) for n in numbers))
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise

    def solved(self, solver: str) -> Iterator[tuple[int, str, dict[str, Any], list[str]]]:
        """(number, model, fingerprint, outputs) of each job solved by `solver`."""
        for idx, model, fingerprint, outputs in self.db.execute(
                "SELECT idx, model, fingerprint, outputs FROM jobs WHERE status = 'solved' "
                "AND solver = ? AND fingerprint IS NOT NULL ORDER BY idx", (solver,)):
            yield idx, model, json.loads(fingerprint), json.loads(outputs)

    def rows(self, numbers: Sequence[int]) -> dict[int, dict[str, Any]]:
        """The jobs of these numbers, decoded, by number."""
        found: dict[int, dict[str, Any]] = {}
        for start in range(0, len(numbers), 500):
            chunk = numbers[start:start + 500]
            query = (f"SELECT {', '.join(JOB_COLUMNS)} FROM jobs WHERE idx IN "
                     f"({', '.join('?' for _ in chunk)})")
            for row in self.db.execute(query, tuple(chunk)):
                found[row[0]] = decode(row)
        return found

    def solvers(self) -> list[str]:
        """The solvers of the jobs that have ended (a folder without a campaign row)."""
        return [s for (s,) in self.db.execute("SELECT DISTINCT solver FROM jobs WHERE status != ''")]

    def jobs(self, status: str | None = None) -> Iterator[dict[str, Any]]:
        """Every job in number order (or those of one status), decoded, one at a time."""
        query = f"SELECT {', '.join(JOB_COLUMNS)} FROM jobs"
        args: tuple[Any, ...] = ()
        if status is not None:
            query += " WHERE status = ?"
            args = (status,)
        for row in self.db.execute(query + " ORDER BY idx", args):
            yield decode(row)

    def ended_beyond_setup(self, setup_failed: str) -> bool:
        """Whether any job has ended otherwise than with its worker's set-up failing
        (`setup_failed`: how such a job's error begins)."""
        return self.db.execute("SELECT 1 FROM jobs WHERE status != '' AND substr(error, 1, ?) != ? "
                               "LIMIT 1", (len(setup_failed), setup_failed)).fetchone() is not None

    def counts(self) -> dict[str, int]:
        return dict(self.db.execute("SELECT status, count(*) FROM jobs GROUP BY status"))

    # --- a folder written before the journal ----------------------------------------

    def import_report(self, report_json: str, pathmod: ModuleType = os.path) -> int:
        """Takes the jobs of a results folder written by a version without a journal (only
        report.json), so that its rerun skips what it solved. Returns how many."""
        try:
            with open(report_json, encoding="utf-8") as f:
                jobs = json.load(f)["jobs"]
        except (OSError, ValueError, KeyError, TypeError):
            return 0
        taken = 0
        self.db.execute("BEGIN IMMEDIATE")
        try:
            known = {path_key(model, pathmod) for model, in self.db.execute("SELECT model FROM jobs")}
            for j in jobs:
                if not isinstance(j, dict) or not isinstance(j.get("model"), str):
                    continue
                model = pathmod.abspath(j["model"])
                if path_key(model, pathmod) in known:
                    continue
                known.add(path_key(model, pathmod))
                idx = j.get("index")
                if not isinstance(idx, int) or self.db.execute(
                        "SELECT 1 FROM jobs WHERE idx = ?", (idx,)).fetchone():
                    idx = self.db.execute("SELECT coalesce(max(idx), -1) + 1 FROM jobs").fetchone()[0]
                self.record_job({"idx": idx, "model": model, "solver": str(j.get("solver", "")),
                                 "status": str(j.get("status", "")), "attempts": j.get("attempts", 0),
                                 "seconds": j.get("seconds", 0.0), "worker": j.get("worker", ""),
                                 "error": j.get("error", ""), "printed": j.get("printed") or [],
                                 "outputs": j.get("outputs") or [],
                                 "fingerprint": j.get("fingerprint")})
                taken += 1
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        return taken


def decode(row: Sequence[Any]) -> dict[str, Any]:
    job = dict(zip(JOB_COLUMNS, row))
    for column, kind in _JSON_COLUMNS.items():
        value = job[column]
        job[column] = json.loads(value) if value is not None else (kind() if kind else None)
    return job
