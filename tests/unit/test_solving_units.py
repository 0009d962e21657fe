"""What the real host cannot show about solving: COM that fails to start or to stop,
exceptions that are not ordinary errors, the exact making of the worker thread, a
thread that cannot start, a folder that cannot be listed or removed, and hostile
objects where models, names and paths belong."""
import shutil
import signal
import sys
import tempfile
import threading
import types
import warnings

import pytest

from conftest import GUARD_MESSAGE

BODIES = ["_PipeStressSolve", "_AsterSolve"]
ASTER_LOADS = ["Brennic.Pelorin.Core.dll", "Brennic.SDK.dll", "Brennic.Helper.dll",
               "Brennic.Aster.Core.dll"]
PIPESTRESS_LOADS = ["Brennic.Pelorin.Core.dll", "Brennic.SDK.dll", "Brennic.PipeStress.Core.dll"]


class Com:
    def __init__(self, init_error=None, release_error=None):
        self.calls = []
        self.init_error = init_error
        self.release_error = release_error

    def CoInitialize(self):
        self.calls.append("CoInitialize")
        if self.init_error:
            raise self.init_error

    def CoUninitialize(self):
        self.calls.append("CoUninitialize")
        if self.release_error:
            raise self.release_error


class Held:
    """A solution object as disposal sees it."""
    def __init__(self, error=None):
        self.disposed = 0
        self.error = error

    def Dispose(self):
        self.disposed += 1
        if self.error:
            raise self.error


def raiser(error):
    def fail(*args, **kwargs):
        raise error
    return fail


def forbidden(*args, **kwargs):
    raise AssertionError("must not be called")


@pytest.fixture
def host(brc, monkeypatch, tmp_path):
    """A set-up session whose host is the two model kinds of the core namespace;
    `host.loads` records the assemblies asked for, in order."""
    core = types.ModuleType("Brennic.Pelorin.Core")
    core.PipingCode = type("PipingCode", (), {})
    core.StructureCode = type("StructureCode", (), {})
    monkeypatch.setitem(sys.modules, "Brennic.Pelorin.Core", core)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    loads = []
    brc._validSetup_ = True
    brc._Aster_ = "aster"
    brc._PipeStress_ = "pipestress"
    brc.load_dll = loads.append
    brc.pythoncom = Com()
    model_file = tmp_path / "line.kyrel"
    model_file.write_text("model")
    return types.SimpleNamespace(
        loads=loads,
        model_file=str(model_file),
        piping=lambda: types.SimpleNamespace(CalculationCode=core.PipingCode()),
        structure=lambda: types.SimpleNamespace(CalculationCode=core.StructureCode()),
    )


@pytest.fixture
def solve_folder(tmp_path):
    """A solve folder with a deck, so that the PipeStress run goes straight to its work."""
    (tmp_path / "line.fre").write_text("deck")
    return tmp_path


# --- COM on the worker ------------------------------------------------------------


@pytest.mark.parametrize("body", BODIES)
@pytest.mark.parametrize("error_type", [RuntimeError, SystemExit, KeyboardInterrupt])
def test_com_is_released_on_every_way_out_of_the_work(brc, solve_folder, body, error_type):
    brc.pythoncom = com = Com()
    brc._Solution_ = "previous"
    error = error_type("stop")
    brc.find_first_file = raiser(error)

    with pytest.raises(error_type) as raised:
        getattr(brc, body)("kyrel", str(solve_folder / "line.kyrel"), str(solve_folder))

    assert raised.value is error
    assert com.calls == ["CoInitialize", "CoUninitialize"]
    assert brc._Solution_ is None


@pytest.mark.parametrize("body", BODIES)
def test_com_that_cannot_start_is_not_released(brc, solve_folder, body):
    brc.pythoncom = com = Com(init_error=OSError("no apartment"))
    brc._Solution_ = "previous"
    brc.find_first_file = forbidden

    with pytest.raises(OSError, match="no apartment"):
        getattr(brc, body)("kyrel", str(solve_folder / "line.kyrel"), str(solve_folder))

    assert com.calls == ["CoInitialize"]
    assert brc._Solution_ is None


