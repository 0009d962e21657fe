"""Parametric studies through the real bridge against the stand-in installation: the
caller's function on each case (map_many), a collect after each solve (solve_many),
values in the journal, the reports and tables, reruns judged by content, and what a
bad input or a faulty function does. The stand-in's run log tells which solves ran."""
import csv
import functools
import json
import math
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import DATA_SOURCES, INSTALL, SETTINGS
from test_batch import (ENV, cli_installation, hidden_workers, installation, mark,  # noqa: F401
                        scheduler, temp_root, write_model)

import studies

batch = pytest.importorskip("brennic_computer.batch")
from brennic_computer.batch.journal import Journal  # noqa: E402

pytestmark = pytest.mark.skipif(not (INSTALL / "Extensions").exists(),
                                reason="stand-in installation not built")

CASES = [{"name": f"layers-{n:02d}", "layers": n} for n in range(12)]


@pytest.fixture
def run_log(tmp_path, monkeypatch):
    """The inputs of the solves the stand-in's programs start (decks or models)."""
    log = tmp_path / "runs.log"
    monkeypatch.setenv("BRENNIC_STANDIN_RUN_LOG", str(log))

    def started():
        if not log.exists():
            return []
        return [Path(line.split(" ", 1)[1]) for line in log.read_text().splitlines()
                if line.startswith("start ")]
    return started


@pytest.fixture
def study(tmp_path, installation, temp_root, run_log):
    """A study of `studies.variant` over a base model: run(cases) runs it again on the
    same results folder."""
    base = Path(write_model(tmp_path / "base" / "base.kyrel", "plain", deck=False))
    results = tmp_path / "results"

    def run(cases=CASES, func=studies.variant, **options):
        return batch.map_many(func, cases, installation=installation, results=results,
                              inputs=[base], workers=options.pop("workers", 2), progress=False, **options)
    run.base, run.results = base, results
    return run


def started_cases(inputs):
    """The jobs of a study that solved, by their working folders ("case-N")."""
    return sorted(int(p.parent.name.split("-")[1]) for p in inputs if p.parent.name.startswith("case-"))


def test_a_study_gives_each_cases_value_everywhere_and_reruns_only_what_changed(study, run_log):
    report = study()
    assert [(j.status, j.case, j.value) for j in report.jobs] == \
        [("solved", c, {"LAYERS": c["layers"] + 1}) for c in CASES]
    first = report.jobs[3]
    assert (first.index, first.model) == (3, "layers-03")
    folder = study.results / "0003-layers-03"
    assert sorted(p.name for p in folder.iterdir()) == ["conception.fre", studies.RESULT, "layers-03.kyrel"]
    assert studies.layers_in(folder / studies.RESULT) == 4

    rows = report.rows()
    assert list(rows[0]) == ["name", "layers", "status", "seconds", "attempts", "error", "LAYERS"]
    assert [r["LAYERS"] for r in rows] == [c["layers"] + 1 for c in CASES]
    assert batch.open_campaign(study.results).rows() == rows
    frame = report.to_pandas()
    assert frame["LAYERS"].tolist() == [c["layers"] + 1 for c in CASES]
    assert "LAYERS</th>" in report._repr_html_()   # the notebook shows the first values
    with open(study.results / "report.csv", newline="", encoding="utf-8") as f:
        table = list(csv.DictReader(f))
    assert [(t["name"], t["layers"], t["LAYERS"]) for t in table] == \
        [(c["name"], str(c["layers"]), str(c["layers"] + 1)) for c in CASES]
    saved = json.loads((study.results / "report.json").read_text())
    assert saved["jobs"][5]["case"] == CASES[5] and saved["jobs"][5]["value"] == {"LAYERS": 6}
    assert len(run_log()) == 12

    # The same study again, with its base model saved again with the same bytes: nothing runs.
    data = study.base.read_bytes()
    time.sleep(0.01)
    study.base.write_bytes(data)
    again = study()
    assert (again.skipped, run_log()[12:]) == (12, [])
    assert [j.value for j in again.jobs] == [j.value for j in report.jobs]

    # A changed case reruns that job alone; a changed input, every job that reads it.
    changed = [dict(c, layers=20) if c["name"] == "layers-07" else c for c in CASES]
    edited = study(changed)
    assert started_cases(run_log()[12:]) == [7]
    assert edited.jobs[7].value == {"LAYERS": 21} and edited.skipped == 11
    study.base.write_text(data.decode().replace("TITLE plain", "TITLE other"))
    study(changed)
    assert started_cases(run_log()[13:]) == list(range(12))


