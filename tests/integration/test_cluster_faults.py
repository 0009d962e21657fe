"""Campaigns through the faults real clusters have, across network namespaces: a TLS
scheduler, three worker machines whose workers a service loop starts again when they
end (as a service manager does) and set their sessions up as they start (the preload),
and the caller on the command line. Each fault is
injected at a random point of the campaign's progress (seeded; the seed is printed)."""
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


# (fault, what the caller ends with: "solved", "lost" or "killed")
FAULTS = [
    ("scheduler restarted after 3 s", "solved"),
    ("scheduler gone for good", "lost"),
    ("one machine of three cannot set up", "solved"),  # its installation hidden from the start
    ("a machine's link down 30 s", "solved"),
    ("a machine killed", "solved"),
    ("the caller killed", "killed"),
    ("every machine cannot set up", "stopped"),
]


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
    added = worker_logs(cluster)
    broken = [name for name in MACHINES if "every machine" in fault or "cannot set up" in fault and name == "worker3"]
    for name in MACHINES:
        cluster.start_machine(name, hide=INSTALL if name in broken else None)
    try:
        caller, out, err = campaign(cluster, results, models, "--reconnect", "10" if ends == "lost" else "120")
        at = rng.randrange(2, MODELS // 2) if ends != "stopped" else MODELS
        wait_for(lambda: len(committed(results)) >= at or caller.poll() is not None, 240,
                 "the campaign made no progress")
        done, before = set(committed(results)), cluster.starts()
        if fault.startswith("scheduler restarted"):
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
        # stays up, says why, and its machine is left out as its first job fails.
        for name in MACHINES:
            log = added(name)
            if name in broken:
                assert "could not set the session up as the worker started: OSError: the installation" in log
            else:
                assert log.count("set the session up as the worker started") == log.count("Start worker at:") > 0
                assert "set the session up for job" not in log, log[-3000:]
        jobs = committed(results)
        if ends == "stopped":
            # As on one machine whose set-up fails: one line, exit 2, no job run.
            setup = f"setup failed: OSError: the installation {str(INSTALL)!r} is not valid"
            assert code == 2 and stderr.splitlines()[-1].startswith(
                "python -m brennic_computer.batch: error: every worker machine of the cluster was "
                f"left out: {setup} (every job would fail the same way; "), stderr
            assert sorted(line for line in stderr.splitlines() if line.startswith("left out")) == [
                f"left out worker machine {nc.address(host)}: {setup}" for host in MACHINES.values()]
            with sqlite3.connect(results / "campaign.db") as db:
                assert set(db.execute("SELECT status, attempts FROM jobs")) == {("failed", 0)}
            assert not set(names) & set(cluster.starts())
            return
        # Nothing is blamed on a model: every job committed is solved.
        assert set(jobs.values()) <= {"solved"}, jobs
        if ends == "solved":
            assert code == 0, stderr[-3000:]
            assert stdout.splitlines()[-2].startswith(f"{MODELS} models: {MODELS} solved ("), stdout
            left_out = [line for line in stderr.splitlines() if line.startswith("left out worker machine")]
            if "cannot set up" in fault:
                assert left_out == [f"left out worker machine {nc.address(13)}: setup failed: OSError: "
                                    f"the installation {str(INSTALL)!r} is not valid"], stderr
                with sqlite3.connect(results / "campaign.db") as db:
                    assert db.execute("SELECT count(*) FROM workers WHERE excluded LIKE ?",
                                      (f"machine {nc.address(13)} left out: setup failed:%",)).fetchone() == (1,)
                assert f"machine {nc.address(13)} left out" in (results / "report.html").read_text()
            else:
                assert left_out == []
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
            assert rerun.wait(300) == 0, err.read_text()[-3000:]
            assert [m for m in done if cluster.starts().get(Path(m).stem) != before.get(Path(m).stem)] == []
        # Only the jobs in flight at the fault (two per worker at most) ran twice.
        starts = cluster.starts()
        assert all(starts.get(n, 0) >= 1 for n in names), starts
        assert len([n for n in names if starts.get(n, 0) > 1]) <= 2 * len(MACHINES), starts
        wait_for(lambda: not cluster.solver_programs(), 15, "solver programs left running")
    finally:
        cluster.stop_all()