@pytest.mark.parametrize("body", BODIES)
def test_failed_release_replaces_the_error_in_flight_as_a_finally_block_would(
        brc, solve_folder, body):
    brc.pythoncom = Com(release_error=RuntimeError("release"))
    work_error = ValueError("work")
    brc.find_first_file = raiser(work_error)

    with pytest.raises(RuntimeError, match="release") as raised:
        getattr(brc, body)("kyrel", str(solve_folder / "line.kyrel"), str(solve_folder))

    assert raised.value.__context__ is work_error


# --- the worker thread ------------------------------------------------------------

DISPATCHES = [
    ("solvePipingModel", "piping", ("Aster",), "_AsterSolve", ASTER_LOADS),
    ("solvePipingModel", "piping", ("PipeStress",), "_PipeStressSolve", PIPESTRESS_LOADS),
    ("solveStructureModel", "structure", (), "_AsterSolve", ASTER_LOADS),
]


@pytest.mark.parametrize("dispatch,kind,name,body,loads", DISPATCHES)
def test_dispatch_runs_the_body_on_a_daemon_worker_and_returns_what_it_left(
        brc, host, dispatch, kind, name, body, loads):
    seen = {}

    def run(kyrel, kyrelFilename, directory):
        worker = threading.current_thread()
        seen.update(worker=worker, daemon=worker.daemon, args=(kyrel, kyrelFilename, directory),
                    solution=brc._Solution_)
        brc._Solution_ = "solution"
        return "ignored"

    setattr(brc, body, run)
    model = getattr(host, kind)()
    brc._Solution_ = "previous"

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = getattr(brc, dispatch)(model, "line.kyrel", *name, "folder")

    assert result == "solution"
    assert seen["worker"] is not threading.current_thread() and not seen["worker"].is_alive()
    assert seen["daemon"] is True
    assert seen["args"] == (model, "line.kyrel", "folder")
    assert seen["solution"] is None
    assert host.loads == loads


def test_worker_is_made_with_target_and_args_then_started_and_joined_without_time_out(brc, host):
    made = []

    class Thread:
        def __init__(self, *args, **kwargs):
            made.append(self)
            self.made_with = (args, kwargs)
            self.steps = []

        def setDaemon(self, flag):
            raise AssertionError("deprecated")

        def start(self):
            self.steps.append(("start", self.daemon))

        def join(self, *args, **kwargs):
            self.steps.append(("join", args, kwargs))

    def body(*args):
        raise AssertionError("the double never runs it")

    brc.threading = types.SimpleNamespace(Thread=Thread)
    brc._AsterSolve = body
    model = host.structure()

    assert brc.solveStructureModel(model, "line.kyrel", "folder") is None

    [thread] = made
    assert thread.made_with == ((), {"target": body, "args": (model, "line.kyrel", "folder")})
    assert thread.steps == [("start", True), ("join", (), {})]


@pytest.mark.parametrize("failing", ["Thread", "start"])
def test_thread_that_cannot_be_made_or_started_fails_the_call(brc, host, failing):
    error = RuntimeError("can't start new thread")

    class Thread:
        def __init__(self, **kwargs):
            if failing == "Thread":
                raise error

        start = staticmethod(raiser(error))
        join = staticmethod(forbidden)

    brc.threading = types.SimpleNamespace(Thread=Thread)

    with pytest.raises(RuntimeError) as raised:
        brc.solvePipingModel(host.piping(), "line.kyrel", "PipeStress", "folder")

    assert raised.value is error


# --- the solve entry --------------------------------------------------------------


def test_unlistable_model_folder_raises_once_the_previous_solution_is_gone(brc, host, tmp_path):
    previous = Held()
    brc._Solution_ = previous
    brc.find_first_file = raiser(PermissionError(13, "Permission denied"))

    with pytest.raises(PermissionError):
        brc.solve(host.model_file, "Aster", True)

    assert previous.disposed == 1 and brc._Solution_ is None
    assert brc._tempDirectory_ is None
    assert sorted(p.name for p in tmp_path.iterdir()) == ["line.kyrel"]


@pytest.mark.parametrize("kyrel,expected", [
    (types.SimpleNamespace(CalculationCode=object()), None),
    (types.SimpleNamespace(CalculationCode=None), None),
    (object(), AttributeError),
], ids=["other-code", "no-code", "not-a-model"])
def test_model_object_of_neither_kind(brc, host, capsys, kyrel, expected):
    brc.loadKyrel = lambda path: kyrel
    brc.solvePipingModel = brc.solveStructureModel = forbidden

    if expected is None:
        assert brc.solve(host.model_file, "Aster", False) is None
    else:
        with pytest.raises(expected):
            brc.solve(host.model_file, "Aster", False)

    assert capsys.readouterr().out == ""
    assert host.loads == ["Brennic.Pelorin.Core.dll"]


