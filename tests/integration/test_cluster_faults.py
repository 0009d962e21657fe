"""Campaigns through the faults real clusters have, across network namespaces: a TLS
scheduler, three worker machines whose workers a service loop starts again when they
end (as a service manager does), and the caller on the command line. Each fault is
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

SCHEDULER = f"tls://{nc.address(1)}:8786"
MACHINES = {"worker1": 11, "worker2": 12, "worker3": 13}
MODELS = 15
# The README's scheduler settings.
SCHEDULER_ENV = {"DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "1",
                 "DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION": "1.0",
                 "DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL": "15s", **nc.QUIET}
CALLER_ENV = {"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s"}
SEED = int(os.environ.get("BRC_FAULT_SEED") or random.SystemRandom().randrange(10**6))


class FaultCluster:
    def __init__(self, root, net, pki, namespaces):
        self.root, self.net, self.pki, self.namespaces = root, net, pki, namespaces
        self.run_log = root / "runs.log"
        self.scheduler = None
        self.services = {}

    def start_scheduler(self):
        self.scheduler = self.net.start(self.namespaces["scheduler"], nc.scheduler_command(
            1, 8786, self.pki["scheduler"]), nc.dask_env(SCHEDULER_ENV), log=self.root / "scheduler.log")

    def start_machine(self, name, hide=None):
        """A worker machine: its worker under a loop that starts it again when it ends."""
        command = ["sh", "-c", 'while :; do "$@"; sleep 1; done', "sh",
                   *nc.worker_command(SCHEDULER, MACHINES[name], self.pki[name])]
        env = nc.dask_env({"TMPDIR": str(self.root / "worker-temp"),
                           "BRENNIC_STANDIN_RUN_LOG": str(self.run_log), **nc.QUIET})
        self.services[name] = self.net.start(self.namespaces[name], command, env, hide=hide,
                                             log=self.root / f"{name}.log")

    def kill_machine(self, name):
        for pid in self.net.pids(self.namespaces[name]):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.services.pop(name).wait(10)

    def stop_all(self):
        for name in list(self.services):
            self.kill_machine(name)
        if self.scheduler is not None:
            self.net.stop(self.scheduler, grace=0)
            self.scheduler = None

    def caller(self, results, models, *extra):
        command = [sys.executable, "-m", "brennic_computer.batch", "--installation", str(INSTALL),
                   "--settings", str(SETTINGS), "--data-sources", str(DATA_SOURCES), "--solver",
                   "PipeStress", "--cluster", SCHEDULER, "--tls-ca-file", self.pki["caller"][0],
                   "--tls-cert", self.pki["caller"][1], "--tls-key", self.pki["caller"][2],
                   "--no-progress", "--results", str(results), *extra, *models]
        out = self.root / f"{results.name}-{time.monotonic_ns()}.out"
        err = out.with_suffix(".err")
        process = subprocess.Popen(["ip", "netns", "exec", self.namespaces["caller"], *command],
                                   env=nc.dask_env(CALLER_ENV), stdout=open(out, "wb"),
                                   stderr=open(err, "wb"), start_new_session=True)
        self.net.processes.append(process)
        return process, out, err

    def solver_programs(self):
        found = []
        for name in MACHINES:
            for pid in self.net.pids(self.namespaces[name]):
                try:
                    command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
                except OSError:
                    continue
                if "/Solvers/" in command:
                    found.append(command[:160])
        return found

    def starts(self):
        """How many times each model's solver program started, by model stem."""
        counts = {}
        lines = self.run_log.read_text().splitlines() if self.run_log.exists() else []
        for line in lines:
            if line.startswith("start "):
                stem = Path(line[6:]).stem
                counts[stem] = counts.get(stem, 0) + 1
        return counts


