"""A walk through every function of brennic_computer against an installation.

    python examples/tour.py [INSTALL_ROOT]

INSTALL_ROOT holds Pelorin/ (the installation directory) and Settings/ (the two settings
files); it defaults to the stand-in installation that scripts/bootstrap.sh builds into
.standin/. Everything the tour writes goes into a temporary work folder, removed at the end.
"""
from __future__ import annotations

import importlib
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Any

import brennic_computer as brc
from brennic_computer import brennic_core as core

ROOT = Path(sys.argv[1] if len(sys.argv) > 1 else
            os.environ.get("BRENNIC_STANDIN", Path(__file__).resolve().parent.parent / ".standin"))
INSTALL = ROOT / "Pelorin"
SETTINGS = ROOT / "Settings"


def step(title: str) -> None:
    print(f"\n== {title}")


def show(label: str, value: Any) -> None:
    print(f"   {label}: {value}")


def session() -> None:
    step("Session: point the module at the installation")
    core._settingsPath_ = str(SETTINGS / "Pelorin.settings")
    core._dataSourcesPath_ = str(SETTINGS / "DataSources.settings")
    valid = brc.setup_brennic_computer(str(INSTALL), brc.BrennicModule.Pelorin)
    show("setup_brennic_computer", valid)
    show("assembly folder", brc._dllPath_)
    show("loaded assemblies", brc._dlls_)

    with open(core._settingsPath_, encoding="utf-8") as f:
        show("FindSolverPaths (Aster, PipeStress)", brc.FindSolverPaths(json.load(f)))
    with open(core._dataSourcesPath_, encoding="utf-8") as f:
        show("FindDataProjectPaths (data, projects)", brc.FindDataProjectPaths(json.load(f)))

    brc.load_dll("Brennic.Helper.dll")
    brc.load_dll_c("Brennic.PipeStress.lib")
    show("after load_dll / load_dll_c", brc._dlls_)


def host_module() -> Any:
    # The host's own enumeration of model kinds, not the module's BrennicModule.
    return importlib.import_module("Brennic.SDK").BrennicModule


def models(work: Path) -> tuple[str, str]:
    step("Models: create, save with their input decks, load, find")
    line_dir = work / "line"
    frame_dir = work / "frame"
    line_dir.mkdir()
    frame_dir.mkdir()

    piping = brc.createPipingKyrel()
    structure = brc.createStructureKyrel()
    other = brc.createKyrel(host_module().Pelorin)
    show("createPipingKyrel layers", [layer.Name for layer in piping.Layers])
    show("createStructureKyrel code", type(structure.CalculationCode).__name__)
    show("createKyrel(Pelorin) code", type(other.CalculationCode).__name__)

    line = str(line_dir / "line.kyrel")
    frame = str(frame_dir / "frame.kyrel")
    brc.saveKyrel(piping, line)
    brc.saveKyrel(structure, frame)
    show("saveKyrel wrote", sorted(os.listdir(line_dir)))
    show("getKyrel", brc.getKyrel(str(line_dir)))

    loaded = brc.loadKyrel(line)
    show("loadKyrel", type(loaded).__name__)
    show("loadKyrel of a missing file", brc.loadKyrel(str(line_dir / "missing.kyrel")))

    brc.writeFreFile(loaded, line)
    deck = (line_dir / "conception.fre").read_text(encoding="utf-8").splitlines()
    show("writeFreFile deck arguments", [rec for rec in deck if rec.startswith("ARG")][:4])
    return line, frame


def commands(line: str) -> None:
    step("Custom commands: change a model in memory, then save it")
    model = brc.loadKyrel(line)
    assert model is not None, "the model saved a moment ago loads"
    command = brc.createCommand("AddLayer", model)
    brc.executeCommand(command)
    show("layers after AddLayer", [layer.Name for layer in model.Layers])
    show("file still has", [r for r in Path(line).read_text(encoding="utf-8").splitlines()
                            if r.startswith("LAYER")])
    brc.saveKyrel(model, line)
    show("after saveKyrel", [r for r in Path(line).read_text(encoding="utf-8").splitlines()
                             if r.startswith("LAYER")])


def solving(line: str, frame: str) -> None:
    step("Solving: in place and in a sandbox, with both solvers")
    solution = brc.solve(line, "PipeStress", False)
    show("solve(line, PipeStress, in place)", type(solution).__name__)
    show("model folder now holds", sorted(os.listdir(os.path.dirname(line))))
    brc.disposeSolution()

    solution = brc.solve(line, "Aster", True)
    sandbox = brc._tempDirectory_
    show("solve(line, Aster, sandbox)", type(solution).__name__)
    show("sandbox holds", sorted(os.listdir(sandbox)) if sandbox else None)
    brc.disposeSolution()
    show("sandbox after disposeSolution exists", bool(sandbox) and os.path.isdir(str(sandbox)))

    show("solve(frame, anything) on a structure model",
         type(brc.solve(frame, "PipeStress", True)).__name__)
    show("solve with a wrong solver name", brc.solve(line, "aster", False))
    brc.disposeSolution()

    model = brc.loadKyrel(line)
    folder = os.path.dirname(line)
    show("solvePipingModel(PipeStress)",
         type(brc.solvePipingModel(model, line, "PipeStress", folder)).__name__)
    structure = brc.loadKyrel(frame)
    show("solveStructureModel",
         type(brc.solveStructureModel(structure, frame, os.path.dirname(frame))).__name__)

    # The run bodies are what the worker thread runs; called directly they run here.
    brc._PipeStressSolve(model, line, folder)
    show("_PipeStressSolve left", type(brc._Solution_).__name__)
    brc._AsterSolve(model, line, folder)
    show("_AsterSolve left", type(brc._Solution_).__name__)
    brc.disposeSolution()


