"""Python scripts drive an installed Pelorin application through `brennic_core`.

The extension is imported at the first use of one of its names, not with the package:
importing it starts the .NET runtime (a second or so, and a warning on some platforms),
which the campaign command line's help and argument checks do without."""
import importlib
import importlib.util
import sys
import warnings

__all__ = [
    "BrennicModule",
    "setup_brennic_computer",
    "load_dll",
    "load_dll_c",
    "FindSolverPaths",
    "FindDataProjectPaths",
    "loadKyrel",
    "saveKyrel",
    "getKyrel",
    "createKyrel",
    "createPipingKyrel",
    "createStructureKyrel",
    "solve",
    "disposeSolution",
    "solvePipingModel",
    "solveStructureModel",
    "_PipeStressSolve",
    "_AsterSolve",
    "find_first_file",
    "copyDirectoryToTemp",
    "inspectClass",
    "findNameSpaceAndAssembly",
    "writeFreFile",
    "createCommand",
    "executeCommand",
    "addProjectFolder",
    "removeProjectFolder",
    "addProject",
    "addPipingProject",
    "addStructureProject",
    "removeProject",
    "addStudy",
    "addPipingStudy",
    "addStructureStudy",
    "removeStudy",
    "duplicateStudy",
]


# What the .NET runtime warned as it started in this process (older Mono releases:
# "Hosting Mono versions before ..."; newer ones nothing): kept here instead of shown,
# for a campaign's journal to keep.
_runtime_said: list = []


def _core():
    """The extension module, imported at first use with the runtime's warnings kept."""
    core = sys.modules.get(__name__ + ".brennic_core")
    if core is None:
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            core = importlib.import_module(".brennic_core", __name__)
        _runtime_said.extend(f"{w.category.__name__}: {w.message}" for w in said)
    if __all__[0] not in globals():
        # From now on the public names are the package's own, as if imported with it.
        globals().update({name: getattr(core, name) for name in __all__})
    return core


def __getattr__(name):
    # Session globals (_validSetup_, _Solution_, ...) change with every call: read them
    # from the module at the moment of the lookup instead of copying them here.
    if name.startswith("__"):
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    if name == "brennic_core":
        return _core()
    if __name__ + ".brennic_core" not in sys.modules and \
            importlib.util.find_spec(f"{__name__}.{name}") is not None:
        # A submodule (batch, _programs) named in `from brennic_computer import ...`: not
        # an attribute yet, so the import system loads it, and no runtime starts for it.
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        return getattr(_core(), name)
    except AttributeError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None


def __dir__():
    return sorted(set(globals()) | set(__all__))
