"""Session mechanics that must behave as the equivalent Python statements do:
global and builtin lookup, unpacking, the `with` statement, imports of host classes."""
import subprocess
import sys
import types

import pytest

from conftest import INSTALL, core


class FakeBridge:
    def __init__(self):
        self.references = []

    def AddReference(self, name):
        self.references.append(name)


# Builtins are the interpreter's, whatever the calling frame's __builtins__ is (a
# mapping that is not a dict included).
CRASH = """
import warnings; warnings.simplefilter('ignore')
import builtins, collections.abc
from brennic_computer import brennic_core as core
class Builtins(collections.abc.Mapping):
    def __init__(self, d): self.d = d
    def __getitem__(self, k): return self.d[k]
    def __iter__(self): return iter(self.d)
    def __len__(self): return len(self.d)
del core.os
try:
    exec("f('.', '.x')", {"__builtins__": Builtins(vars(builtins)), "f": core.find_first_file})
except NameError as e:
    print("NameError:", e)
"""


def test_missing_global_looked_up_from_a_caller_with_mapping_builtins_does_not_crash():
    r = subprocess.run([sys.executable, "-c", CRASH], capture_output=True, text=True)
    assert r.returncode == 0, r.returncode
    assert "NameError: name 'os' is not defined" in r.stdout


def test_builtins_are_the_modules_not_the_callers(tmp_path, capsys):
    (tmp_path / "x.dll").write_text("")
    core.clr = FakeBridge()
    core._validSetup_ = True
    core._dllPath_ = str(tmp_path)
    core._exePath_ = str(tmp_path)
    core._dlls_ = []
    # a Python function of the module would find print in the module's builtins
    exec("load_dll('x.dll')", {"__builtins__": {}, "load_dll": core.load_dll})
    assert capsys.readouterr().out == "x.dll loaded\n"


def test_a_global_read_follows_every_change_of_the_namespace(tmp_path, capsys):
    # The module remembers where it last found a global until its namespace changes:
    # whichever way the namespace changes, the next read sees it.
    (tmp_path / "x.dll").write_text("")
    core.clr = FakeBridge()
    core._validSetup_ = True
    core._dllPath_ = core._exePath_ = str(tmp_path)
    core._dlls_ = []
    heard = []
    namespace = vars(core)
    changes = [
        ("set", lambda: setattr(core, "print", lambda *a: heard.append(("set",) + a))),
        ("item", lambda: namespace.__setitem__("print", lambda *a: heard.append(("item",) + a))),
        ("update", lambda: namespace.update(print=lambda *a: heard.append(("update",) + a))),
        ("deleted", lambda: delattr(core, "print")),
        ("setdefault", lambda: namespace.setdefault("print", lambda *a: heard.append(("setdefault",) + a))),
        ("popped", lambda: namespace.pop("print")),
    ]
    for label, change in changes:
        change()
        core._dlls_.clear()  # not a change of the namespace itself
        core.load_dll("x.dll")
        if label in ("deleted", "popped"):   # the builtin again
            assert capsys.readouterr().out == "x.dll loaded\n" and not heard, label
        else:
            assert heard == [(label, "x.dll loaded")], label
        heard.clear()


# Unpacking passes on what __iter__ raises; only a non-iterable gets "cannot unpack".
class IterRaises:
    def __iter__(self):
        raise ValueError("boom")


def test_unpacking_passes_the_iterators_own_error_through(fresh_state):
    brc = fresh_state
    brc.FindSolverPaths = lambda settings: IterRaises()
    with pytest.raises(ValueError, match="boom"):        # what `a, b = IterRaises()` raises
        brc.setup_brennic_computer(str(INSTALL), None)


# Reading a settings file has the `with` statement's semantics: special methods looked up
# on the type, __enter__ first, a suppressed error leaving `settings` unbound.
def test_with_on_an_object_that_is_no_context_manager(fresh_state):
    brc = fresh_state
    brc.open = lambda *a, **k: object()
    with pytest.raises(TypeError, match="does not support the context manager protocol"):
        brc.setup_brennic_computer(str(INSTALL), None)


def test_with_whose_exit_swallows_the_error_leaves_settings_unbound(fresh_state):
    brc = fresh_state
    seen = []

    class Swallow:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return True

        def read(self, *a):
            raise RuntimeError("unreadable")

    brc.open = lambda *a, **k: Swallow()
    brc.FindSolverPaths = lambda settings: seen.append(settings) or ("a", "b")
    with pytest.raises(UnboundLocalError):
        brc.setup_brennic_computer(str(INSTALL), None)
    assert seen == []


# A host class that is missing raises the ImportError Python's from-import raises.
def test_import_error_is_the_one_python_raises(fresh_state, monkeypatch):
    brc = fresh_state
    brc.clr = FakeBridge()
    monkeypatch.setitem(sys.modules, "System.Globalization",
                        types.ModuleType("System.Globalization"))
    with pytest.raises(ImportError) as expected:
        exec("from System.Globalization import CultureInfo", {})
    with pytest.raises(ImportError) as got:
        brc.setup_brennic_computer(str(INSTALL), None)
    assert str(got.value) == str(expected.value)
    assert got.value.name == expected.value.name


# Messages format a str subclass with its own __str__.
class Shown(str):
    def __str__(self):
        return "shown.dll"


def test_message_formats_the_name_as_str_does(tmp_path):
    core._validSetup_ = True
    core._dllPath_ = core._exePath_ = str(tmp_path)
    core._dlls_ = []
    name = Shown("stored.dll")
    with pytest.raises(FileNotFoundError) as err:
        core.load_dll(name)
    assert str(err.value) == "DLL '" + str(name) + "' not found."


# copyDirectoryToTemp finds the temporary folder before it draws the UUID.
def test_temporary_folder_is_found_before_the_uuid_is_drawn(tmp_path, monkeypatch):
    calls = []
    tf = types.SimpleNamespace(gettempdir=lambda: calls.append("gettempdir") or str(tmp_path))
    uu = types.SimpleNamespace(uuid4=lambda: calls.append("uuid4") or "u")
    core.tempfile = tf
    core.uuid = uu
    core.copyDirectoryToTemp(str(tmp_path / "missing"))
    assert calls == ["gettempdir", "uuid4"]


def test_error_raised_by_exit_keeps_the_original_as_context(fresh_state):
    brc = fresh_state

    class ExitFails:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            raise RuntimeError("exit")

        def read(self, *a):
            raise ValueError("unreadable")

    brc.open = lambda *a, **k: ExitFails()
    with pytest.raises(RuntimeError) as err:
        brc.setup_brennic_computer(str(INSTALL), None)
    assert isinstance(err.value.__context__, ValueError)