def projects(work: Path) -> None:
    step("Projects and studies")
    folder = brc.addProjectFolder(str(work), "Projects")
    show("addProjectFolder", folder)
    plant = brc.addPipingProject(folder, "Plant", "Main line", 1920, 1080)
    show("addPipingProject", plant)
    show("addStructureProject", brc.addStructureProject(folder, "Frame", "Rack", 1920, 1080))
    show("addProject (host module)", brc.addProject(folder, "Spare", "First", 1280, 1024,
                                                    host_module().Strovane))
    show("addPipingProject again (taken)", repr(brc.addPipingProject(folder, "Plant", "x", 1920, 1080)))

    study = brc.addPipingStudy(plant, "Branch", 1920, 1080)
    assert study is not None
    show("addPipingStudy", f"{study.Name} at ({study.X}, {study.Y})")
    support = brc.addStructureStudy(plant, "Support", 1920, 1080)
    show("addStructureStudy", support and support.Name)
    spare = brc.addStudy(plant, "Spare", 1920, 1080, host_module().Pelorin)
    show("addStudy (host module)", spare and spare.Name)
    show("addPipingStudy with a taken name", brc.addPipingStudy(plant, "Branch", 1920, 1080))

    brc.duplicateStudy(plant, "Branch", "Branch B")
    brc.removeStudy(plant, "Spare")
    project_file = Path(plant) / "Plant.project"
    show("studies on disk", [r.split(" ", 4)[-1] for r in
                             project_file.read_text(encoding="utf-8").splitlines()
                             if r.startswith("STUDY")])

    cwd = os.getcwd()
    brc.removeProject(plant)
    show("removeProject left the working directory at", os.getcwd())
    brc.removeProjectFolder(folder)
    show("removeProjectFolder: folder exists", os.path.exists(folder))
    os.chdir(cwd)


def utilities(work: Path) -> None:
    step("Utilities")
    show("find_first_file(.kyrel)", brc.find_first_file(str(work / "line"), ".kyrel"))
    copy = brc.copyDirectoryToTemp(str(work / "line"))
    show("copyDirectoryToTemp", f"{copy} holding {sorted(os.listdir(copy))}")
    shutil.rmtree(copy)

    model_class = importlib.import_module("Brennic.Pelorin.Core").Model
    description = json.loads(brc.inspectClass(model_class, True))
    show("inspectClass(Model) keys", sorted(description)[:6])
    show("inspectClass(instance) layout indented",
         "\n" in brc.inspectClass(brc.createPipingKyrel(), True))
    show("findNameSpaceAndAssembly(Model)", brc.findNameSpaceAndAssembly("Model"))
    show("findNameSpaceAndAssembly(Nothing)", brc.findNameSpaceAndAssembly("Nothing"))


def campaign(work: Path) -> None:
    step("A campaign: many models, each job in a worker process with a session of its own")
    from brennic_computer.batch import Installation, solve_many

    models = []
    for name, title in (("east", "plain"), ("west", "plain"), ("spare", "REJECT")):
        model = brc.createPipingKyrel()
        brc.executeCommand(brc.createCommand(f"SetTitle:{title}", model))
        path = work / "campaign" / name / f"{name}.kyrel"
        path.parent.mkdir(parents=True)
        brc.saveKyrel(model, str(path))
        models.append(str(path))
    results = work / "campaign" / "results"
    installation = Installation(str(INSTALL), brc.BrennicModule.Pelorin,
                                settings=str(SETTINGS / "Pelorin.settings"),
                                data_sources=str(SETTINGS / "DataSources.settings"))
    report = solve_many(models, "PipeStress", installation=installation, results=str(results),
                        workers=2, timeout=120, progress=False)
    for job in report.jobs:
        show(f"job {job.index} {Path(job.model).name}",
             f"{job.status}, outputs {[Path(p).name for p in job.outputs]}"
             + (f", error {job.error!r}" if job.error else ""))
    show("solved / not solved", (report.solved, report.failed))
    show("results folder", sorted(os.listdir(results)))


def main() -> int:
    work = Path(tempfile.mkdtemp(prefix="brennic-tour-"))
    cwd = os.getcwd()
    try:
        session()
        line, frame = models(work)
        commands(line)
        solving(line, frame)
        projects(work)
        utilities(work)
        campaign(work)
    finally:
        os.chdir(cwd)
        brc.disposeSolution()
        shutil.rmtree(work, ignore_errors=True)
    print("\nTour complete.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
