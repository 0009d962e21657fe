"""Campaigns: many models solved by worker processes (a local pool, or Dask workers
that see none of the caller's files), through the real bridge against the stand-in
installation, whose solver programs react to the model title (COST, HANG, ABORT,
REJECT, NORESULT, WARNING)."""
import csv
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

import pytest

from conftest import DATA_SOURCES, INSTALL, SETTINGS, STANDIN

batch = pytest.importorskip("brennic_computer.batch")

pytestmark = pytest.mark.skipif(not (INSTALL / "Extensions").exists(),
                                reason="stand-in installation not built")

UUID_NAME = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
ENV = {"PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
       "PYTHONWARNINGS": "ignore:Hosting Mono versions before"}


@pytest.fixture
def installation():
    return batch.Installation(str(INSTALL), settings=str(SETTINGS), data_sources=str(DATA_SOURCES))


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    """The temporary folder that the campaign and its workers use."""
    root = tmp_path / "temp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


@pytest.fixture
def mark(monkeypatch):
    """A variable that every worker and solver program of this test inherits."""
    value = uuid.uuid4().hex
    monkeypatch.setenv("BRENNIC_BATCH_TEST_MARK", value)
    return value


def processes_marked(value, wait=5.0):
    """Live processes that inherited the mark; a process killed a moment ago may take
    a little while to go."""
    deadline = time.monotonic() + wait
    while True:
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == os.getpid():
                continue
            try:
                state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[:2]
                command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
                # the caller's own multiprocessing helper lives as long as the caller
                if state[0] != "Z" and "resource_tracker" not in command and \
                        f"BRENNIC_BATCH_TEST_MARK={value}".encode() in (entry / "environ").read_bytes():
                    found.append((int(entry.name), state, command[:120]))
            except OSError:
                pass
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def left_in(root):
    return sorted(p.name for p in root.iterdir()
                  if p.name.startswith("brennic-batch-") or UUID_NAME.fullmatch(p.name))