def test_a_changed_function_never_leaves_values_of_two_versions(tmp_path, installation, temp_root):
    results = tmp_path / "results"
    cases = [{"name": f"x{x}", "x": x} for x in range(4)]
    batch.map_many(studies.square, cases, installation=installation, results=results, workers=2,
                   progress=False)
    assert (results / "0003-x3" / "square.txt").read_text() == "9"
    # The other version runs on half of the cases: the rest are forgotten, not left squared.
    cubed = batch.map_many(studies.cube, cases[:2], installation=installation, results=results,
                           workers=2, progress=False)
    assert [j.value for j in cubed.jobs] == [{"y": 0}, {"y": 1}]
    with Journal(str(results)) as journal:
        rows = {r["idx"]: r for r in journal.jobs()}
        assert (journal.call_numbers(), journal.others()) == ([0, 1], 2)
    assert [(rows[i]["status"], rows[i]["value"]) for i in (2, 3)] == [("", None), ("", None)]
    assert not (results / "0003-x3").exists()
    # The reports show the call's jobs.
    assert [j["index"] for j in json.loads((results / "report.json").read_text())["jobs"]] == [0, 1]
    assert [j.index for j in batch.open_campaign(results).jobs] == [0, 1]


# (case, status, error or printed, attempts)
FAULTS = [
    ({"name": "raises", "fault": "raise"}, "failed", "ValueError: no good: raises", 1),
    ({"name": "set", "fault": "not json"}, "failed", "value['stress'] is a set, not a JSON value", 1),
    ({"name": "big", "fault": "too big"}, "failed", "bytes of JSON, more than the 64 KiB", 1),
    ({"name": "hangs", "fault": "hang"}, "timeout", "timed out after 6 s", 1),
    ({"name": "exits", "fault": "exit"}, "worker died", "worker died: exit code 3", 2),
    ({"name": "prints", "fault": "print"}, "solved", ["reading prints"], 1),
    ({"name": "files", "fault": "files"}, "solved", [], 1),
]


def test_each_fault_of_the_function_ends_its_own_job(tmp_path, installation, temp_root):
    results = tmp_path / "results"
    report = batch.map_many(studies.faulty, [c for c, *_ in FAULTS], installation=installation,
                            results=results, workers=2, timeout=6, retries=1, progress=False)
    for job, (case, status, said, attempts) in zip(report.jobs, FAULTS):
        assert (job.status, job.attempts) == (status, attempts), (case, job.error)
        if isinstance(said, list):
            assert (job.printed, job.error) == (said, ""), case
        else:
            assert said in job.error and job.value is None, (case, job.error)
    assert "VALUE_LIMIT" in report.jobs[2].error and "big data belongs in files" in report.jobs[2].error
    with Journal(str(results)) as journal:
        traceback = journal.rows([0])[0]["traceback"]
    assert traceback.startswith("Traceback") and "in faulty" in traceback
    assert report.jobs[5].value == 7
    assert [Path(p).relative_to(results).as_posix() for p in report.jobs[6].outputs] == \
        ["0006-files/sub/curve.csv"]


def test_a_solution_the_function_leaves_held_is_disposed_after_it(study):
    report = study([{"name": "first"}, {"name": "second"}], func=studies.holds, workers=1)
    assert [j.value for j in report.jobs] == [{"found_none": True, "solved": True}] * 2


