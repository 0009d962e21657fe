"""Projects and studies against doubles: removals that fail, and the exact calls made
on the host's project model, which the stand-in would forgive if they were wrong."""
import os
import sys
import types

import pytest


@pytest.fixture
def ready(brc):
    brc._validSetup_ = True
    return brc


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "p" / "one").mkdir(parents=True)
    (tmp_path / "p" / "one" / "a.txt").write_text("a")
    (tmp_path / "p" / "one" / "b.txt").write_text("b")
    (tmp_path / "p" / "sibling").mkdir()
    return tmp_path / "p" / "one"


REMOVALS = ["removeProjectFolder", "removeProject"]


@pytest.mark.parametrize("remove", REMOVALS)
def test_deletion_failing_part_way_is_dropped(ready, folder, remove):
    def rmtree(path):
        os.remove(os.path.join(path, "a.txt"))
        raise PermissionError("refused")

    ready.shutil = types.SimpleNamespace(rmtree=rmtree)
    assert getattr(ready, remove)(str(folder)) is None
    assert os.listdir(folder) == ["b.txt"]
    assert os.getcwd() == str(folder.parent)


@pytest.mark.parametrize("remove", REMOVALS)
def test_failed_change_of_directory_skips_the_deletion(ready, folder, remove):
    def chdir(path):
        raise OSError("no way in")

    calls = []
    ready.os = types.SimpleNamespace(path=os.path, chdir=chdir)
    ready.shutil = types.SimpleNamespace(rmtree=calls.append)
    cwd = os.getcwd()
    assert getattr(ready, remove)(str(folder)) is None
    assert calls == [] and os.getcwd() == cwd


@pytest.mark.parametrize("remove", REMOVALS)
def test_only_exceptions_are_dropped(ready, folder, remove):
    def rmtree(path):
        raise KeyboardInterrupt

    ready.shutil = types.SimpleNamespace(rmtree=rmtree)
    with pytest.raises(KeyboardInterrupt):
        getattr(ready, remove)(str(folder))


@pytest.mark.parametrize("remove", REMOVALS)
def test_hostile_path_fails_in_the_existence_test(ready, remove):
    class Hostile:
        def __fspath__(self):
            raise RuntimeError("no path")

    with pytest.raises(RuntimeError, match="no path"):
        getattr(ready, remove)(Hostile())


class Found:
    """A study the host found; any truth test on it fails loudly."""

    def __bool__(self):
        raise AssertionError("a study is told from None by identity")


@pytest.fixture
def host(ready, monkeypatch):
    """Fake host namespaces recording, in one log, loads, imports and project-model calls."""
    log = []
    studies = {"Base": Found()}

    class ProjectViewModel:
        def __init__(self, owner):
            log.append(("ProjectViewModel", owner))

        def __getattr__(self, name):
            def member(*args):
                log.append((name, *args))
                if name == "GetStudy":
                    return studies.get(args[0])
                if name == "AddEmptyStudy":
                    studies[args[2]] = Found()
                if name == "GetCurrentStudyName":
                    return "Base (host copy)"
            return member

    class Point:
        def __init__(self, x, y):
            log.append(("Point", x, y))
            self.xy = (x, y)

        def __eq__(self, other):
            return other == ("Point at", *self.xy)

    def namespace(name, **members):
        module = types.ModuleType(name)

        def lookup(attr):
            if attr.startswith("__"):
                raise AttributeError(attr)
            log.append(("import", attr))
            return members[attr]
        module.__getattr__ = lookup
        monkeypatch.setitem(sys.modules, name, module)

    namespace("Brennic.Pelorin.Project", ProjectViewModel=ProjectViewModel)
    namespace("System.Windows", Point=Point)
    namespace("Brennic.SDK", BrennicModule=types.SimpleNamespace(Pelorin="P", Strovane="S"))
    ready.load_dll = lambda name: log.append(("load_dll", name))
    return types.SimpleNamespace(log=log, studies=studies)


def test_add_project_calls(ready, host, tmp_path):
    path = ready.addProject(str(tmp_path), "Plant", "Base", 1920, 1080, "M")
    assert path == os.path.join(str(tmp_path), "Plant") and os.listdir(path) == []
    assert host.log == [
        ("load_dll", "Brennic.Pelorin.Project.dll"),
        ("import", "ProjectViewModel"), ("import", "Point"),
        ("ProjectViewModel", None),
        ("Point", 810.0, 340.0),
        ("CreateNewProject", path, ("Point at", 810.0, 340.0), "", "Base", "M"),
    ]
    assert all(type(c) is float for c in host.log[4][1:])


@pytest.fixture
def project(tmp_path):
    (tmp_path / "Plant").mkdir()
    (tmp_path / "Plant" / "Plant.project").write_text("")
    return str(tmp_path / "Plant")


def test_add_study_calls(ready, host, project):
    project_file = os.path.join(project, "Plant.project")
    opening = [("load_dll", "Brennic.Pelorin.Project.dll"),
               ("import", "ProjectViewModel"), ("import", "Point"),
               ("ProjectViewModel", None), ("LoadFromFile", project_file)]

    assert ready.addStudy(project, "Base", "wide", None, "M") is None
    assert host.log == opening + [("GetStudy", "Base")]

    host.log.clear()
    assert ready.addStudy(project, "New", 200, 300, "M") is host.studies["New"]
    assert host.log == opening + [
        ("GetStudy", "New"), ("Point", -50.0, -50.0),
        ("AddEmptyStudy", ("Point at", -50.0, -50.0), "M", "New"), ("GetStudy", "New")]


@pytest.mark.parametrize("add, member", [("addPipingStudy", "P"), ("addStructureStudy", "S")])
def test_add_study_of_a_kind_passes_the_host_member(ready, host, tmp_path, add, member):
    ready.addStudy = lambda *args: host.log.append(("addStudy", *args))
    getattr(ready, add)("dir", "New", 1, 2)
    assert host.log == [("load_dll", "Brennic.SDK.dll"), ("import", "BrennicModule"),
                        ("addStudy", "dir", "New", 1, 2, member)]


def test_remove_and_duplicate_study_calls(ready, host, project):
    project_file = os.path.join(project, "Plant.project")
    opened = [("import", "ProjectViewModel"), ("ProjectViewModel", None),
              ("LoadFromFile", project_file), ("GetStudy", "Base")]

    assert ready.removeStudy(project, "Base") is None
    assert host.log == [("load_dll", "Brennic.Pelorin.Project.dll"), *opened,
                        ("SetCurrentStudy", "Base"), ("DeleteCurrentStudy",)]

    host.log.clear()
    assert ready.duplicateStudy(project, "Base", "Copy") is None
    assert host.log == [("load_dll", "Brennic.Helper.dll"),
                        ("load_dll", "Brennic.Pelorin.Project.dll"), *opened,
                        ("SetCurrentStudy", "Base"), ("DuplicateCurrentStudy",),
                        ("GetCurrentStudyName",), ("SetCurrentStudy", "Base (host copy)"),
                        ("RenameCurrentStudy", "Copy")]


def test_missing_project_file_stops_after_the_imports(ready, host, tmp_path):
    assert ready.duplicateStudy(str(tmp_path), "Base", "Copy") is None
    assert ready.removeStudy(str(tmp_path), "Base") is None
    assert [entry[0] for entry in host.log] == ["load_dll", "load_dll", "import",
                                                "load_dll", "import"]
