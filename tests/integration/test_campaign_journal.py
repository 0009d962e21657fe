"""A campaign's journal (results/campaign.db) through the real bridge, against the
stand-in installation: what a killed caller leaves, what a rerun does with it, the
report files rendered from it, and the command line around it."""
import csv
import json
import os
import random
import signal
import sqlite3
import shutil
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
from brennic_computer.batch.journal import CALLER, Journal  # noqa: E402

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
              "worker", "attempts", "fingerprint", "case", "value")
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
        workers = [w for w in journal.workers() if not w["name"].startswith(CALLER)]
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
    with pytest.raises(ValueError, match=r"holds another campaign, whose solver is PipeStress "
                                         r"\(this one: Aster\): use another folder"):
        batch.solve_many([model], "Aster", installation=installation, results=results, workers=1,
                         progress=False)
    with pytest.raises(ValueError, match="whose module is Pelorin \\(this one: Strovane\\):"):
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
    with pytest.raises(ValueError, match=r"holds another campaign, whose solver is PipeStress:"):
        batch.solve_many(models, "Aster", installation=installation, results=results, workers=1,
                         progress=False)


def run_cli(*args, cwd=None, temp_root):
    """The command line as a user runs it (the runtime's warnings not filtered), with the
    modules it imported: (result, stderr without the import lines, modules)."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}
    done = subprocess.run([sys.executable, "-X", "importtime", "-m", "brennic_computer.batch", *args],
                          capture_output=True, text=True, timeout=300, cwd=cwd,
                          env=dict(env, PYTHONPATH=ENV["PYTHONPATH"], TMPDIR=str(temp_root)))
    lines = done.stderr.splitlines()
    imported = {line.rsplit("|", 1)[1].strip() for line in lines if line.startswith("import time:")}
    return done, [line for line in lines if not line.startswith("import time:")], imported


def test_command_line_checks_its_arguments_before_any_job_without_the_runtime(tmp_path, temp_root):
    model = write_model(tmp_path / "m" / "line.kyrel", "plain")
    (tmp_path / "notes.txt").write_text("not a model")
    (tmp_path / "file").write_text("")
    # three models that would all be solved from their folder's one deck
    shared = [write_model(tmp_path / "shared" / f"s{i}.kyrel", "plain", deck=False) for i in range(3)]
    (tmp_path / "shared" / "conception.fre").write_text("BRENNIC-FRE 1\nTITLE s2\nLAYER 0\n")
    results = str(tmp_path / "results")
    named = ["--settings", str(SETTINGS), "--data-sources", str(DATA_SOURCES)]
    cases = [
        (["--help"], 0, ""),
        (named + ["--results", str(tmp_path / "file"), model], 2, "--results is not a folder: "),
        (named + ["--results", results, str(tmp_path / "nowhere.kyrel")], 2, "model not found: "),
        (named + ["--results", results, str(tmp_path / "notes.txt")], 2, "not a model file (.kyrel): "),
        (["--settings", str(tmp_path / "none.settings"), "--data-sources", str(DATA_SOURCES),
          "--results", results, model], 2, "--settings file not found: "),
        (["--data-sources", str(DATA_SOURCES), "--results", results, model], 2,
         "--settings not given, and the module's default file is not there: "
         "C:\\ProgramData\\Brennic\\Pelorin\\Settings\\Pelorin.settings (name the file with --settings)"),
        (named + ["--results", results, model, str(tmp_path / "shared")], 2,
         f"3 models in {tmp_path / 'shared'} would all be solved from its one conception.fre "
         "(s0.kyrel, s1.kyrel, s2.kyrel): keep one model per folder, since saveKyrel and writeFreFile "
         "write a model's deck as the conception.fre of its folder; for instance "
         f"saveKyrel(model, {str(tmp_path / 'shared' / 's0' / 's0.kyrel')!r})"),
    ]
    # the defaults the command line checks are the module's own (as a fresh import has them)
    from brennic_computer.batch.jobs import DEFAULT_DATA_SOURCES, DEFAULT_SETTINGS
    fresh = subprocess.run([sys.executable, "-W", "ignore", "-c", "import brennic_computer.brennic_core as c; "
                            "print(c._settingsPath_); print(c._dataSourcesPath_)"],
                           capture_output=True, text=True, env=dict(os.environ, **ENV), timeout=120)
    assert fresh.stdout.splitlines() == [DEFAULT_SETTINGS, DEFAULT_DATA_SOURCES], fresh.stderr
    for args, status, message in cases:
        done, said, imported = run_cli("--installation", str(INSTALL), "--solver", "PipeStress",
                                       "--workers", "1", *args, temp_root=temp_root)
        assert done.returncode == status, (args, said)
        # no runtime started: none of its warnings, and no second of its start-up
        assert not imported & {"clr", "pythonnet", "brennic_computer.brennic_core"}, args
        if status == 0:
            assert said == [] and done.stdout.startswith("usage: python -m brennic_computer.batch")
            continue
        assert done.stdout == "" and len(said) == 1 and message in said[0], (args, said)
        assert said[0].startswith("python -m brennic_computer.batch: error: ")
        assert not os.path.exists(results)

    # Every set-up on this machine fails the same way: one line, not a row per model.
    others = [write_model(tmp_path / "m" / f"o{i}.kyrel", "plain") for i in range(4)]
    done, said, _ = run_cli("--installation", str(tmp_path / "m"), *named, "--solver", "Aster",
                            "--workers", "2", "--results", results, model, *others, temp_root=temp_root)
    assert done.returncode == 2 and done.stdout == "", said
    assert len(said) == 1, said
    (line,) = said
    assert line.startswith("python -m brennic_computer.batch: error: setup failed: ")
    rows = journal_rows(Path(results))
    assert [r["status"] for r in rows] == ["failed"] * 5
    assert all(r["error"].startswith("setup failed: ") for r in rows)

    # A campaign that never set up does not claim the folder: the corrected command
    # takes it (a relative installation is the caller's); a rerun tells what it skipped.
    common = ["--installation", os.path.relpath(INSTALL, tmp_path), *named, "--solver", "PipeStress",
              "--workers", "2", "--results", "results", model, *others]
    first, said, _ = run_cli(*common, cwd=tmp_path, temp_root=temp_root)
    assert first.returncode == 0, first.stdout + "\n".join(said)
    rerun, rerun_said, _ = run_cli(*common, cwd=tmp_path, temp_root=temp_root)
    assert rerun.returncode == 0
    assert rerun.stdout.splitlines()[0].startswith("5 models: 5 solved before and skipped, 0 now (")
    assert said == rerun_said == []   # nor a "... loaded" line or a runtime warning

    # A folder that set up once is its campaign's: a refusal names what differs.
    other_settings = tmp_path / "other.settings"
    shutil.copy(SETTINGS, other_settings)
    bad, said, _ = run_cli("--installation", str(INSTALL), "--settings", str(other_settings),
                           "--data-sources", str(DATA_SOURCES), "--solver", "PipeStress",
                           "--results", results, model, temp_root=temp_root)
    assert bad.returncode == 2 and said == [
        f"python -m brennic_computer.batch: error: results folder {results} holds another campaign, "
        f"whose settings file is {SETTINGS} (this one: {other_settings}): use another folder, or "
        "start it over (restart=True, --restart)"]
    over, said, _ = run_cli("--installation", str(INSTALL), "--settings", str(other_settings),
                            "--data-sources", str(DATA_SOURCES), "--solver", "PipeStress", "--restart",
                            "--results", results, model, temp_root=temp_root)
    assert over.returncode == 0, said


def test_the_end_of_a_big_run_fits_a_screenful_and_names_the_page():
    from brennic_computer.batch.cli import _summary
    statuses = ["solved"] * 2989 + ["no solution"] * 7 + ["failed"] * 2 + ["timeout"] * 2
    errors = {"no solution": "pipestress: input rejected", "failed": "setup failed: one\ntwo",
              "timeout": "timed out after 60 s"}
    jobs = [batch.JobResult(i, f"/plant/m{i}.kyrel", "PipeStress", status, error=errors.get(status, ""),
                            attempts=0 if i < 2000 else 1)
            for i, status in enumerate(statuses)]
    jobs[-3].error = "x" * 300
    lines = _summary(batch.BatchReport(jobs, 61.0, skipped=2000), "results").splitlines()
    assert len(lines) <= 24 and max(map(len, lines[:-1])) <= 100
    assert lines[0] == ("3000 models: 2000 solved before and skipped, 989 now; "
                        "7 no solution, 2 failed, 2 timeout (61.0 s)")
    assert lines[1:6] == ["  no solution, 7 jobs: pipestress: input rejected", "      /plant/m2989.kyrel",
                          "      /plant/m2990.kyrel", "      /plant/m2991.kyrel", "      and 4 more"]
    # the problems grouped as the page groups them: one status and one error text
    assert [line.split(":")[0] for line in lines if not line.startswith("     ")][2:] == [
        "  failed, 1 job", "  failed, 1 job", "  timeout, 2 jobs", "report"]
    assert lines[-1] == f"report: {os.path.join('results', 'report.html')} (every job, errors in full: " \
        f"{os.path.join('results', 'report.csv')})"


def test_jobs_lost_with_a_cluster_count_as_not_run_and_an_older_journal_opens(tmp_path):
    from brennic_computer.batch.cli import _summary
    report = batch.BatchReport([batch.JobResult(0, "m.kyrel", "Aster", "solved"),
                                batch.JobResult(1, "n.kyrel", "Aster", "")], 1.0)
    lines = _summary(report, "results", table=True).splitlines()
    assert lines[2].split()[1:3] == ["not", "run"]
    # counted, not listed as a problem: nothing is known against the model
    assert lines[3:] == ["2 models: 1 solved; 1 not run (1.0 s)",
                         f"report: {os.path.join('results', 'report.html')} (every job, errors in full: "
                         f"{os.path.join('results', 'report.csv')})"]
    # A journal written before machines could be left out gains the column, keeping its rows.
    with sqlite3.connect(tmp_path / "campaign.db") as db:
        db.execute("CREATE TABLE workers (name TEXT PRIMARY KEY, started REAL NOT NULL, "
                   "printed TEXT NOT NULL DEFAULT '[]')")
        db.execute("INSERT INTO workers VALUES ('host:1', 5, '[\"loaded\"]')")
    with Journal(str(tmp_path)) as journal:
        journal.record_worker("host:2", 6, [], excluded="machine host left out: setup failed: x")
        assert [(w["name"], w["printed"], w["excluded"]) for w in journal.workers()] == [
            ("host:1", ["loaded"], ""), ("host:2", [], "machine host left out: setup failed: x")]

