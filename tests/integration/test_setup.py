"""Setup and the loaders through the real bridge against the stand-in installation."""
import json
import shutil

import pytest

from conftest import DATA_SOURCES, GUARD_MESSAGE, INSTALL, SETTINGS

pytestmark = pytest.mark.skipif(not (INSTALL / "Extensions").exists(),
                                reason="stand-in installation not built")

SETUP = f"""
    import brennic_computer as brc
    from brennic_computer import brennic_core as core
    core._settingsPath_ = {str(SETTINGS)!r}
    core._dataSourcesPath_ = {str(DATA_SOURCES)!r}
"""


def test_first_setup_in_a_process(fresh):
    result = fresh(SETUP + f"""
    first = brc.setup_brennic_computer({str(INSTALL)!r}, brc.BrennicModule.Pelorin)
    app, controller = core._Application_, core._commandController_
    second = brc.setup_brennic_computer({str(INSTALL)!r}, brc.BrennicModule.All)
    from System.Threading import Thread
    print(first, second, core._dlls_)
    print(core._Application_ is not app, core._commandController_ is not controller)
    print(type(core._Application_).__name__, type(core._commandController_).__name__)
    print(core._commandController_.Application is core._Application_ or
          core._commandController_.Application.Equals(core._Application_))
    print(Thread.CurrentThread.CurrentCulture.Name, Thread.CurrentThread.CurrentUICulture.Name,
          core._CultureInfo_.Name)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Brennic.SDK.dll loaded",
        "Brennic.Pelorin.Core.dll loaded",
        "True True ['Brennic.SDK.dll', 'Brennic.Pelorin.Core.dll']",
        "True True",
        "BrennicApplication CommandController",
        "True",
        "en-US en-US en-US",
    ]


def test_setup_fills_the_session_from_the_settings(session):
    settings = json.loads(SETTINGS.read_text(encoding="utf-8"))
    sources = json.loads(DATA_SOURCES.read_text(encoding="utf-8"))
    assert session._exePath_ == str(INSTALL)
    assert session._dllPath_ == str(INSTALL / "Extensions")
    assert (session._Aster_, session._PipeStress_) == session.FindSolverPaths(settings)
    assert session._Aster_ and session._PipeStress_
    assert (session._dataPath_, session._projectPath_) == (
        sources["CurrentDatasDirectory"], sources["CurrentProjectsDirectory"])


@pytest.mark.parametrize("module", [None, 5, "Strovane", "BrennicModule.All"])
def test_setup_ignores_the_module_argument(session, module):
    assert session.setup_brennic_computer(str(INSTALL), module) is True


def test_missing_installation_directory(fresh_state, tmp_path):
    brc = fresh_state
    brc._validSetup_ = True  # an earlier setup's flag survives the failure
    missing = tmp_path / "nowhere"
    with pytest.raises(FileNotFoundError) as err:
        brc.setup_brennic_computer(str(missing), brc.BrennicModule.Pelorin)
    assert str(err.value) == f"The directory '{missing}' does not exist."
    assert brc._exePath_ is None and brc._validSetup_ is True
    from System.Threading import Thread
    assert brc._CultureInfo_.Name == "en-US"
    assert Thread.CurrentThread.CurrentCulture.Name == "en-US"


@pytest.mark.parametrize("which", ["_settingsPath_", "_dataSourcesPath_"])
def test_missing_settings_files_name_the_file(fresh_state, tmp_path, which):
    brc = fresh_state
    missing = str(tmp_path / "gone.settings")
    setattr(brc, which, missing)
    with pytest.raises(FileNotFoundError) as err:
        brc.setup_brennic_computer(str(INSTALL), None)
    assert str(err.value) == f"The directory '{missing}' does not exist."
    assert brc._exePath_ is None and brc._dllPath_ is None


def test_installation_without_extensions_returns_false_after_reading_settings(fresh_state, tmp_path):
    brc = fresh_state
    assert brc.setup_brennic_computer(str(tmp_path), None) is False
    assert brc._validSetup_ is False
    assert brc._dllPath_ == str(tmp_path / "Extensions")
    assert brc._Aster_ and brc._PipeStress_ and brc._dataPath_ and brc._projectPath_
    assert brc._Application_ is None
    with pytest.raises(OSError, match="Invalid setup! Please call"):
        brc.getKyrel(str(tmp_path))


def test_false_setup_keeps_the_objects_of_an_earlier_one(session, tmp_path):
    app = session._Application_
    assert session.setup_brennic_computer(str(tmp_path), None) is False
    assert session._Application_ is app


@pytest.mark.parametrize("content,error", [
    (b"\xef\xbb\xbf{}", json.JSONDecodeError),      # a byte-order mark is not accepted
    (b"not json", json.JSONDecodeError),
    (b"\xff\xfe", UnicodeDecodeError),
    (b"{}", KeyError),                               # no "Families"
])
def test_unreadable_settings(fresh_state, tmp_path, content, error):
    brc = fresh_state
    bad = tmp_path / "Pelorin.settings"
    bad.write_bytes(content)
    brc._settingsPath_ = str(bad)
    with pytest.raises(error):
        brc.setup_brennic_computer(str(INSTALL), None)
    assert brc._exePath_ == str(INSTALL) and brc._dllPath_ == str(INSTALL / "Extensions")
    assert brc._Aster_ is None


def test_data_sources_without_a_key(fresh_state, tmp_path):
    brc = fresh_state
    bad = tmp_path / "DataSources.settings"
    bad.write_text('{"CurrentDatasDirectory": "/d"}', encoding="utf-8")
    brc._dataSourcesPath_ = str(bad)
    with pytest.raises(KeyError, match="CurrentProjectsDirectory"):
        brc.setup_brennic_computer(str(INSTALL), None)
    assert brc._Aster_ is not None and brc._dataPath_ is None


@pytest.mark.parametrize("result", [("a",), ("a", "b", "c"), 5])
def test_reader_results_are_unpacked_into_exactly_two(fresh_state, result):
    brc = fresh_state
    brc.FindSolverPaths = lambda settings: result
    with pytest.raises((ValueError, TypeError)):
        brc.setup_brennic_computer(str(INSTALL), None)
    assert brc._Aster_ is None


def test_readers_are_looked_up_by_name(fresh_state):
    brc = fresh_state
    brc.FindSolverPaths = lambda settings: (x for x in ("aster", "pipe"))
    brc.FindDataProjectPaths = lambda sources: ["data", "projects"]
    assert brc.setup_brennic_computer(str(INSTALL), None) is True
    assert (brc._Aster_, brc._PipeStress_, brc._dataPath_, brc._projectPath_) == (
        "aster", "pipe", "data", "projects")


@pytest.mark.parametrize("present", [[], ["Brennic.SDK.dll"]])
def test_assembly_missing_from_the_installation(fresh_state, tmp_path, present):
    brc = fresh_state
    (tmp_path / "Extensions").mkdir()
    for name in present:
        shutil.copy(INSTALL / "Extensions" / name, tmp_path / "Extensions" / name)
    brc._dlls_ = []
    app, controller = object(), object()
    brc._Application_, brc._commandController_ = app, controller
    missing = "Brennic.Pelorin.Core.dll" if present else "Brennic.SDK.dll"
    with pytest.raises(FileNotFoundError) as err:
        brc.setup_brennic_computer(str(tmp_path), None)
    assert str(err.value) == f"DLL '{missing}' not found."
    assert brc._validSetup_ is True
    assert brc._commandController_ is controller
    assert (brc._Application_ is app) == (not present)


def test_real_native_library_is_loaded_with_ctypes(session, capsys):
    name = "Brennic.PipeStress.lib"
    if name in session._dlls_:
        pytest.skip("already loaded in this process")
    session.load_dll_c(name)
    assert name in session._dlls_
    assert capsys.readouterr().out.endswith(f"{name} loaded\n")


def test_guard_message_constant_matches_the_module(brc):
    brc._validSetup_ = False
    with pytest.raises(OSError) as err:
        brc.load_dll("Brennic.SDK.dll")
    assert str(err.value) == GUARD_MESSAGE
