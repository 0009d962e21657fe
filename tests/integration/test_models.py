"""Model files, model creation, input decks and custom commands, through the real bridge."""
import json
import os
from pathlib import Path

import pytest

from conftest import DATA_SOURCES, GUARD_MESSAGE, INSTALL, SETTINGS

LIBRARY = str(INSTALL / "Extensions" / "Brennic.PipeStress.lib")
SETTINGS_VARIABLE = "BRENNIC_STANDIN_SETTINGS"


@pytest.fixture
def deck_settings(tmp_path, monkeypatch):
    """Points the application at a private copy of the settings file.

    Calling the fixture's value with setting names and values rewrites that copy;
    `deck_settings(missing=True)` leaves the application without a settings file.
    """
    path = tmp_path / "settings" / "Pelorin.settings"
    path.parent.mkdir()
    monkeypatch.setenv(SETTINGS_VARIABLE, str(path))

    def write(missing=False, **values):
        if missing:
            path.unlink(missing_ok=True)
            return
        content = json.loads(SETTINGS.read_text(encoding="utf-8"))
        for family in content["Families"]:
            for sub_family in family["SubFamilies"]:
                for setting in sub_family["Settings"]:
                    key = setting["Name"].replace(" ", "_")
                    if key in values:
                        setting["Value"] = values.pop(key)
        assert not values, f"no such settings: {values}"
        path.write_text(json.dumps(content), encoding="utf-8")

    write()
    return write


@pytest.fixture
def models(session, deck_settings):
    return session


@pytest.fixture
def folder(tmp_path):
    path = tmp_path / "study"
    path.mkdir()
    return path


def snapshot(path):
    """Every file under `path` with its content, to show that nothing was lost or changed."""
    return {p.relative_to(path): (p.read_bytes() if p.is_file() else None) for p in path.rglob("*")}


def deck_arguments(path):
    """The twelve arguments that the host recorded in a deck, as (.NET type, text) or None."""
    lines = path.read_text(encoding="utf-8").splitlines()
    assert lines[0] == "BRENNIC-FRE 1"
    arguments = []
    for number, line in enumerate(lines[1:13], start=1):
        tag, _, rest = line.partition(" ")
        assert tag == f"ARG{number}"
        arguments.append(None if rest == "null" else tuple(rest.split(" ", 1)))
    return arguments


def deck_body(path):
    return [line for line in path.read_text(encoding="utf-8").splitlines()
            if line.split(" ")[0] in ("MODULE", "TITLE", "LAYER")]


def expected_arguments(deck, max_length="80", rotation="1", imperial=False, restraints=True,
                       dlcs=False, indi=True):
    flag = lambda value: ("Boolean", str(value))  # noqa: E731
    return [("String", str(deck)), None, ("Int32", max_length), ("Int32", rotation),
            flag(False), flag(imperial), flag(restraints), flag(dlcs), flag(indi), flag(False),
            None, None]


def layer_names(model):
    return [layer.Name for layer in model.Layers]


# -- model creation and model files ----------------------------------------------------------

@pytest.mark.parametrize("create, module, code", [
    ("createPipingKyrel", "Pelorin", "Piping"),
    ("createStructureKyrel", "Strovane", "Structure"),
])
def test_new_model_is_saved_with_its_deck_loaded_back_and_found(models, folder, create, module,
                                                                 code):
    model = getattr(models, create)()
    assert layer_names(model) == ["0"]
    assert str(model.Module) == module and model.CalculationCode.Name == code
    assert getattr(models, create)() != model

    path = folder / "plant.kyrel"
    assert models.saveKyrel(model, str(path)) is None
    assert sorted(os.listdir(folder)) == ["conception.fre", "plant.kyrel"]
    deck = folder / "conception.fre"
    assert deck_arguments(deck) == expected_arguments(deck)
    assert deck_body(deck) == [f"MODULE {module}", "TITLE ", "LAYER 0"]

    loaded = models.loadKyrel(str(path))
    again = models.loadKyrel(str(path))
    assert loaded is not None and loaded != again
    assert str(loaded.Module) == module and layer_names(loaded) == ["0"]
    assert models.getKyrel(str(folder)) == str(path)


def test_save_rewrites_the_model_own_deck_and_leaves_conception_alone(models, folder):
    (folder / "plant.fre").write_text("old plant deck\n")
    (folder / "conception.fre").write_text("deck of another model\n")
    path = folder / "plant.kyrel"

    models.saveKyrel(models.createPipingKyrel(), str(path))

    assert deck_arguments(folder / "plant.fre") == expected_arguments(folder / "plant.fre")
    assert (folder / "conception.fre").read_text() == "deck of another model\n"


