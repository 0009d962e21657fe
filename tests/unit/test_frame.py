"""The module frame: import, enumeration, session globals, function table, guard."""

import pytest

import brennic_computer
from conftest import GUARD_MESSAGE

# name -> parameters, in table order
TABLE = [
    ("setup_brennic_computer", "pelorin_installation_directory, brennicModule"),
    ("load_dll", "dllname"),
    ("load_dll_c", "dllname"),
    ("FindSolverPaths", "settings"),
    ("FindDataProjectPaths", "dataSources"),
    ("loadKyrel", "kyrelFilename"),
    ("saveKyrel", "kyrel, kyrelFilename"),
    ("getKyrel", "directory"),
    ("createKyrel", "module"),
    ("createPipingKyrel", ""),
    ("createStructureKyrel", ""),
    ("solve", "filename, solvername, sandbox"),
    ("disposeSolution", ""),
    ("solvePipingModel", "kyrel, kyrelFilename, solvername, directory"),
    ("solveStructureModel", "kyrel, kyrelFilename, directory"),
    ("_PipeStressSolve", "kyrel, kyrelFilename, directory"),
    ("_AsterSolve", "kyrel, kyrelFilename, directory"),
    ("find_first_file", "directory, ext"),
    ("copyDirectoryToTemp", "directory"),
    ("inspectClass", "instance, indent"),
    ("findNameSpaceAndAssembly", "className"),
    ("writeFreFile", "kyrel, kyrelFilename"),
    ("createCommand", "commandName, kyrel"),
    ("executeCommand", "command"),
    ("addProjectFolder", "directory, folderName"),
    ("removeProjectFolder", "folderDirectory"),
    ("addProject", "directory, projectName, studyName, screenWidth, screenheight, module"),
    ("addPipingProject", "directory, projectName, studyName, screenWidth, screenheight"),
    ("addStructureProject", "directory, projectName, studyName, screenWidth, screenheight"),
    ("removeProject", "projectDirectory"),
    ("addStudy", "projectDirectory, studyName, screenWidth, screenheight, module"),
    ("addPipingStudy", "projectDirectory, studyName, screenWidth, screenheight"),
    ("addStructureStudy", "projectDirectory, studyName, screenWidth, screenheight"),
    ("removeStudy", "projectDirectory, studyName"),
    ("duplicateStudy", "projectDirectory, studyName, copyStudyName"),
]

GUARDED = [
    ("load_dll", 1), ("load_dll_c", 1), ("loadKyrel", 1), ("saveKyrel", 2), ("getKyrel", 1),
    ("createPipingKyrel", 0), ("createStructureKyrel", 0), ("solve", 3),
    ("solvePipingModel", 4), ("solveStructureModel", 3), ("inspectClass", 2),
    ("findNameSpaceAndAssembly", 1), ("writeFreFile", 2), ("createCommand", 2),
    ("executeCommand", 1), ("addProjectFolder", 2), ("removeProjectFolder", 1),
    ("addPipingProject", 5), ("addStructureProject", 5), ("removeProject", 1),
    ("addPipingStudy", 4), ("addStructureStudy", 4), ("removeStudy", 2), ("duplicateStudy", 3),
]


def test_functions_are_defined_in_table_order_with_signature_docstrings(brc):
    names = [n for n, v in vars(brc).items() if callable(v) and not isinstance(v, type)]
    assert names == [name for name, _ in TABLE]
    for name, params in TABLE:
        first, blank, *text = getattr(brc, name).__doc__.split("\n")
        assert (first, blank) == (f"{name}({params})", ""), name
        assert text and not getattr(brc, name).__doc__.endswith("\n"), name


def test_run_bodies_docstrings_keep_their_trailing_space(brc):
    assert brc._PipeStressSolve.__doc__.endswith("Fill the global variable _Solution_ ")
    assert brc._AsterSolve.__doc__.endswith("Fill the global variable _Solution_ ")


def test_setup_docstring_is_exact(brc):
    assert brc.setup_brennic_computer.__doc__ == (
        "setup_brennic_computer(pelorin_installation_directory, brennicModule)\n\n"
        "Setup the Brennic Computer by defining its installation's directory and the module to use.\n"
        "Example : \n\n"
        "   import brennic_computer as brc\n"
        '   valid = brc.setup_brennic_computer("C:\\Program Files\\Brennic\\Pelorin 20XX.Y", '
        "brc.BrennicModule.Pelorin)\n\n"
        "Return True if the directory exists.\n\n"
        "brennicModule can be:\n"
        "- brc.BrennicModule.All\n"
        "- brc.BrennicModule.Pelorin\n"
        "- brc.BrennicModule.Strovane"
    )


def test_module_has_no_docstring_and_binds_its_imports(brc):
    import clr, ctypes, json, os, shutil, tempfile, threading, uuid, enum
    import pythoncom
    assert brc.__doc__ is None
    assert brc.Enum is enum.Enum
    for module in (os, clr, ctypes, pythoncom, json, threading, shutil, tempfile, uuid):
        assert getattr(brc, module.__name__) is module


