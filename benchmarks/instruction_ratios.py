"""Count the instructions of ratios.py's workloads: the module against plain Python.

    python benchmarks/instruction_ratios.py [--only NAME ...] [--python EXE] [--scratch DIR]

Wall-clock ratios on a shared or virtual machine wander from run to run, most of all
for workloads made of many short waits (the in-place solve starts and joins a thread
500 times). Instructions counted by valgrind's callgrind do not: with the same binary
and inputs, a count moves by well under one per cent from run to run whatever else
the machine is doing, so one run settles whether a change, or another Python
release, moved a workload.

Each workload of ratios.py runs once per implementation in a process under callgrind,
and once more with its timed part left out (the same imports and fixtures; what the
timed part did is not checked here, ratios.py does that); the difference is the
timed part's count. Only user space is counted: for the listing, the copy and the
removal, whose cost is mostly the kernel's, the count is the share that the
implementation itself decides. The table gives both counts in millions and their
ratio (< 1: the module runs fewer), ending with `ratio-summary: name=ratio ...`.

The module measured is the one the interpreter imports, as for ratios.py. Needs
valgrind; nothing is asserted: the exit status is 1 only when a workload failed.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ratios  # noqa: E402  (next to this file)

COLLECTED = re.compile(r"Collected : (\d+)")


def worker(name: str, impl: str, fixtures_file: str, empty: bool) -> None:
    # One pass: a count does not need the best of several.
    ratios.WORKLOADS[name].passes = 1
    # ratios.py checks the copies and removals; here the checks would be counted.
    ratios.CHECKS = False
    if empty:
        ratios.timed = lambda run: 0.0
    ratios.worker(name, impl, fixtures_file)


def count(python: str, name: str, impl: str, fixtures_file: str, empty: bool) -> int:
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", python,
               os.path.abspath(__file__), "--worker", name, "--impl", impl, "--fixtures", fixtures_file]
    if empty:
        command.append("--empty")
    # A fixed hash seed: with a random one, dicts and sets lay out differently each run
    # and the count moves by a few per cent.
    done = subprocess.run(command, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONHASHSEED="0"))
    # What a run left in the temporary folder (a copy, a sandbox an empty run kept)
    # must not meet the next.
    tmp = json.loads(open(fixtures_file).read())["tmp"]
    shutil.rmtree(tmp)
    os.makedirs(tmp)
    found = COLLECTED.search(done.stderr)
    if done.returncode != 0 or found is None:
        raise RuntimeError(f"{name} ({impl}) failed:\n{done.stdout}{done.stderr[-4000:]}")
    return int(found.group(1))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", action="append", choices=list(ratios.WORKLOADS), metavar="NAME",
                        help="run only this workload (repeatable); one of: " + ", ".join(ratios.WORKLOADS))
    parser.add_argument("--python", default=sys.executable,
                        help="interpreter of the measured processes (default: this one)")
    parser.add_argument("--scratch", default=ratios.default_scratch(),
                        help="folder for the fixtures (default: /dev/shm when there is one)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--impl", choices=["module", "plain"], help=argparse.SUPPRESS)
    parser.add_argument("--fixtures", help=argparse.SUPPRESS)
    parser.add_argument("--empty", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.impl, args.fixtures, args.empty)
        return 0
    if shutil.which("valgrind") is None:
        print("valgrind is not installed", file=sys.stderr)
        return 1

    names = args.only or list(ratios.WORKLOADS)
    failed = False
    results: dict[str, float] = {}
    with tempfile.TemporaryDirectory(prefix="brc-instructions-", dir=args.scratch) as root:
        fx = ratios.make_fixtures(root, names)
        fixtures_file = os.path.join(root, "fixtures.json")
        with open(fixtures_file, "w") as f:
            json.dump(fx, f)
        version = subprocess.run([args.python, "-c", "import sys; print(sys.version.split()[0])"],
                                 capture_output=True, text=True).stdout.strip()
        print(f"Python {version}; instructions of the timed part, millions; C++ module / plain Python; "
              "< 1: the module runs fewer")
        header = f"{'workload':<22} {'module M':>10} {'plain M':>10} {'ratio':>6}"
        print(header)
        print("-" * len(header))
        for name in names:
            try:
                timed = {impl: count(args.python, name, impl, fixtures_file, False)
                         - count(args.python, name, impl, fixtures_file, True)
                         for impl in ("module", "plain")}
            except RuntimeError as error:
                print(f"{name:<22} FAILED\n{error}")
                failed = True
                continue
            results[name] = timed["module"] / timed["plain"]
            print(f"{name:<22} {timed['module'] / 1e6:>10.2f} {timed['plain'] / 1e6:>10.2f} "
                  f"{results[name]:>6.2f}", flush=True)
    print("ratio-summary: " + " ".join(f"{name}={results[name]:.2f}" for name in names if name in results))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
