"""What the faults of a cluster cost a campaign, across network namespaces of its own.

    python benchmarks/cluster_faults.py [--models N] [--cost MS] [--seed S] [--down S] [--no-preload]
                                        [INSTALL_ROOT]

As root with `ip netns` and openssl: a mutual-TLS scheduler, three worker machines
(one-thread workers under nannies, each under a loop that starts it again, as a
service manager does, with the session preload unless --no-preload) and the caller,
each in a namespace of its own on a bridge with addresses from 198.18.0.0/15. N piping
models (default 30) titled "COST ms" with ms drawn from 300 to 800 (or --cost MS for
every one). Measured, each campaign timed by the caller around solve_many on a cluster
whose workers have their sessions set up (and Dask's connect timeout on the workers
at the README's 5 s):

- notice: seconds from the scheduler's death to the caller taking the loss in hand
  (its "lost the scheduler" log record), over a few kills;
- restart: a campaign through a scheduler killed at 40 % of its jobs and started again
  3 s later (--down), against the same campaign without a fault; the goal is an extra
  wall time of at most the restart and the jobs in flight (2 per worker, at their mean
  time). Its breakdown, from the kill: the scheduler listening again, the caller back, the
  last worker back, the first job committed (from the logs and the journal);
- broken: a campaign on three machines of which one cannot set up (its installation
  hidden), against three healthy ones; the goal is at least 2/3 of the throughput.
  Also against two healthy machines, the most a campaign can do with one left out:
  what leaving a machine out costs, whether or not the cores run short (three
  one-thread workers on a machine of two cores are no faster than two).

Ends with a `ratio-summary:` line. INSTALL_ROOT holds Pelorin/ and Settings/ and
defaults to .standin/.
"""
from __future__ import annotations

import argparse
import datetime
import json
import logging
import random
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
NETNS = ROOT / "tests" / "integration"
MACHINES = {"worker1": 11, "worker2": 12, "worker3": 13}


