"""Check that repeated calls leave the process's memory flat.

    python benchmarks/leak_check.py [--scale F] [--only NAME ...]

Runs each workload many times against the module with doubles of the host (no .NET
runtime, so nothing else in the process allocates): a million calls of each cheap
function, their error paths included, and ten thousand of each file operation. After
a warm-up it runs the workload in two halves and notes, over each, the growth of the
resident set size (/proc/self/statm) and of the number of blocks that the
interpreter's allocator holds (sys.getallocatedblocks()); the smaller of the two
counts. A reference leaked per call (the usual fault of hand-written C API code)
shows in the block count, memory allocated natively and never freed in the resident
size; both grow in proportion to the calls, noise does not. The exit status is 1 when
a workload grows beyond the thresholds below. --scale multiplies every count.

The module measured is the one the interpreter imports (installed, or a development
build first on PYTHONPATH).
"""
from __future__ import annotations

import argparse
import gc
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import host_doubles  # noqa: E402

host_doubles.install()
from brennic_computer import brennic_core as brc  # noqa: E402

# A reference leaked per call gives at least one block per call. Caches and free lists
# give a few hundred blocks whatever the count: up to a few hundredths of a block per
# call over the few thousand file operations of a half.
MAX_BLOCKS_PER_CALL = {"cheap": 0.01, "file": 0.1}
# Resident bytes per call: the smallest block that malloc hands out takes 32 bytes, so
# any native allocation lost per call exceeds both; over a few thousand file operations
# the resident size moves by a few KiB without a leak.
MAX_RSS_PER_CALL = {"cheap": 8.0, "file": 24.0}
# Below these, growth is noise at any count (a --scale run of few calls included).
FLOOR_BLOCKS, FLOOR_RSS = 1000, 64 * 1024
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


@dataclass
class Workload:
    kind: str                       # "cheap" or "file"
    calls: int
    make: Callable[[str], Callable[[], object]]   # given the scratch folder, one call


def small_settings() -> dict:
    return {"Families": [
        {"Name": "PELORIN", "SubFamilies": []},
        {"Name": "ASTER", "SubFamilies": [{"Name": "PATH", "Settings": [
            {"Name": "WINDOWS SOLVER PATH", "Value": "C:\\Solvers\\aster.exe"}]}]},
        {"Name": "PIPESTRESS", "SubFamilies": [{"Name": "PATH", "Settings": [
            {"Name": "SOLVER PATH", "Value": ""}]}]},
    ]}


def loaded_name(scratch):
    host_doubles.set_up(brc, os.path.join(scratch, "Pelorin"))
    return lambda: brc.load_dll("Brennic.Pelorin.Core.dll")


def data_project_paths(scratch):
    sources = {"CurrentDatasDirectory": "C:\\Datas", "CurrentProjectsDirectory": "C:\\Projects"}
    return lambda: brc.FindDataProjectPaths(sources)


def solver_paths(scratch):
    settings = small_settings()
    return lambda: brc.FindSolverPaths(settings)


def guarded(scratch):
    def call():
        brc._validSetup_ = False
        try:
            brc.load_dll("Brennic.SDK.dll")
        except OSError:
            pass
    return call


def wrong_arguments(scratch):
    calls = [
        lambda: brc.load_dll(),
        lambda: brc.load_dll("a", "b"),
        lambda: brc.load_dll(name="a"),
        lambda: brc.load_dll("a", dllname="b"),
        lambda: brc.disposeSolution(1),
        lambda: brc.find_first_file("a"),
        lambda: brc.solve("a", "b", True, "c"),
    ]
    state = {"i": 0}

    def call():
        i = state["i"] = (state["i"] + 1) % len(calls)
        try:
            calls[i]()
        except TypeError:
            return
        raise AssertionError("no TypeError")
    return call


def find_small(scratch):
    folder = host_doubles.model_folder(os.path.join(scratch, "small"))
    folder = os.path.dirname(folder)
    toggle = {"hit": False}

    def call():
        toggle["hit"] = not toggle["hit"]
        return brc.find_first_file(folder, ".thf" if toggle["hit"] else ".kyrel2")
    return call


def find_missing(scratch):
    missing = os.path.join(scratch, "missing")

    def call():
        try:
            brc.find_first_file(missing, ".thf")
        except FileNotFoundError:
            pass
    return call


def copy_missing(scratch):
    missing = os.path.join(scratch, "missing")
    return lambda: brc.copyDirectoryToTemp(missing)


def tiny_tree(scratch):
    tree = os.path.join(scratch, "tiny")
    if not os.path.isdir(tree):
        os.makedirs(os.path.join(tree, "results"))
        for name in ("line.kyrel", "line.fre", os.path.join("results", "line.out")):
            with open(os.path.join(tree, name), "w") as f:
                f.write(name * 20)
    return tree