@pytest.fixture(scope="module")
def faults(tmp_path_factory):
    why = nc.missing()
    if why:
        pytest.skip(why)
    root = tmp_path_factory.mktemp("faults")
    (root / "worker-temp").mkdir()
    pki = nc.make_pki(root / "pki", ["scheduler", *MACHINES, "caller"])
    net = nc.Network()
    try:
        namespaces = {role: net.add(role, host) for role, host in
                      (("scheduler", 1), *MACHINES.items(), ("caller", 21))}
        yield FaultCluster(root, net, pki, namespaces)
    finally:
        made = list(net.namespaces)
        net.close()
    left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    assert not set(made) & set(left)


def committed(results):
    try:
        with sqlite3.connect(f"file:{results / 'campaign.db'}?mode=ro", uri=True, timeout=5) as db:
            return dict(db.execute("SELECT model, status FROM jobs WHERE status != ''"))
    except sqlite3.Error:
        return {}


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.2)


def kill_scheduler(cluster):
    cluster.net.stop(cluster.scheduler, grace=0)


def restart_scheduler(cluster):
    kill_scheduler(cluster)
    time.sleep(3)
    cluster.start_scheduler()


def link_down(cluster, machine="worker2"):
    port = f"p{MACHINES[machine]}"
    subprocess.run(["ip", "-n", cluster.net.hub, "link", "set", port, "down"], check=True)
    time.sleep(30)
    subprocess.run(["ip", "-n", cluster.net.hub, "link", "set", port, "up"], check=True)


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
    models = [write_model(cluster.root / "models" / tag / f"{n}.kyrel", f"COST {rng.randrange(300, 800)}")
              for n in names]
    results = cluster.root / f"results-{tag}"
    cluster.start_scheduler()
    for name in MACHINES:
        broken = "every machine" in fault or "cannot set up" in fault and name == "worker3"
        cluster.start_machine(name, hide=INSTALL if broken else None)
    try:
        caller, out, err = cluster.caller(results, models, "--reconnect", "10" if ends == "lost" else "120")
        at = rng.randrange(2, MODELS // 2) if ends != "stopped" else MODELS
        wait_for(lambda: len(committed(results)) >= at or caller.poll() is not None, 240,
                 "the campaign made no progress")
        done, before = set(committed(results)), cluster.starts()
        if fault.startswith("scheduler restarted"):
            restart_scheduler(cluster)
        elif fault.startswith("scheduler gone"):
            kill_scheduler(cluster)
        elif "link down" in fault:
            link_down(cluster)
        elif "machine killed" in fault:
            cluster.kill_machine("worker2")
        elif "caller killed" in fault:
            kill_caller(cluster, caller)
        code = caller.wait(300)
        stdout, stderr = out.read_text(), err.read_text()
        assert "Traceback" not in stdout + stderr, stderr[-3000:]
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
            assert stdout.splitlines()[-1].startswith(f"{MODELS} of {MODELS} solved in "), stdout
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
                f"python -m brennic_computer.batch: error: lost the scheduler at {SCHEDULER} "), stderr
            assert stderr.splitlines()[-1].endswith("remain; run the same command again to resume")
            assert (results / "report.html").exists() and (results / "report.csv").exists()
        else:
            assert code == -signal.SIGKILL
        # A job committed never runs again, in the same call...
        assert [m for m in done if cluster.starts().get(Path(m).stem) != before.get(Path(m).stem)] == []
        if ends != "solved":
            # ...nor in the rerun, on a cluster that is back, which finishes the campaign.
            done, before = set(committed(results)), cluster.starts()
            if cluster.scheduler is None or cluster.scheduler.poll() is not None:
                cluster.start_scheduler()
            rerun, out, err = cluster.caller(results, models)
            assert rerun.wait(300) == 0, err.read_text()[-3000:]
            assert [m for m in done if cluster.starts().get(Path(m).stem) != before.get(Path(m).stem)] == []
        # Only the jobs in flight at the fault (two per worker at most) ran twice.
        starts = cluster.starts()
        assert all(starts.get(n, 0) >= 1 for n in names), starts
        assert len([n for n in names if starts.get(n, 0) > 1]) <= 2 * len(MACHINES), starts
        wait_for(lambda: not cluster.solver_programs(), 15, "solver programs left running")
    finally:
        cluster.stop_all()
