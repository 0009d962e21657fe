"""Solver paths and data/project folders taken from parsed settings objects."""
import pytest


def fam(name, *subs, **extra):
    return {"Name": name, "SubFamilies": list(subs), **extra}


def sub(name, *settings):
    return {"Name": name, "Settings": list(settings)}


def setting(name, value):
    return {"Name": name, "Value": value}


ASTER = fam("ASTER", sub("PATH", setting("WINDOWS SOLVER PATH", "/a")))
PIPE = fam("PIPESTRESS", sub("PATH", setting("SOLVER PATH", "/p")))


@pytest.mark.parametrize("families,expected", [
    ([], (None, None)),
    ([ASTER, PIPE], ("/a", "/p")),
    ([PIPE, ASTER], ("/a", "/p")),
    ([fam("ASTER", sub("PATH", setting("WINDOWS SOLVER PATH", ""))),
      fam("PIPESTRESS", sub("PATH", setting("SOLVER PATH", " ")))], (None, " ")),
    ([ASTER, fam("ASTER", sub("PATH", setting("WINDOWS SOLVER PATH", "/later")))], ("/later", None)),
    ([fam("ASTER", sub("PATH", setting("SOLVER PATH", "/x"))),
      fam("PIPESTRESS", sub("PATH", setting("WINDOWS SOLVER PATH", "/y")))], (None, None)),
    ([fam("Aster", sub("PATH", setting("WINDOWS SOLVER PATH", "/a"))),
      fam("PIPESTRESS", sub("path", setting("SOLVER PATH", "/p")))], (None, None)),
    # other families are not walked below their name; any value type is passed on
    ([{"Name": "OTHER"}, fam("PIPESTRESS", sub("PATH", setting("SOLVER PATH", 7)))], (None, 7)),
])
def test_find_solver_paths(brc, families, expected):
    result = brc.FindSolverPaths({"Families": families, "Ignored": 1})
    assert type(result) is tuple and result == expected


@pytest.mark.parametrize("settings,key", [
    ({}, "Families"),
    ({"Families": [ASTER, {"SubFamilies": []}]}, "Name"),
    ({"Families": [fam("PIPESTRESS") | {"SubFamilies": [{"Settings": []}]}]}, "Name"),
    ({"Families": [fam("ASTER", sub("PATH", {"Name": "WINDOWS SOLVER PATH"}))]}, "Value"),
])
def test_find_solver_paths_missing_keys(brc, settings, key):
    with pytest.raises(KeyError) as err:
        brc.FindSolverPaths(settings)
    assert err.value.args == (key,)


def test_pipestress_family_without_subfamilies_fails_only_in_the_second_walk(brc):
    seen = []

    class Family(dict):
        def __getitem__(self, key):
            seen.append((self.get("Name"), key))
            return dict.__getitem__(self, key)

    families = [Family(ASTER), Family({"Name": "PIPESTRESS"})]
    with pytest.raises(KeyError, match="SubFamilies"):
        brc.FindSolverPaths({"Families": families})
    # the first walk visited both families before the second walk reached the broken one
    assert seen[:3] == [("ASTER", "Name"), ("ASTER", "SubFamilies"), ("PIPESTRESS", "Name")]


def test_wrong_level_types_raise_type_error(brc):
    with pytest.raises(TypeError):
        brc.FindSolverPaths({"Families": 3})
    with pytest.raises(TypeError):
        brc.FindSolverPaths(["not", "a", "dict"])


def test_find_data_project_paths(brc):
    assert brc.FindDataProjectPaths(
        {"CurrentDatasDirectory": "", "CurrentProjectsDirectory": "/nowhere", "x": 1}) == ("", "/nowhere")
    with pytest.raises(KeyError, match="CurrentProjectsDirectory"):
        brc.FindDataProjectPaths({"CurrentDatasDirectory": "/d"})
    with pytest.raises(KeyError, match="CurrentDatasDirectory"):
        brc.FindDataProjectPaths({})
