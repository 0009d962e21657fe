"""Time the module against the same statements written in plain Python.

    python benchmarks/ratios.py [--rounds N] [--only NAME ...] [--python EXE] [--scratch DIR]

Each workload runs in fresh processes that are alike in all but one thing: the same
interpreter, the same doubles of the host (host_doubles.py: no .NET runtime, every
host call returns at once), the module and its plain-Python rendering (plain_core.py)
imported in both; they differ only in which of the two runs the statements. A round
starts one process of each kind, in alternating order, so both take turns on the
same CPU; a process runs the workload a few times and reports its best pass. The
table gives the median of each kind over the rounds, their ratio (< 1: the module is
faster), the range of the per-round ratios, and the goal. The last line is
`ratio-summary: name=ratio ...`. The fixtures (a folder of 100 000 entries, a tree of
5 000 files) are made once per run in --scratch, in memory by default.

For the listing, the copy and the removal, the kernel's own work is a large part of
either route. The column `floor` gives, against the same plain median, what a C
program doing only the system calls costs (syscall_floor.c, built with the C compiler
at the start of the run, timed in the same rounds): no implementation can go below it
on this machine. The copy's floor shares the tree's folders out among as many threads
as the process may run on, as a copy may, so it moves with the CPUs it is given (pin
the run). It is empty where there is no C compiler, or for workloads whose cost
is the interpreter's. Beside it, `mod/floor` gives the module's median against the
floor's: the module's own cost above the kernel's. That is the figure to hold one
Python release against another, since a release whose plain route got faster moves
`ratio` and `floor` alike without the module doing anything differently (the copy's
plain route took copy_file_range in 3.14, say).

The module measured is the one the interpreter imports: the installed package, or a
development build put first on PYTHONPATH:

    PYTHONPATH=$(bash scripts/devbuild.sh me) .venv/bin/python benchmarks/ratios.py

Nothing is asserted about speed: the exit status is 1 only when a workload failed or
a copy differed from its source.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable

HERE = os.path.dirname(os.path.abspath(__file__))

GUARD_TYPE = OSError
LISTING_ENTRIES = 100_000
TREE_FOLDERS, TREE_FILES_PER_FOLDER, TREE_FILE_SIZE = 50, 100, 1024
SETTINGS_FAMILIES = 10_000
# Whether a workload checks what its timed part did; instruction_ratios.py turns the
# checks off to count a run with the timed part left out.
CHECKS = True


# --- fixtures, made once by the runner and shared by every process ---------------------

def make_listing(folder: str) -> str:
    """100 000 entries of which one, near the end of the listing, ends in ".thf".

    The listing order is the file system's, so candidates are spread over the order
    of creation, the one listed last is kept and the others removed (removing entries
    leaves the order of the rest alone)."""
    os.makedirs(folder)
    candidates = 200
    spacing = LISTING_ENTRIES // candidates
    made = []
    for i in range(LISTING_ENTRIES - 1):
        if i % spacing == 0:
            name = f"result{i:06d}.thf"
            open(os.path.join(folder, name), "w").close()
            made.append(name)
        open(os.path.join(folder, f"entry{i:06d}.dat"), "w").close()
    position = {name: i for i, name in enumerate(os.listdir(folder))}
    hit = max(made, key=position.__getitem__)
    for name in made:
        if name != hit:
            os.remove(os.path.join(folder, name))
    names = os.listdir(folder)
    assert len(names) == LISTING_ENTRIES
    assert names.index(hit) >= 0.95 * LISTING_ENTRIES, "no candidate near the end of the listing"
    return hit


def make_tree(folder: str) -> None:
    """5 000 files of 1 KiB in 50 folders."""
    for d in range(TREE_FOLDERS):
        sub = os.path.join(folder, f"folder{d:02d}")
        os.makedirs(sub)
        for f in range(TREE_FILES_PER_FOLDER):
            with open(os.path.join(sub, f"file{f:03d}.dat"), "wb") as out:
                out.write(os.urandom(TREE_FILE_SIZE))


def settings_document() -> dict:
    """A parsed settings file of 10 000 families, the two solver families among them."""
    families = []
    for i in range(SETTINGS_FAMILIES):
        name = {SETTINGS_FAMILIES // 2: "ASTER", SETTINGS_FAMILIES - 100: "PIPESTRESS"}.get(i)
        if name is None:
            families.append({"Name": f"FAMILY{i:05d}", "SubFamilies": [
                {"Name": "GENERAL", "Settings": [{"Name": "UNITS", "Value": "SI"}]}]})
            continue
        entry = "WINDOWS SOLVER PATH" if name == "ASTER" else "SOLVER PATH"
        families.append({"Name": name, "SubFamilies": [
            {"Name": "GENERAL", "Settings": [{"Name": "UNITS", "Value": "SI"}]},
            {"Name": "PATH", "Settings": [
                {"Name": "LICENSE PATH", "Value": "C:\\Licenses"},
                {"Name": entry, "Value": f"C:\\Solvers\\{name.lower()}.exe"}]}]})
    # Through json, so the objects are the ones that reading the file gives.
    return json.loads(json.dumps({"Version": 3, "Families": families}))


def differences(source: str, copy: str) -> str | None:
    """The first way in which `copy` is not the same tree as `source`, or None."""
    for folder, dirs, files in os.walk(source):
        other = os.path.join(copy, os.path.relpath(folder, source))
        if sorted(os.listdir(other)) != sorted(dirs + files):
            return f"entries of {other}"
        for name in files:
            a, b = os.path.join(folder, name), os.path.join(other, name)
            sa, sb = os.stat(a), os.stat(b)
            if (sa.st_mode, sa.st_mtime_ns) != (sb.st_mode, sb.st_mtime_ns):
                return f"mode or time of {b}"
            with open(a, "rb") as fa, open(b, "rb") as fb:
                if fa.read() != fb.read():
                    return f"bytes of {b}"
    return None


# --- workloads, run inside the measured processes ---------------------------------------

def timed(run: Callable[[], object]) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def repeat(call: Callable[[], object], times: int) -> Callable[[], None]:
    def run() -> None:
        for _ in range(times):
            call()
    return run


def find_hit(ns, fx) -> float:
    find, folder, want = ns.find_first_file, fx["listing"], os.path.join(fx["listing"], fx["hit"])
    assert find(folder, ".thf") == want
    return timed(repeat(lambda: find(folder, ".thf"), 5))


def find_miss(ns, fx) -> float:
    find, folder = ns.find_first_file, fx["listing"]
    assert find(folder, ".kyrel") == ""
    return timed(repeat(lambda: find(folder, ".kyrel"), 5))


def solver_paths(ns, fx) -> float:
    settings = settings_document()
    fn = ns.FindSolverPaths
    assert fn(settings) == ("C:\\Solvers\\aster.exe", "C:\\Solvers\\pipestress.exe")
    return timed(repeat(lambda: fn(settings), 100))


def load_loaded(ns, fx) -> float:
    import host_doubles
    host_doubles.set_up(ns, fx["install"])
    fn = ns.load_dll

    def run() -> None:
        for _ in range(100_000):
            fn("Brennic.Pelorin.Core.dll")
    return timed(run)


def guarded(ns, fx) -> float:
    ns._validSetup_ = False
    fn = ns.load_dll

    def run() -> None:
        for _ in range(100_000):
            try:
                fn("Brennic.SDK.dll")
            except GUARD_TYPE:
                pass
    return timed(run)


def data_project_paths(ns, fx) -> float:
    sources = json.loads(json.dumps({
        "Version": 3, "CurrentDatasDirectory": "C:\\Brennic\\Datas",
        "CurrentProjectsDirectory": "C:\\Brennic\\Projects", "Sources": []}))
    fn = ns.FindDataProjectPaths

    def run() -> None:
        for _ in range(20_000):
            fn(sources)
    return timed(run)


def solve_in_place(ns, fx) -> float:
    import host_doubles
    host_doubles.set_up(ns, fx["install"])
    fn, model = ns.solve, fx["model"]
    assert fn(model, "PipeStress", False) is ns._Solution_ is not None

    def run() -> None:
        for _ in range(500):
            fn(model, "PipeStress", False)
    seconds = timed(run)
    ns.disposeSolution()
    return seconds


def copy_tree(ns, fx) -> float:
    fn, source = ns.copyDirectoryToTemp, fx["tree"]
    result = []
    seconds = timed(lambda: result.append(fn(source)))
    if not CHECKS:
        return seconds
    target = result[0]
    if not target or os.path.dirname(target) != tempfile.gettempdir():
        raise SystemExit(f"copyDirectoryToTemp returned {target!r}")
    differs = differences(source, target)
    shutil.rmtree(target)
    if differs:
        raise SystemExit(f"the copy differs from its source: {differs}")
    return seconds


def sandbox_removal(ns, fx) -> float:
    sandbox = os.path.join(tempfile.gettempdir(), "sandbox")
    shutil.copytree(fx["tree"], sandbox)
    ns._Solution_ = None
    ns._tempDirectory_ = sandbox
    seconds = timed(ns.disposeSolution)
    if CHECKS and os.path.exists(sandbox):
        raise SystemExit("the sandbox is still there")
    return seconds


# --- the kernel's share, timed by syscall_floor.c in the runner ---------------------------

def floor_listing(program: str, fx: dict) -> float:
    # As find_hit and find_miss: 5 listings a pass, the best of 3 passes.
    done = subprocess.run([program, "list", fx["listing"], "5", "3"],
                          capture_output=True, text=True, check=True)
    return float(done.stdout)


def floor_removal(program: str, fx: dict) -> float:
    best = float("inf")
    for _ in range(3):
        sandbox = os.path.join(fx["tmp"], "floor-sandbox")
        shutil.copytree(fx["tree"], sandbox)
        done = subprocess.run([program, "remove", sandbox], capture_output=True, text=True,
                              check=True)
        best = min(best, float(done.stdout))
    return best


def floor_copy(program: str, fx: dict) -> float:
    # As copy_tree: the best of 2 passes, each into a folder that is not there yet,
    # the first of them checked as the module's copy is.
    best = float("inf")
    for n in range(2):
        target = os.path.join(fx["tmp"], "floor-copy")
        done = subprocess.run([program, "copy", fx["tree"], target], capture_output=True, text=True,
                              check=True)
        best = min(best, float(done.stdout))
        differs = differences(fx["tree"], target) if n == 0 and CHECKS else None
        shutil.rmtree(target)
        if differs:
            raise RuntimeError(f"the floor's copy differs from its source: {differs}")
    return best


def build_floor(root: str) -> str | None:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or not sys.platform.startswith("linux"):
        return None
    program = os.path.join(root, "syscall_floor")
    done = subprocess.run([compiler, "-O2", "-pthread", "-o", program, os.path.join(HERE, "syscall_floor.c")],
                          capture_output=True, text=True)
    return program if done.returncode == 0 else None


@dataclass
class Workload:
    run: Callable
    goal: float
    what: str
    fixtures: tuple[str, ...] = ()
    passes: int = 3
    floor: Callable[[str, dict], float] | None = None


WORKLOADS = {
    "find_first_file_hit": Workload(find_hit, 0.3, "find_first_file, 100 000 entries, only match near the end, x5", ("listing",), floor=floor_listing),
    "find_first_file_miss": Workload(find_miss, 0.3, "find_first_file, 100 000 entries, no match, x5", ("listing",), floor=floor_listing),
    "FindSolverPaths": Workload(solver_paths, 0.4, "FindSolverPaths, 10 000 families, x100"),
    "load_dll_loaded": Workload(load_loaded, 0.7, "load_dll of a loaded name, x100 000", ("install",)),
    "guard": Workload(guarded, 0.5, "guarded call (load_dll) before setup, OSError raised and caught, x100 000"),
    "FindDataProjectPaths": Workload(data_project_paths, 0.7, "FindDataProjectPaths, x20 000"),
    "solve_in_place": Workload(solve_in_place, 1.0, "in-place solve on a worker thread (test host), x500", ("install", "model")),
    "copyDirectoryToTemp": Workload(copy_tree, 0.5, "copyDirectoryToTemp, 5 000 files of 1 KiB in 50 folders", ("tree",), passes=2,
                                    floor=floor_copy),
    "sandbox_removal": Workload(sandbox_removal, 0.5, "disposeSolution removing a 5 000-file sandbox", ("tree",),
                                floor=floor_removal),
}


def worker(name: str, impl: str, fixtures_file: str) -> None:
    sys.path.insert(0, HERE)
    import host_doubles
    host_doubles.install()
    from brennic_computer import brennic_core
    import plain_core
    ns = brennic_core if impl == "module" else plain_core
    with open(fixtures_file) as f:
        fx = json.load(f)
    tempfile.tempdir = fx["tmp"]
    workload = WORKLOADS[name]
    best = min(workload.run(ns, fx) for _ in range(workload.passes))
    print(json.dumps({"seconds": best, "module": brennic_core.__file__}))


# --- the runner ---------------------------------------------------------------------------

def floor_texts(floors: list[float], module: float, plain: float) -> tuple[str, str]:
    if not floors:
        return "", ""
    floor = statistics.median(floors)
    return f"{floor / plain:.2f}", f"{module / floor:.2f}"


def make_fixtures(root: str, names: list[str]) -> dict:
    wanted = {f for name in names for f in WORKLOADS[name].fixtures}
    fx: dict = {"tmp": os.path.join(root, "tmp")}
    os.makedirs(fx["tmp"])
    if "listing" in wanted:
        fx["listing"] = os.path.join(root, "listing")
        fx["hit"] = make_listing(fx["listing"])
    if "tree" in wanted:
        fx["tree"] = os.path.join(root, "tree")
        make_tree(fx["tree"])
    if wanted & {"install", "model"}:
        fx["install"] = os.path.join(root, "Pelorin")
        os.makedirs(os.path.join(fx["install"], "Extensions"))
        sys.path.insert(0, HERE)
        import host_doubles
        fx["model"] = host_doubles.model_folder(os.path.join(root, "work"))
    return fx


def default_scratch() -> str | None:
    # In memory, the copies and removals cost what the two implementations do, not
    # what a disk shared with other work happens to cost at that moment.
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK | os.X_OK) else None


def measure(python: str, name: str, impl: str, fixtures_file: str) -> dict:
    done = subprocess.run([python, os.path.abspath(__file__), "--worker", name, "--impl", impl,
                           "--fixtures", fixtures_file], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{name} ({impl}) failed:\n{done.stdout}{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--only", action="append", choices=list(WORKLOADS), metavar="NAME",
                        help="run only this workload (repeatable); one of: " + ", ".join(WORKLOADS))
    parser.add_argument("--python", default=sys.executable,
                        help="interpreter of the measured processes (default: this one)")
    parser.add_argument("--scratch", default=default_scratch(),
                        help="folder for the fixtures and copies (default: /dev/shm when there is "
                             "one, else the temporary folder)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--impl", choices=["module", "plain"], help=argparse.SUPPRESS)
    parser.add_argument("--fixtures", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.impl, args.fixtures)
        return 0

    names = args.only or list(WORKLOADS)
    failed = False
    results: dict[str, float] = {}
    measured = None
    with tempfile.TemporaryDirectory(prefix="brc-ratios-", dir=args.scratch) as root:
        fx = make_fixtures(root, names)
        fixtures_file = os.path.join(root, "fixtures.json")
        with open(fixtures_file, "w") as f:
            json.dump(fx, f)
        print(f"{args.rounds} rounds; C++ module / plain Python, medians; < 1: the module is faster; "
              f"fixtures in {root}")
        for name in names:
            print(f"  {name}: {WORKLOADS[name].what}")
        floor_program = build_floor(root)
        header = (f"{'workload':<22} {'module ms':>10} {'plain ms':>10} {'ratio':>6}  {'per-round':>11}  "
                  f"{'goal':>6}  met  {'floor':>5}  {'mod/floor':>9}")
        print(header)
        print("-" * len(header))
        for name in names:
            times: dict[str, list[float]] = {"module": [], "plain": [], "floor": []}
            floor = WORKLOADS[name].floor if floor_program else None
            try:
                for r in range(args.rounds):
                    for impl in (("module", "plain") if r % 2 == 0 else ("plain", "module")):
                        got = measure(args.python, name, impl, fixtures_file)
                        times[impl].append(got["seconds"])
                        if measured is None:
                            measured = got["module"]
                            print(f"(module: {measured})")
                    if floor is not None:
                        times["floor"].append(floor(floor_program, fx))
            except (RuntimeError, subprocess.CalledProcessError) as error:
                print(f"{name:<22} FAILED\n{error}")
                failed = True
                continue
            module, plain = statistics.median(times["module"]), statistics.median(times["plain"])
            ratio = module / plain
            per_round = [m / p for m, p in zip(times["module"], times["plain"])]
            goal = WORKLOADS[name].goal
            results[name] = ratio
            floor_ratio, over_floor = floor_texts(times["floor"], module, plain)
            print(f"{name:<22} {module * 1e3:>10.2f} {plain * 1e3:>10.2f} {ratio:>6.2f}  "
                  f"{min(per_round):>5.2f}-{max(per_round):<5.2f}  {'<=' + format(goal, '.1f'):>6}  "
                  f"{'yes' if ratio <= goal else 'no':<3}  {floor_ratio:>5}  {over_floor:>9}",
                  flush=True)
    print("ratio-summary: " + " ".join(f"{name}={results[name]:.2f}" for name in names if name in results))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
