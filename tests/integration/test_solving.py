"""Solving model files end to end: the solve entry, the dispatch to a worker thread,
the PipeStress and Aster runs and the release of the solution, through the real
bridge against the stand-in installation, whose solver programs run as processes.

Sandboxes are made in a temporary folder of each test's own (`tempfile.tempdir`),
so that counting them sees nothing of other tests or other processes."""
import importlib
import os
import re
import sys
import tempfile
import threading
import types
from pathlib import Path

import pytest

pythoncom = pytest.importorskip("pythoncom")

PIPING_SOLVER_NAMES = ("PipeStress", "Aster")
INVALID_SOLVER = "Invalid solver name. use 'Aster' or 'PipeStress'."
UUID_NAME = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
OUTPUT = {"PipeStress": ".pipestress.out", "Aster": ".aster.out"}


@pytest.fixture
def host(session):
    """The host classes, with every assembly a solve needs already loaded, so that no
    first-load announcement mixes with the lines a test reads."""
    for dll in ("Brennic.SDK.dll", "Brennic.Helper.dll", "Brennic.Pelorin.Core.dll",
                "Brennic.PipeStress.Core.dll", "Brennic.Aster.Core.dll"):
        session.load_dll(dll)
    from Brennic.Pelorin.Core import Layer, Model
    from Brennic.SDK import BrennicModule
    from System.Globalization import CultureInfo
    from System.Threading import Thread
    return types.SimpleNamespace(Model=Model, Layer=Layer, BrennicModule=BrennicModule,
                                 CultureInfo=CultureInfo, Thread=Thread)


@pytest.fixture
def make_model(host):
    """Writes a model file with the host's own Model class, independent of loadKyrel."""
    def make(path, kind="piping", title="plain", layers=("0",)):
        module = host.BrennicModule.Strovane if kind == "structure" else host.BrennicModule.Pelorin
        model = host.Model(module)
        for name in layers:
            model.Layers.Add(host.Layer(name))
        model.Title = title
        model.SaveToFile(str(path))
        return str(path)
    return make


def write_deck(path, title="plain"):
    """An input deck as the PipeStress program reads it: header, title, layers."""
    Path(path).write_text(f"BRENNIC-FRE 1\nTITLE {title}\nLAYER 0\n", encoding="utf-8")
    return str(path)


