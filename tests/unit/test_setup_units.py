"""Setup failures that the stand-in cannot produce: a bridge that refuses, host classes that fail."""
import sys
import types

import pytest

from conftest import DATA_SOURCES, INSTALL, SETTINGS


class Bridge:
    def __init__(self, error=None):
        self.error = error
        self.references = []

    def AddReference(self, name):
        self.references.append(name)
        if self.error:
            raise self.error


def snapshot(brc):
    return {k: v for k, v in vars(brc).items() if k.startswith("_") and k.endswith("_")
            and not k.startswith("__")}


def test_a_bridge_that_refuses_mscorlib_leaves_the_session_unchanged(brc):
    brc.clr = Bridge(RuntimeError("no runtime"))
    before = snapshot(brc)
    with pytest.raises(RuntimeError, match="no runtime"):
        brc.setup_brennic_computer(str(INSTALL), None)
    assert brc.clr.references == ["mscorlib"]
    assert snapshot(brc) == before


def test_system_classes_that_cannot_be_imported_leave_the_session_unchanged(brc, monkeypatch):
    brc.clr = Bridge()
    monkeypatch.setitem(sys.modules, "System.Threading", None)
    before = snapshot(brc)
    with pytest.raises(ImportError):
        brc.setup_brennic_computer(str(INSTALL), None)
    assert snapshot(brc) == before


@pytest.mark.parametrize("broken", ["import", "constructor", "SetApplication"])
def test_host_failures_after_the_flag_is_set_keep_it_set(brc, monkeypatch, broken):
    pytest.importorskip("System.Threading")
    sdk = types.ModuleType("Brennic.SDK")
    core = types.ModuleType("Brennic.Pelorin.Core")

    class Application:
        pass

    class Controller:
        def SetApplication(self, app):
            if broken == "SetApplication":
                raise RuntimeError("cannot bind")

    if broken != "import":
        sdk.BrennicApplication = Application
    core.CommandController = Controller
    if broken == "constructor":
        core.CommandController = lambda: (_ for _ in ()).throw(RuntimeError("no controller"))
    monkeypatch.setitem(sys.modules, "Brennic.SDK", sdk)
    monkeypatch.setitem(sys.modules, "Brennic.Pelorin.Core", core)
    brc._settingsPath_ = str(SETTINGS)
    brc._dataSourcesPath_ = str(DATA_SOURCES)
    brc.load_dll = lambda dllname: None
    brc._validSetup_ = False
    brc._Application_ = brc._commandController_ = None
    with pytest.raises((ImportError, RuntimeError)):
        brc.setup_brennic_computer(str(INSTALL), None)
    assert brc._validSetup_ is True
    assert brc._dllPath_ == str(INSTALL / "Extensions") and brc._Aster_ is not None
    assert isinstance(brc._Application_, Application) == (broken != "import")
    assert isinstance(brc._commandController_, Controller) == (broken == "SetApplication")
