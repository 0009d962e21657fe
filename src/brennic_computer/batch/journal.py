"""The campaign's journal: ``results/campaign.db``, the source of truth of a results folder.

One row per job, one for the campaign, one per worker process that took part. Each
finished job is committed in a transaction of its own (SQLite in WAL mode), so that a
caller killed at any instant leaves a database that opens and holds every job that had
finished; the files for people (report.json, report.csv, report.html) are rendered from
it. A job keeps its number for the life of the folder: a model met again is found by
its absolute path, compared as the platform compares paths (paths.py); a parametric
study's case by its key (its "name", else the case itself as JSON).

Each call of a front door is a run: ``campaign.run`` counts them, and each job holds the
number of the latest run that named it (``jobs.named``). The call's jobs are those the
latest run named; the others stay, from earlier calls, and the reports leave them out.
"""
from __future__ import annotations

import json
import os
import pathlib
import sqlite3
import time
from types import ModuleType
from typing import Any, Iterator, Sequence

from .paths import path_key

FILE = "campaign.db"
# The workers table's row for the caller itself begins so (what its runtime said).
CALLER = "caller "
SCHEMA_VERSION = 2

_SCHEMA = """
CREATE TABLE IF NOT EXISTS campaign (
    id            INTEGER PRIMARY KEY CHECK (id = 1),
    installation  TEXT NOT NULL,   -- JSON: directory, module, settings, data_sources
    solver        TEXT NOT NULL,   -- '' for a parametric study
    engine        TEXT NOT NULL,   -- "local" or "dask" (of the latest run)
    workers       INTEGER,         -- local worker processes, or the cluster's at the start
    cluster       TEXT,            -- the scheduler's address, if any
    started       REAL NOT NULL,   -- wall clock (Unix seconds) of the latest run's start
    ended         REAL,            -- NULL while that run goes on (or if it was killed)
    command       TEXT,            -- JSON list: the command line of the latest run
    kind          TEXT NOT NULL DEFAULT 'solve',  -- "solve" (files solved) or "map" (a function per case)
    function      TEXT,            -- "module:qualname" of the map's function or the solve's collect
    code          TEXT,            -- the hash of that function's code (see bookkeeping.code_hash)
    run           INTEGER NOT NULL DEFAULT 0  -- the latest run's number: 1, 2, ... (0: none yet)
);
CREATE TABLE IF NOT EXISTS jobs (
    idx          INTEGER PRIMARY KEY,  -- the job's number, for the life of the folder
    model        TEXT NOT NULL UNIQUE, -- absolute path, as first given; a case's key (a study)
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
    fingerprint  TEXT,                 -- JSON: what the result was computed from, when solved
    "case"       TEXT,                 -- JSON: the case (a study), NULL for a model
    value        TEXT,                 -- JSON: what the function or collect returned, NULL if none
    traceback    TEXT NOT NULL DEFAULT '',  -- of the exception the function raised
    named        INTEGER NOT NULL DEFAULT 0 -- the latest run that named the job (campaign.run)
);
CREATE TABLE IF NOT EXISTS workers (
    name     TEXT PRIMARY KEY,      -- host:pid
    started  REAL NOT NULL,
    printed  TEXT NOT NULL DEFAULT '[]',  -- what its set-up printed, JSON list of lines
    excluded TEXT NOT NULL DEFAULT ''     -- why it was left out of the campaign
);
CREATE INDEX IF NOT EXISTS jobs_status ON jobs (status);
"""
# Columns later versions added, for a journal written before them.
_ADDED = {"workers": (("excluded", "TEXT NOT NULL DEFAULT ''"),),
          "campaign": (("kind", "TEXT NOT NULL DEFAULT 'solve'"), ("function", "TEXT"),
                       ("code", "TEXT"), ("run", "INTEGER NOT NULL DEFAULT 0")),
          "jobs": (('"case"', "TEXT"), ("value", "TEXT"), ("traceback", "TEXT NOT NULL DEFAULT ''"),
                   ("named", "INTEGER NOT NULL DEFAULT 0"))}
# The jobs of the latest run (all of a journal no run has named yet).
CALL = "named = coalesce((SELECT run FROM campaign WHERE id = 1), 0)"

JOB_COLUMNS = ("idx", "model", "solver", "status", "attempts", "seconds", "started", "ended",
               "worker", "error", "printed", "outputs", "fingerprint", "case", "value", "traceback",
               "named")
_JSON_COLUMNS = {"printed": list, "outputs": list, "fingerprint": None, "case": None, "value": None}
# "case" is a word of SQL: quoted wherever a statement names it.
_SELECT_JOBS = "SELECT " + ", ".join('"case"' if c == "case" else c for c in JOB_COLUMNS) + " FROM jobs"


def _quoted(column: str) -> str:
    return '"case"' if column == "case" else column


class JournalError(Exception):
    """The folder's journal cannot be used (not a database, another campaign's)."""