def write_model(path, title, module="Pelorin", deck=True):
    """A model file (and, unless told otherwise, its input deck) as the stand-in reads them."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"BRENNIC-KYREL 1\nMODULE {module}\nTITLE {title}\nLAYER 0\n", encoding="utf-8")
    if deck:
        path.with_suffix(".fre").write_text(f"BRENNIC-FRE 1\nTITLE {title}\nLAYER 0\n", encoding="utf-8")
    return str(path)


# (folder/name, module, title, deck written beforehand, status, outputs, error)
MIXED = [
    ("a/line", "Pelorin", "plain", False, "solved", {"conception.fre", "conception.pipestress.out"}, ""),
    ("b/line", "Pelorin", "plain", True, "solved", {"line.pipestress.out"}, ""),
    ("reject/reject", "Pelorin", "REJECT", True, "no solution", set(), "pipestress: input rejected"),
    ("noresult/noresult", "Pelorin", "NORESULT", True, "no solution", set(), ""),
    ("warning/warning", "Pelorin", "WARNING", True, "solved", {"warning.pipestress.out"}, ""),
    ("hang/hang", "Pelorin", "HANG", True, "timeout", set(), "timed out after"),
    ("abort/abort", "Pelorin", "ABORT", True, "worker died", set(), "worker died: exit code 134"),
    ("frame/frame", "Strovane", "frame", False, "solved", {"frame.aster.out"}, ""),
    ("missing/missing", None, None, False, "failed", set(), "Invalid filename"),
]
TIMEOUT = 8  # a HANG costs this much; ordinary jobs take well under a second


@pytest.fixture
def mixed(tmp_path):
    models = []
    for name, module, title, deck, *_ in MIXED:
        path = tmp_path / "models" / f"{name}.kyrel"
        models.append(str(path) if module is None else write_model(path, title, module, deck))
    return models


def check_mixed(report, models, results, died="worker died: exit code 134", reruns_of_others=False):
    statuses = [job.status for job in report.jobs]
    assert statuses == [case[4] for case in MIXED], [(j.status, j.error) for j in report.jobs]
    for job, model, (name, _, _, _, _, outputs, error) in zip(report.jobs, models, MIXED):
        assert (job.model, job.solver) == (model, "PipeStress")
        folder = results / f"{job.index:04d}-{Path(name).name}"
        assert {Path(p).name for p in job.outputs} == outputs, name
        assert all(Path(p).parent == folder and Path(p).is_file() for p in job.outputs)
        assert (died if job.status == "worker died" else error) in job.error, (name, job.error)
        if job.status == "worker died" or not reruns_of_others:
            assert job.attempts == (2 if job.status == "worker died" else 1), name
        else:
            assert job.attempts >= 1, name
    solved = report.jobs[0]
    assert solved.worker.rsplit(":", 1)[1].isdigit() and solved.seconds > 0
    result = next(p for p in solved.outputs if p.endswith(".out"))
    assert "TITLE plain" in Path(result).read_text()
    assert report.jobs[-1].printed[-1:] == ["Invalid filename"]
    assert (report.solved, report.failed) == (4, 5)

    saved = json.loads((results / "report.json").read_text())
    assert [j["status"] for j in saved["jobs"]] == statuses
    assert saved["jobs"][0]["fingerprint"]["sha256"]
    with open(results / "report.csv", newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    assert [(int(r["index"]), r["status"]) for r in rows] == list(enumerate(statuses))


def test_mixed_campaign_on_two_local_workers(installation, mixed, tmp_path, temp_root, mark):
    results = tmp_path / "results"
    report = batch.solve_many(mixed, "PipeStress", installation=installation, results=results,
                              workers=2, timeout=TIMEOUT, retries=1, progress=False)
    check_mixed(report, mixed, results)
    assert left_in(temp_root) == []
    assert processes_marked(mark) == []


def test_refusals_before_anything_starts(installation, tmp_path):
    with pytest.raises(ValueError, match=re.escape("Invalid solver name. use 'Aster' or 'PipeStress'.")):
        batch.solve_many([], "aster", installation=installation)
    with pytest.raises(ValueError, match="sandbox=True"):
        batch.solve_many([], "Aster", installation=installation, sandbox=False, cluster="tcp://127.0.0.1:1")
    with pytest.raises(ValueError, match="unknown module"):
        batch.Installation(str(INSTALL), "Pipes")
    assert batch.Installation(str(INSTALL), "Strovane").module == "Strovane"


def test_a_setup_that_fails_is_the_jobs_failure(tmp_path, temp_root):
    model = write_model(tmp_path / "m" / "line.kyrel", "plain")
    report = batch.solve_many([model], "Aster", workers=1, progress=False,
                              installation=batch.Installation(str(tmp_path / "nowhere"),
                                                              settings=str(SETTINGS)))
    (job,) = report.jobs
    assert (job.status, job.attempts) == ("failed", 1)
    assert job.error.startswith("setup failed: FileNotFoundError")
    assert left_in(temp_root) == []


def test_rerun_skips_what_was_solved_and_solves_a_changed_model(installation, tmp_path, temp_root):
    models = [write_model(tmp_path / "m" / f"{name}.kyrel", name) for name in ("one", "two")]
    results = tmp_path / "results"
    first = batch.solve_many(models, "PipeStress", installation=installation, results=results,
                             workers=1, progress=False)
    assert [(j.status, j.attempts) for j in first.jobs] == [("solved", 1)] * 2

    again = batch.solve_many(models, "PipeStress", installation=installation, results=results,
                             workers=1, progress=False)
    assert [(j.status, j.attempts) for j in again.jobs] == [("solved", 0)] * 2
    assert [j.outputs for j in again.jobs] == [j.outputs for j in first.jobs]

    # Same size, same modification time: only the recorded hash tells the change.
    stat = os.stat(models[1])
    write_model(models[1], "TWO")
    os.utime(models[1], ns=(stat.st_atime_ns, stat.st_mtime_ns))
    changed = batch.solve_many(models, "PipeStress", installation=installation, results=results,
                               workers=1, progress=False)
    assert [(j.status, j.attempts) for j in changed.jobs] == [("solved", 0), ("solved", 1)]
    assert "TITLE TWO" in Path(changed.jobs[1].outputs[0]).read_text()
    saved = json.loads((results / "report.json").read_text())
    assert [j["attempts"] for j in saved["jobs"]] == [0, 1]


def test_in_place_models_sharing_a_folder_never_overlap(installation, tmp_path, temp_root, monkeypatch):
    log = tmp_path / "runs.log"
    monkeypatch.setenv("BRENNIC_STANDIN_RUN_LOG", str(log))
    models = [write_model(tmp_path / "shared" / f"m{i}.kyrel", "COST 150") for i in range(4)]
    models += [write_model(tmp_path / f"own{i}" / "m.kyrel", "COST 150") for i in range(2)]
    report = batch.solve_many(models, "PipeStress", installation=installation, sandbox=False,
                              results=tmp_path / "results", workers=2, progress=False)
    assert [j.status for j in report.jobs] == ["solved"] * 6
    # in place, what the run wrote beside the model is what comes back
    assert [Path(p).name for p in report.jobs[0].outputs] == ["m0.pipestress.out"]

    running = set()
    for line in log.read_text().splitlines():
        event, deck = line.split(" ", 1)
        folder = os.path.dirname(deck)
        if event == "start":
            assert folder not in running, f"two runs at once in {folder}"
            running.add(folder)
        else:
            running.discard(folder)
    assert len(log.read_text().splitlines()) == 12


def run_cli(*args, temp_root):
    return subprocess.run([sys.executable, "-m", "brennic_computer.batch", *args], capture_output=True,
                          text=True, env=dict(os.environ, **ENV, TMPDIR=str(temp_root)), timeout=300)


def cli_installation():
    return ["--installation", str(INSTALL), "--settings", str(SETTINGS),
            "--data-sources", str(DATA_SOURCES)]


def test_command_line_solves_a_folder_and_ends_with_its_problems(tmp_path, temp_root):
    write_model(tmp_path / "plant" / "line.kyrel", "plain")
    write_model(tmp_path / "plant" / "sub" / "bad.kyrel", "REJECT")
    write_model(tmp_path / "plant" / "noresult" / "empty.kyrel", "NORESULT")
    # changed after its deck was written, without being saved through the module
    edited = write_model(tmp_path / "plant" / "edited" / "edited.kyrel", "plain")
    deck_time = os.stat(Path(edited).with_suffix(".fre")).st_mtime_ns
    os.utime(edited, ns=(deck_time + 10**9, deck_time + 10**9))
    (tmp_path / "plant" / "notes.txt").write_text("not a model")
    results = tmp_path / "results"
    done = run_cli(*cli_installation(), "--solver", "PipeStress", "--workers", "2", "--no-progress",
                   "--results", str(results), str(tmp_path / "plant"), temp_root=temp_root)
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stdout.splitlines() == [
        done.stdout.splitlines()[0],
        "  no solution, 1 job: pipestress: input rejected",
        f"      {tmp_path / 'plant' / 'sub' / 'bad.kyrel'}",
        "  no solution, 1 job: the solver printed nothing and wrote no result file",
        f"      {tmp_path / 'plant' / 'noresult' / 'empty.kyrel'}",
        "  failed, 1 job: deck older than the model: it was changed without being saved through the module...",
        f"      {edited}",
        f"report: {results / 'report.html'} (every job, errors in full: {results / 'report.csv'})"]
    assert re.fullmatch(r"4 models: 1 solved; 2 no solution, 1 failed \([\d.]+ s\)",
                        done.stdout.splitlines()[0])
    # the stale model was never solved, and the page shows it among the problems
    assert not (results / "0001-edited").exists()
    assert "deck older than the model" in (results / "report.html").read_text()

    table = run_cli(*cli_installation(), "--solver", "PipeStress", "--workers", "2", "--no-progress",
                    "--table", "--results", str(results), str(tmp_path / "plant"), temp_root=temp_root)
    lines = table.stdout.splitlines()
    assert lines[0].split() == ["#", "status", "seconds", "tries", "model", "error"]
    assert [line.split()[:2] for line in lines[1:5]] == [["0", "failed"], ["1", "solved"], ["2", "no"],
                                                         ["3", "no"]]
    assert lines[2].split()[4].endswith("line.kyrel") and "input rejected" in lines[4]
    assert lines[5].startswith("4 models: 1 solved before and skipped, 0 now; 2 no solution, 1 failed")
    assert left_in(temp_root) == []


def test_command_line_exit_statuses(tmp_path, temp_root, capsys):
    model = write_model(tmp_path / "m" / "line.kyrel", "plain")
    common = cli_installation() + ["--results", str(tmp_path / "results")]
    assert batch.main(common + ["--solver", "Aster", "--workers", "1", model]) == 0
    assert capsys.readouterr().out.startswith("1 model: 1 solved (")

    for bad in (["--solver", "aster", model],
                ["--solver", "Aster", "--workers", "0", model],
                ["--solver", "Aster", "--in-place", "--cluster", "tcp://127.0.0.1:1", model],
                ["--solver", "Aster", "--workers", "2", "--cluster", "tcp://127.0.0.1:1", model],
                ["--solver", "Aster"],
                ["--solver", "Aster", str(tmp_path / "results")]):
        assert batch.main(common + bad) == 2, bad
        captured = capsys.readouterr()
        assert captured.out == "" and len(captured.err.splitlines()) == 1, (bad, captured.err)
        assert captured.err.startswith("python -m brennic_computer.batch: error: ")
    assert batch.main(["--installation", str(tmp_path / "nowhere"), "--solver", "Aster",
                       "--results", str(tmp_path / "r"), model]) == 2
    assert "installation directory not found" in capsys.readouterr().err


SCRIPT = """
from brennic_computer import BrennicModule
from brennic_computer.batch import Installation, solve_many

