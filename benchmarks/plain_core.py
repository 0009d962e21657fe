"""The module's statements written in plain Python, as the yardstick of ratios.py.

Only the functions that the benchmark workloads reach are here, each taking the same
steps in the same order as the extension: the same module globals read by name at
the moment of use, the same calls of the standard library and of sibling functions
by global name, the same checks of text handed to the host. The module body imports
the same modules and sets the same session globals, so a workload finds the same
namespace whichever of the two runs it.

Importing it needs `clr` and `pythoncom` importable, as the extension does
(host_doubles.install() provides both).
"""
from enum import Enum
import os
import clr
import ctypes
import pythoncom
import json
import threading
import shutil
import tempfile
import uuid


class BrennicModule(Enum):
    All = -1
    Pelorin = 0
    Strovane = 1


_validSetup_ = False
_settingsPath_ = "C:\\ProgramData\\Brennic\\Pelorin\\Settings\\Pelorin.settings"
_dataSourcesPath_ = "C:\\ProgramData\\Brennic\\Pelorin\\Settings\\DataSources.settings"
_CultureInfo_ = None
_exePath_ = None
_dllPath_ = None
_Aster_ = None
_PipeStress_ = None
_dlls_ = []
_Solution_ = None
_dataPath_ = None
_projectPath_ = None
_Application_ = None
_commandController_ = None
_tempDirectory_ = None


def _host_call(host_callable, *args):
    # The extension refuses, before the bridge sees it, a str that UTF-16 cannot hold.
    for value in args:
        if isinstance(value, str):
            value.encode("utf-16")
    return host_callable(*args)


def load_dll(dllname):
    if not _validSetup_:
        raise EnvironmentError(
            "Invalid setup! Please call 'from brennic_computer import setup_brennic_computer' "
            "and set up with Pelorin installation directory.")
    if dllname in _dlls_:
        return None
    path = os.path.join(_dllPath_, dllname)
    if not os.path.exists(path):
        path = os.path.join(_exePath_, dllname)
        if not os.path.exists(path):
            raise FileNotFoundError("DLL '" + str(dllname) + "' not found.")
    _host_call(clr.AddReference, path)
    _dlls_.append(dllname)
    print(str(dllname) + " loaded")
    return None


def FindSolverPaths(settings):
    aster = None
    for family in settings["Families"]:
        if family["Name"] == "ASTER":
            for sub_family in family["SubFamilies"]:
                if sub_family["Name"] == "PATH":
                    for setting in sub_family["Settings"]:
                        if setting["Name"] == "WINDOWS SOLVER PATH":
                            aster = setting["Value"]
    pipestress = None
    for family in settings["Families"]:
        if family["Name"] == "PIPESTRESS":
            for sub_family in family["SubFamilies"]:
                if sub_family["Name"] == "PATH":
                    for setting in sub_family["Settings"]:
                        if setting["Name"] == "SOLVER PATH":
                            pipestress = setting["Value"]
    if aster == "":
        aster = None
    if pipestress == "":
        pipestress = None
    return aster, pipestress


def FindDataProjectPaths(dataSources):
    return dataSources["CurrentDatasDirectory"], dataSources["CurrentProjectsDirectory"]


def loadKyrel(kyrelFilename):
    if not _validSetup_:
        raise EnvironmentError(
            "Invalid setup! Please call 'from brennic_computer import setup_brennic_computer' "
            "and set up with Pelorin installation directory.")
    if not os.path.exists(kyrelFilename):
        return None
    load_dll("Brennic.SDK.dll")
    load_dll("Brennic.Helper.dll")
    load_dll("Brennic.Pelorin.Core.dll")
    from Brennic.Pelorin.Core import Model
    model = Model()
    try:
        _host_call(model.LoadFromFile, kyrelFilename)
    except Exception:
        return None
    return model


def solve(filename, solvername, sandbox):
    if not _validSetup_:
        raise EnvironmentError(
            "Invalid setup! Please call 'from brennic_computer import setup_brennic_computer' "
            "and set up with Pelorin installation directory.")
    if not os.path.exists(filename):
        print("Invalid filename")
        return None
    disposeSolution()
    kyrelFilename = filename
    folder = os.path.dirname(filename)
    if not folder:
        folder = os.curdir
    frefilename = os.path.splitext(filename)[0] + ".fre"
    if not os.path.exists(frefilename):
        frefilename = os.path.join(folder, "conception.fre")
    thffile = find_first_file(folder, ".thf")
    if sandbox:
        directory = os.path.join(tempfile.gettempdir(), str(uuid.uuid4()))
    else:
        directory = folder
    if not os.path.exists(directory):
        os.makedirs(directory)
        try:
            kyrelFilename = os.path.join(directory, os.path.basename(filename))
            shutil.copy(filename, kyrelFilename)
            if os.path.exists(frefilename):
                shutil.copy(frefilename, os.path.join(directory, os.path.basename(frefilename)))
            if os.path.exists(thffile):
                shutil.copy(thffile, os.path.join(directory, os.path.basename(thffile)))
        except BaseException:
            try:
                shutil.rmtree(directory, ignore_errors=True)
            except Exception:
                pass
            raise
        global _tempDirectory_
        _tempDirectory_ = directory
    kyrel = loadKyrel(kyrelFilename)
    if kyrel is None:
        print("Invalid kyrel")
        return None
    load_dll("Brennic.Pelorin.Core.dll")
    from Brennic.Pelorin.Core import PipingCode
    from Brennic.Pelorin.Core import StructureCode
    if isinstance(kyrel.CalculationCode, PipingCode):
        solvePipingModel(kyrel, kyrelFilename, solvername, directory)
        return _Solution_
    if isinstance(kyrel.CalculationCode, StructureCode):
        solveStructureModel(kyrel, kyrelFilename, directory)
        return _Solution_
    return None


