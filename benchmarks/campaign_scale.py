"""How a campaign's cost grows with its size: the caller's work and memory per job.

    python benchmarks/campaign_scale.py [--sizes N ...] [--huge] [--workers W] [--no-dask]
                                        [--dask-models M] [INSTALL_ROOT]

Small plain models (a model file and its deck, each in a folder of its own) solved
by solve_many on W local workers (default 2) with a results folder, for each N
(default 1 000 and 20 000; --huge adds 100 000). For each: the wall time per job, the
caller's own CPU time per job, the workers' busy share (the jobs' own seconds over
wall x workers, the pool's start-up and end left out: a campaign of W models
beforehand, less its jobs' time), the rerun (every model skipped) per model, and
the caller's peak memory growth. Then a Dask campaign of M models (default 60) with an 8 MiB thf file each,
on a scheduler and two one-thread workers of their own processes: the caller's
peak memory growth. Each measurement runs in a fresh process, so that one peak does
not hide the next. INSTALL_ROOT holds Pelorin/ and Settings/ and defaults to .standin/.

Goals: caller CPU per job at most 1 ms; wall per job at 20 000 within 10 % of
1 000; workers busy at least 90 % at 20 000; a rerun of 20 000 under 10 s; memory
growth under 100 MiB at 20 000 and for the Dask campaign.
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
MiB = 1 << 20


def rss() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def peak() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def make_models(folder: Path, count: int, thf: int = 0) -> list[str]:
    """Model files as the stand-in reads them, each with its deck in a folder of its own
    (a sandbox copies the model's folder); `thf` bytes of companion file each."""
    models = []
    blob = os.urandom(thf) if thf else b""
    for i in range(count):
        sub = folder / f"m{i:06d}"
        sub.mkdir(parents=True)
        model = sub / f"m{i:06d}.kyrel"
        model.write_text("BRENNIC-KYREL 1\nMODULE Pelorin\nTITLE plain\nLAYER 0\n")
        (sub / f"m{i:06d}.fre").write_text("BRENNIC-FRE 1\nTITLE plain\nLAYER 0\n")
        if thf:
            (sub / "loads.thf").write_bytes(blob)
        models.append(str(model))
    return models


def installation_at(root: Path) -> Any:
    from brennic_computer.batch import Installation
    return Installation(str(root / "Pelorin"), settings=str(root / "Settings" / "Pelorin.settings"),
                        data_sources=str(root / "Settings" / "DataSources.settings"))


def checked(report: Any) -> Any:
    if report.failed:
        sys.exit(f"{report.failed} jobs not solved: {[j.error for j in report.jobs if j.error][:3]}")
    return report


def one_local(root: Path, count: int, workers: int, scratch: Path) -> dict[str, float]:
    from brennic_computer.batch import solve_many
    installation = installation_at(root)
    models = make_models(scratch / "models", count)
    start = time.perf_counter()
    warm_up = checked(solve_many(models[:workers], "PipeStress", installation=installation,
                                 workers=workers, progress=False))
    # what a campaign spends beyond its jobs: the pool's start-up and its end
    start_up = time.perf_counter() - start - sum(job.seconds for job in warm_up.jobs) / workers
    results = scratch / "results"
    rss0, cpu0 = rss(), cpu()
    start = time.perf_counter()
    report = checked(solve_many(models, "PipeStress", installation=installation, results=results,
                                workers=workers, progress=False))
    wall = time.perf_counter() - start
    caller = cpu() - cpu0
    growth = peak() - rss0
    busy = sum(job.seconds for job in report.jobs) / (max(wall - start_up, 1e-9) * workers)
    del report
    start = time.perf_counter()
    again = checked(solve_many(models, "PipeStress", installation=installation, results=results,
                               workers=workers, progress=False))
    rerun = time.perf_counter() - start
    if any(job.attempts for job in again.jobs):
        sys.exit("the rerun solved models again")
    return {"wall_ms": wall / count * 1e3, "cpu_ms": caller / count * 1e3, "busy": busy,
            "rerun_ms": rerun / count * 1e3, "rerun_s": rerun, "growth_mib": growth / MiB,
            "start_up_s": start_up}


def one_dask(root: Path, count: int, scratch: Path) -> dict[str, float]:
    """The scheduler and the workers are processes of their own: only the caller's
    memory is measured."""
    import dask
    from distributed import Client

    from brennic_computer.batch import solve_many
    installation = installation_at(root)
    models = make_models(scratch / "models", count, thf=8 * MiB)
    env = dict(os.environ, TMPDIR=str(scratch))
    info = scratch / "scheduler.json"
    processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host",
                                   "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file",
                                   str(info)], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)]
    try:
        deadline = time.monotonic() + 60
        while not info.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)
        address = json.loads(info.read_text())["address"]
        processes.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
             "--nworkers", "2", "--host", "127.0.0.1", "--no-dashboard"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with dask.config.set({"distributed.scheduler.worker-saturation": 1.0}), Client(address) as client:
            client.wait_for_workers(2, timeout=120)
            rss0 = rss()
            start = time.perf_counter()
            checked(solve_many(models, "PipeStress", installation=installation, cluster=client,
                               results=scratch / "results", progress=False))
            wall = time.perf_counter() - start
            growth = peak() - rss0
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            process.wait(60)
    return {"growth_mib": growth / MiB, "wall_s": wall, "shipped_mib": count * 8}