def path_in(results: str) -> str:
    return os.path.join(results, FILE)


class Journal:
    """A connection to one results folder's journal (`results` None: a journal in memory,
    for a campaign without a results folder). Used by one thread at a time."""

    def __init__(self, results: str | None, *, readonly: bool = False) -> None:
        self.results = results
        self.path = ":memory:" if results is None else path_in(results)
        if readonly and results is not None:
            self._open_to_read()
            return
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
            if version < SCHEMA_VERSION:
                self._add_columns()
            self.db.execute("CREATE INDEX IF NOT EXISTS jobs_named ON jobs (named)")
            self.db.execute(f"PRAGMA user_version={SCHEMA_VERSION}")
        except sqlite3.DatabaseError as exc:
            raise JournalError(f"{self.path} is not a campaign journal ({exc})") from None

    def _open_to_read(self) -> None:
        """Opens the journal only to read it (a campaign may be writing it meanwhile):
        a journal of an older version is brought up to date first."""
        if not os.path.isfile(self.path):
            raise JournalError(f"no campaign journal in {self.results} ({FILE} is not there)")
        for attempt in range(2):
            try:
                self.db = sqlite3.connect(f"{pathlib.Path(os.path.abspath(self.path)).as_uri()}?mode=ro",
                                          uri=True, timeout=30, isolation_level=None,
                                          check_same_thread=False)
                version = self.db.execute("PRAGMA user_version").fetchone()[0]
            except sqlite3.DatabaseError as exc:
                raise JournalError(f"{self.path} is not a campaign journal ({exc})") from None
            if version > SCHEMA_VERSION:
                self.db.close()
                raise JournalError(f"{self.path} was written by a newer version (schema {version})")
            if version == SCHEMA_VERSION or attempt:
                return
            self.db.close()
            Journal(self.results).close()  # adds what the older version lacked

    def _add_columns(self) -> None:
        self.db.execute("BEGIN IMMEDIATE")
        try:
            for table, added in _ADDED.items():
                have = {row[1] for row in self.db.execute(f"PRAGMA table_info({table})")}
                for column, kind in added:
                    if column.strip('"') not in have:
                        self.db.execute(f"ALTER TABLE {table} ADD COLUMN {column} {kind}")
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise

    def close(self) -> None:
        self.db.close()

    def __enter__(self) -> Journal:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # --- the campaign ---------------------------------------------------------------

    def campaign(self) -> dict[str, Any] | None:
        """The campaign's row (None before its first run): installation, solver, engine,
        workers, cluster, started, ended, command, kind, function, code, run."""
        row = self.db.execute("SELECT installation, solver, engine, workers, cluster, started, "
                              "ended, command, kind, function, code, run FROM campaign WHERE id = 1").fetchone()
        if row is None:
            return None
        keys = ("installation", "solver", "engine", "workers", "cluster", "started", "ended", "command",
                "kind", "function", "code", "run")
        found = dict(zip(keys, row))
        found["installation"] = json.loads(found["installation"])
        found["command"] = json.loads(found["command"]) if found["command"] else None
        return found

    def start_run(self, installation: dict[str, Any], solver: str, engine: str,
                  workers: int | None, cluster: str | None, command: Sequence[str] | None,
                  kind: str = "solve", function: str | None = None, code: str | None = None) -> int:
        """Records the start of a run (the first of the folder, or a rerun) and returns
        its number; the jobs numbered from now on are this run's."""
        self.db.execute(
            "INSERT INTO campaign (id, installation, solver, engine, workers, cluster, started, "
            "ended, command, kind, function, code, run) VALUES (1, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, 1) "
            "ON CONFLICT (id) DO UPDATE SET "
            "installation = excluded.installation, solver = excluded.solver, engine = excluded.engine, "
            "workers = excluded.workers, cluster = excluded.cluster, started = excluded.started, "
            "ended = NULL, command = excluded.command, kind = excluded.kind, "
            "function = excluded.function, code = excluded.code, run = campaign.run + 1",
            (json.dumps(installation, sort_keys=True), solver, engine, workers, cluster, time.time(),
             json.dumps(list(command)) if command is not None else None, kind, function, code))
        return int(self.db.execute("SELECT run FROM campaign WHERE id = 1").fetchone()[0])

    def run(self) -> int:
        """The latest run's number (0 before the first)."""
        row = self.db.execute("SELECT run FROM campaign WHERE id = 1").fetchone()
        return int(row[0]) if row else 0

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

    def number(self, models: Sequence[str], pathmod: ModuleType | None = os.path) -> list[int]:
        """The job number of each model (absolute paths): its own if the folder has met it
        before under any name of that file (as `pathmod` compares paths), else the next
        free one; with `pathmod` None, `models` are a study's case keys, compared as they
        are. New models are committed at once, so that two runs never give one number to
        two models; every job numbered is the latest run's (named by it)."""
        numbers: list[int] = []

        def key_of(model: str) -> str:
            return model if pathmod is None else path_key(model, pathmod)
        self.db.execute("BEGIN IMMEDIATE")
        try:
            run = self.db.execute("SELECT coalesce((SELECT run FROM campaign WHERE id = 1), 0)").fetchone()[0]
            known = {key_of(model): idx
                     for model, idx in self.db.execute("SELECT model, idx FROM jobs ORDER BY idx DESC")}
            nxt = max(known.values(), default=-1) + 1
            fresh = []
            for model in models:
                key = key_of(model)
                idx = known.get(key)
                if idx is None:
                    idx = known[key] = nxt
                    nxt += 1
                    fresh.append((idx, model, "", run))
                numbers.append(idx)
            self.db.executemany("UPDATE jobs SET named = ? WHERE idx = ?", ((run, n) for n in set(numbers)))
            self.db.executemany("INSERT INTO jobs (idx, model, solver, named) VALUES (?, ?, ?, ?)", fresh)
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        return numbers

    def next_number(self) -> int:
        """The number the next job new to the folder gets."""
        return int(self.db.execute("SELECT coalesce(max(idx), -1) + 1 FROM jobs").fetchone()[0])

    def record_job(self, job: dict[str, Any]) -> None:
        """Commits one finished job (a dict with the job columns; missing ones keep their
        defaults). One transaction: the job is either wholly there or not at all."""
        values = {c: job.get(c) for c in JOB_COLUMNS if c in job}
        for column, kind in _JSON_COLUMNS.items():
            if column in values:
                value = values[column]
                if kind is None:  # any JSON value, None kept as NULL
                    values[column] = None if value is None else json.dumps(value, allow_nan=False)
                else:
                    values[column] = json.dumps(value or kind())
        names = ", ".join(map(_quoted, values))
        marks = ", ".join("?" for _ in values)
        updates = ", ".join(f"{_quoted(c)} = excluded.{_quoted(c)}" for c in values if c not in ("idx", "model"))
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

    def mark_skipped(self, numbers: Sequence[int],
                     fingerprints: dict[int, dict[str, Any]] | None = None) -> None:
        """Jobs a rerun found solved and unchanged: not attempted by this run; with
        `fingerprints`, what some of them were computed from, taken again (the same
        bytes, found with another modification time)."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            self.db.executemany("UPDATE jobs SET attempts = 0 WHERE idx = ?", ((n,) for n in numbers))
            self.db.executemany("UPDATE jobs SET fingerprint = ? WHERE idx = ?",
                                ((json.dumps(f), n) for n, f in (fingerprints or {}).items()))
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
            query = f"{_SELECT_JOBS} WHERE idx IN ({', '.join('?' for _ in chunk)})"
            for row in self.db.execute(query, tuple(chunk)):
                found[row[0]] = decode(row)
        return found

    def computed(self) -> Iterator[tuple[int, str | None]]:
        """(number, code hash) of each job that holds a result (solved, or a value):
        the code it was computed with, None for a job without any."""
        for idx, fingerprint in self.db.execute(
                "SELECT idx, fingerprint FROM jobs WHERE status = 'solved' OR value IS NOT NULL"):
            yield idx, (json.loads(fingerprint) or {}).get("code") if fingerprint else None

    def forget(self, numbers: Sequence[int]) -> None:
        """Takes these jobs back to not run: what they computed no longer holds."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            self.db.executemany(
                "UPDATE jobs SET status = '', attempts = 0, seconds = 0, started = NULL, ended = NULL, "
                "worker = '', error = '', printed = '[]', outputs = '[]', fingerprint = NULL, "
                "value = NULL, traceback = '' WHERE idx = ?", ((n,) for n in numbers))
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise

    def solvers(self) -> list[str]:
        """The solvers of the jobs that have ended (a folder without a campaign row)."""
        return [s for (s,) in self.db.execute("SELECT DISTINCT solver FROM jobs WHERE status != ''")]

    def jobs(self, status: str | None = None, *, call: bool = False) -> Iterator[dict[str, Any]]:
        """Every job in number order (or those of one status; with `call`, only the
        latest run's), decoded, one at a time."""
        where, args = [], []
        if status is not None:
            where.append("status = ?")
            args.append(status)
        if call:
            where.append(CALL)
        query = _SELECT_JOBS + (" WHERE " + " AND ".join(where) if where else "")
        for row in self.db.execute(query + " ORDER BY idx", tuple(args)):
            yield decode(row)

    def call_numbers(self) -> list[int]:
        """The numbers of the latest run's jobs (every job, before any run), in order."""
        return [n for (n,) in self.db.execute(f"SELECT idx FROM jobs WHERE {CALL} ORDER BY idx")]

    def others(self) -> int:
        """How many jobs the folder holds from earlier runs that the latest did not name."""
        return int(self.db.execute(f"SELECT count(*) FROM jobs WHERE NOT ({CALL})").fetchone()[0])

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