def disposeSolution():
    global _Solution_
    if _Solution_ != None:  # noqa: E711 - the comparison, not the identity, is the rule
        _Solution_.Dispose()
        _Solution_ = None
    try:
        if _tempDirectory_ and os.path.isdir(_tempDirectory_):
            shutil.rmtree(_tempDirectory_)
    except Exception as e:
        print("Impossible to delete temp directory :", e)
    return None


def solvePipingModel(kyrel, kyrelFilename, solvername, directory):
    if not _validSetup_:
        raise EnvironmentError(
            "Invalid setup! Please call 'from brennic_computer import setup_brennic_computer' "
            "and set up with Pelorin installation directory.")
    if kyrel is None:
        raise EnvironmentError("Invalid kyrel.")
    load_dll("Brennic.Pelorin.Core.dll")
    from Brennic.Pelorin.Core import PipingCode
    if not isinstance(kyrel.CalculationCode, PipingCode):
        raise EnvironmentError("The kyrel is not a piping model.")
    global _Solution_
    _Solution_ = None
    if solvername == "Aster":
        if _Aster_ is None:
            return None
        load_dll("Brennic.SDK.dll")
        load_dll("Brennic.Helper.dll")
        load_dll("Brennic.Aster.Core.dll")
        sta_thread = threading.Thread(target=_AsterSolve, args=(kyrel, kyrelFilename, directory))
        sta_thread.daemon = True
        sta_thread.start()
        sta_thread.join()
        return _Solution_
    if solvername == "PipeStress":
        if _PipeStress_ is None:
            return None
        load_dll("Brennic.SDK.dll")
        load_dll("Brennic.PipeStress.Core.dll")
        sta_thread = threading.Thread(target=_PipeStressSolve, args=(kyrel, kyrelFilename, directory))
        sta_thread.daemon = True
        sta_thread.start()
        sta_thread.join()
        return _Solution_
    print("Invalid solver name. use 'Aster' or 'PipeStress'.")
    return None


def solveStructureModel(kyrel, kyrelFilename, directory):
    raise NotImplementedError("no benchmark workload solves a structure model")


def _PipeStressSolve(kyrel, kyrelFilename, directory):
    global _Solution_
    _Solution_ = None
    pythoncom.CoInitialize()
    try:
        studyname = os.path.splitext(os.path.basename(kyrelFilename))[0]
        frefile = os.path.join(directory, studyname + ".fre")
        if not os.path.exists(frefile):
            frefile = os.path.join(directory, "conception.fre")
        if not os.path.exists(frefile):
            writeFreFile(kyrel, kyrelFilename)
        thffile = find_first_file(directory, ".thf")
        from Brennic.PipeStress.Core import PipeStressSolver
        from Brennic.Pelorin.Core import Solution
        solver = _host_call(PipeStressSolver, _PipeStress_, kyrel, frefile, thffile)
        solver.IgnoreWarnings = True
        if solver.Run() != 0:
            solver.Dispose()
            return None
        if solver.GetAnalysisModel() is None:
            solver.Dispose()
            return None
        _Solution_ = Solution(None, solver)
    finally:
        pythoncom.CoUninitialize()
    return None


def _AsterSolve(kyrel, kyrelFilename, directory):
    raise NotImplementedError("no benchmark workload runs Aster")


def writeFreFile(kyrel, kyrelFilename):
    raise NotImplementedError("the benchmark's solve folder always holds a deck")


def find_first_file(directory, ext):
    for name in os.listdir(directory):
        if name.lower().endswith(ext):
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                return path
    return ""


def copyDirectoryToTemp(directory):
    target = os.path.join(tempfile.gettempdir(), str(uuid.uuid4()))
    try:
        shutil.copytree(directory, target, dirs_exist_ok=True)
    except Exception:
        # The caller never learns the target path: no partial copy may stay behind.
        if os.path.exists(target):
            shutil.rmtree(target, ignore_errors=True)
        return ""
    return target
