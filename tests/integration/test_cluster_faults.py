"""Campaigns through the faults real clusters have, across network namespaces: a TLS
scheduler, three worker machines whose workers a service loop starts again when they
end (as a service manager does) and set their sessions up as they start (the preload),
and the caller on the command line. Each fault is
injected at a random point of the campaign's progress (seeded; the seed is printed).

And the ways a process that loaded the runtime is asked to end, on loopback: each ends
with the status it was asked for, without the runtime's crash report or dump."""
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import DATA_SOURCES, INSTALL, SETTINGS
from test_batch import write_model

pytest.importorskip("brennic_computer.batch")
pytest.importorskip("distributed")
import netns_cluster as nc  # noqa: E402

MACHINES = {"worker1": 11, "worker2": 12, "worker3": 13}
MODELS = 15
CALLER_ENV = {"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s"}
SEED = int(os.environ.get("BRC_FAULT_SEED") or random.SystemRandom().randrange(10**6))


@pytest.fixture(scope="module")
def faults(tmp_path_factory):
    why = nc.missing()
    if why:
        pytest.skip(why)
    cluster = nc.Services(tmp_path_factory.mktemp("faults"), MACHINES, {
        "directory": str(INSTALL), "settings": str(SETTINGS), "data_sources": str(DATA_SOURCES)})
    made = list(cluster.net.namespaces)
    try:
        yield cluster
    finally:
        cluster.close()
    left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    assert not set(made) & set(left)


def campaign(cluster, results, models, *extra):
    """The command line's campaign in the caller's namespace."""
    pki = cluster.pki["caller"]
    return cluster.call([sys.executable, "-m", "brennic_computer.batch", "--installation", str(INSTALL),
                         "--settings", str(SETTINGS), "--data-sources", str(DATA_SOURCES), "--solver",
                         "PipeStress", "--cluster", cluster.address, "--tls-ca-file", pki[0], "--tls-cert",
                         pki[1], "--tls-key", pki[2], "--no-progress", "--results", str(results), *extra,
                         *models], f"{results.name}-{time.monotonic_ns()}", CALLER_ENV)


def committed(results):
    try:
        with sqlite3.connect(f"file:{results / 'campaign.db'}?mode=ro", uri=True, timeout=5) as db:
            return dict(db.execute("SELECT model, status FROM jobs WHERE status != ''"))
    except sqlite3.Error:
        return {}


def worker_logs(cluster):
    """Each machine's worker log from now on: a reader of what it adds."""
    logs = {name: cluster.root / f"{name}.log" for name in MACHINES}
    sizes = {name: log.stat().st_size if log.exists() else 0 for name, log in logs.items()}
    return lambda name: logs[name].read_bytes()[sizes[name]:].decode(errors="replace")


def log_from_now(log):
    """What a log file gets from now on: a reader."""
    size = log.stat().st_size if log.exists() else 0
    return lambda: log.read_bytes()[size:].decode(errors="replace")


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.2)


def restart_scheduler(cluster):
    cluster.kill_scheduler()
    time.sleep(3)
    cluster.start_scheduler()


def link_down(cluster, machine="worker2"):
    cluster.link(machine, up=False)
    time.sleep(30)
    cluster.link(machine, up=True)


def kill_caller(cluster, caller):
    os.killpg(caller.pid, signal.SIGKILL)
    caller.wait()
    started = time.monotonic()
    wait_for(lambda: not cluster.solver_programs(), 15, "solver programs outlived their caller by 15 s")
    return time.monotonic() - started


# (fault, what the caller ends with: "solved", "lost", "killed", "stopped" or "no workers")
FAULTS = [
    ("scheduler restarted after 3 s", "solved"),
    ("scheduler gone for good", "lost"),
    ("one machine of three cannot set up", "solved"),  # its installation hidden from the start
    ("one worker of three on one machine cannot set up", "solved"),  # the others share its machine
    ("a machine's link down 30 s", "solved"),
    ("a machine killed", "solved"),
    ("the caller killed", "killed"),
    ("every machine cannot set up", "stopped"),
    ("scheduler back and no worker returns", "no workers"),  # workers nobody starts again
    ("no worker at the start", "no workers"),
]
SETUP = f"setup failed: OSError: the installation {str(INSTALL)!r} is not valid"


def layout(fault):
    """Each machine's workers, each as whether its installation is hidden."""
    if "no worker at the start" in fault:
        return {}
    if "one worker of three" in fault:
        return {"worker1": [False, False, True]}
    return {name: ["every machine" in fault or "one machine" in fault and name == "worker3"]
            for name in MACHINES}