def campaign():
    installation = Installation({install!r}, BrennicModule.Pelorin, settings={settings!r},
                                data_sources={data_sources!r})
    report = solve_many({models!r}, "PipeStress", installation=installation, results={results!r},
                        workers=2)
    print(report.solved, report.failed)
"""


@pytest.mark.parametrize("guarded", [True, False], ids=["guarded", "without the guard"])
def test_a_script_campaign_keeps_the_runtime_quiet_and_asks_for_the_guard(tmp_path, temp_root, guarded):
    models = [write_model(tmp_path / "m" / f"m{i}.kyrel", "plain") for i in range(3)]
    results = tmp_path / "results"
    script = tmp_path / "script.py"
    script.write_text(SCRIPT.format(install=str(INSTALL), settings=str(SETTINGS), data_sources=str(DATA_SOURCES),
                                    models=models, results=str(results))
                      + ('if __name__ == "__main__":\n    campaign()\n' if guarded else "campaign()\n"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}   # as a user runs it
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300,
                          env=dict(env, PYTHONPATH=ENV["PYTHONPATH"], TMPDIR=str(temp_root)))
    if not guarded:
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr.splitlines() == [f"error: {batch.jobs.MAIN_GUARD}"]
        assert 'if __name__ == "__main__":' in done.stderr
        return
    assert (done.returncode, done.stdout, done.stderr) == (0, "3 0\n", "")
    # What the runtime says as it starts depends on its release (older Mono warns,
    # newer says nothing): asked of a fresh interpreter here, as the script was run.
    asked = subprocess.run([sys.executable, "-c", "import json, brennic_computer as b; b.brennic_core; "
                            "print(json.dumps(b._runtime_said))"], capture_output=True, text=True,
                           timeout=120, env=dict(env, PYTHONPATH=ENV["PYTHONPATH"]), check=True)
    said = json.loads(asked.stdout)
    # That, whatever it is, is in the journal for the caller and for each worker (which
    # imported the script's top level again); the caller's row is there even when the
    # runtime said nothing.
    from brennic_computer.batch.journal import CALLER, Journal
    with Journal(str(results)) as journal:
        workers = journal.workers()
    callers = [w for w in workers if w["name"].startswith(CALLER)]
    assert len(callers) == 1 and len(workers) >= 2   # a worker reports with its first job
    assert callers[0]["printed"] == said
    assert all(line in w["printed"] for w in workers for line in said)
    assert left_in(temp_root) == []


@pytest.mark.campaign
def test_campaign_killed_half_way_keeps_the_report_of_what_finished(tmp_path, temp_root, mark):
    models = [write_model(tmp_path / "m" / f"m{i}.kyrel", "COST 400") for i in range(12)]
    results = tmp_path / "results"
    env = dict(os.environ, **ENV, TMPDIR=str(temp_root))
    caller = subprocess.Popen([sys.executable, "-m", "brennic_computer.batch", *cli_installation(),
                               "--solver", "PipeStress", "--workers", "1", "--no-progress",
                               "--results", str(results), *models],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    report = results / "report.json"
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if report.exists() and len(json.loads(report.read_text())["jobs"]) >= 3:
            break
        time.sleep(0.05)
    caller.send_signal(signal.SIGKILL)
    caller.wait()
    finished = json.loads(report.read_text())["jobs"]
    assert 3 <= len(finished) < len(models)
    assert all(j["status"] == "solved" and Path(j["outputs"][0]).is_file() for j in finished)
    # The orphaned worker notices that its caller is gone and ends.
    assert processes_marked(mark, wait=30) == []

    # What the killed campaign finished is not solved again; its leftovers are swept.
    rerun = batch.solve_many(models, "PipeStress", results=results, workers=1, progress=False,
                             installation=batch.Installation(str(INSTALL), settings=str(SETTINGS),
                                                             data_sources=str(DATA_SOURCES)))
    assert rerun.solved == len(models)
    assert sum(j.attempts == 0 for j in rerun.jobs) == len(finished)
    assert left_in(temp_root) == []


@pytest.fixture
def scheduler():
    """A Dask scheduler on loopback that lets a task kill its worker once, then gives up
    (retries=1, as the local runs use), and hands a worker one task at a time, so that
    no task waits on a worker that another task takes down."""
    distributed = pytest.importorskip("distributed")
    import dask
    with dask.config.set({"distributed.scheduler.allowed-failures": 1,
                          "distributed.scheduler.worker-saturation": 1.0}):
        cluster = distributed.LocalCluster(n_workers=0, processes=True, host="127.0.0.1",
                                           scheduler_port=0, dashboard_address=None)
    with cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture
def hidden_workers(scheduler, tmp_path, mark):
    """Two one-thread Dask workers in a mount namespace of their own, where an empty
    tmpfs lies over the caller's model folder: they work only on what is shipped."""
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs unshare and root")
    hidden = tmp_path / "models"
    hidden.mkdir(exist_ok=True)
    temp = tmp_path / "worker-temp"
    temp.mkdir()
    command = ["unshare", "--mount", "sh", "-c", 'mount -t tmpfs tmpfs "$0" && exec "$@"', str(hidden),
               sys.executable, "-m", "distributed.cli.dask_worker", scheduler.scheduler.address,
               "--nthreads", "1", "--nworkers", "1", "--host", "127.0.0.1", "--no-dashboard"]
    env = dict(os.environ, **ENV, TMPDIR=str(temp))
    workers = [subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for _ in range(2)]
    try:
        scheduler.wait_for_workers(2, timeout=120)
        yield temp
    finally:
        for worker in workers:
            worker.terminate()
        for worker in workers:
            worker.wait(timeout=60)


