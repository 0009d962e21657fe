"""Assembly loaders, with a recording stand-in for the bridge and for ctypes."""
import os

import pytest


class Recorder:
    def __init__(self, refuse=()):
        self.calls = []
        self.refuse = refuse

    def AddReference(self, path):
        self.calls.append(path)
        if os.path.basename(path) in self.refuse:
            raise IOError("not an assembly")

    def CDLL(self, path):
        self.calls.append(path)
        if os.path.basename(path) in self.refuse:
            raise OSError("not a library")


@pytest.fixture
def layout(brc, tmp_path):
    install = tmp_path / "install"
    ext = install / "Extensions"
    ext.mkdir(parents=True)
    (ext / "Both.dll").write_text("")
    (install / "Both.dll").write_text("")
    (install / "Root.dll").write_text("")
    (ext / "Bad.dll").write_text("")
    brc._validSetup_ = True
    brc._exePath_ = str(install)
    brc._dllPath_ = str(ext)
    brc._dlls_ = []
    brc.clr = Recorder(refuse={"Bad.dll"})
    brc.ctypes = brc.clr
    return install


@pytest.mark.parametrize("loader", ["load_dll", "load_dll_c"])
def test_search_order_once_per_name_and_announcement(brc, layout, capsys, loader):
    load = getattr(brc, loader)
    assert load("Both.dll") is None
    assert load("Root.dll") is None
    assert load("Both.dll") is None
    assert brc.clr.calls == [str(layout / "Extensions" / "Both.dll"), str(layout / "Root.dll")]
    assert brc._dlls_ == ["Both.dll", "Root.dll"]
    assert capsys.readouterr().out == "Both.dll loaded\nRoot.dll loaded\n"


def test_names_are_compared_exactly_and_shared_between_loaders(brc, layout, capsys):
    brc.load_dll("Both.dll")
    (layout / "Extensions" / "both.dll").write_text("")
    brc.load_dll("both.dll")
    brc.load_dll_c("Both.dll")
    assert brc._dlls_ == ["Both.dll", "both.dll"]
    assert len(brc.clr.calls) == 2
    brc.load_dll_c("Root.dll")
    brc.load_dll("Root.dll")
    assert brc._dlls_ == ["Both.dll", "both.dll", "Root.dll"]


def test_absolute_path_is_used_and_recorded_unchanged(brc, layout, capsys):
    path = str(layout / "Root.dll")
    brc.load_dll(path)
    assert brc.clr.calls == [path] and brc._dlls_ == [path]
    assert capsys.readouterr().out == f"{path} loaded\n"


def test_missing_file_and_refused_file_leave_the_list_alone(brc, layout, capsys):
    with pytest.raises(FileNotFoundError) as err:
        brc.load_dll("Missing.dll")
    assert str(err.value) == "DLL 'Missing.dll' not found."
    assert brc.clr.calls == []
    with pytest.raises(IOError, match="not an assembly"):
        brc.load_dll("Bad.dll")
    with pytest.raises(OSError, match="not a library"):
        brc.load_dll_c("Bad.dll")
    assert brc._dlls_ == [] and capsys.readouterr().out == ""


def test_membership_uses_the_lists_own_protocol(brc, layout, capsys):
    class Shrinking(list):
        def __contains__(self, item):
            self.clear()          # a list that changes while it is searched
            return False

    brc._dlls_ = Shrinking(["Both.dll"])
    brc.load_dll("Both.dll")
    assert list(brc._dlls_) == ["Both.dll"]
    brc._dlls_ = ("Both.dll",)    # a tuple still answers `in`
    assert brc.load_dll("Both.dll") is None
    brc._dlls_ = None
    with pytest.raises(TypeError):
        brc.load_dll("Root.dll")



class Loud(str):
    """A loaded name whose comparisons are seen, and which may mutate or raise."""
    def __eq__(self, other):
        self.seen.append((str(self), other))
        if str(self) == "mutate":
            del self.owner[:]             # the list empties under the search
        if str(self) == "raise":
            raise LookupError("eq")
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize("elements, name", [
    (["A.dll", "Both.dll"], "Both.dll"),
    (["A.dll", Loud("x"), "Both.dll"], "Both.dll"),
    ([Loud("Both.dll"), "A.dll"], "Both.dll"),
    (["A.dll", Loud("mutate"), "Both.dll"], "Both.dll"),
    (["A.dll", Loud("raise"), "Both.dll"], "Both.dll"),
    (["both.dll", "Both.dl", "Both.dll\0"], "Both.dll"),
    (["Bóth.dll", "Both.dll"], "Bóth.dll"),
    ([1, None, b"Both.dll"], "Both.dll"),
], ids=["plain", "subclass-between", "subclass-match", "mutated", "raising", "near-misses",
        "non-ascii", "other-types"])
def test_membership_of_a_loaded_name_is_pythons_in(brc, layout, capsys, elements, name):
    def run(check):
        seen = []
        made = list(elements)
        for element in made:
            if isinstance(element, Loud):
                element.seen, element.owner = seen, made
        try:
            return check(made), seen
        except LookupError as error:
            return error.args, seen

    expected = run(lambda dlls: name in dlls)

    def through_module(dlls):
        brc._dlls_ = dlls
        brc.load_dll(name)
        return capsys.readouterr().out == ""   # nothing announced: it counted as loaded

    assert run(through_module) == expected


def _loud_at(index, text):
    def change(brc, seen):
        loud = Loud(text)
        loud.seen, loud.owner = seen, brc._dlls_
        brc._dlls_[index] = loud
    return change


NAME = "".join(["Both", ".dll"])   # a str of its own, equal to the listed one


@pytest.mark.parametrize("change, announced, compared", [
    (lambda brc, seen: None, False, []),
    (_loud_at(0, "x"), False, [("x", NAME)]),
    (lambda brc, seen: brc._dlls_.__setitem__(1, "".join(["Both", ".dll"])), False, []),
    (lambda brc, seen: brc._dlls_.__delitem__(0), False, []),
    (lambda brc, seen: setattr(brc, "_dlls_", ["B.dll", brc._dlls_[1]]), False, []),
    (lambda brc, seen: brc._dlls_.__delitem__(1), True, []),
    (_loud_at(1, "Both.dll"), False, [("Both.dll", NAME)]),
    (lambda brc, seen: brc._dlls_.clear(), True, []),
], ids=["unchanged", "other-type-before", "equal-copy", "moved-up", "same-str-other-list",
        "removed", "subclass-in-its-place", "emptied"])
def test_a_name_found_before_is_judged_by_the_list_as_it_is_now(brc, layout, capsys, change,
                                                                 announced, compared):
    brc._dlls_ = ["A.dll", "Both.dll"]
    brc.load_dll(NAME)
    brc.load_dll(NAME)                 # found again where it was found
    seen = []
    change(brc, seen)
    assert brc.load_dll(NAME) is None
    assert (capsys.readouterr().out == "Both.dll loaded\n") is announced
    assert seen == compared