def _not_json_case():
    return [{"x": math.nan}]


@pytest.mark.parametrize("func, cases, inputs, refusal", [
    (lambda case: case, [{}], [], "func is a lambda"),
    (None, [{}], [], "func local is defined inside test_bad_input_is_refused_before_any_job"),
    (functools.partial(studies.cube), [{}], [], "func is a partial object"),
    (studies.cube, [{"x": 1}, {"x": {1, 2}}], [], "case 1['x'] is a set, not a JSON value"),
    (studies.cube, _not_json_case(), [], "case 0['x'] is nan, which JSON has no number for"),
    (studies.cube, [{1: "one"}], [], "case 0 has the key 1 (int): JSON keys are text"),
    (studies.cube, [{"name": "a", "x": 1}, {"name": "a", "x": 2}], [], "cases 0 and 1 are both named 'a'"),
    (studies.cube, [{"x": 1}], ["missing.kyrel"], "inputs file not found: "),
    (studies.cube, {"x": 1}, [], "cases must be a sequence of cases"),
], ids=["lambda", "local function", "partial", "set", "nan", "key", "names", "inputs", "one dict"])
def test_bad_input_is_refused_before_any_job(func, cases, inputs, refusal, tmp_path, installation):
    def local(case):
        return case
    results = tmp_path / "results"
    with pytest.raises((TypeError, ValueError, FileNotFoundError), match=re.escape(refusal)):
        batch.map_many(func or local, cases, installation=installation, results=results,
                       inputs=[tmp_path / i for i in inputs])
    assert not results.exists()


def test_command_line_study_from_a_table_and_its_refusals(tmp_path, temp_root, run_log):
    base = write_model(tmp_path / "base.kyrel", "plain", deck=False)
    cases = tmp_path / "cases.csv"
    cases.write_text("name,layers\nthin,0\nthick,3\n")
    results = tmp_path / "results"
    common = [*cli_installation(), "--workers", "2", "--no-progress", "--results", str(results),
              "--inputs", base]
    done = subprocess.run([sys.executable, "-m", "brennic_computer.batch", "map", "studies:variant",
                           str(cases), *common], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, **ENV, TMPDIR=str(temp_root)))
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(r"2 cases: 2 done \([\d.]+ s\)", done.stdout.splitlines()[0])
    assert [j.value for j in batch.open_campaign(results).jobs] == [{"LAYERS": 1}, {"LAYERS": 4}]

    bad_line = tmp_path / "bad.jsonl"
    bad_line.write_text('{"name": "a", "layers": 1}\n{"name": \n')
    for args, said in [(["studies:nothing", str(cases)], "studies has no nothing"),
                       (["nowhere:variant", str(cases)], "cannot import nowhere"),
                       (["studies", str(cases)], "must be MODULE:FUNCTION"),
                       (["studies:variant", str(bad_line)], "bad.jsonl line 2 is not JSON"),
                       (["studies:variant", str(tmp_path / "cases.txt")], "cases file not found")]:
        refused = subprocess.run([sys.executable, "-m", "brennic_computer.batch", "map", *args, *common],
                                 capture_output=True, text=True, timeout=60,
                                 env=dict(os.environ, **ENV, TMPDIR=str(temp_root)))
        assert refused.returncode == 2 and len(refused.stderr.splitlines()) == 1, refused.stderr
        assert said in refused.stderr, (args, refused.stderr)
    assert len(run_log()) == 2

    model = write_model(tmp_path / "m" / "m.kyrel", "plain")
    solved = subprocess.run([sys.executable, "-m", "brennic_computer.batch", *cli_installation(), "--solver",
                             "PipeStress", "--collect", "studies:collect_layers", "--no-progress",
                             "--results", str(tmp_path / "solved"), model], capture_output=True, text=True,
                            timeout=300, env=dict(os.environ, **ENV, TMPDIR=str(temp_root)))
    assert solved.returncode == 0, solved.stderr
    assert batch.open_campaign(tmp_path / "solved").jobs[0].value == {"LAYERS": 1, "solution": "Solution"}