def caller(request_path: str) -> None:
    """The caller, in its namespace: one campaign, its seconds and the loss records
    (wall clock) into the answer file."""
    request = json.loads(Path(request_path).read_text())
    from brennic_computer.batch import Installation, solve_many
    lost: list[float] = []
    back: list[float] = []

    class Noticed(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if record.getMessage().startswith("lost the scheduler"):
                lost.append(record.created)
            elif record.getMessage().startswith("back at the scheduler"):
                back.append(record.created)
    logger = logging.getLogger("brennic_computer.batch.cluster")
    logger.addHandler(Noticed())
    logger.setLevel(logging.DEBUG)
    started = time.perf_counter()
    answer: dict[str, Any] = {}
    try:
        report = solve_many(request["models"], "PipeStress", installation=Installation(**request["installation"]),
                            results=request["results"], cluster=request["cluster"], security=request["security"],
                            progress=False, reconnect=request.get("reconnect", 120.0))
        answer["solved"] = report.solved
    except ConnectionError as exc:
        answer["error"] = str(exc)
    answer.update(seconds=time.perf_counter() - started, lost=lost, back=back)
    if back:  # when the first job after the restart was committed: the workers were back
        from brennic_computer.batch.journal import Journal
        with Journal(request["results"]) as journal:
            ends = [job["ended"] for job in journal.jobs() if job["ended"] and job["ended"] > back[0]]
        answer["first_after"] = min(ends, default=None)
    Path(request["answer"]).write_text(json.dumps(answer))


def write_model(path: Path, title: str) -> str:
    """A piping model and its deck, as the stand-in reads them."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"BRENNIC-KYREL 1\nMODULE Pelorin\nTITLE {title}\nLAYER 0\n", encoding="utf-8")
    path.with_suffix(".fre").write_text(f"BRENNIC-FRE 1\nTITLE {title}\nLAYER 0\n", encoding="utf-8")
    return str(path)


def committed(results: Path) -> int:
    try:
        with sqlite3.connect(f"file:{results / 'campaign.db'}?mode=ro", uri=True, timeout=5) as db:
            return int(db.execute("SELECT count(*) FROM jobs WHERE status != ''").fetchone()[0])
    except sqlite3.Error:
        return 0


def log_times(log: Path, marker: str, after: float) -> list[float]:
    """Wall clock of the lines of a Dask log that contain `marker`, from `after` on."""
    found = []
    for line in log.read_text(errors="replace").splitlines():
        if marker in line:
            with_ms = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f")
            if (when := with_ms.timestamp()) >= after:
                found.append(when)
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", type=int, default=30)
    parser.add_argument("--cost", type=int, help="ms of CPU per solve (default: 300 to 800)")
    parser.add_argument("--seed", type=int, default=random.SystemRandom().randrange(10**6))
    parser.add_argument("--kills", type=int, default=3, help="scheduler deaths timed for 'notice'")
    parser.add_argument("--down", type=float, default=3.0, help="seconds the restarted scheduler is away")
    parser.add_argument("--no-preload", action="store_true",
                        help="workers without the session preload (each sets up with its first job)")
    parser.add_argument("install_root", nargs="?", default=str(ROOT / ".standin"))
    args = parser.parse_args()
    sys.path.insert(0, str(NETNS))
    import netns_cluster as nc
    why = nc.missing()
    if why:
        print(f"cluster_faults: skipped ({why})")
        return
    print(f"seed {args.seed}{'; workers without the preload' if args.no_preload else ''}")
    rng = random.Random(args.seed)
    install = Path(args.install_root)
    installation = {"directory": str(install / "Pelorin"),
                    "settings": str(install / "Settings" / "Pelorin.settings"),
                    "data_sources": str(install / "Settings" / "DataSources.settings")}
    scratch = Path(tempfile.mkdtemp(prefix="cluster-faults-"))
    costs = [args.cost or rng.randrange(300, 800) for _ in range(args.models)]
    cluster = nc.Services(scratch, MACHINES, None if args.no_preload else installation)
    runs = 0

    def campaign(name: str, fault: Any = None, reconnect: float = 120.0) -> dict[str, Any]:
        nonlocal runs
        runs += 1
        models = [write_model(scratch / "models" / name / f"{name}{i:02d}.kyrel", f"COST {cost}")
                  for i, cost in enumerate(costs)]
        results = scratch / name
        request = scratch / f"{name}.json"
        request.write_text(json.dumps({"models": models, "results": str(results), "cluster": cluster.address,
                                       "security": list(cluster.pki["caller"]), "installation": installation,
                                       "reconnect": reconnect, "answer": str(scratch / f"{name}-answer.json")}))
        process, _, err = cluster.call([sys.executable, __file__, "--caller", str(request)], name)
        if fault is not None:
            fault(results, process)
        if process.wait(600) != 0:
            sys.exit(f"{name}: the caller failed: {err.read_text()[-2000:]}")
        return dict(json.loads((scratch / f"{name}-answer.json").read_text()))

    def start(broken: str | None = None) -> None:
        cluster.stop_all()
        cluster.start_scheduler()
        for machine in MACHINES:
            cluster.start_machine(machine, hide=install / "Pelorin" if machine == broken else None)

    def at_progress(share: float, act: Any) -> Any:
        def fault(results: Path, process: Any) -> None:
            while committed(results) < share * args.models and process.poll() is None:
                time.sleep(0.05)
            act()
        return fault

    killed: list[float] = []

    def kill_and_restart(delay: float) -> Any:
        def act() -> None:
            killed.append(time.time())
            cluster.kill_scheduler()
            time.sleep(delay)
            cluster.start_scheduler()
        return act

    try:
        start()
        campaign("warm-up")  # every worker's session set up
        clean = campaign("clean")
        killed.clear()
        restarted = campaign("restart", at_progress(0.4, kill_and_restart(args.down)))
        killed_at = killed[0]
        notices = [lost - killed[0] for lost in restarted["lost"][:1]]
        for i in range(args.kills - 1):
            killed.clear()
            again = campaign(f"notice{i}", at_progress(0.3, kill_and_restart(0.5)))
            notices += [lost - killed[0] for lost in again["lost"][:1]]
        cluster.kill_machine("worker3")
        two = campaign("two-healthy")
        start(broken="worker3")
        campaign("broken-warm-up")
        broken = campaign("broken")
    finally:
        cluster.stop_all()
        cluster.close()
    mean_job = statistics.mean(costs) / 1000
    in_flight = 2 * mean_job  # two jobs per worker, side by side on three workers
    extra = restarted["seconds"] - clean["seconds"]
    goal = args.down + in_flight
    throughput = {k: args.models / v["seconds"] for k, v in (("clean", clean), ("two", two), ("broken", broken))}
    print(f"{'measure':<44} {'value':>9}  goal")
    print(f"{'scheduler death to the caller noticing (s)':<44} {max(notices):>9.2f}  "
          f"a few seconds (median {statistics.median(notices):.2f} of {len(notices)})")
    print(f"{'campaign, healthy (s)':<44} {clean['seconds']:>9.2f}")
    print(f"{f'campaign through a {args.down:g}-s restart (s)':<44} {restarted['seconds']:>9.2f}")
    print(f"{'extra wall time (s)':<44} {extra:>9.2f}  <= {goal:.2f} ({args.down:g} s + jobs in flight)")
    if restarted.get("back") and restarted.get("first_after"):
        listening = log_times(scratch / "scheduler.log", "Scheduler at:", killed_at)
        registered = log_times(scratch / "scheduler.log", "Register worker", killed_at)
        for what, when in (("scheduler listening again", listening[0] if listening else None),
                           ("the caller back", restarted["back"][0]),
                           ("the last worker back", registered[len(MACHINES) - 1]
                            if len(registered) >= len(MACHINES) else None),
                           ("the first job committed", restarted["first_after"])):
            if when is not None:
                print(f"{'  scheduler death to ' + what + ' (s)':<44} {when - killed_at:>9.2f}")
    print(f"{'throughput, 3 healthy machines (jobs/min)':<44} {throughput['clean'] * 60:>9.1f}")
    print(f"{'throughput, 2 healthy machines (jobs/min)':<44} {throughput['two'] * 60:>9.1f}")
    print(f"{'throughput, 1 broken of 3 (jobs/min)':<44} {throughput['broken'] * 60:>9.1f}  "
          f">= 2/3 of 3 healthy")
    print(f"ratio-summary: restart-extra/goal={extra / goal:.2f} "
          f"broken/healthy={throughput['broken'] / throughput['clean']:.2f} "
          f"broken/two-healthy={throughput['broken'] / throughput['two']:.2f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--caller"]:
        caller(sys.argv[2])
    else:
        main()