@pytest.mark.parametrize("fault, ends", FAULTS, ids=[f[0] for f in FAULTS])
def test_a_campaign_survives(faults, fault, ends, capsys):
    cluster = faults
    rng = random.Random(f"{SEED}-{fault}")
    with capsys.disabled():
        print(f"\n[{fault}: seed {SEED} (BRC_FAULT_SEED)]")
    tag = "".join(word[0] for word in fault.split())
    names = [f"{tag}{i:02d}" for i in range(MODELS)]
    # Killed with its caller, a long job would outlive it by far if nobody stopped it.
    costs = [20000 if i == 0 and ends == "killed" else rng.randrange(300, 800) for i in range(MODELS)]
    models = [write_model(cluster.root / "models" / tag / f"{n}.kyrel", f"COST {cost}")
              for n, cost in zip(names, costs)]
    results = cluster.root / f"results-{tag}"
    cluster.start_scheduler()
    added, scheduler_log = worker_logs(cluster), log_from_now(cluster.root / "scheduler.log")
    machines = layout(fault)
    for name, hidden in machines.items():
        for hide in hidden:
            cluster.start_machine(name, hide=INSTALL if hide else None, again="no worker returns" not in fault)
    workers = sum(len(hidden) for hidden in machines.values())
    try:
        # A cluster that is up: the caller says nothing of workers it does not wait for.
        wait_for(lambda: sum(added(name).count("Registered to:") for name in machines) >= workers, 60,
                 "the workers did not join their scheduler")
        reconnect = "10" if ends == "lost" else "120"
        caller, out, err = campaign(cluster, results, models, "--reconnect", reconnect,
                                    "--wait-for-workers", "5" if "at the start" in fault else "10")
        at = MODELS if ends == "stopped" or not machines else rng.randrange(2, MODELS // 2)
        wait_for(lambda: len(committed(results)) >= at or caller.poll() is not None, 240,
                 "the campaign made no progress")
        done, before = set(committed(results)), cluster.starts()
        restarts = fault.startswith("scheduler restarted") or "no worker returns" in fault
        if restarts:
            restart_scheduler(cluster)
        elif fault.startswith("scheduler gone"):
            cluster.kill_scheduler()
        elif "link down" in fault:
            link_down(cluster)
        elif "machine killed" in fault:
            cluster.kill_machine("worker2")
        elif "caller killed" in fault:
            kill_caller(cluster, caller)
        code = caller.wait(300)
        stdout, stderr = out.read_text(), err.read_text()
        assert "Traceback" not in stdout + stderr, stderr[-3000:]
        # Each worker sets its session up as it starts (again after its scheduler, its
        # link or the worker itself was lost), and no job sets one up; one that cannot
        # stays up, says why, and is left out as its first job fails: the jobs it took
        # before the caller knew (two per worker submitted at most) fail their set-up,
        # none after.
        for name, hidden in machines.items():
            log = added(name)
            assert log.count("set the session up as the worker started") == log.count("Start worker at:") > 0
            if any(hidden):
                assert "could not set the session up as the worker started: OSError: the installation" in log
            assert log.count("set the session up for job") == log.count("could not set the session up for job") \
                <= (2 * workers if any(hidden) else 0), log[-3000:]
        # The scheduler lost is said once, and its return once, and the caller's knocks
        # at its address while it was away left it no handshake cut short.
        lost = [f"lost the scheduler at {cluster.address}: waiting up to {reconnect} s for it"]
        said = [line.split(": submitting ")[0] for line in stderr.splitlines()
                if line.startswith(("lost the scheduler at", "back at the scheduler at"))]
        back = [f"back at the scheduler at {cluster.address}"]
        assert said == (lost + back if restarts else lost if fault.startswith("scheduler gone") else []), stderr
        caller_address = f"tls://{nc.address(21)}:"
        assert [line for line in scheduler_log().splitlines()
                if "handshake" in line and caller_address in line] == [], scheduler_log()[-3000:]
        assert "handshake" not in stderr, stderr
        jobs = committed(results)
        left_out = [line for line in stderr.splitlines() if line.startswith("left out")]
        waiting = [line for line in stderr.splitlines() if line.startswith("waiting for workers at")]
        if ends == "stopped":
            # As on one machine whose set-up fails: one line, exit 2, no job run.
            assert code == 2 and stderr.splitlines()[-1].startswith(
                "python -m brennic_computer.batch: error: every worker of the cluster was "
                f"left out: {SETUP} (every job would fail the same way; "), stderr
            assert sorted(left_out) == [f"left out the 1 worker on {nc.address(host)}: {SETUP}"
                                        for host in MACHINES.values()]
            with sqlite3.connect(results / "campaign.db") as db:
                assert set(db.execute("SELECT status, attempts FROM jobs")) == {("failed", 0)}
            assert not set(names) & set(cluster.starts())
            return
        # Nothing is blamed on a model: every job committed is solved.
        assert set(jobs.values()) <= {"solved"}, jobs
        if ends == "solved":
            assert code == 0, stderr[-3000:]
            assert stdout.splitlines()[-2].startswith(f"{MODELS} models: {MODELS} solved ("), stdout
            # Workers a service manager starts again may join after the caller is back.
            back = f"waiting for workers at {cluster.address}: the scheduler is back and no worker has joined it yet"
            assert waiting in ([], [f"{back} (up to 10 s)"] if "restarted" in fault else []), stderr
            bad = {"one machine": (13, "the 1 worker"), "one worker": (11, "1 of the 3 workers")}.get(
                " ".join(fault.split()[:2]))
            if bad is not None:
                host, count = bad
                assert left_out == [f"left out {count} on {nc.address(host)}: {SETUP}"], stderr
                with sqlite3.connect(results / "campaign.db") as db:
                    assert db.execute("SELECT count(*) FROM workers WHERE excluded LIKE ?", (
                        f"worker tls://{nc.address(host)}:% left out: setup failed:%",)).fetchone() == (1,)
                assert f"worker tls://{nc.address(host)}:" in (results / "report.html").read_text()
            else:
                assert left_out == []
        elif ends == "no workers":
            # Said at once, bounded, one line at the end; the rerun resumes.
            why = "none has joined the scheduler yet (up to 5 s)" if "at the start" in fault else \
                "the scheduler is back and no worker has joined it yet (up to 10 s)"
            assert waiting == [f"waiting for workers at {cluster.address}: {why}"], stderr
            assert code == 1, stderr[-3000:]
            assert stderr.splitlines()[-1].startswith(
                f"python -m brennic_computer.batch: error: no worker joined the scheduler at {cluster.address} "
                f"within {'5' if 'at the start' in fault else '10'} s: {len(jobs)} of {MODELS} jobs done, "), stderr
            assert stderr.splitlines()[-1].endswith("run the same command again once its workers are up to resume")
            assert (results / "report.html").exists() and (results / "report.csv").exists()
            for name in MACHINES:
                cluster.start_machine(name)
        elif ends == "lost":
            assert code == 1
            assert stderr.splitlines()[-1].startswith(
                f"python -m brennic_computer.batch: error: lost the scheduler at {cluster.address} "), stderr
            assert stderr.splitlines()[-1].endswith("remain; run the same command again to resume")
            assert (results / "report.html").exists() and (results / "report.csv").exists()
        else:
            assert code == -signal.SIGKILL
        # A job committed never runs again, in the same call...
        assert [m for m in done if cluster.starts().get(Path(m).stem) != before.get(Path(m).stem)] == []
        if ends != "solved":
            # ...nor in the rerun, on a cluster that is back, which finishes the campaign.
            done, before = set(committed(results)), cluster.starts()
            if cluster.scheduler_down():
                cluster.start_scheduler()
            rerun, out, err = campaign(cluster, results, models)
            assert rerun.wait(300) == 0, (out.read_text() + err.read_text())[-3000:]
            assert [m for m in done if cluster.starts().get(Path(m).stem) != before.get(Path(m).stem)] == []
        # Only the jobs in flight at the fault (two per worker at most) ran twice.
        starts = cluster.starts()
        assert all(starts.get(n, 0) >= 1 for n in names), starts
        assert len([n for n in names if starts.get(n, 0) > 1]) <= 2 * max(workers, 1), starts
        wait_for(lambda: not cluster.solver_programs(), 15, "solver programs left running")
    finally:
        cluster.stop_all()


# What the runtime leaves when it is ended from a thread it does not know.
RUNTIME_CRASH = ("Cannot enter GC unsafe region", "Native Crash Reporting", "Assertion at", "mono_crash")
ENV = {"PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
       "PYTHONWARNINGS": "ignore:Hosting Mono versions before", **CALLER_ENV}
# A script that starts the runtime on a thread of its own, as a Dask worker does on its
# job thread; the interpreter then ends on its main thread.
ON_A_THREAD = f"""
import sys, threading
def set_up():
    from brennic_computer import brennic_core as core
    core._settingsPath_, core._dataSourcesPath_ = {str(SETTINGS)!r}, {str(DATA_SOURCES)!r}
    assert core.setup_brennic_computer({str(INSTALL)!r}, core.BrennicModule.Pelorin) is True
thread = threading.Thread(target=set_up)
thread.start()
thread.join()
sys.exit(int(sys.argv[1]))
"""


def start_logged(command, log, cwd):
    with open(log, "wb") as out:
        return subprocess.Popen(command, cwd=cwd, env=dict(os.environ, **ENV), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)


def run_with_a_dask_worker(tmp_path, stop):
    """A loopback scheduler and one worker with the session preload, a campaign of two
    models through it, then the worker asked to end by `stop`: its status and log."""
    scheduler = start_logged([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                              "--port", "0", "--dashboard-address", "127.0.0.1:0"], tmp_path / "scheduler.log",
                             tmp_path)
    worker = None
    try:
        wait_for(lambda: "Scheduler at:" in (tmp_path / "scheduler.log").read_text(), 60, "no scheduler")
        address = (tmp_path / "scheduler.log").read_text().split("Scheduler at:", 1)[1].split()[0]
        worker = start_logged([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                               "--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0",
                               "--preload", "brennic_computer.batch.preload", "--installation", str(INSTALL),
                               "--settings", str(SETTINGS), "--data-sources", str(DATA_SOURCES)],
                              tmp_path / "worker.log", tmp_path)
        models = [write_model(tmp_path / "models" / f"m{i}.kyrel", "COST 200") for i in range(2)]
        solved = subprocess.run([sys.executable, "-m", "brennic_computer.batch", "--installation", str(INSTALL),
                                 "--solver", "PipeStress", "--cluster", address, "--no-progress", "--results",
                                 str(tmp_path / "results"), *models], cwd=tmp_path, env=dict(os.environ, **ENV),
                                capture_output=True, text=True, timeout=120)
        assert solved.returncode == 0, solved.stderr[-3000:]
        stop(scheduler, worker)
        return worker.wait(60), (tmp_path / "worker.log").read_text()
    finally:
        for process in (worker, scheduler):
            if process is not None and process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def scheduler_gone(scheduler, worker):
    os.killpg(scheduler.pid, signal.SIGKILL)  # the worker's nanny then closes it


def terminated(scheduler, worker):
    os.kill(worker.pid, signal.SIGTERM)  # as a service manager stops it


def local_campaign(tmp_path):
    models = [write_model(tmp_path / "models" / f"m{i}.kyrel", "COST 200") for i in range(3)]
    done = subprocess.run([sys.executable, "-m", "brennic_computer.batch", "--installation", str(INSTALL),
                           "--settings", str(SETTINGS), "--data-sources", str(DATA_SOURCES), "--solver",
                           "PipeStress", "--workers", "2", "--no-progress", "--results", str(tmp_path / "results"),
                           *models], cwd=tmp_path, env=dict(os.environ, **ENV, TMPDIR=str(tmp_path)),
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stderr


def script(status):
    def run(tmp_path):
        done = subprocess.run([sys.executable, "-c", ON_A_THREAD, str(status)], cwd=tmp_path,
                              env=dict(os.environ, **ENV), capture_output=True, text=True, timeout=120)
        return done.returncode, done.stderr
    return run


# (how the process is asked to end, how it is run, the status it must end with)
ENDINGS = [
    ("a Dask worker whose scheduler is gone", lambda tmp: run_with_a_dask_worker(tmp, scheduler_gone), 0),
    ("a Dask worker sent SIGTERM", lambda tmp: run_with_a_dask_worker(tmp, terminated), 0),
    ("a local campaign's workers", local_campaign, 0),
    ("a script that set up on a thread", script(0), 0),
    ("the same script exiting with status 3", script(3), 3),
]


@pytest.mark.parametrize("ending, run, status", ENDINGS, ids=[e[0] for e in ENDINGS])
def test_a_process_that_loaded_the_runtime_ends_cleanly(tmp_path, ending, run, status):
    code, printed = run(tmp_path)
    assert code == status, printed[-3000:]
    assert [sign for sign in RUNTIME_CRASH if sign in printed] == [], printed[-3000:]
    assert list(tmp_path.glob("mono_crash.*")) == []
