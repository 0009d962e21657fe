"""How a campaign scales: a plain solve loop against solve_many on worker processes.

    python benchmarks/batch_scaling.py [--models N] [--cost MS] [--no-dask] [--no-tls] [INSTALL_ROOT]

N piping models (default 40) whose title is "COST MS" (default 500), so that each
solver program spends about MS of CPU time. Timed, each from its start to its report:
a plain loop of solve + disposeSolution in this process (set up beforehand, as a
script would be), solve_many on 1 and on 2 local workers (pool start-up included) and
on a Dask LocalCluster of 2 one-thread worker processes (cluster start-up included).
Then, as root with `ip netns` and openssl, the same across network namespaces of its
own (a bridge, addresses from 198.18.0.0/15): a mutual-TLS scheduler, 2 one-thread
workers under nannies and the caller, each in a namespace of its own. "tls2-startup"
is timed from the start of the scheduler's and workers' processes to the caller's
report (the caller's own interpreter start included); "tls2-warm" is a second
campaign on that cluster, timed by the caller around solve_many, as on a long-lived
cluster whose workers have their sessions set up. Scheduler and workers run with the
scheduler settings and the quieter background settings the README gives. As the
machine may be busy with other work, it also prints the CPU time of the plain loop
and of every process of the warm campaign. Prints each throughput as a ratio to the plain loop's and a final
`ratio-summary:` line. INSTALL_ROOT holds Pelorin/ and
Settings/ and defaults to .standin/.
"""
from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import resource
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

from brennic_computer import brennic_core as brc
from brennic_computer.batch import Installation, solve_many

HERE = Path(__file__).resolve().parent
GOALS = {"tls2-warm": 1.8, "tls2-startup": 1.6}  # the limit is 2.0 on 2 workers
# The tests' own network of namespaces and their caller script.
NETNS = HERE.parent / "tests" / "integration"


def make_models(folder: Path, count: int, cost: int) -> list[str]:
    models = []
    for i in range(count):
        model = brc.createPipingKyrel()
        brc.executeCommand(brc.createCommand(f"SetTitle:COST {cost}", model))
        path = folder / f"m{i:03d}" / f"m{i:03d}.kyrel"
        path.parent.mkdir(parents=True)
        brc.saveKyrel(model, str(path))  # writes the deck beside it
        models.append(str(path))
    return models


def plain_loop(models: list[str]) -> None:
    for model in models:
        if brc.solve(model, "PipeStress", True) is None:
            sys.exit(f"no solution for {model}")
        brc.disposeSolution()


def timed(run: Callable[[], Any]) -> float:
    start = time.perf_counter()
    report = run()
    seconds = time.perf_counter() - start
    if report is not None and report.failed:
        sys.exit(f"{report.failed} jobs not solved: {[j.error for j in report.jobs if j.error][:3]}")
    return seconds


def on_dask(models: list[str], installation: Installation, results: Path) -> float:
    """Cluster start-up counts; its shutdown, after the report, does not."""
    from distributed import Client, LocalCluster
    start = time.perf_counter()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        timed(lambda: solve_many(models, "PipeStress", installation=installation,
                                 results=results, cluster=client, progress=False))
        return time.perf_counter() - start