def test_save_replaces_the_conception_deck_of_another_model(models, folder):
    models.saveKyrel(models.createStructureKyrel(), str(folder / "frame.kyrel"))
    models.saveKyrel(models.createPipingKyrel(), str(folder / "plant.kyrel"))

    assert sorted(os.listdir(folder)) == ["conception.fre", "frame.kyrel", "plant.kyrel"]
    assert deck_body(folder / "conception.fre")[0] == "MODULE Pelorin"


def test_save_of_none_writes_nothing(models, folder):
    assert models.saveKyrel(None, str(folder / "plant.kyrel")) is None
    assert os.listdir(folder) == []


def test_model_file_is_written_before_a_deck_that_fails(models, folder, monkeypatch):
    monkeypatch.setattr(models, "_dllPath_", str(folder))
    with pytest.raises(OSError, match="^Invalid setup! Brennic.PipeStress.lib not found!$"):
        models.saveKyrel(models.createPipingKyrel(), str(folder / "plant.kyrel"))
    assert os.listdir(folder) == ["plant.kyrel"]


@pytest.mark.parametrize("content", [
    None,                                       # no such file
    "NOT-A-KYREL\nMODULE Pelorin\n",            # bad header
    "BRENNIC-KYREL 1\nMODULE Nowhere\n",        # unknown module
    "",                                         # empty file
], ids=["missing", "bad-header", "bad-module", "empty"])
def test_load_of_a_missing_or_unreadable_file_gives_none_silently(models, folder, capsys, content):
    path = folder / "plant.kyrel"
    if content is not None:
        path.write_text(content)
    else:
        def no_load(dllname):
            raise AssertionError(f"{dllname} loaded for a missing file")
        models.load_dll = no_load
    capsys.readouterr()

    assert models.loadKyrel(str(path)) is None
    assert capsys.readouterr().out == ""


def test_load_of_a_folder_gives_none(models, folder):
    assert models.loadKyrel(str(folder)) is None


def test_get_kyrel_takes_the_first_regular_model_file(models, folder):
    assert models.getKyrel(str(folder)) == ""
    (folder / "notes.txt").write_text("")
    (folder / "old.kyrel").mkdir()
    assert models.getKyrel(str(folder)) == ""
    (folder / "Plant.KYREL").write_text("")
    assert models.getKyrel(str(folder)) == str(folder / "Plant.KYREL")
    with pytest.raises(FileNotFoundError):
        models.getKyrel(str(folder / "missing"))


# -- input deck ------------------------------------------------------------------------------

@pytest.mark.parametrize("settings, expected", [
    ({}, {}),
    ({"ROTATION_UNITS": "Milliradians"}, {"rotation": "2"}),
    ({"ROTATION_UNITS": "degrees"}, {"rotation": "0"}),
    ({"ROTATION_UNITS": "Radians"}, {"rotation": "0"}),
    ({"ROTATION_UNITS": None}, {"rotation": "0"}),
    ({"GENERATE_RESTRAINTS_INLINE": "0", "GENERATE_DLCS_INLINE": "1",
      "GENERATE_INDI_INLINE": "2", "USE_IMPERIAL_NOTATION": "1"},
     {"restraints": False, "dlcs": True, "indi": False, "imperial": True}),
    ({"MAX_FIELD_LENGTH": 132, "USE_IMPERIAL_NOTATION": True, "GENERATE_DLCS_INLINE": " 1 "},
     {"max_length": "132", "imperial": True, "dlcs": True}),
], ids=["defaults", "milliradians", "lower-case-degrees", "radians", "null-units", "flags",
        "json-values"])
def test_deck_receives_the_converted_settings(models, folder, deck_settings, settings, expected):
    deck_settings(**settings)
    assert models.writeFreFile(models.createPipingKyrel(), str(folder / "plant.kyrel")) is None
    deck = folder / "conception.fre"
    assert deck_arguments(deck) == expected_arguments(deck, **expected)
    assert not (folder / "plant.kyrel").exists()


def test_library_is_initialised_on_every_call(models, folder):
    from Brennic.Pelorin.Core import PSLibrary

    model = models.createPipingKyrel()
    before = PSLibrary.InitializeCount
    models.writeFreFile(model, str(folder / "plant.kyrel"))
    models.writeFreFile(model, str(folder / "plant.kyrel"))
    assert PSLibrary.InitializeCount == before + 2
    assert PSLibrary.LastPath == LIBRARY


