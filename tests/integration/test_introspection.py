"""Describing host classes and finding where they live, through the real bridge."""
import json

import pytest

from conftest import DATA_SOURCES, GUARD_MESSAGE, INSTALL, SETTINGS

pytestmark = pytest.mark.skipif(not (INSTALL / "Extensions").exists(),
                                reason="stand-in installation not built")


@pytest.fixture
def model_class(session):
    session.load_dll("Brennic.Pelorin.Core.dll")
    from Brennic.Pelorin.Core import Model
    return Model


def test_class_and_instance_are_described(session, model_class):
    described = json.loads(session.inspectClass(model_class, False))
    assert (described["Type"], described["Kind"]) == ("Brennic.Pelorin.Core.Model", "Class")
    assert "LoadFromFile" in {m["Name"] for m in described["Methods"]}

    instance = json.loads(session.inspectClass(model_class(), True))
    assert (instance["Type"], instance["Kind"]) == ("Brennic.Pelorin.Core.Model", "Instance")
    assert instance["Methods"] == described["Methods"]


def test_indent_changes_only_the_layout(session, model_class):
    compact = session.inspectClass(model_class, False)
    indented = session.inspectClass(model_class, True)
    assert "\n" not in compact and "\n" in indented
    assert json.loads(compact) == json.loads(indented)


@pytest.mark.parametrize("instance, indent, error", [
    (None, False, Exception),    # the host refuses a null
    ("{model}", "yes", TypeError),  # no overload takes a str for the flag
    ("{model}", 1, TypeError),
])
def test_bad_arguments_raise(session, model_class, instance, indent, error):
    instance = model_class if instance == "{model}" else instance
    with pytest.raises(error):
        session.inspectClass(instance, indent)


def test_plain_python_object_is_described_by_the_host(session):
    assert json.loads(session.inspectClass(object(), False))["Kind"] == "Instance"


@pytest.mark.parametrize("name, expected", [
    ("ProjectViewModel", ("Brennic.Pelorin.Project", "Brennic.Pelorin.Project.dll")),
    ("Brennic.Pelorin.Core.Model", ("Brennic.Pelorin.Core", "Brennic.Pelorin.Core.dll")),
    ("NoSuchClass", (None, None)),
    ("", (None, None)),
])
def test_namespace_and_assembly(session, name, expected):
    assert session.findNameSpaceAndAssembly(name) == expected


def test_search_uses_the_assembly_folder_of_the_session(session, tmp_path):
    session._dllPath_ = str(tmp_path)
    assert session.findNameSpaceAndAssembly("Model") == (None, None)
    session._dllPath_ = None
    with pytest.raises(Exception):
        session.findNameSpaceAndAssembly("Model")


@pytest.mark.parametrize("call", [lambda b: b.inspectClass(None, True),
                                  lambda b: b.findNameSpaceAndAssembly("Model")])
def test_guard_before_setup(brc, call):
    brc._validSetup_ = False
    with pytest.raises(OSError) as raised:
        call(brc)
    assert str(raised.value) == GUARD_MESSAGE


def test_missing_assemblies(session, tmp_path):
    session._dllPath_ = session._exePath_ = str(tmp_path)
    session._dlls_ = []
    for call in (lambda: session.inspectClass(None, True),
                 lambda: session.findNameSpaceAndAssembly("Model")):
        with pytest.raises(FileNotFoundError, match="DLL 'Brennic.SDK.dll' not found."):
            call()
    session._dlls_ = ["Brennic.SDK.dll"]
    with pytest.raises(FileNotFoundError, match="DLL 'Brennic.Pelorin.Core.dll' not found."):
        session.inspectClass(None, True)
    assert session.findNameSpaceAndAssembly("Model") == (None, None)


def test_text_the_host_cannot_hold_raises_instead_of_aborting(fresh):
    result = fresh(f"""
        from brennic_computer import brennic_core as b
        b._settingsPath_ = {str(SETTINGS)!r}
        b._dataSourcesPath_ = {str(DATA_SOURCES)!r}
        b.setup_brennic_computer({str(INSTALL)!r}, None)
        def odd_folder():
            b._dllPath_ += "\\udcff"
            b.findNameSpaceAndAssembly("Model")
        for call in [lambda: b.inspectClass("\\udcff", False),
                     lambda: b.findNameSpaceAndAssembly("Model\\udcff"), odd_folder]:
            try:
                call()
            except UnicodeEncodeError:
                print("refused")
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines()[-3:] == ["refused"] * 3