def on_tls_cluster(models: list[str], installation: Installation, scratch: Path) -> dict[str, float]:
    """The namespaced TLS cluster: start-up inside, then warm (see the module's text).
    Also returns "tls2-cpu", the CPU time of every cluster process and the caller's
    solve_many during the warm campaign."""
    sys.path.insert(0, str(NETNS))
    import netns_cluster as nc
    why = nc.missing()
    if why:
        print(f"tls2: skipped ({why})")
        return {}
    pki = nc.make_pki(scratch / "pki", ["scheduler", "worker1", "worker2", "caller"])
    (scratch / "worker-temp").mkdir()
    net = nc.Network()
    try:
        spaces = {role: net.add(role, host) for role, host in
                  (("scheduler", 1), ("worker1", 11), ("worker2", 12), ("caller", 21))}
        scheduler = f"tls://{nc.address(1)}:8786"

        def campaign(results: str) -> dict[str, Any]:
            request = scratch / f"{results}.json"
            answer = scratch / f"{results}-answer.json"
            request.write_text(json.dumps({
                "models": models, "results": str(scratch / results), "cluster": scheduler,
                "security": list(pki["caller"]), "installation": {
                    "directory": installation.directory, "settings": installation.settings,
                    "data_sources": installation.data_sources}}))
            done = net.run(spaces["caller"], [sys.executable, str(NETNS / "netns_caller.py"),
                                              str(request), str(answer)], env=nc.dask_env())
            outcome = json.loads(answer.read_text()) if done.returncode == 0 else {"error": done.stderr}
            failed = [j["error"] for j in outcome.get("jobs", []) if j["status"] != "solved"]
            if "error" in outcome or failed:
                sys.exit(f"TLS campaign failed: {outcome.get('error') or failed[:3]}")
            return outcome

        def cluster_cpu() -> dict[int, float]:
            return nc.cpu_seconds([pid for name in spaces.values() for pid in net.pids(name)])

        start = time.perf_counter()
        net.start(spaces["scheduler"], nc.scheduler_command(1, 8786, pki["scheduler"]), nc.dask_env({
            "DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "1",
            "DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION": "1.0", **nc.QUIET}))
        for name, host in (("worker1", 11), ("worker2", 12)):
            net.start(spaces[name], nc.worker_command(scheduler, host, pki[name]),
                      nc.dask_env({"TMPDIR": str(scratch / "worker-temp"), **nc.QUIET}), hide=scratch / "models")
        campaign("tls2-startup")
        seconds = {"tls2-startup": time.perf_counter() - start}
        before = cluster_cpu()
        warm = campaign("tls2-warm")
        after = cluster_cpu()
        seconds["tls2-warm"] = float(warm["seconds"])
        seconds["tls2-cpu"] = sum(after[pid] - before.get(pid, 0.0) for pid in after) + float(warm["cpu"])
        return seconds
    finally:
        net.close()


def cpu_time() -> float:
    me, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + children.ru_utime + children.ru_stime


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", type=Path,
                        default=Path(os.environ.get("BRENNIC_STANDIN", HERE.parent / ".standin")))
    parser.add_argument("--models", type=int, default=40)
    parser.add_argument("--cost", type=int, default=500, help="CPU milliseconds per solver run")
    parser.add_argument("--no-dask", action="store_true")
    parser.add_argument("--no-tls", action="store_true", help="leave out the namespaced TLS cluster")
    args = parser.parse_args()

    settings = str(args.root / "Settings" / "Pelorin.settings")
    data_sources = str(args.root / "Settings" / "DataSources.settings")
    installation = Installation(str(args.root / "Pelorin"), settings=settings, data_sources=data_sources)
    brc._settingsPath_ = settings
    brc._dataSourcesPath_ = data_sources
    if not brc.setup_brennic_computer(installation.directory, brc.BrennicModule.Pelorin):
        sys.exit(f"no installation at {args.root}")

    with tempfile.TemporaryDirectory() as scratch:
        tempfile.tempdir = scratch  # sandboxes and worker folders, the workers' too
        with contextlib.redirect_stdout(io.StringIO()):  # first-load announcements
            models = make_models(Path(scratch, "models"), args.models, args.cost)
            brc.solve(models[0], "PipeStress", True)
            brc.disposeSolution()
        cpu = cpu_time()
        seconds = {"plain": timed(lambda: plain_loop(models))}
        plain_cpu = cpu_time() - cpu
        for workers in (1, 2):
            results = Path(scratch, f"local{workers}")
            seconds[f"local{workers}"] = timed(lambda: solve_many(
                models, "PipeStress", installation=installation, results=results,
                workers=workers, progress=False))
        if not args.no_dask:
            seconds["dask2"] = on_dask(models, installation, Path(scratch, "dask2"))
        if not args.no_dask and not args.no_tls:
            seconds.update(on_tls_cluster(models, installation, Path(scratch)))
        tempfile.tempdir = None

    tls_cpu = seconds.pop("tls2-cpu", None)
    base = args.models / seconds["plain"]
    print(f"{args.models} models of COST {args.cost}, PipeStress in a sandbox")
    for name, s in seconds.items():
        goal = f"  (goal >= {GOALS[name]})" if name in GOALS else ""
        print(f"{name:>12}: {s:7.2f} s  {args.models / s:6.2f} models/s  ratio {args.models / s / base:.2f}{goal}")
    if tls_cpu is not None:
        # Wall-clock ratios suffer from whatever else runs on the machine, CPU time much
        # less. The cluster's figure sums /proc counters of processes that come and go,
        # so it is a rough upper figure, not a bound on the ratio.
        print(f"CPU time: plain loop {plain_cpu:.2f} s, warm TLS campaign (all its processes) "
              f"{tls_cpu:.2f} s")
    print("ratio-summary: " + " ".join(f"{name}={args.models / s / base:.2f}"
                                       for name, s in seconds.items() if name != "plain"))


if __name__ == "__main__":
    main()
