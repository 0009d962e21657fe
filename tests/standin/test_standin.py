"""The stand-in installation, driven through the real bridge (pythonnet on Mono).

The installation used is, in this order: the one BRENNIC_STANDIN names; the one
whose assemblies the process already loaded; the repository's .standin when it
is built from the current sources; else a fresh build in a temporary folder.
The runtime keeps the first assembly loaded under a name, so one process can
only ever use one installation.
"""

import ctypes
import json
import os
import shutil
import subprocess
import sys
import threading
from types import SimpleNamespace

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(REPO, "standin", "build.sh")
DEFAULT_ROOT = os.path.join(REPO, ".standin")
ASSEMBLIES = ("Brennic.SDK", "Brennic.Helper", "Brennic.Pelorin.Core", "Brennic.PipeStress.Core",
              "Brennic.Aster.Core", "Brennic.Pelorin.Project")

# The arguments the deck writer receives from the module, in order.
DECK_ARGS = ("DECK", None, 80, 1, False, False, True, False, True, False, None, None)


def loaded_installation():
    """Root of the installation whose assemblies this process already holds, if any.

    The runtime hands back an assembly already loaded under the same name whatever
    path is asked for, so a second installation in one process would only mix paths.
    """
    import System
    for assembly in System.AppDomain.CurrentDomain.GetAssemblies():
        if assembly.GetName().Name == "Brennic.SDK":
            return os.path.dirname(os.path.dirname(os.path.dirname(assembly.Location)))
    return None


def built_from_current_sources(root):
    """True when `root` holds a build newer than every source of the stand-in."""
    try:
        built = os.path.getmtime(os.path.join(root, "Pelorin", "Extensions", "Brennic.SDK.dll"))
    except OSError:
        return False
    sources = os.path.dirname(BUILD)
    return all(os.path.getmtime(os.path.join(folder, name)) <= built
               for folder, _, names in os.walk(sources) for name in names)


@pytest.fixture(scope="session")
def install(tmp_path_factory):
    clr = pytest.importorskip("clr")
    root = os.environ.get("BRENNIC_STANDIN") or loaded_installation()
    if not root and built_from_current_sources(DEFAULT_ROOT):
        root = DEFAULT_ROOT
    if not root:
        if shutil.which("mcs") is None:
            pytest.skip("mcs is not installed")
        root = str(tmp_path_factory.mktemp("standin"))
        subprocess.run(["bash", BUILD, root], check=True, stdout=subprocess.DEVNULL)
    root = os.path.abspath(root)
    extensions = os.path.join(root, "Pelorin", "Extensions")
    for name in ASSEMBLIES:
        clr.AddReference(os.path.join(extensions, name + ".dll"))
    sys.path.insert(0, os.path.join(root, "python"))
    import pythoncom
    from Brennic.Pelorin.Core import PSLibrary
    PSLibrary.Initialize(os.path.join(extensions, "Brennic.PipeStress.lib"))
    return SimpleNamespace(
        root=root, extensions=extensions, pythoncom=pythoncom,
        pipestress=os.path.join(root, "Solvers", "pipestress"),
        aster=os.path.join(root, "Solvers", "aster"),
        settings=os.path.join(root, "Settings", "Pelorin.settings"),
        data_sources=os.path.join(root, "Settings", "DataSources.settings"))


@pytest.fixture
def model(install):
    from Brennic.Pelorin.Core import Layer, Model
    m = Model()
    m.Title = "line"
    m.Layers.Add(Layer("0"))
    return m


def net_name(exc_info):
    return type(exc_info.value).__name__