def child(args: argparse.Namespace) -> None:
    scratch = Path(tempfile.mkdtemp(prefix="campaign-scale-"))
    tempfile.tempdir = str(scratch)  # the workers' folders and sandboxes
    try:
        if args.one_dask:
            figures = one_dask(args.root, args.one_dask, scratch)
        else:
            figures = one_local(args.root, args.one, args.workers, scratch)
    finally:
        tempfile.tempdir = None
        shutil.rmtree(scratch, ignore_errors=True)
    print("FIGURES " + json.dumps(figures))


def figures_of(command: list[str], what: str) -> dict[str, float]:
    """The figures a measuring process prints on its FIGURES line (each measure runs in a
    fresh process, so that one's memory and runtime never weigh on the next)."""
    done = subprocess.run(command, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONWARNINGS="ignore:Hosting Mono versions before"))
    for line in done.stdout.splitlines():
        if line.startswith("FIGURES "):
            figures: dict[str, float] = json.loads(line[len("FIGURES "):])
            return figures
    sys.exit(f"{what} failed:\n{done.stdout}\n{done.stderr}")


def measure(args: argparse.Namespace, *extra: str) -> dict[str, float]:
    return figures_of([sys.executable, os.path.abspath(__file__), str(args.root), "--workers",
                       str(args.workers), *extra], " ".join(extra))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", type=Path,
                        default=Path(os.environ.get("BRENNIC_STANDIN", HERE.parent / ".standin")))
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 20000])
    parser.add_argument("--huge", action="store_true", help="also 100 000 models")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--no-dask", action="store_true")
    parser.add_argument("--dask-models", type=int, default=60)
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--one-dask", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.root = args.root.resolve()
    if args.one or args.one_dask:
        child(args)
        return

    sizes = args.sizes + ([100_000] if args.huge else [])
    print(f"small plain models, PipeStress in a sandbox, {args.workers} local workers, a results folder")
    print(f"{'models':>8} {'wall/job':>10} {'caller CPU/job':>15} {'busy':>6} {'rerun/model':>12} "
          f"{'rerun':>8} {'memory growth':>14}")
    rows = {}
    for count in sizes:
        f = rows[count] = measure(args, "--one", str(count))
        print(f"{count:>8} {f['wall_ms']:>7.2f} ms {f['cpu_ms']:>12.3f} ms {f['busy']:>6.0%} "
              f"{f['rerun_ms']:>9.3f} ms {f['rerun_s']:>6.1f} s {f['growth_mib']:>10.1f} MiB", flush=True)
    summary = []
    if len(sizes) > 1:
        small, large = rows[sizes[0]], rows[sizes[-1]]
        ratio = large["wall_ms"] / small["wall_ms"]
        print(f"wall per job at {sizes[-1]} / at {sizes[0]}: {ratio:.2f}")
        summary.append(f"wall_growth={ratio:.2f}")
    summary += [f"cpu_ms_{n}={f['cpu_ms']:.3f} busy_{n}={f['busy']:.2f} rerun_s_{n}={f['rerun_s']:.1f} "
                f"mem_mib_{n}={f['growth_mib']:.0f}" for n, f in rows.items()]
    if not args.no_dask:
        d = measure(args, "--one-dask", str(args.dask_models))
        print(f"Dask, {args.dask_models} models with an 8 MiB thf file each ({d['shipped_mib']:.0f} MiB "
              f"shipped): caller memory growth {d['growth_mib']:.0f} MiB in {d['wall_s']:.1f} s")
        summary.append(f"dask_mem_mib={d['growth_mib']:.0f}")
    print("ratio-summary: " + " ".join(summary))


if __name__ == "__main__":
    main()