@pytest.mark.campaign
def test_mixed_campaign_on_dask_workers_that_share_no_disk(scheduler, hidden_workers, mixed,
                                                           installation, tmp_path, mark):
    assert scheduler.run(os.path.exists, mixed[0]) == {w: False for w in scheduler.scheduler_info()["workers"]}
    results = tmp_path / "results"
    report = batch.solve_many(mixed, "PipeStress", installation=installation, results=results,
                              cluster=scheduler, timeout=TIMEOUT, progress=False)
    # A worker that dies may take the news of its previous task's end with it, and
    # the scheduler then runs that task again: only the dying job's count is exact.
    check_mixed(report, mixed, results, died="worker died: ", reruns_of_others=True)
    assert left_in(hidden_workers) == []
    hung = [p for p in processes_marked(mark) if "sleep" in p[2] or "pipestress" in p[2]]
    assert hung == []


@pytest.mark.campaign
def test_a_worker_preloaded_for_another_installation_sets_up_the_campaigns(scheduler, installation, tmp_path):
    """The job's own check decides which session it needs: a worker whose preload could
    not set up (an empty installation here) stays up, and its job sets up the
    campaign's installation and solves."""
    empty = tmp_path / "elsewhere"
    empty.mkdir()
    log = tmp_path / "worker.log"
    command = [sys.executable, "-m", "distributed.cli.dask_worker", scheduler.scheduler.address,
               "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard",
               "--preload", "brennic_computer.batch.preload", "--installation", str(empty),
               "--settings", str(SETTINGS), "--data-sources", str(DATA_SOURCES)]
    with open(log, "wb") as out:
        worker = subprocess.Popen(command, env=dict(os.environ, **ENV, TMPDIR=str(tmp_path)),
                                  stdout=out, stderr=subprocess.STDOUT)
    try:
        scheduler.wait_for_workers(1, timeout=120)
        model = write_model(tmp_path / "m" / "line.kyrel", "plain")
        report = batch.solve_many([model], "PipeStress", installation=installation,
                                  results=tmp_path / "results", cluster=scheduler, progress=False)
        assert report.solved == 1
    finally:
        worker.terminate()
        worker.wait(timeout=60)
    said = log.read_text(errors="replace")
    assert f"could not set the session up as the worker started: OSError: the installation {str(empty)!r}" in said
    assert re.search(rf"set the session up for job \d+ in [\d.]+ s \(installation {re.escape(str(INSTALL))},", said)


