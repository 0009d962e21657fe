"""How the functions are called: argument binding and its errors, function attributes,
the guard in front of the body, globals read at each use."""
import contextlib
import pickle
import types

import pytest

from conftest import GUARD_MESSAGE
from test_frame import GUARDED, TABLE


def python_twin(name, params):
    """A plain Python function of the same name and signature."""
    namespace = {}
    exec(f"def {name}({params}):\n    return None\n", namespace)
    return namespace[name]


def wrong_calls(params):
    names = [p for p in params.split(", ") if p]
    n = len(names)
    calls = [
        ((), {}),
        ((0,) * (n + 1), {}),
        ((0,) * (n + 2), {}),
        ((), {"x": 0}),
        ((0,) * n, {"x": 0}),
        ((0,) * (n + 1), {"x": 0}),
        ({}, {"**": {1: 0}}),
    ]
    if n:
        calls += [
            ((0,), {names[0]: 0}),                      # multiple values
            ((0,) * (n + 1), {names[0]: 0}),            # multiple values before too many
            ((0,) * (n - 1), {}),
            ((), {names[0]: 0, "x": 0}),
        ]
    if n >= 2:
        calls.append(((), {names[-1]: 0}))           # the others missing, named in order
    if n >= 3:
        calls.append(((0,), {}))
    return [(args, kwargs) for args, kwargs in calls
            if (args, kwargs) != ((0,) * n, {})]


def outcome(function, args, kwargs):
    try:
        if "**" in kwargs:
            function(**kwargs["**"])
        else:
            function(*args, **kwargs)
    except TypeError as error:
        return type(error), str(error)
    return None


@pytest.mark.parametrize("name,params", TABLE)
def test_wrong_calls_raise_the_type_error_of_a_python_function(brc, name, params):
    brc._validSetup_ = False   # binding comes before the guard, as in a Python function
    twin = python_twin(name, params)
    for args, kwargs in wrong_calls(params):
        expected = outcome(twin, args, kwargs)
        assert expected is not None, (args, kwargs)
        assert outcome(getattr(brc, name), args, kwargs) == expected, (args, kwargs)