@pytest.fixture
def work(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    return folder


@pytest.fixture(autouse=True)
def temp_root(tmp_path, monkeypatch):
    root = tmp_path / "temp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def sandboxes(root):
    return sorted(p.name for p in root.iterdir() if UUID_NAME.fullmatch(p.name))


@pytest.fixture
def com():
    """The COM calls made from now on, as (thread ident, call) pairs."""
    start = len(pythoncom.calls)
    return lambda: pythoncom.calls[start:]


@pytest.fixture
def solvers(host, monkeypatch):
    """Every solver object the runs make, also those that no solution keeps.

    The runs import their solver class by name from its namespace; a module put in
    front of the namespace hands out the real class through a recorder."""
    made = []
    for namespace, name in (("Brennic.PipeStress.Core", "PipeStressSolver"),
                            ("Brennic.Aster.Core", "AsterSolver")):
        real = getattr(importlib.import_module(namespace), name)

        def record(*args, real=real):
            solver = real(*args)
            made.append(solver)
            return solver

        front = types.ModuleType(namespace)
        setattr(front, name, record)
        monkeypatch.setitem(sys.modules, namespace, front)
    return made


def assert_ran_on_worker(host, solver, calls):
    """The solver program was started from a thread other than the caller's, and
    that thread initialised COM and released it again."""
    assert solver.RunThreadId != host.Thread.CurrentThread.ManagedThreadId
    assert [call for _, call in calls] == ["CoInitialize", "CoUninitialize"]
    assert calls[0][0] == calls[1][0] != threading.get_ident()


def run_input(kind, solvername):
    return "PipeStress" if kind == "piping" and solvername == "PipeStress" else "Aster"


# --- solving, in place and in a sandbox -------------------------------------------


@pytest.mark.parametrize("kind,solvername", [
    ("piping", "PipeStress"),
    ("piping", "Aster"),
    ("structure", "Aster"),
    ("structure", "PipeStress"),
    ("structure", "anything"),
    ("structure", None),
])
def test_solve_in_place_runs_the_solver_on_a_worker(brc, host, make_model, work, temp_root, com,
                                                    kind, solvername):
    model = make_model(work / "line.kyrel", kind)
    deck = write_deck(work / "line.fre")
    threads = threading.active_count()

    solution = brc.solve(model, solvername, False)

    assert solution is not None and solution is brc._Solution_
    run = run_input(kind, solvername)
    assert list(solution.Solver.Arguments) == [deck if run == "PipeStress" else model, ""]
    assert (work / f"line{OUTPUT[run]}").is_file()
    assert brc._tempDirectory_ is None and not any(temp_root.iterdir())
    assert_ran_on_worker(host, solution.Solver, com())
    assert threading.active_count() == threads


@pytest.mark.parametrize("kind,solvername", [
    ("piping", "PipeStress"), ("piping", "Aster"), ("structure", "Aster")])
def test_sandbox_holds_the_copies_and_the_output_until_the_next_solve(
        brc, make_model, work, temp_root, kind, solvername):
    model = make_model(work / "line.kyrel", kind)
    write_deck(work / "line.fre")
    for name in ("b.thf", "a.THF", "notes.txt"):
        (work / name).write_text("x")
    (work / "folder.thf").mkdir()
    thf = os.path.basename(brc.find_first_file(str(work), ".thf"))
    before = sorted(os.listdir(work))

    first = brc.solve(model, solvername, True)

    [name] = sandboxes(temp_root)
    sandbox = temp_root / name
    run = run_input(kind, solvername)
    stem = "line.fre" if run == "PipeStress" else "line.kyrel"
    assert brc._tempDirectory_ == str(sandbox)
    assert sorted(os.listdir(sandbox)) == sorted(["line.kyrel", "line.fre", thf, f"line{OUTPUT[run]}"])
    assert list(first.Solver.Arguments) == [str(sandbox / stem), str(sandbox / thf)]
    assert sorted(os.listdir(work)) == before

    second = brc.solve(model, solvername, True)

    assert first.IsDisposed and not second.IsDisposed
    [other] = sandboxes(temp_root)
    assert other != name and brc._tempDirectory_ == str(temp_root / other)

    brc.disposeSolution()

    assert second.DisposeCount == 1 and brc._Solution_ is None
    assert sandboxes(temp_root) == [] and brc._tempDirectory_ == str(temp_root / other)
    assert sorted(os.listdir(work)) == before


@pytest.mark.parametrize("decks,copied,given", [
    (["line.fre", "conception.fre"], ["line.fre"], "line.fre"),
    (["conception.fre"], ["conception.fre"], "conception.fre"),
    ([], [], "conception.fre"),
], ids=["named-deck-wins", "fallback-deck", "deck-written-in-sandbox"])
def test_sandbox_receives_the_deck_the_pipestress_run_uses(brc, make_model, work, temp_root,
                                                           decks, copied, given):
    model = make_model(work / "line.kyrel")
    for deck in decks:
        write_deck(work / deck)

    solution = brc.solve(model, "PipeStress", True)

    sandbox = Path(brc._tempDirectory_)
    assert solution is not None
    assert list(solution.Solver.Arguments) == [str(sandbox / given), ""]
    output = f"{Path(given).stem}.pipestress.out"
    assert sorted(os.listdir(sandbox)) == sorted({"line.kyrel", given, output, *copied})
    assert sorted(os.listdir(work)) == sorted(["line.kyrel", *decks])


def test_a_deck_written_in_place_serves_the_next_model_of_the_folder(brc, make_model, work):
    first = make_model(work / "first.kyrel", title="first")
    second = make_model(work / "second.kyrel", title="second")

    brc.solve(first, "PipeStress", False)
    deck = (work / "conception.fre").read_text(encoding="utf-8")
    solution = brc.solve(second, "PipeStress", False)

    assert list(solution.Solver.Arguments) == [str(work / "conception.fre"), ""]
    assert (work / "conception.fre").read_text(encoding="utf-8") == deck
    assert "TITLE first" in (work / "conception.pipestress.out").read_text(encoding="utf-8")


@pytest.mark.parametrize("sandbox,made", [
    (1, True), ("yes", True), ([0], True), (0, False), ("", False), (None, False), ([], False)])
def test_truth_of_sandbox_decides(brc, make_model, work, temp_root, sandbox, made):
    model = make_model(work / "line.kyrel", "structure")

    assert brc.solve(model, "Aster", sandbox) is not None

    assert len(sandboxes(temp_root)) == (1 if made else 0)
    assert (brc._tempDirectory_ is not None) == made
    assert (work / "line.aster.out").exists() != made


@pytest.mark.parametrize("given,sandbox", [
    ("line.kyrel", False),
    ("line.kyrel", True),
    (os.path.join("a", "b", "line.kyrel"), False),
    (os.path.join("a", "b", "line.kyrel"), True),
    (os.path.join("a", "..", "a", "b", "line.kyrel"), False),
])
@pytest.mark.parametrize("solvername", PIPING_SOLVER_NAMES)
def test_relative_path_is_solved_from_the_working_folder(brc, make_model, work, monkeypatch,
                                                         given, sandbox, solvername):
    """The solver program runs in a folder of its own: what it is handed must name the
    model's files from there too, while the deck is still looked for and written beside
    the path as given."""
    beside = (work / given).parent.resolve()
    beside.mkdir(parents=True, exist_ok=True)
    make_model(beside / "line.kyrel")
    (beside / "a.thf").write_text("x")
    monkeypatch.chdir(work)

    solution = brc.solve(given, solvername, sandbox)

    assert solution is not None
    folder = Path(brc._tempDirectory_) if sandbox else beside
    read = "conception.fre" if solvername == "PipeStress" else "line.kyrel"
    assert list(solution.Solver.Arguments) == [str(folder / read), str(folder / "a.thf")]
    result = (folder / f"{Path(read).stem}{OUTPUT[solvername]}").read_text(encoding="utf-8")
    assert f"CWD {folder}" in result.splitlines()
    assert (beside / "conception.fre").exists() == (solvername == "PipeStress" and not sandbox)


# --- what solve prints and what it leaves -----------------------------------------


def test_missing_file_leaves_the_previous_solution_and_sandbox(brc, make_model, work, capsys):
    held = brc.solve(make_model(work / "line.kyrel", "structure"), "Aster", True)
    sandbox = brc._tempDirectory_
    capsys.readouterr()

    assert brc.solve(str(work / "missing.kyrel"), "Aster", True) is None

    assert capsys.readouterr().out == "Invalid filename\n"
    assert brc._Solution_ is held and not held.IsDisposed
    assert brc._tempDirectory_ == sandbox and os.path.isdir(sandbox)


def test_unloadable_model_keeps_its_sandbox_until_disposal(brc, host, work, temp_root, capsys):
    (work / "broken.kyrel").write_text("not a model\n")
    capsys.readouterr()

    assert brc.solve(str(work / "broken.kyrel"), "Aster", True) is None

    assert capsys.readouterr().out == "Invalid kyrel\n"
    [name] = sandboxes(temp_root)
    assert brc._tempDirectory_ == str(temp_root / name)
    assert os.listdir(temp_root / name) == ["broken.kyrel"]
    brc.disposeSolution()
    assert sandboxes(temp_root) == []


@pytest.mark.parametrize("solvername", ["aster", "PIPESTRESS", "", None, 7])
def test_piping_model_with_an_unknown_solver_name(brc, make_model, work, com, capsys, solvername):
    model = make_model(work / "line.kyrel")
    capsys.readouterr()

    assert brc.solve(model, solvername, False) is None

    assert capsys.readouterr().out == INVALID_SOLVER + "\n"
    assert brc._Solution_ is None and com() == []


@pytest.mark.parametrize("kind,solvername,setting", [
    ("piping", "PipeStress", "_PipeStress_"),
    ("piping", "Aster", "_Aster_"),
    ("structure", "Aster", "_Aster_"),
])
def test_unconfigured_solver_gives_none_silently_and_tries_no_other(
        brc, make_model, work, com, capsys, kind, solvername, setting):
    model = make_model(work / "line.kyrel", kind)
    setattr(brc, setting, None)
    capsys.readouterr()

    assert brc.solve(model, solvername, False) is None

    assert capsys.readouterr().out == "" and com() == []
    assert sorted(os.listdir(work)) == ["line.kyrel"]


@pytest.mark.parametrize("failure", ["makedirs", "copy"])
def test_sandbox_that_cannot_be_filled_raises_and_leaves_nothing_behind(brc, make_model, work, temp_root,
                                                                monkeypatch, failure):
    model = make_model(work / "line.kyrel")
    if failure == "makedirs":
        blocker = temp_root / "a-file"
        blocker.write_text("x")
        monkeypatch.setattr(tempfile, "tempdir", str(blocker))
        expected = NotADirectoryError
    else:
        (work / "line.fre").mkdir()
        expected = IsADirectoryError

    with pytest.raises(expected):
        brc.solve(model, "PipeStress", True)

    # the half-filled sandbox is named nowhere, so it is taken away again
    assert brc._tempDirectory_ is None
    assert sandboxes(temp_root) == []


def test_error_of_the_dispatch_reaches_the_caller_of_solve(brc, make_model, work, tmp_path, com):
    model = make_model(work / "line.kyrel", "structure")
    brc._dlls_ = [name for name in brc._dlls_ if name != "Brennic.Aster.Core.dll"]
    brc._dllPath_ = brc._exePath_ = str(tmp_path / "elsewhere")

    with pytest.raises(FileNotFoundError, match="DLL 'Brennic.Aster.Core.dll' not found."):
        brc.solve(model, "Aster", False)

    assert brc._Solution_ is None and com() == []


# --- the runs ---------------------------------------------------------------------


@pytest.mark.parametrize("kind,solvername,title,layers,program,built,ran", [
    ("piping", "PipeStress", "REJECT", ("0",), None, None, 1),
    ("piping", "PipeStress", "NORESULT", ("0",), None, None, 1),
    ("piping", "PipeStress", "plain", ("0",), "/bin/false", None, 1),
    ("piping", "Aster", "REJECT", ("0",), None, 1, 1),
    ("structure", "Aster", "plain", ("0",), "/bin/false", 1, 1),
    ("structure", "Aster", "plain", (), None, 1, 0),
], ids=["pipestress-exits-3", "pipestress-without-result", "pipestress-exits-1",
        "aster-exits-3", "aster-exits-1", "aster-build-fails"])
def test_failed_run_leaves_no_solution_and_disposes_its_solver(
        brc, make_model, work, solvers, com, capsys,
        kind, solvername, title, layers, program, built, ran):
    model = make_model(work / "line.kyrel", kind, title=title, layers=layers)
    write_deck(work / "line.fre", title=title)
    if program:
        setattr(brc, f"_{solvername}_", program)
    capsys.readouterr()

    assert brc.solve(model, solvername, False) is None

    [solver] = solvers
    assert (solver.DisposeCount, solver.RunCount) == (1, ran)
    if built is not None:
        assert solver.BuildCount == built
    assert brc._Solution_ is None
    assert [call for _, call in com()] == ["CoInitialize", "CoUninitialize"]
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("kind,solvername,title", [
    ("piping", "PipeStress", "WARNING"),
    ("structure", "Aster", "WARNING"),
    ("structure", "Aster", "NORESULT"),
])
def test_runs_ignore_warnings_and_aster_looks_at_no_result(brc, make_model, work, solvers,
                                                           kind, solvername, title):
    model = make_model(work / "line.kyrel", kind, title=title)
    write_deck(work / "line.fre", title=title)

    solution = brc.solve(model, solvername, False)

    [solver] = solvers
    assert solution is not None and solution.Solver.Equals(solver)
    assert solver.IgnoreWarnings is True and solver.DisposeCount == 0


@pytest.mark.parametrize("solvername,breakage,message", [
    ("PipeStress", "program", "no-such-solver"),
    ("Aster", "program", "no-such-solver"),
    ("PipeStress", "native-library", "Invalid setup! Brennic.PipeStress.lib not found!"),
])
def test_body_that_raises_is_reported_on_stderr_and_gives_none(
        brc, make_model, work, tmp_path, com, capsys, monkeypatch, solvername, breakage, message):
    monkeypatch.setattr(threading, "excepthook", threading.__excepthook__)
    model = make_model(work / "line.kyrel", "structure" if solvername == "Aster" else "piping")
    if breakage == "program":
        write_deck(work / "line.fre")
        setattr(brc, f"_{solvername}_", str(tmp_path / "no-such-solver"))
    else:
        brc._dllPath_ = str(tmp_path)
    capsys.readouterr()

    assert brc.solve(model, solvername, False) is None

    out, err = capsys.readouterr()
    body = "_PipeStressSolve" if solvername == "PipeStress" else "_AsterSolve"
    assert out == ""
    assert "Exception in thread Thread-" in err and f"({body})" in err and message in err
    assert brc._Solution_ is None
    assert [call for _, call in com()] == ["CoInitialize", "CoUninitialize"]


@pytest.mark.parametrize("culture", ["en-US", "fr-FR"])
def test_aster_worker_takes_the_session_culture_and_the_caller_keeps_its_own(
        brc, host, make_model, work, culture):
    brc._CultureInfo_ = host.CultureInfo(culture)
    current = host.CultureInfo.CurrentCulture.Name, host.CultureInfo.CurrentUICulture.Name
    model = make_model(work / "line.kyrel")
    write_deck(work / "line.fre")

    aster = brc.solve(model, "Aster", False).Solver
    pipestress = brc.solve(model, "PipeStress", False).Solver

    assert (aster.RunCulture, aster.RunUICulture) == (culture, culture)
    assert "fr-FR" not in (pipestress.RunCulture, pipestress.RunUICulture)
    assert (host.CultureInfo.CurrentCulture.Name, host.CultureInfo.CurrentUICulture.Name) == current


# --- the dispatch called directly -------------------------------------------------


@pytest.mark.parametrize("dispatch,kind,message", [
    ("solvePipingModel", "structure", "The kyrel is not a piping model."),
    ("solveStructureModel", "piping", "The kyrel is not a structure model."),
])
def test_dispatch_refuses_the_other_kind_before_touching_the_solution(
        brc, host, make_model, work, dispatch, kind, message):
    path = make_model(work / "line.kyrel", kind)
    model = host.Model()
    model.LoadFromFile(path)
    held = object()
    brc._Solution_ = held
    args = (model, path, "Aster", str(work)) if dispatch == "solvePipingModel" else (model, path, str(work))

    with pytest.raises(OSError) as raised:
        getattr(brc, dispatch)(*args)

    assert type(raised.value) is OSError and str(raised.value) == message
    assert brc._Solution_ is held


@pytest.mark.parametrize("dispatch", ["solvePipingModel", "solveStructureModel"])
@pytest.mark.parametrize("kyrel,expected,message", [
    (None, OSError, "Invalid kyrel."),
    ("model", FileNotFoundError, "DLL 'Brennic.Pelorin.Core.dll' not found."),
])
def test_dispatch_checks_the_model_before_loading_and_passes_load_errors(
        brc, host, make_model, work, tmp_path, dispatch, kyrel, expected, message):
    if kyrel == "model":
        kyrel = host.Model()
        kyrel.LoadFromFile(make_model(work / "line.kyrel"))
    brc._dlls_ = []
    brc._dllPath_ = brc._exePath_ = str(tmp_path / "empty")
    args = (kyrel, "line.kyrel", "Aster", str(work))
    if dispatch == "solveStructureModel":
        args = args[:2] + args[3:]

    with pytest.raises(expected) as raised:
        getattr(brc, dispatch)(*args)

    assert type(raised.value) is expected and str(raised.value) == message


def test_dispatch_drops_the_held_solution_without_disposing_it(brc, host, make_model, work, capsys):
    path = make_model(work / "line.kyrel")
    held = brc.solve(path, "Aster", False)
    model = host.Model()
    model.LoadFromFile(path)
    capsys.readouterr()

    assert brc.solvePipingModel(model, path, "neither", str(work)) is None

    assert capsys.readouterr().out == INVALID_SOLVER + "\n"
    assert brc._Solution_ is None and held.DisposeCount == 0


# --- disposal and many cycles -----------------------------------------------------


def test_disposal_after_an_in_place_solve_leaves_the_model_folder(brc, make_model, work, capsys):
    model = make_model(work / "line.kyrel", "structure")
    solution = brc.solve(model, "Aster", False)
    capsys.readouterr()

    brc.disposeSolution()
    brc.disposeSolution()

    assert solution.DisposeCount == 1 and solution.Solver.DisposeCount == 1
    assert brc._Solution_ is None and brc._tempDirectory_ is None
    assert sorted(os.listdir(work)) == ["line.aster.out", "line.kyrel"]
    assert capsys.readouterr().out == ""


def test_many_cycles_leave_no_sandbox_thread_or_open_file(brc, make_model, work, temp_root):
    model = make_model(work / "line.kyrel")
    write_deck(work / "line.fre")

    def cycle(i):
        assert brc.solve(model, PIPING_SOLVER_NAMES[i % 2], True) is not None
        brc.disposeSolution()

    for i in range(4):
        cycle(i)
    descriptors = len(os.listdir("/proc/self/fd"))
    threads = threading.active_count()

    for i in range(200):
        cycle(i)

    assert sandboxes(temp_root) == []
    assert threading.active_count() == threads
    assert len(os.listdir("/proc/self/fd")) <= descriptors
    assert brc._Solution_ is None