def test_missing_library_raises_before_the_old_deck_is_touched(models, folder, tmp_path):
    (folder / "plant.fre").write_text("old deck\n")
    models._dllPath_ = str(tmp_path / "empty")
    with pytest.raises(OSError, match="^Invalid setup! Brennic.PipeStress.lib not found!$"):
        models.writeFreFile(models.createPipingKyrel(), str(folder / "plant.kyrel"))
    assert (folder / "plant.fre").read_text() == "old deck\n"


def test_without_settings_controller_the_old_deck_stays(models, folder, deck_settings, capsys):
    (folder / "plant.fre").write_text("old deck\n")
    deck_settings(missing=True)
    capsys.readouterr()

    assert models.writeFreFile(models.createPipingKyrel(), str(folder / "plant.kyrel")) is None

    assert capsys.readouterr().out == ""
    assert snapshot(folder) == {Path("plant.fre"): b"old deck\n"}


@pytest.mark.parametrize("setting, value, error", [
    ("MAX_FIELD_LENGTH", "eighty", ValueError),
    ("MAX_FIELD_LENGTH", "80.0", ValueError),
    ("GENERATE_DLCS_INLINE", "yes", ValueError),
    # the last of the six settings read: all of them are converted before the removal
    ("USE_IMPERIAL_NOTATION", None, TypeError),
])
def test_unconvertible_setting_raises_and_the_old_deck_stays(models, folder, deck_settings,
                                                             setting, value, error):
    (folder / "conception.fre").write_text("old deck\n")
    deck_settings(**{setting: value})
    before = snapshot(folder)

    with pytest.raises(error):
        models.writeFreFile(models.createPipingKyrel(), str(folder / "plant.kyrel"))

    assert snapshot(folder) == before


# -- custom commands -------------------------------------------------------------------------

def test_command_changes_the_model_in_memory_until_it_is_saved(models, folder):
    path = folder / "plant.kyrel"
    models.saveKyrel(models.createPipingKyrel(), str(path))
    saved = path.read_bytes()
    model = models.loadKyrel(str(path))

    command = models.createCommand("AddLayer", model)
    assert command.NeedToReloadModelAfterCommand is False
    assert command.NeedToSaveModelAfterCommand is False
    assert models._commandController_.model == model

    assert models.executeCommand(command) is None
    assert layer_names(model) == ["0", "1"]
    assert path.read_bytes() == saved

    models.saveKyrel(model, str(path))
    assert layer_names(models.loadKyrel(str(path))) == ["0", "1"]
    assert deck_body(folder / "conception.fre")[-1] == "LAYER 1"


def test_command_runs_on_the_model_of_the_latest_create_command(models):
    first, second = models.createPipingKyrel(), models.createStructureKyrel()
    command = models.createCommand("AddLayer", first)
    models.createCommand("SetTitle:frame", second)
    assert models._commandController_.model == second

    models.executeCommand(command)
    assert layer_names(first) == ["0"]
    assert layer_names(second) == ["0", "1"]


def test_failed_command_construction_leaves_the_controller_holding_the_model(models):
    previous, model = models.createPipingKyrel(), models.createPipingKyrel()
    models.createCommand("AddLayer", previous)
    with pytest.raises(Exception, match="A command needs a name"):
        models.createCommand("", model)
    assert models._commandController_.model == model


# -- bad input and the guard -----------------------------------------------------------------

class Hostile:
    def __ne__(self, other):
        raise RuntimeError("hostile comparison")

    def __fspath__(self):
        raise RuntimeError("hostile path")


@pytest.mark.parametrize("call, error", [
    (lambda m, f: m.saveKyrel("not a model", str(f / "plant.kyrel")), AttributeError),
    (lambda m, f: m.saveKyrel(Hostile(), str(f / "plant.kyrel")), RuntimeError),
    (lambda m, f: m.saveKyrel(m.createPipingKyrel(), str(f / "none" / "plant.kyrel")), Exception),
    (lambda m, f: m.saveKyrel(m.createPipingKyrel(), str(f / "plant\0.kyrel")), Exception),
    (lambda m, f: m.writeFreFile("not a model", str(f / "plant.kyrel")), AttributeError),
    (lambda m, f: m.writeFreFile(m.createPipingKyrel(), Hostile()), RuntimeError),
    (lambda m, f: m.writeFreFile(m.createPipingKyrel(), b"plant.kyrel"), TypeError),
    (lambda m, f: m.loadKyrel(Hostile()), RuntimeError),
    (lambda m, f: m.getKyrel(None), TypeError),
    (lambda m, f: m.createKyrel(7), TypeError),
    (lambda m, f: m.createKyrel(None), TypeError),
    (lambda m, f: m.createCommand("AddLayer", "not a model"), TypeError),
    (lambda m, f: m.createCommand(None, m.createPipingKyrel()), Exception),
    (lambda m, f: m.executeCommand("not a command"), TypeError),
    (lambda m, f: m.executeCommand(m.createCommand("NoSuchCommand", m.loadKyrel(
        str(f / "plant.kyrel")))), Exception),
], ids=["save-str", "save-hostile", "save-missing-folder", "save-nul", "deck-str",
        "deck-hostile-path", "deck-bytes-path", "load-hostile", "get-none", "create-int",
        "create-none", "command-str-model", "command-none-name", "execute-str",
        "execute-unknown"])