@pytest.mark.campaign
def test_a_study_killed_half_way_loses_no_value_and_solves_nothing_twice(tmp_path, temp_root, run_log):
    base = write_model(tmp_path / "base.kyrel", "COST 300", deck=False)
    cases = tmp_path / "cases.jsonl"
    cases.write_text("".join(json.dumps(c) + "\n" for c in CASES))
    results = tmp_path / "results"
    command = [sys.executable, "-m", "brennic_computer.batch", "map", "studies:variant", str(cases),
               *cli_installation(), "--workers", "2", "--no-progress", "--results", str(results),
               "--inputs", base]
    env = dict(os.environ, **ENV, TMPDIR=str(temp_root))
    caller = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    committed: list[int] = []
    while time.monotonic() < deadline and len(committed) < 4:
        time.sleep(0.05)
        if (results / "campaign.db").exists():  # read back while the study runs
            committed = [j.index for j in batch.open_campaign(results).jobs if j.status == "solved"]
    caller.send_signal(signal.SIGKILL)
    caller.wait()
    with Journal(str(results), readonly=True) as journal:
        committed = [r["idx"] for r in journal.jobs("solved")]
    assert 4 <= len(committed) < len(CASES)
    time.sleep(2)  # the orphaned workers notice and end
    seen = len(run_log())
    rerun = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    assert rerun.returncode == 0, rerun.stderr
    assert set(started_cases(run_log()[seen:])).isdisjoint(committed)
    assert [j.value for j in batch.open_campaign(results).jobs] == \
        [{"LAYERS": c["layers"] + 1} for c in CASES]


def test_collect_gives_each_solved_model_a_value(tmp_path, installation, temp_root, monkeypatch):
    models = [write_model(tmp_path / name / f"{name}.kyrel", "plain") for name in ("one", "boom", "two")]
    results = tmp_path / "results"
    monkeypatch.chdir(tmp_path)   # the models given relative to it, the report's are absolute
    report = batch.solve_many([os.path.relpath(m) for m in models], "PipeStress", installation=installation,
                              results=results, workers=2, progress=False, collect=studies.collect_layers)
    assert [(j.status, j.value) for j in report.jobs] == [
        ("solved", {"LAYERS": 1, "solution": "Solution"}), ("failed", None),
        ("solved", {"LAYERS": 1, "solution": "Solution"})]
    assert report.jobs[1].error == "KeyError: 'no stress in boom.pipestress.out'"
    assert "in collect_layers" in report.jobs[1].traceback
    assert report.jobs[0].model == models[0] and report.rows()[0]["model"] == models[0]
    with open(results / "report.csv", newline="", encoding="utf-8") as f:
        assert [(r["status"], r["LAYERS"]) for r in csv.DictReader(f)] == \
            [("solved", "1"), ("failed", ""), ("solved", "1")]


def _resave_same_bytes(model):
    for path in (model, model.with_suffix(".fre")):
        data = path.read_bytes()
        path.write_bytes(data)


def _edit_deck(model):
    deck = model.with_suffix(".fre")
    deck.write_text(deck.read_text().replace("LAYER 0", "LAYER 0\nLAYER 1"))


def _add_thf(model):
    (model.parent / "loads.thf").write_text("THF\n")


def _reject(model):
    write_model(model, "REJECT")


def _edit_without_saving(model):
    """The model changed, its deck not written again."""
    model.write_text(model.read_text() + "LAYER 1\n")


# (name, what changes between the runs, the rerun's status and attempts (0: reused))
EDITS = [
    ("same", lambda model: None, "solved", 0),
    ("resaved", _resave_same_bytes, "solved", 0),
    ("deck", _edit_deck, "solved", 1),
    ("thf", _add_thf, "solved", 1),
    ("rejected", _reject, "no solution", 1),
    ("stale", _edit_without_saving, "failed", 0),
]


