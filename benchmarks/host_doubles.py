"""Doubles of the host for measuring the module's own work.

install() puts a `clr`, a `pythoncom` and the two host namespaces that an in-place
PipeStress solve imports into sys.modules, before the module is imported. Every host
call returns at once: loading a model, running the solver, disposing the solution.
No .NET runtime starts, so what is timed (or watched for leaks) is the module alone.
"""
from __future__ import annotations

import os
import sys
import types

# Every assembly that setup and an in-place PipeStress solve load.
ASSEMBLIES = ["Brennic.SDK.dll", "Brennic.Pelorin.Core.dll", "Brennic.Helper.dll",
              "Brennic.PipeStress.Core.dll"]


def install() -> None:
    clr = types.ModuleType("clr")
    clr.AddReference = lambda reference: None
    pythoncom = types.ModuleType("pythoncom")
    pythoncom.CoInitialize = lambda: None
    pythoncom.CoUninitialize = lambda: None

    core = types.ModuleType("Brennic.Pelorin.Core")

    class PipingCode:
        pass

    class StructureCode:
        pass

    class Model:
        def __init__(self):
            self.CalculationCode = PipingCode()

        def LoadFromFile(self, path):
            return True

    class Solution:
        def __init__(self, source, solver):
            self.solver = solver

        def Dispose(self):
            pass

    core.PipingCode, core.StructureCode, core.Model, core.Solution = (
        PipingCode, StructureCode, Model, Solution)

    pipestress = types.ModuleType("Brennic.PipeStress.Core")

    class PipeStressSolver:
        def __init__(self, path, kyrel, frefile, thffile):
            self.IgnoreWarnings = False

        def Run(self):
            return 0

        def GetAnalysisModel(self):
            return self

        def Dispose(self):
            pass

    pipestress.PipeStressSolver = PipeStressSolver

    sys.modules.update({"clr": clr, "pythoncom": pythoncom, "Brennic.Pelorin.Core": core,
                        "Brennic.PipeStress.Core": pipestress})


def set_up(ns, install_root: str) -> None:
    """A set-up session on `ns` (the module or its plain rendering) whose assemblies are
    all loaded already, as after setup and a first solve."""
    ns._validSetup_ = True
    ns._exePath_ = install_root
    ns._dllPath_ = os.path.join(install_root, "Extensions")
    ns._Aster_ = "aster"
    ns._PipeStress_ = "pipestress"
    ns._dlls_[:] = ASSEMBLIES


def model_folder(folder: str) -> str:
    """A model with its deck and thf file beside it; returns the model's path."""
    os.makedirs(folder, exist_ok=True)
    for name in ("line.kyrel", "line.fre", "line.thf"):
        with open(os.path.join(folder, name), "w") as f:
            f.write(name)
    return os.path.join(folder, "line.kyrel")