def test_error_wordings(brc):
    brc._validSetup_ = False
    cases = [
        (lambda: brc.load_dll(), "load_dll() missing 1 required positional argument: 'dllname'"),
        (lambda: brc.saveKyrel(), "saveKyrel() missing 2 required positional arguments: "
                                  "'kyrel' and 'kyrelFilename'"),
        (lambda: brc.solve(), "solve() missing 3 required positional arguments: "
                              "'filename', 'solvername', and 'sandbox'"),
        (lambda: brc.load_dll(1, 2), "load_dll() takes 1 positional argument but 2 were given"),
        (lambda: brc.createPipingKyrel(1),
         "createPipingKyrel() takes 0 positional arguments but 1 was given"),
        (lambda: brc.load_dll(x=1), "load_dll() got an unexpected keyword argument 'x'"),
        (lambda: brc.load_dll(1, dllname=2), "load_dll() got multiple values for argument 'dllname'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message


def test_keywords_bind_by_equality_and_in_any_order(brc, tmp_path):
    (tmp_path / "a.thf").write_text("")
    built = "".join(["e", "x", "t"])           # an equal str that is not the interned name
    assert brc.find_first_file(**{built: ".thf", "directory": str(tmp_path)}) == str(tmp_path / "a.thf")
    assert brc.find_first_file(str(tmp_path), ext=".thf") == str(tmp_path / "a.thf")


@pytest.mark.parametrize("name,params", TABLE)
def test_function_attributes_are_those_of_a_module_function(brc, name, params):
    function = getattr(brc, name)
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == "brennic_computer.brennic_core"
    assert function.__self__ is brc
    assert function.__text_signature__ is None
    assert function.__doc__.startswith(f"{name}({params})\n\n")
    assert pickle.loads(pickle.dumps(function)) is function
    assert repr(function) == f"<built-in function {name}>"


@pytest.mark.parametrize("name,count", [(n, c) for n, c in GUARDED
                                        if n in ("load_dll", "getKyrel", "removeProjectFolder",
                                                 "loadKyrel", "addProjectFolder")])
def test_guard_reads_the_flag_once_per_call(brc, tmp_path, name, count):
    reads = []

    class Flag:
        def __bool__(self):
            reads.append(name)
            return True

    brc._validSetup_ = Flag()
    brc._dlls_ = [str(tmp_path / "missing")]
    with contextlib.suppress(FileNotFoundError):
        getattr(brc, name)(*[str(tmp_path / "missing")] * count)
    assert reads == [name]


def test_guard_error_is_chained_like_a_python_raise(brc):
    brc._validSetup_ = False
    try:
        raise KeyError("handled")
    except KeyError as error:
        handled = error
        with pytest.raises(OSError) as err:
            brc.load_dll("x")
    assert str(err.value) == GUARD_MESSAGE and err.value.__context__ is handled
    # The same object a Python raise of OSError(message) makes.
    assert type(err.value) is OSError and err.value.args == (GUARD_MESSAGE,)
    assert err.value.__reduce__() == OSError(GUARD_MESSAGE).__reduce__()
    assert (err.value.errno, err.value.strerror, err.value.filename, err.value.__cause__,
            err.value.__suppress_context__) == (None, None, None, None, False)
    with pytest.raises(OSError) as again:
        brc.load_dll("x")
    assert again.value is not err.value and again.value.__context__ is None


def test_globals_replaced_between_calls_are_seen(brc, tmp_path, capsys):
    brc._validSetup_ = True
    brc._dlls_ = ["a.dll"]
    assert brc.load_dll("a.dll") is None
    brc._dllPath_ = brc._exePath_ = str(tmp_path)
    vars(brc)["_dlls_"] = []                   # through the dict itself
    with pytest.raises(FileNotFoundError, match="DLL 'a.dll' not found."):
        brc.load_dll("a.dll")
    vars(brc).update(_dlls_=["a.dll"])
    assert brc.load_dll("a.dll") is None
    brc._dlls_.remove("a.dll")                 # the same list, changed in place
    with pytest.raises(FileNotFoundError):
        brc.load_dll("a.dll")
    brc._validSetup_ = 0
    with pytest.raises(OSError, match="Invalid setup"):
        brc.load_dll("a.dll")
    del brc._validSetup_
    with pytest.raises(NameError, match="name '_validSetup_' is not defined"):
        brc.load_dll("a.dll")
    assert capsys.readouterr().out == ""


def test_a_global_that_shadows_a_builtin_is_seen_and_its_removal_too(brc, tmp_path, capsys):
    printed = []
    brc.print = printed.append
    brc._validSetup_ = True
    brc.solve(str(tmp_path / "none.kyrel"), "Aster", False)
    del brc.print
    brc.solve(str(tmp_path / "none.kyrel"), "Aster", False)
    assert printed == ["Invalid filename"]
    assert capsys.readouterr().out == "Invalid filename\n"


def plain_find_solver_paths(settings):
    """The same statements in Python, for comparing what hostile objects see."""
    def last(family, setting):
        result = None
        for fam in settings["Families"]:
            if fam["Name"] == family:
                for sub in fam["SubFamilies"]:
                    if sub["Name"] == "PATH":
                        for entry in sub["Settings"]:
                            if entry["Name"] == setting:
                                result = entry["Value"]
        return result
    aster = last("ASTER", "WINDOWS SOLVER PATH")
    pipestress = last("PIPESTRESS", "SOLVER PATH")
    aster = None if aster == "" else aster
    pipestress = None if pipestress == "" else pipestress
    return aster, pipestress


def hostile_document(log):
    class Name(str):
        def __eq__(self, other):
            log.append(("eq", str(self), other))
            return str.__eq__(self, other)
        __hash__ = str.__hash__

    class Loud(dict):
        def __getitem__(self, key):
            log.append(("get", key))
            return dict.__getitem__(self, key)

    class Empty:
        def __eq__(self, other):
            log.append(("empty?", other))
            return True

    settings = [{"Name": "WINDOWS SOLVER PATH", "Value": "/a"},
                Loud({"Name": Name("WINDOWS SOLVER PATH"), "Value": Empty()})]
    path = {"Name": "PATH", "Settings": settings}
    families = [{"Name": "ASTER", "SubFamilies": [path]},
                Loud({"Name": Name("PIPESTRESS"), "SubFamilies": iter(
                    [{"Name": Name("PATH"), "Settings": ({"Name": "SOLVER PATH", "Value": ""},)}])}),
                {"Name": "OTHER"}]

    class Growing(Name):
        def __eq__(self, other):
            if len(families) < 6:              # the walk sees entries added behind it
                families.append({"Name": "ASTER", "SubFamilies": []})
            return super().__eq__(other)
        __hash__ = str.__hash__

    families.append({"Name": Growing("X")})
    return {"Families": families}


def test_find_solver_paths_does_what_the_python_statements_do_with_hostile_objects(brc):
    plain_log, log = [], []
    expected = plain_find_solver_paths(hostile_document(plain_log))
    result = brc.FindSolverPaths(hostile_document(log))
    assert (type(result[0]).__name__, result[1]) == (type(expected[0]).__name__, expected[1])
    assert log == plain_log and len(log) > 5
