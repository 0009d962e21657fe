"""The functions of the tests' parametric studies, in a module of their own so that the
campaign's workers import them by name: variants of a base model with layers added by
the custom command "AddLayer", solved in place, and what their result files say."""
import os

import brennic_computer as brc

BASE = "base.kyrel"
TOO_HOT = 250   # a case above it fails, as a function that checks its input does


def layers_in(result):
    with open(result, encoding="utf-8") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("LAYERS "))


def layered(case):
    """The base model (in the job's working folder) with case["layers"] layers more,
    saved in that folder and solved there: its LAYERS, and a number made from it."""
    if case["temperature"] > TOO_HOT:
        raise ValueError(f"temperature {case['temperature']} is beyond the material's range")
    model = brc.loadKyrel(BASE)
    for _ in range(case["layers"]):
        brc.executeCommand(brc.createCommand("AddLayer", model))
    brc.saveKyrel(model, "variant.kyrel")
    if brc.solve("variant.kyrel", "PipeStress", False) is None:
        raise RuntimeError("no solution")
    layers = layers_in("conception.pipestress.out")
    return {"LAYERS": layers, "stress": 40.0 + 3.5 * layers + 0.8 * case["temperature"]}


def result_layers(solution, folder):
    """What a solve campaign collects: the LAYERS of the result file in the solve folder."""
    [result] = [name for name in os.listdir(folder) if name.endswith(".pipestress.out")]
    return {"LAYERS": layers_in(os.path.join(folder, result))}
