"""How a campaign scales: a plain solve loop against solve_many on worker processes.

    python benchmarks/batch_scaling.py [--models N] [--cost MS] [--no-dask] [INSTALL_ROOT]

N piping models (default 40) whose title is "COST MS" (default 500), so that each
solver program spends about MS of CPU time. Timed, each from its start to its report:
a plain loop of solve + disposeSolution in this process (set up beforehand, as a
script would be), solve_many on 1 and on 2 local workers (pool start-up included) and
on a Dask LocalCluster of 2 one-thread worker processes (cluster start-up included).
Prints each throughput as a ratio to the plain loop's and a final `ratio-summary:`
line. INSTALL_ROOT holds Pelorin/ and Settings/ and defaults to .standin/.
"""
from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

from brennic_computer import brennic_core as brc
from brennic_computer.batch import Installation, solve_many

HERE = Path(__file__).resolve().parent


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", type=Path,
                        default=Path(os.environ.get("BRENNIC_STANDIN", HERE.parent / ".standin")))
    parser.add_argument("--models", type=int, default=40)
    parser.add_argument("--cost", type=int, default=500, help="CPU milliseconds per solver run")
    parser.add_argument("--no-dask", action="store_true")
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
        seconds = {"plain": timed(lambda: plain_loop(models))}
        for workers in (1, 2):
            results = Path(scratch, f"local{workers}")
            seconds[f"local{workers}"] = timed(lambda: solve_many(
                models, "PipeStress", installation=installation, results=results,
                workers=workers, progress=False))
        if not args.no_dask:
            seconds["dask2"] = on_dask(models, installation, Path(scratch, "dask2"))
        tempfile.tempdir = None

    base = args.models / seconds["plain"]
    print(f"{args.models} models of COST {args.cost}, PipeStress in a sandbox")
    for name, s in seconds.items():
        print(f"{name:>7}: {s:7.2f} s  {args.models / s:6.2f} models/s  ratio {args.models / s / base:.2f}")
    print("ratio-summary: " + " ".join(f"{name}={args.models / s / base:.2f}"
                                       for name, s in seconds.items() if name != "plain"))


if __name__ == "__main__":
    main()
