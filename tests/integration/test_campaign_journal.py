"""A campaign's journal (results/campaign.db) through the real bridge, against the
stand-in installation: what a killed caller leaves, what a rerun does with it, the
report files rendered from it, and the command line around it."""
import csv
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import pytest

from conftest import DATA_SOURCES, INSTALL, SETTINGS
from test_batch import (ENV, cli_installation, installation, processes_marked,  # noqa: F401
                        temp_root, write_model)

batch = pytest.importorskip("brennic_computer.batch")
from brennic_computer.batch.journal import Journal  # noqa: E402

pytestmark = pytest.mark.skipif(not (INSTALL / "Extensions").exists(),
                                reason="stand-in installation not built")


def solve(models, results, installation, **options):
    return batch.solve_many(models, "PipeStress", installation=installation, results=results,
                            workers=options.pop("workers", 1), progress=False, **options)


def journal_rows(results):
    with Journal(str(results)) as journal:
        return list(journal.jobs())


def check_reports_equal_the_journal(results):
    rows = [r for r in journal_rows(results) if r["status"]]
    text = (results / "report.json").read_text()
    saved = json.loads(text)
    assert text == json.dumps(saved, indent=2) + "\n"  # the format it has always had
    fields = ("index", "model", "solver", "status", "seconds", "outputs", "printed", "error",
              "worker", "attempts", "fingerprint")
    assert saved["jobs"] == [{f: r["idx" if f == "index" else f] for f in fields} for r in rows]
    assert (saved["solved"], saved["failed"]) == (
        sum(r["status"] == "solved" for r in rows), sum(r["status"] != "solved" for r in rows))
    with open(results / "report.csv", newline="", encoding="utf-8") as f:
        table = list(csv.DictReader(f))
    assert [(int(t["index"]), t["model"], t["status"], t["outputs"]) for t in table] == \
        [(r["idx"], r["model"], r["status"], ";".join(r["outputs"])) for r in rows]


def check_complete(results):
    """The journal opens, is whole, and each job that ended has all of its record."""
    db = sqlite3.connect(results / "campaign.db")
    try:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    finally:
        db.close()
    rows = journal_rows(results)
    assert sorted(r["idx"] for r in rows) == list(range(len(rows)))
    ended = [r for r in rows if r["status"]]
    for r in ended:
        assert r["status"] == "solved", r
        assert r["attempts"] >= 0 and r["ended"] and r["worker"] and r["seconds"] > 0, r
        assert r["fingerprint"]["sha256"] and r["outputs"], r
        assert all(Path(p).is_file() for p in r["outputs"]), r
    return {r["model"] for r in ended}


@pytest.mark.campaign
def test_a_caller_killed_at_any_moment_loses_nothing_and_solves_nothing_twice(tmp_path, temp_root):
    log = tmp_path / "runs.log"
    mark = f"journal-{os.getpid()}-{time.time_ns()}"
    count = 400
    models = [write_model(tmp_path / "m" / f"m{i:03d}" / f"m{i:03d}.kyrel", "COST 10")
              for i in range(count)]
    results = tmp_path / "results"
    env = dict(os.environ, **ENV, TMPDIR=str(temp_root), BRENNIC_STANDIN_RUN_LOG=str(log),
               BRENNIC_BATCH_TEST_MARK=mark)
    command = [sys.executable, "-m", "brennic_computer.batch", *cli_installation(), "--solver",
               "PipeStress", "--workers", "2", "--no-progress", "--results", str(results),
               str(tmp_path / "m")]
    rng = random.Random(os.environ.get("CAMPAIGN_KILL_SEED", "16"))
    committed_before = []  # (lines of the run log at the kill, models committed by then)
    kills = 0
    while kills < 12:
        caller = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            caller.wait(timeout=rng.uniform(0.4, 2.0))
        except subprocess.TimeoutExpired:
            caller.send_signal(signal.SIGKILL)
            caller.wait()
            kills += 1
        else:
            assert caller.returncode == 0, caller.stderr.read()
            break
        finally:
            caller.stderr.close()
        # Its orphaned workers notice and end; what they ran is not committed.
        assert processes_marked(mark, wait=30) == []
        if (results / "campaign.db").exists():
            done = check_complete(results)
            committed_before.append((len(log.read_text().splitlines()) if log.exists() else 0, done))
    else:
        final = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
        assert final.returncode == 0, final.stderr
    assert kills >= 3, "the campaign ended before it was killed often enough"

    assert check_complete(results) == {os.path.abspath(m) for m in models}
    check_reports_equal_the_journal(results)
    assert not [p.name for p in results.iterdir() if p.name.endswith(".tmp")]
    runs = [line.split(" ", 1) for line in log.read_text().splitlines()]
    starts = Counter(Path(deck).stem for event, deck in runs if event == "start")
    assert set(starts) == {Path(m).stem for m in models}
    for seen, done in committed_before:
        again = {Path(deck).stem for event, deck in runs[seen:] if event == "start"}
        assert again.isdisjoint(Path(m).stem for m in done), "a committed job was solved again"


