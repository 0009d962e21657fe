#pragma once

#include "session.hpp"

// The 35 public operations, one declaration per row of the function table in
// module.cpp, grouped by the folder that implements them. Every parameter is a
// Python object handed over unchanged: an `obj` holds its own reference, a
// `py::handle` borrows the caller's, which lasts the call (for the few operations
// whose common path is too short to pay for a reference). Every result is a Python
// object, or an empty object with the Python error set (the cheap way to fail: no
// C++ throw).
namespace brc {

using obj = py::object;

// setup.cpp, loaders.cpp, settings.cpp
obj setup_brennic_computer(const Session &s, obj pelorin_installation_directory, obj brennicModule);
obj load_dll(const Session &s, py::handle dllname);
obj load_dll_c(const Session &s, py::handle dllname);
obj FindSolverPaths(const Session &s, obj settings);
obj FindDataProjectPaths(const Session &s, obj dataSources);

// models/
obj loadKyrel(const Session &s, obj kyrelFilename);
obj saveKyrel(const Session &s, obj kyrel, obj kyrelFilename);
obj getKyrel(const Session &s, obj directory);
obj createKyrel(const Session &s, obj module);
obj createPipingKyrel(const Session &s);
obj createStructureKyrel(const Session &s);
obj writeFreFile(const Session &s, obj kyrel, obj kyrelFilename);
obj createCommand(const Session &s, obj commandName, obj kyrel);
obj executeCommand(const Session &s, obj command);

// solving/
obj solve(const Session &s, obj filename, obj solvername, obj sandbox);
obj disposeSolution(const Session &s);
obj solvePipingModel(const Session &s, obj kyrel, obj kyrelFilename, obj solvername, obj directory);
obj solveStructureModel(const Session &s, obj kyrel, obj kyrelFilename, obj directory);
obj pipestress_solve(const Session &s, obj kyrel, obj kyrelFilename, obj directory);  // _PipeStressSolve
obj aster_solve(const Session &s, obj kyrel, obj kyrelFilename, obj directory);       // _AsterSolve

// util/
obj find_first_file(const Session &s, obj directory, obj ext);
obj copyDirectoryToTemp(const Session &s, obj directory);
obj inspectClass(const Session &s, obj instance, obj indent);
obj findNameSpaceAndAssembly(const Session &s, obj className);

// projects/
obj addProjectFolder(const Session &s, obj directory, obj folderName);
obj removeProjectFolder(const Session &s, obj folderDirectory);
obj addProject(const Session &s, obj directory, obj projectName, obj studyName, obj screenWidth,
               obj screenheight, obj module);
obj addPipingProject(const Session &s, obj directory, obj projectName, obj studyName,
                     obj screenWidth, obj screenheight);
obj addStructureProject(const Session &s, obj directory, obj projectName, obj studyName,
                        obj screenWidth, obj screenheight);
obj removeProject(const Session &s, obj projectDirectory);
obj addStudy(const Session &s, obj projectDirectory, obj studyName, obj screenWidth,
             obj screenheight, obj module);
obj addPipingStudy(const Session &s, obj projectDirectory, obj studyName, obj screenWidth,
                   obj screenheight);
obj addStructureStudy(const Session &s, obj projectDirectory, obj studyName, obj screenWidth,
                      obj screenheight);
obj removeStudy(const Session &s, obj projectDirectory, obj studyName);
obj duplicateStudy(const Session &s, obj projectDirectory, obj studyName, obj copyStudyName);

}  // namespace brc