def test_a_solved_model_is_reused_only_while_all_it_was_solved_from_is_unchanged(
        tmp_path, installation, temp_root, run_log, capsys):
    models = [Path(write_model(tmp_path / name / f"{name}.kyrel", "plain")) for name, *_ in EDITS]
    results = tmp_path / "results"
    batch.solve_many(models, "PipeStress", installation=installation, results=results, workers=2,
                     progress=False)
    time.sleep(0.01)  # a write now is seen as a new modification time
    for model, (_, edit, *_) in zip(models, EDITS):
        edit(model)
    seen = len(run_log())
    capsys.readouterr()
    rerun = batch.solve_many(models, "PipeStress", installation=installation, results=results,
                             workers=2, progress=True)
    # The bar counts the jobs run now, apart from those reused, in the summary's words.
    bar = capsys.readouterr().err.replace("\r", "\n").splitlines()
    assert re.match(r"2 reused: 100%\S* 4/4 .*, 1 no solution, 1 failed\]", bar[-1]), bar[-3:]
    assert sorted(p.stem for p in run_log()[seen:]) == sorted(name for name, _, _, tries in EDITS if tries)
    for job, (name, _, status, attempts) in zip(rerun.jobs, EDITS):
        assert (job.status, job.attempts) == (status, attempts), (name, job.error)
        # the folder holds what the latest run produced, and nothing older
        left = sorted(p.name for p in (results / f"{job.index:04d}-{name}").glob("*")) \
            if (results / f"{job.index:04d}-{name}").exists() else []
        assert left == ([f"{name}.pipestress.out"] if status == "solved" else []), name


HERE = """
import os, sys
import brennic_computer as brc
from brennic_computer.batch import Installation, map_many

def thickened(case):
    model = brc.loadKyrel(os.path.abspath("base.kyrel"))
    for _ in range(case["layers"] * 2):
        brc.executeCommand(brc.createCommand("AddLayer", model))
    brc.saveKyrel(model, os.path.abspath("v.kyrel"))
    brc.solve(os.path.abspath("v.kyrel"), "PipeStress", False)
    text = open("conception.pipestress.out").read()
    return int(text.split("LAYERS ")[1].split()[0])

if __name__ == "__main__":
    report = map_many(thickened, {cases!r}, installation=Installation(*{installation!r}),
                      results={results!r}, inputs=[{base!r}], cluster={cluster!r}, progress=False)
    print([job.value for job in report.jobs])
"""


@pytest.mark.campaign
def test_a_study_on_a_dask_cluster_from_a_module_and_from_the_script(scheduler, hidden_workers, installation,
                                                                    tmp_path, monkeypatch):
    # The base model lies where the workers see an empty folder: it reaches them as data.
    base = write_model(tmp_path / "models" / "base.kyrel", "plain", deck=False)
    assert not any(scheduler.run(os.path.exists, base).values())
    cases = CASES[:4]
    report = batch.map_many(studies.variant, cases, installation=installation, cluster=scheduler,
                            results=tmp_path / "from-module", inputs=[base], progress=False)
    assert [j.value for j in report.jobs] == [{"LAYERS": c["layers"] + 1} for c in cases]
    assert (tmp_path / "from-module" / "0002-layers-02" / studies.RESULT).is_file()
    # Faults end their own jobs there too: a function that spins past its time is stopped.
    faults = batch.map_many(studies.faulty, [{"name": "spins", "fault": "spin"},
                                             {"name": "raises", "fault": "raise"}],
                            installation=installation, cluster=scheduler, timeout=3, progress=False)
    assert [(j.status, j.error) for j in faults.jobs] == [("timeout", "timed out after 3 s"),
                                                         ("failed", "ValueError: no good: raises")]

    script = tmp_path / "study.py"
    script.write_text(HERE.format(cases=cases, installation=(str(INSTALL), "Pelorin", str(SETTINGS),
                                                             str(DATA_SOURCES)),
                                  results=str(tmp_path / "from-script"), base=base,
                                  cluster=scheduler.scheduler.address))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, **ENV))
    assert (done.returncode, done.stdout) == (0, f"{[2 * c['layers'] + 1 for c in cases]}\n"), done.stderr

    # A module the workers cannot import is refused before any job, naming it.
    private = tmp_path / "private"
    private.mkdir()
    (private / "mine.py").write_text("def f(case):\n    return case\n")
    monkeypatch.syspath_prepend(str(private))
    import mine
    with pytest.raises(batch.campaign.Unreachable, match="the cluster's workers cannot load mine:f: .*"
                                                         "ModuleNotFoundError: No module named 'mine'"):
        batch.map_many(mine.f, cases, installation=installation, cluster=scheduler,
                       results=tmp_path / "private-results", progress=False)
    assert not (tmp_path / "private-results" / "report.json").exists()