def copy_and_remove(scratch):
    tree = tiny_tree(scratch)

    def call():
        target = brc.copyDirectoryToTemp(tree)
        shutil.rmtree(target)
    return call


def dispose_sandbox(scratch):
    tree = tiny_tree(scratch)
    sandbox = os.path.join(scratch, "sandbox")

    def call():
        shutil.copytree(tree, sandbox)
        brc._Solution_ = None
        brc._tempDirectory_ = sandbox
        brc.disposeSolution()
    return call


def solve_in_place(scratch):
    host_doubles.set_up(brc, os.path.join(scratch, "Pelorin"))
    model = host_doubles.model_folder(os.path.join(scratch, "work"))
    return lambda: brc.solve(model, "PipeStress", False)


WORKLOADS = {
    "load_dll_loaded": Workload("cheap", 1_000_000, loaded_name),
    "FindDataProjectPaths": Workload("cheap", 1_000_000, data_project_paths),
    "FindSolverPaths": Workload("cheap", 1_000_000, solver_paths),
    "guard": Workload("cheap", 1_000_000, guarded),
    "wrong_arguments": Workload("cheap", 1_000_000, wrong_arguments),
    "find_first_file": Workload("cheap", 1_000_000, find_small),
    "find_first_file_missing": Workload("cheap", 200_000, find_missing),
    "copyDirectoryToTemp_missing": Workload("cheap", 200_000, copy_missing),
    "copyDirectoryToTemp": Workload("file", 10_000, copy_and_remove),
    "disposeSolution_sandbox": Workload("file", 10_000, dispose_sandbox),
    "solve_in_place": Workload("file", 10_000, solve_in_place),
}


def measured(call: Callable[[], object], calls: int) -> tuple[int, int]:
    gc.collect()
    rss_before, blocks_before = rss(), sys.getallocatedblocks()
    for _ in range(calls):
        call()
    gc.collect()
    return rss() - rss_before, sys.getallocatedblocks() - blocks_before


def check(name: str, workload: Workload, scratch: str, scale: float) -> bool:
    calls = max(2, int(workload.calls * scale))
    call = workload.make(scratch)
    for _ in range(max(1, calls // 5)):
        call()
    # Two halves: a leak grows in both, a cache or free list that fills up once does not.
    first = measured(call, calls // 2)
    second = measured(call, calls // 2)
    grown_rss, grown_blocks = min(first[0], second[0]), min(first[1], second[1])
    half = calls // 2
    flat = (grown_rss <= max(FLOOR_RSS, MAX_RSS_PER_CALL[workload.kind] * half)
            and grown_blocks <= max(FLOOR_BLOCKS, MAX_BLOCKS_PER_CALL[workload.kind] * half))
    print(f"{name:<28} {calls:>9} {first[0] / 1024:>7.0f} {second[0] / 1024:>7.0f} "
          f"{grown_rss / half:>7.2f} {first[1]:>8} {second[1]:>8} {grown_blocks / half:>8.4f} "
          f"{'ok' if flat else 'GROWS'}", flush=True)
    return flat


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0, help="multiply every count by this")
    parser.add_argument("--only", action="append", choices=list(WORKLOADS), metavar="NAME")
    args = parser.parse_args()

    print(f"module: {brc.__file__}")
    print("limits per call: " + "; ".join(
        f"{kind}: {MAX_BLOCKS_PER_CALL[kind]} allocator blocks, {MAX_RSS_PER_CALL[kind]:.0f} resident bytes"
        for kind in ("cheap", "file")))
    print("growth over each half of the calls, and per call in the smaller half")
    print(f"{'workload':<28} {'calls':>9} {'KiB 1st':>7} {'KiB 2nd':>7} {'B/call':>7} "
          f"{'blk 1st':>8} {'blk 2nd':>8} {'blk/call':>8}")
    saved = dict(vars(brc))
    flat = True
    # In memory when there is a tmpfs: the file operations then cost no disk time.
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK | os.X_OK) else None
    with tempfile.TemporaryDirectory(prefix="brc-leaks-", dir=shm) as scratch:
        tempfile.tempdir = os.path.join(scratch, "tmp")
        os.makedirs(tempfile.tempdir)
        for name in args.only or WORKLOADS:
            flat &= check(name, WORKLOADS[name], scratch, args.scale)
            vars(brc).update(saved)
        tempfile.tempdir = None
    print("memory flat" if flat else "memory GROWS")
    return 0 if flat else 1


if __name__ == "__main__":
    sys.exit(main())