def test_core_assembly_that_cannot_load_fails_solve_after_the_model_loaded(brc, host):
    error = FileNotFoundError("DLL 'Brennic.Pelorin.Core.dll' not found.")
    brc.loadKyrel = lambda path: host.piping()
    brc.load_dll = raiser(error)

    with pytest.raises(FileNotFoundError) as raised:
        brc.solve(host.model_file, "Aster", False)

    assert raised.value is error


@pytest.mark.parametrize("filename", ["line\0.kyrel", "\udcff.kyrel", ""])
def test_unusable_file_names_are_invalid_file_names(brc, host, capsys, filename):
    brc.disposeSolution = forbidden

    assert brc.solve(filename, "Aster", True) is None

    assert capsys.readouterr().out == "Invalid filename\n"


@pytest.mark.parametrize("call", [
    lambda brc, path: brc.solve(path, "Aster", True),
    lambda brc, path: brc.solvePipingModel(None, path, "Aster", "."),
    lambda brc, path: brc.solveStructureModel(None, path, "."),
], ids=["solve", "solvePipingModel", "solveStructureModel"])
def test_solving_needs_setup_and_disposal_does_not(brc, tmp_path, capsys, call):
    brc._validSetup_ = False

    with pytest.raises(OSError) as raised:
        call(brc, str(tmp_path / "missing.kyrel"))

    assert type(raised.value) is OSError and str(raised.value) == GUARD_MESSAGE
    held = Held()
    brc._Solution_ = held
    assert brc.disposeSolution() is None
    assert held.disposed == 1 and brc._Solution_ is None
    assert capsys.readouterr().out == ""


# --- disposal ---------------------------------------------------------------------


def test_solution_that_cannot_be_disposed_stays_held_and_the_sandbox_stays(brc, tmp_path):
    sandbox = tmp_path / "sandbox"
    sandbox.mkdir()
    held = Held(error=RuntimeError("busy"))
    brc._Solution_ = held
    brc._tempDirectory_ = str(sandbox)

    with pytest.raises(RuntimeError, match="busy"):
        brc.disposeSolution()

    assert brc._Solution_ is held and sandbox.is_dir()


def test_sandbox_that_cannot_be_removed_is_reported_and_removed_by_a_later_call(
        brc, tmp_path, capsys):
    sandbox = tmp_path / "sandbox"
    sandbox.mkdir()
    (sandbox / "line.aster.out").write_text("result")
    error = PermissionError(13, "Permission denied", str(sandbox / "line.aster.out"))
    brc.shutil = types.SimpleNamespace(rmtree=raiser(error))
    brc._tempDirectory_ = str(sandbox)

    assert brc.disposeSolution() is None

    assert capsys.readouterr().out == f"Impossible to delete temp directory : {error}\n"
    assert sandbox.is_dir() and brc._tempDirectory_ == str(sandbox)

    brc.shutil = shutil
    brc.disposeSolution()

    assert not sandbox.exists() and brc._tempDirectory_ == str(sandbox)
    assert capsys.readouterr().out == ""


def test_interrupted_removal_is_not_swallowed(brc, tmp_path, capsys):
    brc.shutil = types.SimpleNamespace(rmtree=raiser(KeyboardInterrupt()))
    brc._tempDirectory_ = str(tmp_path)

    with pytest.raises(KeyboardInterrupt):
        brc.disposeSolution()

    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("named", ["missing", "file", "nul", "empty", "none"])
def test_disposal_removes_only_an_existing_folder_named_exactly(brc, tmp_path, capsys, named):
    keep = tmp_path / "keep"
    keep.mkdir()
    (keep / "line.kyrel").write_text("model")
    brc._tempDirectory_ = {
        "missing": str(tmp_path / "gone"),
        "file": str(keep / "line.kyrel"),
        "nul": str(keep) + "\0/tail",
        "empty": "",
        "none": None,
    }[named]

    assert brc.disposeSolution() is None

    assert (keep / "line.kyrel").is_file()
    assert capsys.readouterr().out == ""