STOPPED = """
from brennic_computer.batch import Installation, map_many
import studies

if __name__ == "__main__":
    map_many(studies.variant, {cases!r}, installation=Installation(*{installation!r}),
             results={results!r}, inputs=[{base!r}], workers=1, progress=False)
"""


# Under the sanitizers the interrupted command line once (in seven runs) printed its
# line and then did not end within two minutes; not yet explained, so not run there.
SANITIZED_HANG = pytest.mark.skipif(os.environ.get("BRC_SANITIZED") == "1",
                                    reason="an interrupted command line now and then outlives its "
                                           "interrupt under the sanitizers")


@pytest.mark.campaign
@pytest.mark.parametrize("door", ["api", pytest.param("command line", marks=SANITIZED_HANG)])
def test_ctrl_c_says_how_many_jobs_finished_once_the_reports_are_written(door, tmp_path, temp_root):
    base = write_model(tmp_path / "base.kyrel", "COST 400", deck=False)
    results = tmp_path / "results"
    if door == "api":
        script = tmp_path / "study.py"
        script.write_text(STOPPED.format(cases=CASES, base=base, results=str(results),
                                         installation=(str(INSTALL), "Pelorin", str(SETTINGS),
                                                       str(DATA_SOURCES))))
        command = [sys.executable, str(script)]
    else:
        cases = tmp_path / "cases.jsonl"
        cases.write_text("".join(json.dumps(c) + "\n" for c in CASES))
        command = [sys.executable, "-m", "brennic_computer.batch", "map", "studies:variant", str(cases),
                   *cli_installation(), "--workers", "1", "--no-progress", "--results", str(results),
                   "--inputs", base]
    # Ctrl-C at a terminal: SIGINT to the whole process group, the workers too.
    caller = subprocess.Popen(command, env=dict(os.environ, **ENV, TMPDIR=str(temp_root)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              start_new_session=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        report = results / "report.json"
        if report.exists() and len(json.loads(report.read_text())["jobs"]) >= 2:
            break
        time.sleep(0.05)
    os.killpg(caller.pid, signal.SIGINT)
    _, err = caller.communicate(timeout=120)
    finished = json.loads((results / "report.json").read_text())["jobs"]
    assert 2 <= len(finished) < len(CASES) and all(j["status"] == "solved" for j in finished)
    page = results / "report.html"
    if door == "api":
        assert err.count("Traceback") == 1 and "local.py" not in err, err
        assert err.rstrip().splitlines()[-1] == (
            f"brennic_computer.batch.campaign.Interrupted: interrupted: {len(finished)} of 12 jobs finished; "
            f"they are in {page}, and the same call again resumes the campaign")
    else:
        assert caller.returncode == 130
        assert err.splitlines() == [f"interrupted: {len(finished)} of 12 jobs finished; they are in {page}; "
                                    "the same command again resumes the campaign"]
