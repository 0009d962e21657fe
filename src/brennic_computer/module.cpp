#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>

#include "ops.hpp"
#include "session.hpp"
#include "util/originals.hpp"

namespace py = pybind11;
using brc::obj;
using brc::Session;

namespace {

// One process, one interpreter: the host bridge and its loaded assemblies are
// process-wide, so a second interpreter would share them behind its back.
void refuse_second_interpreter() {
    // Interpreters with a GIL of their own may import at the same moment.
    static std::atomic<std::int64_t> first_interpreter{-1};
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    std::int64_t expected = -1;
    if (!first_interpreter.compare_exchange_strong(expected, current) && expected != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        throw py::error_already_set();
    }
}

void bind_imports(py::module_ &m) {
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    for (const char *name : {"os", "clr", "ctypes", "pythoncom", "json", "threading", "shutil",
                             "tempfile", "uuid"}) {
        m.attr(name) = py::module_::import(name);
    }
}

void define_enumeration(py::module_ &m) {
    py::list members;
    members.append(py::make_tuple("All", -1));
    members.append(py::make_tuple("Pelorin", 0));
    members.append(py::make_tuple("Strovane", 1));
    m.attr("BrennicModule") = m.attr("Enum")("BrennicModule", members,
                                             py::arg("module") = m.attr("__name__"),
                                             py::arg("qualname") = "BrennicModule");
}

void define_session_globals(py::module_ &m) {
    m.attr("_validSetup_") = false;
    m.attr("_settingsPath_") = R"(C:\ProgramData\Brennic\Pelorin\Settings\Pelorin.settings)";
    m.attr("_dataSourcesPath_") = R"(C:\ProgramData\Brennic\Pelorin\Settings\DataSources.settings)";
    for (const char *name : {"_CultureInfo_", "_exePath_", "_dllPath_", "_Aster_", "_PipeStress_"}) {
        m.attr(name) = py::none();
    }
    m.attr("_dlls_") = py::list();
    for (const char *name : {"_Solution_", "_dataPath_", "_projectPath_", "_Application_",
                             "_commandController_", "_tempDirectory_"}) {
        m.attr(name) = py::none();
    }
}

// One row of the function table: the Python name, the C++ operation, the docstring
// (signature line, empty line, text) and the parameter names, none defaulted.
template <typename... A, typename... Names>
void row(py::module_ &m, const Session &s, const char *name, obj (*fn)(const Session &, A...),
         const char *doc, const Names &...names) {
    static_assert(sizeof...(A) == sizeof...(Names), "every parameter is named");
    m.def(
        name, [s, fn](A... args) { return fn(s, std::move(args)...); }, doc, names...);
}

using py::arg;

void define_functions(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    const Session s(m.attr("__dict__"));

    row(m, s, "setup_brennic_computer", brc::setup_brennic_computer,
        "setup_brennic_computer(pelorin_installation_directory, brennicModule)\n\n"
        "Setup the Brennic Computer by defining its installation's directory and the module to use.\n"
        "Example : \n"
        "\n"
        "   import brennic_computer as brc\n"
        R"(   valid = brc.setup_brennic_computer("C:\Program Files\Brennic\Pelorin 20XX.Y", brc.BrennicModule.Pelorin))" "\n"
        "\n"
        "Return True if the directory exists.\n"
        "\n"
        "brennicModule can be:\n"
        "- brc.BrennicModule.All\n"
        "- brc.BrennicModule.Pelorin\n"
        "- brc.BrennicModule.Strovane",
        arg("pelorin_installation_directory"), arg("brennicModule"));
    row(m, s, "load_dll", brc::load_dll,
        "load_dll(dllname)\n\nLoad a .NET DLL from assembly name.", arg("dllname"));
    row(m, s, "load_dll_c", brc::load_dll_c,
        "load_dll_c(dllname)\n\nLoad a C++ DLL from name.\nFor internal use only.", arg("dllname"));
    row(m, s, "FindSolverPaths", brc::FindSolverPaths,
        "FindSolverPaths(settings)\n\n"
        "Return the path of Aster solver and PipeStress solver in the current settings json object.\n"
        "None if not defined.",
        arg("settings"));
    row(m, s, "FindDataProjectPaths", brc::FindDataProjectPaths,
        "FindDataProjectPaths(dataSources)\n\n"
        "Return the path of the datas and of the projets in the current settings json object.",
        arg("dataSources"));
    row(m, s, "loadKyrel", brc::loadKyrel,
        "loadKyrel(kyrelFilename)\n\n"
        "Load a kyreL based on its filename.\nReturn the kyreL class if exists. None otherwise.",
        arg("kyrelFilename"));
    row(m, s, "saveKyrel", brc::saveKyrel,
        "saveKyrel(kyrel, kyrelFilename)\n\n"
        "Save the kyrel with its filename. It will also save a fre file with the same name.",
        arg("kyrel"), arg("kyrelFilename"));
    row(m, s, "getKyrel", brc::getKyrel,
        "getKyrel(directory)\n\n"
        "Return the first kyrel filename in the directory or empty string if doesn't exist.",
        arg("directory"));
    row(m, s, "createKyrel", brc::createKyrel, "createKyrel(module)\n\nFor internal use.",
        arg("module"));
    row(m, s, "createPipingKyrel", brc::createPipingKyrel,
        "createPipingKyrel()\n\nReturn an empty piping model with layer 0.");
    row(m, s, "createStructureKyrel", brc::createStructureKyrel,
        "createStructureKyrel()\n\nReturn an empty structure model with layer 0.");
    row(m, s, "solve", brc::solve,
        "solve(filename, solvername, sandbox)\n\n"
        "Solve a piping/structure kyreL with use of a solver in a sandbox or not.\n"
        "solvername can be 'Aster' or 'PipeStress'.\n"
        "The path of the selected solver must exist in Pelorin's settings.\n"
        "Return a Solution object or None if invalid filename or solvername.",
        arg("filename"), arg("solvername"), arg("sandbox"));
    row(m, s, "disposeSolution", brc::disposeSolution,
        "disposeSolution()\n\nClose the solution file and free the memory.");
    row(m, s, "solvePipingModel", brc::solvePipingModel,
        "solvePipingModel(kyrel, kyrelFilename, solvername, directory)\n\n"
        "Solve a piping kyreL with use of a solver.\n"
        "solvername can be 'Aster' or 'PipeStress'.\n"
        "The path of the selected solver must exist in Pelorin's settings.\n"
        "Return a Solution object.",
        arg("kyrel"), arg("kyrelFilename"), arg("solvername"), arg("directory"));
    row(m, s, "solveStructureModel", brc::solveStructureModel,
        "solveStructureModel(kyrel, kyrelFilename, directory)\n\n"
        "Solve a structure kyreL with use of a Aster solver.\n"
        "The path of Aster solver must exist in Pelorin's settings.\n"
        "Return a Solution object.",
        arg("kyrel"), arg("kyrelFilename"), arg("directory"));
    row(m, s, "_PipeStressSolve", brc::pipestress_solve,
        "_PipeStressSolve(kyrel, kyrelFilename, directory)\n\n"
        "Private method.\n"
        "Solve a kyrel with PipeStress solver in directory.\n"
        "Global _PipeStress_ path exists.\n"
        "Fill the global variable _Solution_ ",
        arg("kyrel"), arg("kyrelFilename"), arg("directory"));
    row(m, s, "_AsterSolve", brc::aster_solve,
        "_AsterSolve(kyrel, kyrelFilename, directory)\n\n"
        "Private method.\n"
        "Solve a kyrel with Aster solver in directory.\n"
        "Global _Aster_ path exists.\n"
        "Fill the global variable _Solution_ ",
        arg("kyrel"), arg("kyrelFilename"), arg("directory"));
    row(m, s, "find_first_file", brc::find_first_file,
        "find_first_file(directory, ext)\n\n"
        "Return the first file with extension = ext in directory or empty string if not exists.",
        arg("directory"), arg("ext"));
    row(m, s, "copyDirectoryToTemp", brc::copyDirectoryToTemp,
        "copyDirectoryToTemp(directory)\n\n"
        "Return a unic temporary directory with all the content of directory.\n"
        "Return an empty string if a problem occurs.",
        arg("directory"));
    row(m, s, "inspectClass", brc::inspectClass,
        "inspectClass(instance, indent)\n\n"
        "Return a json structure with all properties and public method of an instance or a class.\n"
        "indent = True for indented json",
        arg("instance"), arg("indent"));
    row(m, s, "findNameSpaceAndAssembly", brc::findNameSpaceAndAssembly,
        "findNameSpaceAndAssembly(className)\n\n"
        "Return the c# namespace and assembly of a className.\n"
        "Return None if doesn't exists in Pelorin installation.",
        arg("className"));
    row(m, s, "writeFreFile", brc::writeFreFile,
        "writeFreFile(kyrel, kyrelFilename)\n\n"
        "Write the fre file corresponding to the kyrel in the directory with respect of the settings.",
        arg("kyrel"), arg("kyrelFilename"));
    row(m, s, "createCommand", brc::createCommand,
        "createCommand(commandName, kyrel)\n\nCreate a custom command based on its name.",
        arg("commandName"), arg("kyrel"));
    row(m, s, "executeCommand", brc::executeCommand,
        "executeCommand(command)\n\n"
        "Execute the custom command on current kyreL. You need to save the kyreL manually!",
        arg("command"));
    row(m, s, "addProjectFolder", brc::addProjectFolder,
        "addProjectFolder(directory, folderName)\n\n"
        "Add a project folder in directory. Return the folder path or an empty string if already "
        "exist or problem.",
        arg("directory"), arg("folderName"));
    row(m, s, "removeProjectFolder", brc::removeProjectFolder,
        "removeProjectFolder(folderDirectory)\n\nTry to remove a folder by its path.",
        arg("folderDirectory"));
    row(m, s, "addProject", brc::addProject,
        "addProject(directory, projectName, studyName, screenWidth, screenheight, module)\n\n"
        "For internal use.",
        arg("directory"), arg("projectName"), arg("studyName"), arg("screenWidth"),
        arg("screenheight"), arg("module"));
    row(m, s, "addPipingProject", brc::addPipingProject,
        "addPipingProject(directory, projectName, studyName, screenWidth, screenheight)\n\n"
        "Add a project (projectName) with a piping study (studyName). Return the project "
        "directory if succed, empty string otherwise.",
        arg("directory"), arg("projectName"), arg("studyName"), arg("screenWidth"),
        arg("screenheight"));
    row(m, s, "addStructureProject", brc::addStructureProject,
        "addStructureProject(directory, projectName, studyName, screenWidth, screenheight)\n\n"
        "Add a project (projectName) with a structure study (studyName). Return the project "
        "directory if succed, empty string otherwise.",
        arg("directory"), arg("projectName"), arg("studyName"), arg("screenWidth"),
        arg("screenheight"));
    row(m, s, "removeProject", brc::removeProject,
        "removeProject(projectDirectory)\n\nTry to remove a project by its path.",
        arg("projectDirectory"));
    row(m, s, "addStudy", brc::addStudy,
        "addStudy(projectDirectory, studyName, screenWidth, screenheight, module)\n\n"
        "For internal use.",
        arg("projectDirectory"), arg("studyName"), arg("screenWidth"), arg("screenheight"),
        arg("module"));
    row(m, s, "addPipingStudy", brc::addPipingStudy,
        "addPipingStudy(projectDirectory, studyName, screenWidth, screenheight)\n\n"
        "Add a piping study (studyName) in project (projectDirectory). Return a StudyModel if no "
        "problem or None otherwise.",
        arg("projectDirectory"), arg("studyName"), arg("screenWidth"), arg("screenheight"));
    row(m, s, "addStructureStudy", brc::addStructureStudy,
        "addStructureStudy(projectDirectory, studyName, screenWidth, screenheight)\n\n"
        "Add a structure study (studyName) in project (projectDirectory). Return a StudyModel if "
        "no problem or None otherwise.",
        arg("projectDirectory"), arg("studyName"), arg("screenWidth"), arg("screenheight"));
    row(m, s, "removeStudy", brc::removeStudy,
        "removeStudy(projectDirectory, studyName)\n\n"
        "Try to delete the study (studyName) in project (projectDirectory). There must be at "
        "least one study in the project.",
        arg("projectDirectory"), arg("studyName"));
    row(m, s, "duplicateStudy", brc::duplicateStudy,
        "duplicateStudy(projectDirectory, studyName, copyStudyName)\n\n"
        "Duplicate a study (studyName) in project (projectDirectory). The duplicated study will "
        "have copyStudyName as name if possible.",
        arg("projectDirectory"), arg("studyName"), arg("copyStudyName"));
}

void init_module(py::module_ &m) {
    refuse_second_interpreter();
    bind_imports(m);
    brc::originals::capture(m.ptr());
    define_enumeration(m);
    define_session_globals(m);
    define_functions(m);
}

}  // namespace

// Multi-phase initialisation. The module body is run by a hand-written exec slot
// rather than PYBIND11_MODULE's, because a failed import (no `clr`, no `pythoncom`,
// a second interpreter) must reach the importer as its own exception, not wrapped
// in a generic ImportError.
PYBIND11_MODULE_PYINIT(brennic_core, py::multiple_interpreters::per_interpreter_gil())

static int pybind11_exec_brennic_core(PyObject *raw) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(raw);
        if (py::detail::get_cached_module(m.attr("__spec__").attr("name")) == nullptr) {
            init_module(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}