def test_enumeration(brc):
    E = brc.BrennicModule
    assert issubclass(E, __import__("enum").Enum) and not issubclass(E, int)
    assert [(m.name, m.value) for m in E] == [("All", -1), ("Pelorin", 0), ("Strovane", 1)]
    assert E(0) is E.Pelorin and E.All.value == -1
    assert all(member != value for member in E for value in (-1, 0, 1))
    assert E.__module__ == "brennic_computer.brennic_core"


@pytest.mark.parametrize("name,count", GUARDED)
def test_guard_refuses_every_guarded_function(brc, name, count, tmp_path):
    brc._validSetup_ = False
    with pytest.raises(OSError) as err:
        getattr(brc, name)(*[str(tmp_path)] * count)
    assert type(err.value) is OSError and str(err.value) == GUARD_MESSAGE


def test_guard_uses_the_truth_test_and_changes_nothing(brc, tmp_path):
    class Falsy:
        def __bool__(self):
            return False

    brc._validSetup_ = Falsy()
    before = dict(vars(brc))
    with pytest.raises(OSError):
        brc.load_dll("Brennic.SDK.dll")
    assert dict(vars(brc)) == before

    class Broken:
        def __bool__(self):
            raise RuntimeError("no truth")

    brc._validSetup_ = Broken()
    with pytest.raises(RuntimeError, match="no truth"):
        brc.getKyrel(str(tmp_path))


def test_unguarded_utilities_work_before_setup(brc, tmp_path):
    brc._validSetup_ = False
    (tmp_path / "a.thf").write_text("x")
    assert brc.find_first_file(str(tmp_path), ".thf") == str(tmp_path / "a.thf")
    copy = brc.copyDirectoryToTemp(str(tmp_path))
    try:
        assert (__import__("pathlib").Path(copy) / "a.thf").read_text() == "x"
    finally:
        __import__("shutil").rmtree(copy)
    assert brc.disposeSolution() is None


def test_arguments_are_required_and_named(brc, tmp_path):
    brc._validSetup_ = False
    with pytest.raises(OSError):
        brc.load_dll(dllname="x")
    for call in (lambda: brc.load_dll(), lambda: brc.load_dll("a", "b"),
                 lambda: brc.load_dll(name="x"), lambda: brc.disposeSolution(1),
                 lambda: brc.find_first_file(str(tmp_path))):
        with pytest.raises(TypeError):
            call()
    assert brc.find_first_file(ext=".x", directory=str(tmp_path)) == ""


def test_package_reexports_and_forwards_session_globals(brc):
    for name, _ in TABLE:
        assert getattr(brennic_computer, name) is getattr(brc, name)
    assert brennic_computer.BrennicModule is brc.BrennicModule
    brc._dataPath_ = "somewhere"
    assert brennic_computer._dataPath_ == "somewhere"
    with pytest.raises(AttributeError):
        brennic_computer.no_such_name


def test_fresh_import_state(fresh):
    result = fresh("""
        import sys
        import brennic_computer.brennic_core as c
        assert c._validSetup_ is False
        assert c._dlls_ == [] and type(c._dlls_) is list
        assert c._settingsPath_ == r"C:\\ProgramData\\Brennic\\Pelorin\\Settings\\Pelorin.settings"
        assert c._dataSourcesPath_ == r"C:\\ProgramData\\Brennic\\Pelorin\\Settings\\DataSources.settings"
        others = ["_CultureInfo_", "_exePath_", "_dllPath_", "_Aster_", "_PipeStress_", "_Solution_",
                  "_dataPath_", "_projectPath_", "_Application_", "_commandController_", "_tempDirectory_"]
        assert all(getattr(c, n) is None for n in others)
        names = [n for n in vars(c) if n.startswith("_") and n.endswith("_") and not n.startswith("__")]
        assert names == ["_validSetup_", "_settingsPath_", "_dataSourcesPath_"] + others[:5] + ["_dlls_"] + others[5:], names
        c._dataPath_ = "kept"
        del sys.modules["brennic_computer.brennic_core"]
        import brennic_computer.brennic_core as again
        assert again._dataPath_ == "kept"
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.parametrize("missing", ["pythoncom", "clr"])
def test_import_fails_with_the_missing_modules_own_error(fresh, missing):
    result = fresh(f"""
        import sys
        sys.modules[{missing!r}] = None
        try:
            import brennic_computer.brennic_core
        except ImportError as e:
            print(type(e).__name__, e.name)
        print("brennic_computer.brennic_core" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == [f"ModuleNotFoundError {missing}", "False"]


def test_second_interpreter_is_refused(fresh):
    result = fresh("""
        import brennic_computer.brennic_core
        try:
            import _interpreters as interpreters
        except ImportError:  # 3.12
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            failed = interpreters.run_string(interp, "import brennic_computer.brennic_core")
        except Exception as e:
            failed = e
        # 3.13 returns what the interpreter raised; 3.12 raises it here.
        print(getattr(failed, "formatted", failed))
    """)
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert ("Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.") in result.stdout
