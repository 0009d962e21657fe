"""What the real host cannot show: the exact sequence of host calls of the deck writer,
the Python types it hands over, a removal that fails, and exceptions that are not
ordinary errors."""
import builtins
import os
import sys
import types

import pytest


class Events(list):
    def recorder(self, name, result=None):
        def record(*args):
            self.append((name, *args))
            return result
        return record


class SettingsController:
    VALUES = {
        ("PIPESTRESS", "MAX FIELD LENGTH"): "80",
        ("PIPESTRESS", "ROTATION UNITS"): "Milliradians",
        ("PIPESTRESS", "GENERATE RESTRAINTS INLINE"): "1",
        ("PIPESTRESS", "GENERATE DLCS INLINE"): "0",
        ("PIPESTRESS", "GENERATE INDI INLINE"): 2,
        ("PELORIN", "USE IMPERIAL NOTATION"): "1",
    }

    def __init__(self, events):
        self.events = events

    def GetSettingValue(self, family, name):
        self.events.append(("GetSettingValue", family, name))
        return self.VALUES[family, name]


@pytest.fixture
def host(brc, monkeypatch, tmp_path):
    """Doubles of the host behind a set-up session; `host.events` records the calls in order."""
    events = Events()
    extensions = tmp_path / "Extensions"
    extensions.mkdir()
    (extensions / "Brennic.PipeStress.lib").write_text("")
    core = types.ModuleType("Brennic.Pelorin.Core")
    core.PSLibrary = types.SimpleNamespace(Initialize=events.recorder("Initialize"))
    monkeypatch.setitem(sys.modules, "Brennic.Pelorin.Core", core)
    application = types.SimpleNamespace(
        GetSettingsController=lambda: events.append(("GetSettingsController",))
        or SettingsController(events))
    brc._validSetup_ = True
    brc._dllPath_ = str(extensions)
    brc._Application_ = application
    brc.load_dll = events.recorder("load_dll")

    def int_(value):
        events.append(("int", value))
        return builtins.int(value)
    brc.int = int_

    real_os = os

    class Os(types.ModuleType):
        def __getattr__(self, name):
            return getattr(real_os, name)

        def remove(self, path):
            events.append(("remove", path))
            real_os.remove(path)
    brc.os = Os("os")
    return types.SimpleNamespace(events=events, core=core, folder=tmp_path)


class Model:
    def __init__(self, events):
        self.events = events

    def WriteFreFile(self, *args):
        self.events.append(("WriteFreFile", *args))
        with open(args[0], "w") as f:
            f.write("new deck\n")


def test_deck_writer_reads_and_converts_everything_before_removing_the_old_deck(brc, host):
    deck = host.folder / "plant.fre"
    deck.write_text("old deck\n")

    assert brc.writeFreFile(Model(host.events), str(host.folder / "plant.kyrel")) is None

    library = os.path.join(str(host.folder / "Extensions"), "Brennic.PipeStress.lib")
    assert host.events == [
        ("load_dll", "Brennic.Pelorin.Core.dll"),
        ("Initialize", library),
        ("GetSettingsController",),
        ("GetSettingValue", "PIPESTRESS", "MAX FIELD LENGTH"),
        ("int", "80"),
        ("GetSettingValue", "PIPESTRESS", "ROTATION UNITS"),
        ("GetSettingValue", "PIPESTRESS", "GENERATE RESTRAINTS INLINE"),
        ("int", "1"),
        ("GetSettingValue", "PIPESTRESS", "GENERATE DLCS INLINE"),
        ("int", "0"),
        ("GetSettingValue", "PIPESTRESS", "GENERATE INDI INLINE"),
        ("int", 2),
        ("GetSettingValue", "PELORIN", "USE IMPERIAL NOTATION"),
        ("int", "1"),
        ("remove", str(deck)),
        ("WriteFreFile", str(deck), None, 80, 2, False, True, True, False, False, False, None,
         None),
    ]
    arguments = host.events[-1][1:]
    assert [type(a) for a in arguments] == [str, type(None), int, int, bool, bool, bool, bool,
                                            bool, bool, type(None), type(None)]
    assert deck.read_text() == "new deck\n"


@pytest.mark.parametrize("failure, passes", [(PermissionError, False), (KeyboardInterrupt, True)])
def test_a_deck_that_cannot_be_removed_is_handed_to_the_host(brc, host, failure, passes):
    deck = host.folder / "conception.fre"
    deck.write_text("locked deck\n")

    def remove(path):
        host.events.append(("remove", path))
        raise failure(path)
    brc.os.remove = remove

    if passes:
        with pytest.raises(failure):
            brc.writeFreFile(Model(host.events), str(host.folder / "plant.kyrel"))
        assert host.events[-1][0] == "remove"
        assert deck.read_text() == "locked deck\n"
    else:
        assert brc.writeFreFile(Model(host.events), str(host.folder / "plant.kyrel")) is None
        assert host.events[-2:] == [("remove", str(deck)),
                                    ("WriteFreFile", str(deck), None, 80, 2, False, True, True,
                                     False, False, False, None, None)]
        assert deck.read_text() == "new deck\n"


class Refused(Exception):
    pass


@pytest.mark.parametrize("constructor, load, outcome", [
    (None, Refused, None),
    (None, KeyboardInterrupt, KeyboardInterrupt),
    (Refused, None, Refused),
], ids=["load-raises-exception", "load-raises-base-exception", "constructor-raises"])
def test_load_turns_only_an_exception_of_the_host_load_into_none(brc, host, constructor, load,
                                                                 outcome):
    path = host.folder / "plant.kyrel"
    path.write_text("")

    class Model:
        def __init__(self, *args):
            host.events.append(("Model", *args))
            if constructor:
                raise constructor()

        def LoadFromFile(self, filename):
            host.events.append(("LoadFromFile", filename))
            if load:
                raise load()
    host.core.Model = Model

    if outcome is None:
        assert brc.loadKyrel(str(path)) is None
    else:
        with pytest.raises(outcome):
            brc.loadKyrel(str(path))
    assert host.events[:4] == [("load_dll", "Brennic.SDK.dll"), ("load_dll", "Brennic.Helper.dll"),
                               ("load_dll", "Brennic.Pelorin.Core.dll"), ("Model",)]