def test_reports_equal_the_journal_and_numbers_last_for_the_folder(installation, tmp_path, temp_root):
    a, b, c = (write_model(tmp_path / "m" / f"{n}.kyrel", t) for n, t in
               (("a", "plain"), ("b", "REJECT"), ("c", "plain")))
    results = tmp_path / "results"
    first = solve([a, b], results, installation)
    assert [(j.index, j.status) for j in first.jobs] == [(0, "solved"), (1, "no solution")]
    check_reports_equal_the_journal(results)

    again = solve([c, b, a, a], results, installation)
    # a keeps number and folder; a model given twice is one job; b is tried again
    assert [(j.index, j.status, j.attempts) for j in again.jobs] == \
        [(2, "solved", 1), (1, "no solution", 1), (0, "solved", 0), (0, "solved", 0)]
    assert again.skipped == 1 and len(again.jobs) == 4 and again.jobs[-1].model == a
    assert Path(again.jobs[2].outputs[0]).parent.name == "0000-a"
    assert Path(again.jobs[0].outputs[0]).parent.name == "0002-c"
    check_reports_equal_the_journal(results)
    with Journal(str(results)) as journal:
        assert journal.counts() == {"solved": 2, "no solution": 1}
        assert journal.campaign()["ended"] is not None
        workers = journal.workers()
        # what a worker prints as it starts is its own record, in no job's lines
        assert len(workers) == 2 and all(any(line.endswith(".dll loaded") for line in w["printed"])
                                         for w in workers)
        assert not any(line.endswith(".dll loaded") for job in journal.jobs() for line in job["printed"])
        assert all(job["started"] <= job["ended"] for job in journal.jobs())


def test_a_folder_of_another_campaign_is_refused_unless_started_over(installation, tmp_path, temp_root):
    model = write_model(tmp_path / "m" / "a.kyrel", "plain")
    other = write_model(tmp_path / "m" / "b.kyrel", "plain")
    results = tmp_path / "results"
    solve([model], results, installation)
    with pytest.raises(ValueError, match=r"holds another campaign \(PipeStress with the installation "):
        batch.solve_many([model], "Aster", installation=installation, results=results, workers=1,
                         progress=False)
    with pytest.raises(ValueError, match="holds another campaign"):
        solve([model], results, batch.Installation(str(INSTALL), "Strovane", str(SETTINGS),
                                                   str(DATA_SOURCES)))
    over = batch.solve_many([other], "Aster", installation=installation, results=results, workers=1,
                            progress=False, restart=True)
    assert [(j.index, j.status) for j in over.jobs] == [(0, "solved")]
    assert [p.name for p in results.iterdir() if p.is_dir()] == ["0000-b"]
    assert [r["model"] for r in journal_rows(results)] == [other]


def test_a_folder_with_only_an_old_report_resumes(installation, tmp_path, temp_root):
    models = [write_model(tmp_path / "m" / f"m{i}.kyrel", "plain") for i in range(3)]
    results = tmp_path / "results"
    first = solve(models[:2], results, installation)
    for name in os.listdir(results):
        if name.startswith("campaign.db"):
            os.remove(results / name)
    # as the version before the journal wrote it
    first_jobs = [dict(j.to_dict(), model=os.path.relpath(j.model)) for j in first.jobs]
    (results / "report.json").write_text(json.dumps({"jobs": first_jobs, "solved": 2, "failed": 0,
                                                     "seconds": 1.0}, indent=2))
    again = solve(list(reversed(models)), results, installation)
    assert [(j.index, j.status, j.attempts) for j in again.jobs] == \
        [(2, "solved", 1), (1, "solved", 0), (0, "solved", 0)]
    assert [j.outputs for j in again.jobs[1:]] == [j.outputs for j in reversed(first.jobs)]
    check_reports_equal_the_journal(results)

    for name in os.listdir(results):
        if name.startswith("campaign.db"):
            os.remove(results / name)
    with pytest.raises(ValueError, match=r"holds another campaign \(PipeStress\)"):
        batch.solve_many(models, "Aster", installation=installation, results=results, workers=1,
                         progress=False)


def run_cli(*args, cwd=None, temp_root):
    return subprocess.run([sys.executable, "-m", "brennic_computer.batch", *args], capture_output=True,
                          text=True, env=dict(os.environ, **ENV, TMPDIR=str(temp_root)), timeout=300,
                          cwd=cwd)


