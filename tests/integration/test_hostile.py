"""Hostile arguments and hostile globals end in Python exceptions, never in a crash.

Each sweep runs in a new interpreter, so a crash shows up as a failed test with the
signal in the exit code rather than taking the test session down."""
import pytest

from conftest import DATA_SOURCES, INSTALL, SETTINGS

pytestmark = pytest.mark.skipif(not (INSTALL / "Extensions").exists(),
                                reason="stand-in installation not built")

PRELUDE = f"""
import os, sys, tempfile
from brennic_computer import brennic_core as core
core._settingsPath_ = {str(SETTINGS)!r}
core._dataSourcesPath_ = {str(DATA_SOURCES)!r}
assert core.setup_brennic_computer({str(INSTALL)!r}, core.BrennicModule.Pelorin) is True
work = tempfile.mkdtemp()
os.chdir(work)
tempfile.tempdir = work   # sandboxes and copies the sweep leaves go away with `work`
open(os.path.join(work, "keep.txt"), "w").close()

class Evil:
    def __eq__(self, other): raise RuntimeError("eq")
    def __ne__(self, other): raise RuntimeError("ne")
    def __bool__(self): raise RuntimeError("bool")
    def __str__(self): raise RuntimeError("str")
    def __fspath__(self): raise RuntimeError("fspath")
    def __hash__(self): return 1
    def __iter__(self): raise RuntimeError("iter")
    def __getitem__(self, key): raise RuntimeError("getitem")
    def Dispose(self): raise RuntimeError("dispose")
    def __getattr__(self, name): raise RuntimeError("attr " + name)

HOSTILE = [None, 0, -1, 3.5, b"bytes", "\\udcff", "a\\x00b", "", Evil(), [1], {{}}, object()]
outcomes = {{}}
"""


def run_sweep(fresh, body):
    result = fresh(PRELUDE + body + """
os.chdir("/")
__import__("shutil").rmtree(work, ignore_errors=True)
print("SWEEP DONE", sorted(outcomes.items())[:3])
""")
    assert result.returncode == 0, (result.returncode, result.stdout[-2000:], result.stderr[-4000:])
    assert "SWEEP DONE" in result.stdout
    return result


def test_every_function_with_hostile_arguments(fresh):
    run_sweep(fresh, """
names = [n for n, v in vars(core).items() if callable(v) and not isinstance(v, type)]
import inspect
for name in names:
    if name == "setup_brennic_computer":
        continue
    fn = getattr(core, name)
    count = fn.__doc__.split("\\n")[0].count(",") + (0 if fn.__doc__.split("\\n")[0].endswith("()") else 1)
    for value in HOSTILE:
        try:
            fn(*[value] * count)
            outcomes[(name, repr(value)[:20])] = "ok"
        except Exception as e:
            outcomes[(name, repr(value)[:20])] = type(e).__name__
        core.disposeSolution() if name != "disposeSolution" else None
        os.chdir(work)
        core._validSetup_ = True
assert os.path.exists(os.path.join(work, "keep.txt")), "a file outside any named folder was removed"
""")


def test_setup_with_hostile_arguments_and_paths(fresh):
    run_sweep(fresh, """
for value in HOSTILE:
    for target in ("dir", "_settingsPath_", "_dataSourcesPath_"):
        saved = (core._settingsPath_, core._dataSourcesPath_)
        try:
            if target == "dir":
                core.setup_brennic_computer(value, value)
            else:
                setattr(core, target, value)
                core.setup_brennic_computer({install!r}, None)
        except Exception as e:
            outcomes[(target, repr(value)[:20])] = type(e).__name__
        core._settingsPath_, core._dataSourcesPath_ = saved
""".replace("{install!r}", repr(str(INSTALL))))


def test_hostile_session_globals(fresh):
    run_sweep(fresh, """
globals_ = ["_validSetup_", "_dllPath_", "_exePath_", "_dlls_", "_Solution_", "_tempDirectory_",
            "_Application_", "_commandController_", "_CultureInfo_", "_Aster_", "_PipeStress_",
            "os", "shutil", "clr", "pythoncom", "threading", "json", "tempfile", "uuid", "ctypes",
            "load_dll", "loadKyrel", "find_first_file", "disposeSolution", "writeFreFile",
            "solvePipingModel", "_AsterSolve", "_PipeStressSolve", "FindSolverPaths", "print"]
model = core.createPipingKyrel()
path = os.path.join(work, "m", "m.kyrel")
os.makedirs(os.path.dirname(path))
core.saveKyrel(model, path)
calls = [
    lambda: core.setup_brennic_computer({install!r}, None),
    lambda: core.load_dll("Brennic.Aster.Core.dll"),
    lambda: core.solve(path, "Aster", True),
    lambda: core.solve(path, "PipeStress", False),
    lambda: core.disposeSolution(),
    lambda: core.saveKyrel(model, path),
    lambda: core.getKyrel(work),
    lambda: core.addPipingProject(work, "P", "S", 1920, 1080),
    lambda: core.addPipingStudy(os.path.join(work, "P"), "T", 1920, 1080),
    lambda: core.duplicateStudy(os.path.join(work, "P"), "S", "U"),
    lambda: core.createCommand("AddLayer", model),
    lambda: core.inspectClass(model, True),
]
evil = Evil()
for name in globals_:
    saved = core.__dict__.get(name, None)
    had = name in core.__dict__
    for value in (None, evil, 10**9, ("Brennic.SDK.dll",), (x for x in ())):
        setattr(core, name, value)
        for i, call in enumerate(calls):
            try:
                call()
            except Exception as e:
                outcomes[(name, i)] = type(e).__name__
            os.chdir(work)
        if had:
            setattr(core, name, saved)
        else:
            delattr(core, name)
        core._validSetup_ = True
    core._Solution_ = None
    core._tempDirectory_ = None
assert os.path.exists(os.path.join(work, "keep.txt"))
""".replace("{install!r}", repr(str(INSTALL))))


def test_texts_the_bridge_cannot_carry_never_reach_the_host(fresh):
    # A lone surrogate in a str that reaches a .NET string aborts the runtime; every
    # path and name a solver run hands over is refused with UnicodeEncodeError first.
    result = run_sweep(fresh, """
import threading
reports = []
threading.excepthook = lambda args: reports.append(args.exc_type.__name__)
model = core.createPipingKyrel()
bad = os.path.join(work, "\\udcff.kyrel")
for solver in ("Aster", "PipeStress"):
    outcomes[solver] = type(core.solvePipingModel(model, bad, solver, work)).__name__
saved = core._Aster_
core._Aster_ = saved + "\\udcff"
outcomes["aster path"] = type(core.solvePipingModel(model, os.path.join(work, "m.kyrel"), "Aster", work)).__name__
core._Aster_ = saved
open(os.path.join(work, "\\udcff.dll"), "w").close()
try:
    core.load_dll(os.path.join(work, "\\udcff.dll"))
except UnicodeEncodeError:
    outcomes["load_dll"] = "refused"
print("REPORTS", reports, "LOAD", outcomes.get("load_dll"))
""")
    # Aster is handed the model file itself; PipeStress only its deck, named "conception.fre"
    assert "REPORTS ['UnicodeEncodeError', 'UnicodeEncodeError'] LOAD refused" in result.stdout
    assert "('Aster', 'NoneType'), ('PipeStress', 'Solution'), ('aster path', 'NoneType')" in result.stdout