def test_bad_input_raises_and_loses_no_file(models, folder, call, error):
    models.saveKyrel(models.createPipingKyrel(), str(folder / "plant.kyrel"))
    os.chdir(folder)
    before = snapshot(folder)

    with pytest.raises(error):
        call(models, folder)

    assert snapshot(folder) == before


GUARDED = [
    pytest.param("loadKyrel", lambda f, m: (str(f / "plant.kyrel"),), id="loadKyrel"),
    pytest.param("loadKyrel", lambda f, m: (str(f / "missing.kyrel"),), id="loadKyrel-missing"),
    pytest.param("saveKyrel", lambda f, m: (m, str(f / "new.kyrel")), id="saveKyrel"),
    pytest.param("getKyrel", lambda f, m: (str(f),), id="getKyrel"),
    pytest.param("createKyrel", lambda f, m: (m.Module,), id="createKyrel"),
    pytest.param("createPipingKyrel", lambda f, m: (), id="createPipingKyrel"),
    pytest.param("createStructureKyrel", lambda f, m: (), id="createStructureKyrel"),
    pytest.param("writeFreFile", lambda f, m: (m, str(f / "plant.kyrel")), id="writeFreFile"),
    pytest.param("createCommand", lambda f, m: ("AddLayer", m), id="createCommand"),
    pytest.param("executeCommand", lambda f, m: (None,), id="executeCommand"),
]


@pytest.mark.parametrize("name, arguments", GUARDED)
def test_guard_comes_first_and_changes_nothing(models, folder, capsys, name, arguments):
    model = models.createPipingKyrel()
    models.saveKyrel(model, str(folder / "plant.kyrel"))
    controller_model = models._commandController_.model
    before = snapshot(folder)
    models._validSetup_ = False
    capsys.readouterr()

    with pytest.raises(OSError) as raised:
        getattr(models, name)(*arguments(folder, model))

    assert type(raised.value) is OSError and str(raised.value) == GUARD_MESSAGE
    assert snapshot(folder) == before and capsys.readouterr().out == ""
    assert models._commandController_.model == controller_model


def test_text_with_a_lone_surrogate_is_refused_before_it_reaches_the_host(fresh, tmp_path):
    # In a new interpreter: the bridge would take the whole process down with it.
    result = fresh(f"""
        import os
        from brennic_computer import brennic_core as core
        core._settingsPath_ = {str(SETTINGS)!r}
        core._dataSourcesPath_ = {str(DATA_SOURCES)!r}
        assert core.setup_brennic_computer({str(INSTALL)!r}, core.BrennicModule.Pelorin)
        os.chdir({str(tmp_path)!r})
        os.mkdir("st\\udcffudy")
        open(os.path.join("st\\udcffudy", "conception.fre"), "w").write("old deck")
        open("pl\\udcffant.kyrel", "w").write("BRENNIC-KYREL 1\\nMODULE Pelorin\\n")
        model = core.createPipingKyrel()
        outcomes = [core.loadKyrel("pl\\udcffant.kyrel")]
        for call in (lambda: core.saveKyrel(model, "new\\udcff.kyrel"),
                     lambda: core.writeFreFile(model, os.path.join("st\\udcffudy", "a.kyrel")),
                     lambda: core.createCommand("SetTitle:\\udcff", model)):
            try:
                outcomes.append(call())
            except Exception as e:
                outcomes.append(type(e).__name__)
        outcomes.append(core._commandController_.model == model)
        outcomes.append(sorted(os.listdir()))
        outcomes.append(open(os.path.join("st\\udcffudy", "conception.fre")).read())
        print(ascii(outcomes))
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines()[-1] == ascii([
        None, "UnicodeEncodeError", "UnicodeEncodeError", "UnicodeEncodeError", True,
        ["pl\udcffant.kyrel", "st\udcffudy"], "old deck"])