def test_command_line_checks_its_arguments_before_any_job(tmp_path, temp_root):
    model = write_model(tmp_path / "m" / "line.kyrel", "plain")
    (tmp_path / "notes.txt").write_text("not a model")
    (tmp_path / "file").write_text("")
    empty = tmp_path / "empty"
    empty.mkdir()
    results = str(tmp_path / "results")
    cases = [
        (["--results", str(tmp_path / "file"), model], "--results is not a folder: "),
        (["--results", results, str(tmp_path / "nowhere.kyrel")], "model not found: "),
        (["--results", results, str(tmp_path / "notes.txt")], "not a model file (.kyrel): "),
        (["--results", results, "--settings", str(tmp_path / "none.settings"), model],
         "--settings file not found: "),
    ]
    for args, message in cases:
        done = run_cli("--installation", str(INSTALL), "--solver", "Aster", "--workers", "1", *args,
                       temp_root=temp_root)
        assert done.returncode == 2, (args, done.stderr)
        assert done.stdout == "" and done.stderr.splitlines() == [
            done.stderr.splitlines()[0]] and message in done.stderr, (args, done.stderr)
        assert not os.path.exists(results)

    # Every set-up on this machine fails the same way: one line, not a row per model.
    others = [write_model(tmp_path / "m" / f"o{i}.kyrel", "plain") for i in range(4)]
    done = run_cli("--installation", str(empty), "--solver", "Aster", "--workers", "2", "--results",
                   results, model, *others, temp_root=temp_root)
    assert done.returncode == 2 and done.stdout == "", done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith("python -m brennic_computer.batch: error: setup failed: ")
    rows = journal_rows(Path(results))
    assert [r["status"] for r in rows] == ["failed"] * 5
    assert all(r["error"].startswith("setup failed: ") for r in rows)

    # A relative installation is the caller's; a rerun tells what it skipped.
    common = ["--installation", os.path.relpath(INSTALL, tmp_path), "--settings", str(SETTINGS),
              "--data-sources", str(DATA_SOURCES), "--solver", "PipeStress", "--workers", "2",
              "--results", "again", model, *others]
    first = run_cli(*common, cwd=tmp_path, temp_root=temp_root)
    assert first.returncode == 0, first.stdout + first.stderr
    rerun = run_cli(*common, cwd=tmp_path, temp_root=temp_root)
    assert rerun.returncode == 0
    assert rerun.stdout.splitlines()[-1].startswith("5 of 5 solved (5 already solved, skipped) in ")
    assert "loaded" not in first.stderr + rerun.stderr

    bad = run_cli(*cli_installation(), "--solver", "Aster", "--results", str(tmp_path / "again"), model,
                  temp_root=temp_root)
    assert bad.returncode == 2 and len(bad.stderr.splitlines()) == 1
    assert "holds another campaign (PipeStress with the installation " in bad.stderr
    over = run_cli(*cli_installation(), "--solver", "Aster", "--restart", "--results",
                   str(tmp_path / "again"), model, temp_root=temp_root)
    assert over.returncode == 0, over.stderr


def test_the_summary_points_to_the_report_for_an_error_it_cuts_short(installation, tmp_path):
    from brennic_computer.batch.cli import _summary
    report = batch.BatchReport([batch.JobResult(0, "m.kyrel", "Aster", "failed", error="x" * 120),
                                batch.JobResult(1, "n.kyrel", "Aster", "failed", error="one\ntwo"),
                                batch.JobResult(2, "o.kyrel", "Aster", "solved")], 1.0, skipped=1)
    lines = _summary(report, "results").splitlines()
    assert lines[1].endswith("x" * 77 + "...") and lines[2].endswith("one...")
    assert lines[-2] == f"(errors ending in ... are cut short: in full in {os.path.join('results', 'report.csv')})"
    assert lines[-1].startswith("1 of 3 solved (2 failed, 1 already solved, skipped) in 1.0 s")


def test_jobs_lost_with_a_cluster_count_as_not_run_and_an_older_journal_opens(tmp_path):
    from brennic_computer.batch.cli import _summary
    report = batch.BatchReport([batch.JobResult(0, "m.kyrel", "Aster", "solved"),
                                batch.JobResult(1, "n.kyrel", "Aster", "")], 1.0)
    lines = _summary(report, "results").splitlines()
    assert lines[2].split()[1:3] == ["not", "run"]
    assert lines[-1].startswith("1 of 2 solved (1 not run) in 1.0 s")
    # A journal written before machines could be left out gains the column, keeping its rows.
    with sqlite3.connect(tmp_path / "campaign.db") as db:
        db.execute("CREATE TABLE workers (name TEXT PRIMARY KEY, started REAL NOT NULL, "
                   "printed TEXT NOT NULL DEFAULT '[]')")
        db.execute("INSERT INTO workers VALUES ('host:1', 5, '[\"loaded\"]')")
    with Journal(str(tmp_path)) as journal:
        journal.record_worker("host:2", 6, [], excluded="machine host left out: setup failed: x")
        assert [(w["name"], w["printed"], w["excluded"]) for w in journal.workers()] == [
            ("host:1", ["loaded"], ""), ("host:2", [], "machine host left out: setup failed: x")]
