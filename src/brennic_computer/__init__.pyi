# The package re-exports every public name of the extension module; session
# globals are read from the module live (module-level __getattr__).
from typing import Any

from . import brennic_core as brennic_core
from .brennic_core import BrennicModule as BrennicModule
from .brennic_core import setup_brennic_computer as setup_brennic_computer
from .brennic_core import load_dll as load_dll
from .brennic_core import load_dll_c as load_dll_c
from .brennic_core import FindSolverPaths as FindSolverPaths
from .brennic_core import FindDataProjectPaths as FindDataProjectPaths
from .brennic_core import loadKyrel as loadKyrel
from .brennic_core import saveKyrel as saveKyrel
from .brennic_core import getKyrel as getKyrel
from .brennic_core import createKyrel as createKyrel
from .brennic_core import createPipingKyrel as createPipingKyrel
from .brennic_core import createStructureKyrel as createStructureKyrel
from .brennic_core import solve as solve
from .brennic_core import disposeSolution as disposeSolution
from .brennic_core import solvePipingModel as solvePipingModel
from .brennic_core import solveStructureModel as solveStructureModel
from .brennic_core import _PipeStressSolve as _PipeStressSolve
from .brennic_core import _AsterSolve as _AsterSolve
from .brennic_core import find_first_file as find_first_file
from .brennic_core import copyDirectoryToTemp as copyDirectoryToTemp
from .brennic_core import inspectClass as inspectClass
from .brennic_core import findNameSpaceAndAssembly as findNameSpaceAndAssembly
from .brennic_core import writeFreFile as writeFreFile
from .brennic_core import createCommand as createCommand
from .brennic_core import executeCommand as executeCommand
from .brennic_core import addProjectFolder as addProjectFolder
from .brennic_core import removeProjectFolder as removeProjectFolder
from .brennic_core import addProject as addProject
from .brennic_core import addPipingProject as addPipingProject
from .brennic_core import addStructureProject as addStructureProject
from .brennic_core import removeProject as removeProject
from .brennic_core import addStudy as addStudy
from .brennic_core import addPipingStudy as addPipingStudy
from .brennic_core import addStructureStudy as addStructureStudy
from .brennic_core import removeStudy as removeStudy
from .brennic_core import duplicateStudy as duplicateStudy

__all__: list[str]

def __getattr__(name: str) -> Any: ...
