"""Functions that parametric studies in the tests run in their workers: an importable
module, as a user's own study module would be."""
import os
import time
from pathlib import Path

import brennic_computer as brc

RESULT = "conception.pipestress.out"   # saveKyrel writes the deck "conception.fre"


def layers_in(path):
    return next(int(line.split()[1]) for line in Path(path).read_text().splitlines()
                if line.startswith("LAYERS "))


def variant(case):
    """The study of the tests: the base model with the case's layers added ("AddLayer"),
    saved and solved in place in the job's working folder, LAYERS read from the result."""
    model = brc.loadKyrel(os.path.abspath("base.kyrel"))
    for _ in range(case["layers"]):
        brc.executeCommand(brc.createCommand("AddLayer", model))
    path = os.path.abspath(f"{case['name']}.kyrel")
    brc.saveKyrel(model, path)
    if brc.solve(path, "PipeStress", False) is None:
        raise RuntimeError("no solution")
    return {"LAYERS": layers_in(RESULT)}


def square(case):
    Path("square.txt").write_text(str(case["x"] ** 2))
    return {"y": case["x"] ** 2}


def cube(case):
    return {"y": case["x"] ** 3}


def faulty(case):
    """Each case's fault ends its own job."""
    fault = case["fault"]
    if fault == "raise":
        raise ValueError(f"no good: {case['name']}")
    if fault == "not json":
        return {"stress": {1.5, 2.5}}
    if fault == "too big":
        return {"curve": "x" * 70_000}
    if fault == "hang":
        time.sleep(600)
    if fault == "spin":
        while True:
            pass
    if fault == "exit":
        os._exit(3)
    if fault == "print":
        print("reading", case["name"])
        return 7
    if fault == "files":
        Path("sub").mkdir()
        Path("sub", "curve.csv").write_text("1,2\n")
        return {"ok": True}
    return None


def collect_layers(solution, folder):
    """A collect: what the solver wrote, read from its folder."""
    found = [name for name in os.listdir(folder) if name.endswith(".pipestress.out")]
    if "boom" in found[0]:
        raise KeyError("no stress in " + found[0])
    return {"LAYERS": layers_in(os.path.join(folder, found[0])), "solution": type(solution).__name__}


def holds(case):
    """Solves and leaves its solution held: says whether it found none held as it began."""
    from brennic_computer import brennic_core as core
    found_none = core._Solution_ is None
    model = brc.loadKyrel(os.path.abspath("base.kyrel"))
    brc.saveKyrel(model, os.path.abspath("held.kyrel"))
    return {"found_none": found_none, "solved": brc.solve(os.path.abspath("held.kyrel"), "PipeStress",
                                                          True) is not None}