# --- hostile objects --------------------------------------------------------------


class Boom(Exception):
    pass


class Hostile:
    def __eq__(self, other):
        raise Boom("eq")

    def __ne__(self, other):
        raise Boom("ne")

    def __bool__(self):
        raise Boom("bool")

    def __fspath__(self):
        raise Boom("fspath")

    def __str__(self):
        raise Boom("str")

    __hash__ = object.__hash__

    def __getattr__(self, name):
        raise Boom("attr " + name)


@pytest.mark.parametrize("call,message", [
    (lambda brc, h, host, d: brc.solve(h, "Aster", False), "fspath"),
    (lambda brc, h, host, d: brc.solve(host.model_file, h, False), "eq"),
    (lambda brc, h, host, d: brc.solve(host.model_file, "Aster", h), "bool"),
    (lambda brc, h, host, d: brc.solvePipingModel(h, "line.kyrel", "Aster", d), "attr CalculationCode"),
    (lambda brc, h, host, d: brc.solvePipingModel(host.piping(), "line.kyrel", h, d), "eq"),
    (lambda brc, h, host, d: brc.solveStructureModel(h, "line.kyrel", d), "attr CalculationCode"),
    (lambda brc, h, host, d: brc._PipeStressSolve(host.piping(), h, d), "fspath"),
    (lambda brc, h, host, d: brc._AsterSolve(host.piping(), "line.kyrel", h), "fspath"),
    (lambda brc, h, host, d: (setattr(brc, "_Solution_", h), brc.disposeSolution()), "ne"),
], ids=["solve-filename", "solve-solvername", "solve-sandbox", "piping-kyrel", "piping-solvername",
        "structure-kyrel", "pipestress-kyrelFilename", "aster-directory", "held-solution"])
def test_hostile_objects_end_in_their_own_exception(brc, host, solve_folder, call, message):
    brc.loadKyrel = lambda path: host.piping()
    brc.threading = types.SimpleNamespace(Thread=forbidden)

    with pytest.raises(Boom, match=message):
        call(brc, Hostile(), host, str(solve_folder))


def test_hostile_sandbox_name_is_reported_not_raised(brc, capsys):
    brc._tempDirectory_ = Hostile()

    assert brc.disposeSolution() is None

    assert capsys.readouterr().out == "Impossible to delete temp directory : bool\n"


@pytest.fixture
def python_handles_sigint():
    # interrupt_main() does nothing while SIGINT is ignored, as it is in a process that
    # a shell without job control starts in the background (a CI runner, say).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_second_interrupt_during_the_wait_goes_on_once_the_worker_ends(
        brc, host, python_handles_sigint):
    import _thread
    import time

    interrupt = KeyboardInterrupt("first")
    ended = []

    def worker():
        time.sleep(0.2)
        _thread.interrupt_main()  # arrives while the dispatch is still waiting
        time.sleep(0.2)
        ended.append(True)

    running = threading.Thread(target=worker)
    running.start()

    class Thread:
        def __init__(self, **kwargs):
            self.ident = running.ident

        def start(self):
            pass

        def join(self):
            raise interrupt

    brc.threading = types.SimpleNamespace(Thread=Thread)
    caught = None
    try:
        brc.solvePipingModel(host.piping(), "line.kyrel", "PipeStress", "folder")
    except KeyboardInterrupt as raised:
        caught = raised
        worker_had_ended = bool(ended)
    running.join()

    assert caught is not None and caught is not interrupt
    assert caught.__context__ is interrupt
    assert worker_had_ended


def test_start_interrupted_before_the_worker_has_an_ident_still_waits_for_it(brc, host):
    import time

    interrupt = KeyboardInterrupt("during start")
    ended = []

    def body(kyrel, kyrelFilename, directory):
        time.sleep(0.3)
        ended.append(True)

    class Thread(threading.Thread):
        ident = None  # what an interrupt inside start() can find

        def start(self):
            super().start()
            raise interrupt

    brc.threading = types.SimpleNamespace(Thread=Thread)
    brc._PipeStressSolve = body

    with pytest.raises(KeyboardInterrupt) as raised:
        brc.solvePipingModel(host.piping(), "line.kyrel", "PipeStress", "folder")

    assert raised.value is interrupt
    assert ended == [True]
