"""What a parametric study costs the caller, against a campaign of models, and how fast a
big results folder reads back.

    python benchmarks/study_scale.py [--cases N] [--workers W] [--folder J] [--no-solve] [INSTALL_ROOT]

1. map_many over N cases (default 20 000) of a function that returns a dict of five
   numbers, on W local workers (default 2), with a results folder; beside it
   solve_many over N small plain models (as campaign_scale.py makes them), unless
   --no-solve. For each: the caller's own CPU time per job, the wall time per job,
   and the rerun (every job reused).
2. open_campaign of a results folder of J jobs (default 100 000), each with a case of
   three fields and a value of five numbers (the journal written directly): the time
   to open it, and to turn it into rows() and a DataFrame.
Each measurement runs in a fresh process. INSTALL_ROOT holds Pelorin/ and Settings/ and
defaults to .standin/.

Goals: caller CPU per job at most 1 ms at 20 000 cases (as solve_many's); open_campaign
of 100 000 jobs within 2 s.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from campaign_scale import checked, cpu, figures_of, installation_at, make_models  # noqa: E402


def five_values(case: dict[str, Any]) -> dict[str, float]:
    t = case["t"]
    return {"stress": t * 1.5, "displacement": t / 7, "margin": 1 - t / 1000, "load": t * 9.81,
            "mode": float(case["n"] % 5)}


def cases_of(count: int) -> list[dict[str, Any]]:
    return [{"name": f"c{n:06d}", "t": 20 + n % 400, "n": n} for n in range(count)]


def one_map(root: Path, count: int, workers: int, scratch: Path) -> dict[str, float]:
    from brennic_computer.batch import map_many
    installation = installation_at(root)
    cases = cases_of(count)
    results = scratch / "results"
    cpu0, start = cpu(), time.perf_counter()
    checked(map_many(five_values, cases, installation=installation, results=results, workers=workers,
                     progress=False))
    wall, caller = time.perf_counter() - start, cpu() - cpu0
    start = time.perf_counter()
    again = checked(map_many(five_values, cases, installation=installation, results=results,
                             workers=workers, progress=False))
    if again.skipped != count:
        sys.exit(f"the rerun ran {count - again.skipped} cases again")
    return {"cpu_ms": caller / count * 1e3, "wall_ms": wall / count * 1e3,
            "rerun_s": time.perf_counter() - start}


def one_solve(root: Path, count: int, workers: int, scratch: Path) -> dict[str, float]:
    from brennic_computer.batch import solve_many
    installation = installation_at(root)
    models = make_models(scratch / "models", count)
    results = scratch / "results"
    cpu0, start = cpu(), time.perf_counter()
    checked(solve_many(models, "PipeStress", installation=installation, results=results,
                       workers=workers, progress=False))
    wall, caller = time.perf_counter() - start, cpu() - cpu0
    start = time.perf_counter()
    checked(solve_many(models, "PipeStress", installation=installation, results=results,
                       workers=workers, progress=False))
    return {"cpu_ms": caller / count * 1e3, "wall_ms": wall / count * 1e3,
            "rerun_s": time.perf_counter() - start}


def write_folder(results: Path, count: int) -> None:
    """A finished study's results folder, its journal written as a campaign writes it."""
    from brennic_computer.batch.journal import Journal
    results.mkdir(parents=True)
    cases = cases_of(count)
    with Journal(str(results)) as journal:
        journal.start_run({"directory": "/x", "module": "Pelorin", "settings": None, "data_sources": None},
                          "", "local", 2, None, ["study.py"], kind="map", function="study:five_values",
                          code="0" * 64)
        keys = [c["name"] for c in cases]
        journal.number(keys, None)
        now = time.time()
        rows = [{"idx": n, "model": keys[n], "solver": "", "status": "solved", "attempts": 1,
                 "seconds": 0.5, "started": now + n, "ended": now + n + 0.5, "worker": "host:1",
                 "error": "", "printed": [], "outputs": [], "case": c, "value": five_values(c),
                 "fingerprint": {"case": "0" * 64, "code": "0" * 64, "inputs": "0" * 64}}
                for n, c in enumerate(cases)]
        for start in range(0, count, 10_000):
            journal.record_jobs(rows[start:start + 10_000])
        journal.end_run()


def one_open(count: int, scratch: Path) -> dict[str, float]:
    write_folder(scratch / "results", count)
    from brennic_computer.batch import open_campaign
    start = time.perf_counter()
    report = open_campaign(scratch / "results")
    opened = time.perf_counter() - start
    rows = report.rows()
    as_rows = time.perf_counter() - start - opened
    try:
        frame = report.to_pandas()
        as_frame = time.perf_counter() - start - opened - as_rows
    except ImportError:
        frame, as_frame = None, float("nan")
    if len(rows) != count or (frame is not None and len(frame) != count):
        sys.exit("open_campaign did not give every job")
    return {"open_s": opened, "rows_s": as_rows, "pandas_s": as_frame,
            "loaded": float("brennic_computer.brennic_core" in sys.modules)}


def child(args: argparse.Namespace) -> None:
    scratch = Path(tempfile.mkdtemp(prefix="study-scale-"))
    tempfile.tempdir = str(scratch)
    try:
        if args.one == "map":
            figures = one_map(args.root, args.cases, args.workers, scratch)
        elif args.one == "solve":
            figures = one_solve(args.root, args.cases, args.workers, scratch)
        else:
            figures = one_open(args.folder, scratch)
    finally:
        tempfile.tempdir = None
        shutil.rmtree(scratch, ignore_errors=True)
    print("FIGURES " + json.dumps(figures))


def measure(args: argparse.Namespace, what: str) -> dict[str, float]:
    return figures_of([sys.executable, os.path.abspath(__file__), str(args.root), "--workers",
                       str(args.workers), "--cases", str(args.cases), "--folder", str(args.folder),
                       "--one", what], what)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", type=Path,
                        default=Path(os.environ.get("BRENNIC_STANDIN", HERE.parent / ".standin")))
    parser.add_argument("--cases", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--folder", type=int, default=100_000)
    parser.add_argument("--no-solve", action="store_true")
    parser.add_argument("--one", choices=("map", "solve", "open"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.root = args.root.resolve()
    if args.one:
        child(args)
        return
    summary = []
    print(f"{args.cases} jobs on {args.workers} local workers, a results folder")
    print(f"{'front door':<12} {'caller CPU/job':>15} {'wall/job':>10} {'rerun':>8}")
    for what in ("map", "solve")[:1 if args.no_solve else 2]:
        f = measure(args, what)
        print(f"{what + '_many':<12} {f['cpu_ms']:>12.3f} ms {f['wall_ms']:>7.2f} ms {f['rerun_s']:>6.1f} s",
              flush=True)
        summary.append(f"{what}_cpu_ms={f['cpu_ms']:.3f} {what}_rerun_s={f['rerun_s']:.1f}")
    o = measure(args, "open")
    print(f"open_campaign of {args.folder} jobs (3 case fields, 5 values): opened in {o['open_s']:.2f} s, "
          f"rows() {o['rows_s']:.2f} s, to_pandas() {o['pandas_s']:.2f} s; runtime loaded: {bool(o['loaded'])}")
    summary.append(f"open_s={o['open_s']:.2f} rows_s={o['rows_s']:.2f}")
    print("ratio-summary: " + " ".join(summary))


if __name__ == "__main__":
    main()