def test_a_slow_set_up_is_not_counted_in_the_jobs_time_limit(monkeypatch, installation, tmp_path):
    """A Dask worker sets its session up in its first job: a set-up that takes longer
    than the time limit (a loaded machine) must not come back as the model's timeout."""
    from brennic_computer.batch import worker
    ready = []
    stopped = []

    def slow_set_up(chosen, early=""):
        time.sleep(1.0)
        ready.append(chosen)
        return 1.0

    def solve(model, job, outcome, printed):
        outcome["status"] = "solved"
    # Doubles for what would act on the test process itself: its set-up, its hold on
    # the programs it starts, and stopping them.
    monkeypatch.setattr(worker, "_init_worker", lambda temp_root, *rest: None)
    monkeypatch.setattr(worker, "_ready", lambda chosen: bool(ready))
    monkeypatch.setattr(worker, "_quiet_set_up", slow_set_up)
    monkeypatch.setattr(worker, "_solve", solve)
    monkeypatch.setattr(worker, "_stop_programs", lambda: stopped.append(1) or 0)
    model = write_model(tmp_path / "m" / "line.kyrel", "plain")
    outcome = worker._run_job({"index": 0, "model": model, "installation": installation,
                               "sandbox": True, "timeout": 0.3})
    assert (outcome["status"], outcome["error"], stopped) == ("solved", "", [])


def test_dask_workers_with_more_than_one_thread_are_refused(installation, tmp_path):
    distributed = pytest.importorskip("distributed")
    model = write_model(tmp_path / "m" / "line.kyrel", "plain")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address=None) as cluster:
        with pytest.raises(ValueError, match=r"one-thread process .* \(2 threads\)"):
            batch.solve_many([model], "Aster", installation=installation, cluster=cluster.scheduler_address)