def records(path):
    """'KEY value' lines of a deck, model or result file, first occurrence wins."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines()[1:]:
            key, _, value = line.partition(" ")
            out.setdefault(key, value)
    return out


# --- layout and settings -------------------------------------------------

def test_installation_layout(install):
    for name in ASSEMBLIES:
        assert os.path.isfile(os.path.join(install.extensions, name + ".dll"))
    for program in (install.pipestress, install.aster):
        assert os.access(program, os.X_OK)
    for folder in ("Data", "Projects"):
        assert os.path.isdir(os.path.join(install.root, folder))
    native = ctypes.CDLL(os.path.join(install.extensions, "Brennic.PipeStress.lib"))
    assert native.brennic_pipestress_version() == 1


def test_settings_files_are_plain_utf8_json_with_absolute_paths(install):
    for path in (install.settings, install.data_sources):
        with open(path, "rb") as f:
            assert not f.read().startswith(b"\xef\xbb\xbf")
    with open(install.settings, encoding="utf-8") as f:
        families = {fam["Name"]: fam for fam in json.load(f)["Families"]}
    values = {(fam, sub["Name"], s["Name"]): s["Value"]
              for fam, body in families.items() for sub in body["SubFamilies"] for s in sub["Settings"]}
    assert values[("ASTER", "PATH", "WINDOWS SOLVER PATH")] == install.aster
    assert values[("PIPESTRESS", "PATH", "SOLVER PATH")] == install.pipestress
    with open(install.data_sources, encoding="utf-8") as f:
        sources = json.load(f)
    assert sources["CurrentDatasDirectory"] == os.path.join(install.root, "Data")
    assert sources["CurrentProjectsDirectory"] == os.path.join(install.root, "Projects")


@pytest.mark.parametrize("family, name, expected", [
    ("PIPESTRESS", "MAX FIELD LENGTH", "80"),
    ("PIPESTRESS", "ROTATION UNITS", "Degrees"),
    ("PIPESTRESS", "GENERATE RESTRAINTS INLINE", "1"),
    ("PIPESTRESS", "GENERATE DLCS INLINE", "0"),
    ("PIPESTRESS", "GENERATE INDI INLINE", "1"),
    ("PELORIN", "USE IMPERIAL NOTATION", "0"),
    ("pipestress", "MAX FIELD LENGTH", None),
    ("PIPESTRESS", "NO SUCH SETTING", None),
])
def test_settings_controller_reads_the_installed_file(install, family, name, expected):
    from Brennic.SDK import BrennicApplication
    assert BrennicApplication().GetSettingsController().GetSettingValue(family, name) == expected


def test_settings_controller_follows_the_variable_on_every_call(install, tmp_path, monkeypatch):
    from Brennic.SDK import BrennicApplication
    app = BrennicApplication()
    monkeypatch.setenv("BRENNIC_STANDIN_SETTINGS", str(tmp_path / "missing.settings"))
    assert app.GetSettingsController() is None

    own = tmp_path / "own.settings"
    own.write_text(json.dumps({"Families": [{"Name": "PIPESTRESS", "SubFamilies": [
        {"Name": "DECK", "Settings": [{"Name": "MAX FIELD LENGTH", "Value": 72},
                                      {"Name": "ROTATION UNITS", "Value": None}]}]}]}))
    monkeypatch.setenv("BRENNIC_STANDIN_SETTINGS", str(own))
    controller = app.GetSettingsController()
    assert controller.GetSettingValue("PIPESTRESS", "MAX FIELD LENGTH") == 72
    assert controller.GetSettingValue("PIPESTRESS", "ROTATION UNITS") is None

    own.write_text('{"Families": [')
    with pytest.raises(Exception) as broken:
        app.GetSettingsController()
    assert net_name(broken) == "FormatException"


# --- models, decks, commands ---------------------------------------------

def test_model_file_round_trip_keeps_module_title_and_layers(install, tmp_path):
    from Brennic.Pelorin.Core import Layer, Model, PipingCode, StructureCode
    from Brennic.SDK import BrennicModule
    assert isinstance(Model().CalculationCode, PipingCode)
    saved = Model(BrennicModule.Strovane)
    saved.Title = "two\nlines \\ here"
    for name in ("0", "deck A", "0"):
        saved.Layers.Add(Layer(name))
    path = str(tmp_path / "frame.kyrel")
    saved.SaveToFile(path)

    loaded = Model()
    loaded.LoadFromFile(path)
    assert loaded.Module == BrennicModule.Strovane
    assert isinstance(loaded.CalculationCode, StructureCode)
    assert not isinstance(loaded.CalculationCode, PipingCode)
    assert loaded.Title == "two\nlines \\ here"
    assert [layer.Name for layer in loaded.Layers] == ["0", "deck A", "0"]
    assert loaded.FilePath == path


@pytest.mark.parametrize("content, exception", [
    (None, "FileNotFoundException"),
    ("", "InvalidDataException"),
    ("not a model\n", "InvalidDataException"),
    ("BRENNIC-KYREL 1\nMODULE Pipes\n", "InvalidDataException"),
    ("BRENNIC-KYREL 1\nTITLE no module\n", "InvalidDataException"),
    ("BRENNIC-KYREL 1\nMODULE Pelorin\nCOLOUR red\n", "InvalidDataException"),
])
def test_model_load_refuses_unreadable_files_and_keeps_the_model(model, tmp_path, content, exception):
    path = tmp_path / "bad.kyrel"
    if content is not None:
        path.write_text(content)
    with pytest.raises(Exception) as refused:
        model.LoadFromFile(str(path))
    assert net_name(refused) == exception
    assert model.Title == "line" and [layer.Name for layer in model.Layers] == ["0"]


def test_deck_records_each_argument_as_it_crossed_the_bridge(model, tmp_path):
    deck = str(tmp_path / "conception.fre")
    model.WriteFreFile(deck, *DECK_ARGS[1:])
    rec = records(deck)
    assert [rec["ARG%d" % i] for i in range(1, 13)] == [
        "String " + deck, "null", "Int32 80", "Int32 1", "Boolean False", "Boolean False",
        "Boolean True", "Boolean False", "Boolean True", "Boolean False", "null", "null"]
    assert (rec["MODULE"], rec["TITLE"], rec["LAYER"]) == ("Pelorin", "line", "0")


@pytest.mark.parametrize("position, value", [(3, "80"), (3, 80.0), (5, 0), (7, None)])
def test_deck_writer_refuses_wrongly_typed_arguments(model, tmp_path, position, value):
    args = [str(tmp_path / "x.fre"), *DECK_ARGS[1:]]
    args[position - 1] = value
    with pytest.raises(TypeError):
        model.WriteFreFile(*args)
    assert not (tmp_path / "x.fre").exists()


def test_pslibrary_initialize_needs_an_existing_file(install, tmp_path):
    from Brennic.Pelorin.Core import PSLibrary
    from System.IO import FileNotFoundException
    before = PSLibrary.InitializeCount
    with pytest.raises(FileNotFoundException):
        PSLibrary.Initialize(str(tmp_path / "Brennic.PipeStress.lib"))
    assert PSLibrary.InitializeCount == before
    library = os.path.join(install.extensions, "Brennic.PipeStress.lib")
    PSLibrary.Initialize(library)
    assert (PSLibrary.InitializeCount, PSLibrary.LastPath) == (before + 1, library)


@pytest.fixture
def controller(install):
    from Brennic.Pelorin.Core import CommandController
    from Brennic.SDK import BrennicApplication
    c = CommandController()
    c.SetApplication(BrennicApplication())
    return c


@pytest.mark.parametrize("names, layers, title", [
    (["AddLayer", "AddLayer"], ["0", "1", "2"], "line"),
    (["ClearLayers", "AddLayer"], ["0"], "line"),
    (["RemoveLastLayer"], [], "line"),
    (["SetTitle:REJECT"], ["0"], "REJECT"),
    (["SetTitle:"], ["0"], ""),
])
def test_commands_change_the_controllers_model_in_memory(controller, model, tmp_path, names, layers, title):
    from Brennic.Pelorin.Core import CustomCommand
    path = tmp_path / "m.kyrel"
    model.SaveToFile(str(path))
    before = path.read_bytes()
    controller.model = model
    for name in names:
        command = CustomCommand(model, name)
        command.NeedToReloadModelAfterCommand = False
        command.NeedToSaveModelAfterCommand = False
        controller.AddCommand(command)
    assert [layer.Name for layer in model.Layers] == layers and model.Title == title
    assert path.read_bytes() == before
    assert list(controller.History) == names


def test_commands_run_on_the_controllers_current_model_not_their_own(controller, install):
    from Brennic.Pelorin.Core import CustomCommand, Model
    a, b = Model(), Model()
    controller.model = a
    command_for_a = CustomCommand(a, "AddLayer")
    controller.model = b
    controller.AddCommand(command_for_a)
    assert (a.Layers.Count, b.Layers.Count) == (0, 1)


def test_command_left_flagged_for_save_writes_the_model_file(controller, model, tmp_path):
    from Brennic.Pelorin.Core import CustomCommand
    path = tmp_path / "m.kyrel"
    model.SaveToFile(str(path))
    command = CustomCommand(model, "SetTitle:changed")
    assert command.NeedToSaveModelAfterCommand and command.NeedToReloadModelAfterCommand
    controller.model = model
    controller.AddCommand(command)
    assert records(path)["TITLE"] == "changed"


def test_command_refusals(install, model):
    from Brennic.Pelorin.Core import CommandController, CustomCommand
    from Brennic.SDK import BrennicApplication
    for name in ("", "   ", None):
        with pytest.raises(Exception) as refused:
            CustomCommand(model, name)
        assert net_name(refused) in ("ArgumentException", "ArgumentNullException")
    unbound = CommandController()
    unbound.model = model
    with pytest.raises(Exception, match="not bound"):
        unbound.AddCommand(CustomCommand(model, "AddLayer"))
    unbound.SetApplication(BrennicApplication())
    unbound.model = None
    with pytest.raises(Exception, match="no current model"):
        unbound.AddCommand(CustomCommand(model, "AddLayer"))
    unbound.model = model
    with pytest.raises(Exception, match="Unknown command 'addlayer'"):
        unbound.AddCommand(CustomCommand(model, "addlayer"))
    assert model.Layers.Count == 1


# --- solvers and solutions -----------------------------------------------

@pytest.fixture
def solve_dir(tmp_path):
    folder = tmp_path / "it's a solve dir"
    folder.mkdir()
    return folder


def write_deck(model, folder, title):
    model.Title = title
    deck = str(folder / "conception.fre")
    model.WriteFreFile(deck, *DECK_ARGS[1:])
    return deck


@pytest.mark.parametrize("title, ignore, exit_code, has_result", [
    ("line", False, 0, True),
    ("REJECT", True, 3, False),
    ("NORESULT", True, 0, False),
    ("WARNING", False, 1, False),
    ("WARNING", True, 0, True),
])
def test_pipestress_exit_codes_and_analysis_model(install, model, solve_dir, title, ignore, exit_code, has_result):
    from Brennic.PipeStress.Core import PipeStressSolver
    deck = write_deck(model, solve_dir, title)
    (solve_dir / "conception.pipestress.out").write_text("stale")
    solver = PipeStressSolver(install.pipestress, model, deck, "")
    solver.IgnoreWarnings = ignore
    assert solver.Run() == exit_code
    analysis = solver.GetAnalysisModel()
    assert (analysis is not None) == has_result
    if has_result:
        assert (analysis.InputPath, analysis.ThfPath, analysis.Title) == (deck, "", title)
        assert analysis.Record("ARGC") == "2" and analysis.Record("CWD") == str(solve_dir)


def test_solver_records_arguments_thread_and_culture_of_the_run(install, model, solve_dir):
    from Brennic.PipeStress.Core import PipeStressSolver
    from System.Globalization import CultureInfo
    from System.Threading import Thread
    deck = write_deck(model, solve_dir, "line")
    thf = solve_dir / "load case.thf"
    thf.write_text("")
    solver = PipeStressSolver(install.pipestress, model, deck, str(thf))
    seen = {}

    def body():
        Thread.CurrentThread.CurrentCulture = CultureInfo("fr-FR")
        seen["id"] = Thread.CurrentThread.ManagedThreadId
        seen["exit"] = solver.Run()

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    assert seen["exit"] == 0
    assert list(solver.Arguments) == [deck, str(thf)]
    assert solver.RunThreadId == seen["id"] != Thread.CurrentThread.ManagedThreadId
    assert solver.RunCulture == "fr-FR"
    assert solver.GetAnalysisModel().ThfPath == str(thf)


@pytest.mark.parametrize("thf, program, outcome", [
    ("missing.thf", None, 4),
    ("", "missing-program", "FileNotFoundException"),
])
def test_solver_run_failures(install, model, solve_dir, thf, program, outcome):
    from Brennic.PipeStress.Core import PipeStressSolver
    deck = write_deck(model, solve_dir, "line")
    thf = str(solve_dir / thf) if thf else ""
    solver = PipeStressSolver(str(solve_dir / program) if program else install.pipestress, model, deck, thf)
    if isinstance(outcome, int):
        assert solver.Run() == outcome
        assert solver.GetAnalysisModel() is None
    else:
        with pytest.raises(Exception) as failed:
            solver.Run()
        assert net_name(failed) == outcome


def run_program(install, deck, log, **popen):
    env = dict(os.environ, BRENNIC_STANDIN_RUN_LOG=str(log))
    return subprocess.Popen([install.pipestress, deck, ""], env=env, cwd=os.path.dirname(deck), **popen)


def test_cost_title_spends_that_much_cpu_time_and_the_run_log_brackets_the_run(install, model, solve_dir):
    import resource
    deck = write_deck(model, solve_dir, "COST 300")
    log = solve_dir / "runs.log"
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert run_program(install, deck, log).wait(timeout=60) == 0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    spent = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    assert 0.28 <= spent < 1.5
    assert records(str(solve_dir / "conception.pipestress.out"))["TITLE"] == "COST 300"
    assert log.read_text().splitlines() == [f"start {deck}", f"end {deck}"]


def test_hang_title_never_ends(install, model, solve_dir):
    deck = write_deck(model, solve_dir, "HANG")
    log = solve_dir / "runs.log"
    program = run_program(install, deck, log, start_new_session=True)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            program.wait(timeout=1.5)
    finally:
        os.killpg(program.pid, 9)
        program.wait()
    assert log.read_text().splitlines() == [f"start {deck}"]
    assert not (solve_dir / "conception.pipestress.out").exists()


def test_abort_title_takes_the_host_process_down_when_the_run_starts(install, tmp_path, fresh):
    """As a crash of the host would: at once, no exception, nothing after it runs."""
    kyrel = tmp_path / "abort.kyrel"
    done = fresh(f"""
        import clr, os
        for name in ("Brennic.SDK", "Brennic.Pelorin.Core", "Brennic.Aster.Core"):
            clr.AddReference(os.path.join({install.extensions!r}, name + ".dll"))
        from Brennic.Pelorin.Core import Layer, Model
        from Brennic.Aster.Core import AsterSolver
        model = Model()
        model.Title = "ABORT"
        model.Layers.Add(Layer("0"))
        model.SaveToFile({str(kyrel)!r})
        solver = AsterSolver({install.aster!r}, model, {str(kyrel)!r}, "", False)
        solver.BuildAnalysisModel(False)
        print("running", flush=True)
        try:
            solver.Run()
        finally:
            print("after the run")
    """)
    assert done.returncode == 134
    assert done.stdout == "running\n"
    assert not (tmp_path / "abort.aster.out").exists()


def test_settings_reader_refuses_deep_nesting_with_an_ordinary_exception(install, tmp_path, fresh):
    deep = tmp_path / "deep.settings"
    deep.write_text("[" * 200_000 + "]" * 200_000)
    done = fresh(f"""
        import clr, os
        clr.AddReference(os.path.join({install.extensions!r}, "Brennic.SDK.dll"))
        from Brennic.SDK import BrennicApplication
        os.environ["BRENNIC_STANDIN_SETTINGS"] = {str(deep)!r}
        try:
            BrennicApplication().GetSettingsController()
        except Exception as e:
            print(type(e).__name__)
        os.environ["BRENNIC_STANDIN_SETTINGS"] = {install.settings!r}
        print(BrennicApplication().GetSettingsController().GetSettingValue("PIPESTRESS", "MAX FIELD LENGTH"))
    """)
    assert (done.returncode, done.stdout.split()) == (0, ["FormatException", "80"]), done.stderr


def test_pipestress_rejects_a_missing_deck(install, model, solve_dir):
    from Brennic.PipeStress.Core import PipeStressSolver
    solver = PipeStressSolver(install.pipestress, model, str(solve_dir / "conception.fre"), "")
    assert solver.Run() == 2


def test_aster_builds_before_it_runs_on_the_model_file(install, model, solve_dir):
    from Brennic.Aster.Core import AsterSolver
    from Brennic.Pelorin.Core import Layer
    kyrel = str(solve_dir / "line.kyrel")
    model.SaveToFile(kyrel)
    solver = AsterSolver(install.aster, model, kyrel, "", False)
    with pytest.raises(Exception, match="not been built"):
        solver.Run()
    assert solver.BuildAnalysisModel(False) == 0
    assert solver.Run() == 0
    assert list(solver.Arguments) == [kyrel, ""]
    assert records(solver.ResultPath)["TITLE"] == "line"

    model.Layers.Add(Layer("0"))
    assert AsterSolver(install.aster, model, kyrel, "", False).BuildAnalysisModel(False) == 1
    model.Layers.Clear()
    assert AsterSolver(install.aster, model, kyrel, "", False).BuildAnalysisModel(False) < 0


@pytest.mark.parametrize("title, exit_code", [("REJECT", 3), ("NORESULT", 0)])
def test_aster_reacts_to_the_title_in_the_model_file(install, model, solve_dir, title, exit_code):
    from Brennic.Aster.Core import AsterSolver
    model.Title = title
    kyrel = str(solve_dir / "line.kyrel")
    model.SaveToFile(kyrel)
    solver = AsterSolver(install.aster, model, kyrel, "", False)
    solver.BuildAnalysisModel(False)
    assert solver.Run() == exit_code
    assert not os.path.exists(solver.ResultPath)


def test_solution_dispose_releases_the_solver(install, model):
    from Brennic.Pelorin.Core import Solution
    from Brennic.PipeStress.Core import PipeStressSolver
    solver = PipeStressSolver(install.pipestress, model, "deck.fre", "")
    solution = Solution(None, solver)
    assert isinstance(solution.Solver, PipeStressSolver)
    solution.Dispose()
    assert solution.IsDisposed and solver.IsDisposed
    with pytest.raises(Exception) as disposed:
        solver.Run()
    assert net_name(disposed) == "ObjectDisposedException"


# --- projects ------------------------------------------------------------

def project_at(path):
    from Brennic.Pelorin.Project import ProjectViewModel
    project = ProjectViewModel(None)
    project.LoadFromFile(path)
    return project


@pytest.mark.parametrize("folder_name, suffix, file_name", [
    ("North.Plant", "", "North.project"),
    ("Plant", "", "Plant.project"),
    ("Plant", os.sep, ".project"),
    (".hidden", "", ".hidden.project"),
])
def test_project_file_is_named_after_the_folder_and_reloads(install, tmp_path, folder_name, suffix, file_name):
    from Brennic.Pelorin.Project import ProjectViewModel
    from Brennic.SDK import BrennicModule
    from System.Windows import Point
    folder = tmp_path / folder_name
    folder.mkdir()
    ProjectViewModel(None).CreateNewProject(str(folder) + suffix, Point(810.0, 340.0), "", "Base",
                                            BrennicModule.Strovane)
    assert os.listdir(folder) == [file_name]

    study = project_at(str(folder / file_name)).GetStudy("Base")
    assert (study.Name, study.Module, study.X, study.Y) == ("Base", BrennicModule.Strovane, 810.0, 340.0)
    assert project_at(str(folder / file_name)).GetStudy("base") is None


def test_project_creation_refusals(install, tmp_path):
    from Brennic.Pelorin.Project import ProjectViewModel
    from Brennic.SDK import BrennicModule
    from System.Windows import Point
    with pytest.raises(Exception) as no_folder:
        ProjectViewModel(None).CreateNewProject(str(tmp_path / "absent"), Point(0, 0), "", "S", BrennicModule.Pelorin)
    assert net_name(no_folder) == "DirectoryNotFoundException"
    with pytest.raises(Exception) as no_name:
        ProjectViewModel(None).CreateNewProject(str(tmp_path), Point(0, 0), "", "", BrennicModule.Pelorin)
    assert net_name(no_name) == "ArgumentException"
    assert os.listdir(tmp_path) == []


def test_study_changes_are_stored_without_a_save(install, tmp_path):
    from Brennic.Pelorin.Project import ProjectViewModel
    from Brennic.SDK import BrennicModule
    from System.Windows import Point
    ProjectViewModel(None).CreateNewProject(str(tmp_path), Point(0, 0), "", "A", BrennicModule.Pelorin)
    path = str(tmp_path / (tmp_path.name + ".project"))

    project_at(path).AddEmptyStudy(Point(-50.0, -50.0), BrennicModule.Strovane, "B")
    project = project_at(path)
    assert list(project.StudyNames) == ["A", "B"]
    assert project.SetCurrentStudy("A") and not project.SetCurrentStudy("Z")
    copy = project.DuplicateCurrentStudy()
    assert copy.Name == project.GetCurrentStudyName() == "A (copy)"
    assert project.DuplicateCurrentStudy().Name == "A (copy) (copy)"
    assert not project.RenameCurrentStudy("B")
    assert project.RenameCurrentStudy("C")

    project = project_at(path)
    assert list(project.StudyNames) == ["A", "A (copy)", "C", "B"]
    assert project.GetCurrentStudyName() == "C"
    assert project.GetStudy("B").Module == BrennicModule.Strovane


def test_deleting_studies_keeps_the_last_one(install, tmp_path):
    from Brennic.Pelorin.Project import ProjectViewModel
    from Brennic.SDK import BrennicModule
    from System.Windows import Point
    ProjectViewModel(None).CreateNewProject(str(tmp_path), Point(0, 0), "", "A", BrennicModule.Pelorin)
    path = str(tmp_path / (tmp_path.name + ".project"))
    project = project_at(path)
    project.AddEmptyStudy(Point(0, 0), BrennicModule.Pelorin, "B")
    assert project.SetCurrentStudy("A") and project.DeleteCurrentStudy()
    assert not project.DeleteCurrentStudy()
    assert list(project_at(path).StudyNames) == ["B"]


@pytest.mark.parametrize("content", [None, "", "BRENNIC-PROJECT 1\nCURRENT A\n", "BRENNIC-PROJECT 1\nSTUDY Pelorin x 0 A\n"])
def test_project_load_refuses_unreadable_files(install, tmp_path, content):
    path = tmp_path / "p.project"
    if content is not None:
        path.write_text(content)
    with pytest.raises(Exception) as refused:
        project_at(str(path))
    assert net_name(refused) in ("FileNotFoundException", "InvalidDataException")


def test_point_import_works_once_the_project_assembly_is_loaded(install):
    script = (
        "import clr, sys\n"
        "try:\n"
        "    from System.Windows import Point\n"
        "    sys.exit('Point importable before the project assembly')\n"
        "except ImportError:\n"
        "    pass\n"
        "clr.AddReference(sys.argv[1])\n"
        "from System.Windows import Point\n"
        "print(Point(810.0, 340.0).X)\n")
    project = os.path.join(install.extensions, "Brennic.Pelorin.Project.dll")
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", script, project],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "810.0"


# --- introspection -------------------------------------------------------

def test_class_inspector_describes_a_class_and_an_instance(install, model):
    from Brennic.Pelorin.Core import Model
    from Brennic.SDK import BrennicClassInspector
    as_class = json.loads(BrennicClassInspector.ExportObjectToJson(Model, False))
    assert (as_class["Type"], as_class["Kind"]) == ("Brennic.Pelorin.Core.Model", "Class")
    assert all("Value" not in p for p in as_class["Properties"])
    writer = [m for m in as_class["Methods"] if m["Name"] == "WriteFreFile"]
    assert [p["Type"] for p in writer[0]["Parameters"]] == [
        "System.String", "System.Object", "System.Int32", "System.Int32"] + ["System.Boolean"] * 6 + [
        "System.Object", "System.Object"]

    text = BrennicClassInspector.ExportObjectToJson(model, True)
    assert "\n  " in text
    as_instance = json.loads(text)
    values = {p["Name"]: p["Value"] for p in as_instance["Properties"]}
    assert as_instance["Kind"] == "Instance"
    assert values["Title"] == "line" and values["Layers"] == ["0"] and values["Module"] == "Pelorin"


@pytest.mark.parametrize("name, expected", [
    ("AsterSolver", ("Brennic.Aster.Core", "Brennic.Aster.Core.dll")),
    ("ProjectViewModel", ("Brennic.Pelorin.Project", "Brennic.Pelorin.Project.dll")),
    ("Brennic.SDK.BrennicModule", ("Brennic.SDK", "Brennic.SDK.dll")),
    ("asterSolver", None),
    ("NoSuchClass", None),
])
def test_class_inspector_finds_namespace_and_assembly(install, name, expected):
    from Brennic.SDK import BrennicClassInspector
    found = BrennicClassInspector.FindNamespaceAndAssemblyFromClassName(install.extensions, name)
    assert (None if found is None else (found.Item1, found.Item2)) == expected


# --- COM bookkeeping -----------------------------------------------------

def test_pythoncom_counts_per_thread(install):
    com = install.pythoncom
    seen = {}

    def body():
        com.CoInitialize()
        seen["inside"] = com.init_depth()
        com.CoUninitialize()
        seen["after"] = com.init_depth()
        seen["ident"] = threading.get_ident()

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    assert (seen["inside"], seen["after"], com.init_depth()) == (1, 0, 0)
    assert com.calls_of(seen["ident"])[-2:] == ["CoInitialize", "CoUninitialize"]
