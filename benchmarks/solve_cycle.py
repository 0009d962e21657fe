"""Time solve/dispose cycles against an installation and compare with a stored baseline.

    python benchmarks/solve_cycle.py [--cycles N] [--update] [INSTALL_ROOT]

Each cycle solves a small piping model in a fresh sandbox with one solver, then
disposes the solution and the sandbox: what a script that solves many models pays per
model. Both solvers are timed. INSTALL_ROOT holds Pelorin/ and Settings/ and defaults
to the stand-in installation in .standin/. The times are compared with
solve_cycle.baseline.json beside this script (ratio > 1: slower than the baseline);
--update stores the new times as the baseline. Nothing is asserted: the numbers depend
on the machine.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

from brennic_computer import brennic_core as brc

HERE = Path(__file__).resolve().parent
BASELINE = HERE / "solve_cycle.baseline.json"
SOLVERS = ("PipeStress", "Aster")
WARM_UP = 5


def set_up(root: Path) -> None:
    brc._settingsPath_ = str(root / "Settings" / "Pelorin.settings")
    brc._dataSourcesPath_ = str(root / "Settings" / "DataSources.settings")
    if not brc.setup_brennic_computer(str(root / "Pelorin"), brc.BrennicModule.Pelorin):
        sys.exit(f"no installation at {root}")


def seconds_per_cycle(model: str, solver: str, cycles: int) -> float:
    def cycle() -> None:
        if brc.solve(model, solver, True) is None:
            sys.exit(f"{solver} gave no solution")
        brc.disposeSolution()

    for _ in range(WARM_UP):
        cycle()
    start = time.perf_counter()
    for _ in range(cycles):
        cycle()
    return (time.perf_counter() - start) / cycles


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", type=Path,
                        default=Path(os.environ.get("BRENNIC_STANDIN", HERE.parent / ".standin")))
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--update", action="store_true", help="store these times as the baseline")
    args = parser.parse_args()

    set_up(args.root)
    with tempfile.TemporaryDirectory() as scratch:
        # Sandboxes go under the scratch folder too, so that an interrupted run leaves nothing.
        tempfile.tempdir = scratch
        model = os.path.join(scratch, "line.kyrel")
        brc.saveKyrel(brc.createPipingKyrel(), model)
        times = {solver: seconds_per_cycle(model, solver, args.cycles) for solver in SOLVERS}
        tempfile.tempdir = None

    baseline = json.loads(BASELINE.read_text()) if BASELINE.exists() else {}
    for solver, seconds in times.items():
        line = f"{solver:>10}: {seconds * 1000:8.2f} ms per solve/dispose cycle"
        if solver in baseline:
            line += f"   ratio {seconds / baseline[solver]:.2f} against {baseline[solver] * 1000:.2f} ms"
        print(line)
    if args.update:
        BASELINE.write_text(json.dumps(times, indent=2) + "\n")
        print(f"baseline written to {BASELINE.name}")


if __name__ == "__main__":
    main()
