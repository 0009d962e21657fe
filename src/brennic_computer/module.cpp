#include <pybind11/pybind11.h>

// The module holds references and caches across calls on the promise of the GIL, and
// pythonnet has no free-threaded build: refuse one here rather than at run time.
#if defined(Py_GIL_DISABLED)
#error "brennic_computer does not support free-threaded CPython builds"
#endif

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "ops.hpp"
#include "session.hpp"
#include "util/cpp_errors.hpp"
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
    // Interpreter IDs start at 0, so -1 can stand for "not claimed yet".
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    std::int64_t expected = -1;
    // The first importer stores its ID. Later the exchange fails and puts the stored ID into
    // expected: interpreter 0 importing again finds 0 and passes, while interpreter 1 finds 0 and
    // is refused. The claim stays even if the rest of that import fails.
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

#if !defined(_WIN32)
// Attaches the calling thread to the Mono runtime, when one is loaded in this process.
void attach_to_mono() {
    using root_domain_fn = void *(*)();
    using attach_fn = void *(*)(void *);
    auto root_domain = reinterpret_cast<root_domain_fn>(dlsym(RTLD_DEFAULT, "mono_get_root_domain"));
    auto attach = reinterpret_cast<attach_fn>(dlsym(RTLD_DEFAULT, "mono_thread_attach"));
    if (root_domain == nullptr || attach == nullptr) {
        return;  // another runtime (coreclr), or none
    }
    if (void *domain = root_domain()) {
        attach(domain);
    }
}
#endif

// The runtime is shut down at interpreter exit by its loaders' own exit handlers, on
// the thread that ends the interpreter. That is often not the thread that started it
// (a Dask worker sets its session up on its job thread), and Mono refuses calls from
// a thread it does not know: it asserts, writes a crash report and a mono_crash.*
// file, and newer releases abort the process. Registered after `import clr`, this
// handler runs before theirs and introduces the exiting thread to the runtime.
void attach_exiting_thread_at_exit() {
#if !defined(_WIN32)
    py::module_::import("atexit").attr("register")(py::cpp_function(&attach_to_mono));
#endif
}

void define_enumeration(py::module_ &m) {
    // This is the functional form of Enum, which takes (name, value) pairs. Module and qualname
    // are passed outright because Enum would otherwise guess the module from the calling Python
    // frame, and pickle finds the class by these two.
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
    // These names must exist from the start, even without a value, so that reading one before it
    // is filled gives None rather than a missing name.
    for (const char *name : {"_CultureInfo_", "_exePath_", "_dllPath_", "_Aster_", "_PipeStress_"}) {
        m.attr(name) = py::none();
    }
    // The list starts empty for each new module; the loaders search it before a load and append to
    // it after one.
    m.attr("_dlls_") = py::list();
    for (const char *name : {"_Solution_", "_dataPath_", "_projectPath_", "_Application_",
                             "_commandController_", "_tempDirectory_"}) {
        m.attr(name) = py::none();
    }
}

// ---------------------------------------------------------------------------------
// The function table's entry points: METH_FASTCALL | METH_KEYWORDS functions bound to
// the module (so __self__ is the module and __qualname__ the bare name, as for any
// module-level builtin), each binding its arguments as a Python function of the
// same signature does and failing with the same TypeError text.

// One row: the Python name, the docstring (signature line, empty line, text; no
// "--" marker, so CPython reads no text signature out of it and __doc__ is the
// whole text), whether the setup guard runs before the body, and the parameter
// names, none defaulted.
struct Row {
    // The row keeps bare pointers and copies nothing, so the texts must outlive the module; the
    // table passes string literals.
    const char *name;
    const char *doc;
    bool guarded;
    Py_ssize_t count;
    // Six is the longest signature in the table, that of addProject. Unused places are null, and a
    // seventh name would not compile until this array grows.
    const char *params[6];
};

// Binds positional and keyword arguments into `bound` in the order and with the
// messages of CPython's binding for `def name(p1, ..., pn)`: keywords first (an
// unknown name, or one already bound by position), then too many positional
// arguments, then the missing ones.
bool bind(const Row &row, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          PyObject **bound) {
    // The references are borrowed from the caller. Surplus positional arguments are not stored,
    // which keeps the writes inside `bound`; they are reported after the keywords have been
    // checked.
    for (Py_ssize_t i = 0; i < nargs && i < row.count; ++i) {
        bound[i] = args[i];
    }
    // In this calling convention args holds the positional values first and then the keyword
    // values, in the order of the names in kwnames, which is null when there are none.
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", row.name);
            return false;
        }
        Py_ssize_t at = -1;
        // A keyword written out in a call is normally an interned string, so comparing pointers
        // finds it without running a comparison.
        for (Py_ssize_t j = 0; j < row.count && at < 0; ++j) {
            if (brc::interned(row.params[j]) == keyword) {
                at = j;
            }
        }
        // A name made at run time and passed with ** can be equal without being the same object,
        // so the slower comparison by value follows when the pointers gave no match.
        for (Py_ssize_t j = 0; j < row.count && at < 0; ++j) {
            // The comparison may itself raise, for instance in a str subclass; a negative result
            // means the error is set and must be left as it is.
            int same = PyObject_RichCompareBool(keyword, brc::interned(row.params[j]), Py_EQ);
            if (same < 0) {
                return false;
            }
            if (same == 1) {
                at = j;
            }
        }
        if (at < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", row.name,
                         keyword);
            return false;
        }
        // For load_dll("a", dllname="b") the positional loop filled place 0 and the keyword
        // resolves to place 0 too, so the call is refused instead of overwriting the first value.
        if (bound[at] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", row.name,
                         keyword);
            return false;
        }
        // For createCommand("c", kyrel=k), nargs is 1 and k is 0, so args[1] goes to place 1.
        bound[at] = args[nargs + k];
    }
    // The plural follows the parameter count and the verb the argument count: createPipingKyrel(1)
    // reads "takes 0 positional arguments but 1 was given".
    if (nargs > row.count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                     row.name, row.count, row.count == 1 ? "" : "s", nargs,
                     nargs == 1 ? "was" : "were");
        return false;
    }
    std::string names;
    int missing = 0;
    // Counting comes before the text is built, because the separators depend on the total.
    for (Py_ssize_t j = 0; j < row.count; ++j) {
        if (bound[j] == nullptr) {
            ++missing;
        }
    }
    if (missing == 0) {
        return true;
    }
    for (Py_ssize_t j = 0, seen = 0; j < row.count; ++j) {
        if (bound[j] != nullptr) {
            continue;
        }
        ++seen;
        if (seen > 1) {
            // Two missing names read "'a' and 'b'"; three read "'a', 'b', and 'c'", with the comma
            // before "and" as CPython writes it.
            names += missing == 2 ? " and " : (seen == missing ? ", and " : ", ");
        }
        names += std::string("'") + row.params[j] + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", row.name,
                 missing, missing == 1 ? "" : "s", names.c_str());
    return false;
}

// Any other C++ exception: pybind11's own first, then the standard ones.
PyObject *translate_current() {
    try {
        // The bare throw raises the current exception again so that it can be sorted by type. It
        // is valid only while a handler is active, so this function must be called from inside a
        // catch block.
        throw;
    } catch (const py::builtin_exception &e) {
        e.set_error();
        return nullptr;
    } catch (...) {
        // The exception is still the current one here, which the helper needs in order to examine
        // it.
        return brc::raise_current_cpp_error();
    }
}

// One argument as an operation's parameter takes it: borrowed or with a reference.
template <typename A>
A parameter(PyObject *argument) {
    if constexpr (std::is_same_v<A, py::handle>) {
        return py::handle(argument);
    } else {
        return py::reinterpret_borrow<py::object>(argument);
    }
}

// The general template has no body, so a function whose signature does not fit the specialisation
// below is refused at compile time.
template <auto Fn>
struct Entry;

template <typename... A, obj (*Fn)(const Session &, A...)>
struct Entry<Fn> {
    static constexpr Py_ssize_t kCount = sizeof...(A);
    static inline const Row *row = nullptr;

    static PyObject *call(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
        if (kwnames == nullptr && nargs == kCount) {
            return run(self, args, std::index_sequence_for<A...>{});
        }
        PyObject *bound[kCount + 1] = {};
        try {
            if (!bind(*row, args, nargs, kwnames, bound)) {
                return nullptr;
            }
        } catch (py::error_already_set &e) {
            e.restore();
            return nullptr;
        } catch (...) {
            return translate_current();
        }
        return run(self, bound, std::index_sequence_for<A...>{});
    }

    // Expected failures (the guard, a body's own Python error) come back as a null
    // result with the Python error set; only errors raised deep inside the helpers
    // arrive here as C++ exceptions.
    template <std::size_t... I>
    static PyObject *run(PyObject *self, PyObject *const *args, std::index_sequence<I...>) {
        (void)args;
        try {
            const Session s(brc::module_namespace(self));
            if (row->guarded && !brc::passes_guard(s)) {
                return nullptr;
            }
            return Fn(s, parameter<A>(args[I])...).release().ptr();
        } catch (py::error_already_set &e) {
            e.restore();
            return nullptr;
        }
#if defined(__GLIBCXX__)
        catch (abi::__forced_unwind &) {
            // A thread being ended at interpreter exit: it must unwind to its start.
            throw;
        }
#endif
        catch (...) {
            return translate_current();
        }
    }
};

using FastEntry = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// Joins a row with the two addresses that belong to its function: the entry point Python calls,
// and the static pointer through which that entry point finds the row.
struct Definition {
    Row row;
    FastEntry entry;
    const Row **slot;
};

template <auto Fn, typename... Names>
Definition def(const char *name, bool guarded, const char *doc, Names... names) {
    // This compares counts alone. Names listed in the wrong order would compile and send keyword
    // arguments to the wrong parameters.
    static_assert(sizeof...(Names) == Entry<Fn>::kCount, "every parameter is named");
    // The slot's address is stored here but not filled: this object is returned by value, and the
    // row has its lasting address only once it stands in the table.
    return Definition{Row{name, doc, guarded, Entry<Fn>::kCount, {names...}}, &Entry<Fn>::call,
                      &Entry<Fn>::row};
}

// These name the second argument of def; a kOpen function runs its body without asking
// passes_guard.
constexpr bool kGuarded = true;
constexpr bool kOpen = false;

// The function table, in the module's order.
const Definition *function_table(std::size_t &count) {
    // The table is static because the entry points and the method definitions keep pointers into
    // it after the import. Names must follow the order of the C++ parameters. Bodies also call one
    // another through the session by these names, as saveKyrel calls "writeFreFile", so renaming a
    // row means changing such calls too.
    static const Definition table[] = {
        def<brc::setup_brennic_computer>("setup_brennic_computer", kOpen,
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
            "pelorin_installation_directory", "brennicModule"),
        def<brc::load_dll>("load_dll", kGuarded,
            "load_dll(dllname)\n\nLoad a .NET DLL from assembly name.",
            "dllname"),
        def<brc::load_dll_c>("load_dll_c", kGuarded,
            "load_dll_c(dllname)\n\nLoad a C++ DLL from name.\nFor internal use only.",
            "dllname"),
        def<brc::FindSolverPaths>("FindSolverPaths", kOpen,
            "FindSolverPaths(settings)\n\n"
            "Return the path of Aster solver and PipeStress solver in the current settings json object.\n"
            "None if not defined.",
            "settings"),
        def<brc::FindDataProjectPaths>("FindDataProjectPaths", kOpen,
            "FindDataProjectPaths(dataSources)\n\n"
            "Return the path of the datas and of the projets in the current settings json object.",
            "dataSources"),
        def<brc::loadKyrel>("loadKyrel", kGuarded,
            "loadKyrel(kyrelFilename)\n\n"
            "Load a kyreL based on its filename.\nReturn the kyreL class if exists. None otherwise.",
            "kyrelFilename"),
        def<brc::saveKyrel>("saveKyrel", kGuarded,
            "saveKyrel(kyrel, kyrelFilename)\n\n"
            "Save the kyrel with its filename. It will also save a fre file with the same name.",
            "kyrel", "kyrelFilename"),
        def<brc::getKyrel>("getKyrel", kGuarded,
            "getKyrel(directory)\n\n"
            "Return the first kyrel filename in the directory or empty string if doesn't exist.",
            "directory"),
        def<brc::createKyrel>("createKyrel", kOpen,
            "createKyrel(module)\n\nFor internal use.",
            "module"),
        def<brc::createPipingKyrel>("createPipingKyrel", kGuarded,
            "createPipingKyrel()\n\nReturn an empty piping model with layer 0."),
        def<brc::createStructureKyrel>("createStructureKyrel", kGuarded,
            "createStructureKyrel()\n\nReturn an empty structure model with layer 0."),
        def<brc::solve>("solve", kGuarded,
            "solve(filename, solvername, sandbox)\n\n"
            "Solve a piping/structure kyreL with use of a solver in a sandbox or not.\n"
            "solvername can be 'Aster' or 'PipeStress'.\n"
            "The path of the selected solver must exist in Pelorin's settings.\n"
            "Return a Solution object or None if invalid filename or solvername.",
            "filename", "solvername", "sandbox"),
        def<brc::disposeSolution>("disposeSolution", kOpen,
            "disposeSolution()\n\nClose the solution file and free the memory."),
        def<brc::solvePipingModel>("solvePipingModel", kGuarded,
            "solvePipingModel(kyrel, kyrelFilename, solvername, directory)\n\n"
            "Solve a piping kyreL with use of a solver.\n"
            "solvername can be 'Aster' or 'PipeStress'.\n"
            "The path of the selected solver must exist in Pelorin's settings.\n"
            "Return a Solution object.",
            "kyrel", "kyrelFilename", "solvername", "directory"),
        def<brc::solveStructureModel>("solveStructureModel", kGuarded,
            "solveStructureModel(kyrel, kyrelFilename, directory)\n\n"
            "Solve a structure kyreL with use of a Aster solver.\n"
            "The path of Aster solver must exist in Pelorin's settings.\n"
            "Return a Solution object.",
            "kyrel", "kyrelFilename", "directory"),
        def<brc::pipestress_solve>("_PipeStressSolve", kOpen,
            "_PipeStressSolve(kyrel, kyrelFilename, directory)\n\n"
            "Private method.\n"
            "Solve a kyrel with PipeStress solver in directory.\n"
            "Global _PipeStress_ path exists.\n"
            "Fill the global variable _Solution_ ",
            "kyrel", "kyrelFilename", "directory"),
        def<brc::aster_solve>("_AsterSolve", kOpen,
            "_AsterSolve(kyrel, kyrelFilename, directory)\n\n"
            "Private method.\n"
            "Solve a kyrel with Aster solver in directory.\n"
            "Global _Aster_ path exists.\n"
            "Fill the global variable _Solution_ ",
            "kyrel", "kyrelFilename", "directory"),
        def<brc::find_first_file>("find_first_file", kOpen,
            "find_first_file(directory, ext)\n\n"
            "Return the first file with extension = ext in directory or empty string if not exists.",
            "directory", "ext"),
        def<brc::copyDirectoryToTemp>("copyDirectoryToTemp", kOpen,
            "copyDirectoryToTemp(directory)\n\n"
            "Return a unic temporary directory with all the content of directory.\n"
            "Return an empty string if a problem occurs.",
            "directory"),
        def<brc::inspectClass>("inspectClass", kGuarded,
            "inspectClass(instance, indent)\n\n"
            "Return a json structure with all properties and public method of an instance or a class.\n"
            "indent = True for indented json",
            "instance", "indent"),
        def<brc::findNameSpaceAndAssembly>("findNameSpaceAndAssembly", kGuarded,
            "findNameSpaceAndAssembly(className)\n\n"
            "Return the c# namespace and assembly of a className.\n"
            "Return None if doesn't exists in Pelorin installation.",
            "className"),
        def<brc::writeFreFile>("writeFreFile", kGuarded,
            "writeFreFile(kyrel, kyrelFilename)\n\n"
            "Write the fre file corresponding to the kyrel in the directory with respect of the settings.",
            "kyrel", "kyrelFilename"),
        def<brc::createCommand>("createCommand", kGuarded,
            "createCommand(commandName, kyrel)\n\nCreate a custom command based on its name.",
            "commandName", "kyrel"),
        def<brc::executeCommand>("executeCommand", kGuarded,
            "executeCommand(command)\n\n"
            "Execute the custom command on current kyreL. You need to save the kyreL manually!",
            "command"),
        def<brc::addProjectFolder>("addProjectFolder", kGuarded,
            "addProjectFolder(directory, folderName)\n\n"
            "Add a project folder in directory. Return the folder path or an empty string if already "
            "exist or problem.",
            "directory", "folderName"),
        def<brc::removeProjectFolder>("removeProjectFolder", kGuarded,
            "removeProjectFolder(folderDirectory)\n\nTry to remove a folder by its path.",
            "folderDirectory"),
        def<brc::addProject>("addProject", kOpen,
            "addProject(directory, projectName, studyName, screenWidth, screenheight, module)\n\n"
            "For internal use.",
            "directory", "projectName", "studyName", "screenWidth", "screenheight", "module"),
        def<brc::addPipingProject>("addPipingProject", kGuarded,
            "addPipingProject(directory, projectName, studyName, screenWidth, screenheight)\n\n"
            "Add a project (projectName) with a piping study (studyName). Return the project "
            "directory if succed, empty string otherwise.",
            "directory", "projectName", "studyName", "screenWidth", "screenheight"),
        def<brc::addStructureProject>("addStructureProject", kGuarded,
            "addStructureProject(directory, projectName, studyName, screenWidth, screenheight)\n\n"
            "Add a project (projectName) with a structure study (studyName). Return the project "
            "directory if succed, empty string otherwise.",
            "directory", "projectName", "studyName", "screenWidth", "screenheight"),
        def<brc::removeProject>("removeProject", kGuarded,
            "removeProject(projectDirectory)\n\nTry to remove a project by its path.",
            "projectDirectory"),
        def<brc::addStudy>("addStudy", kOpen,
            "addStudy(projectDirectory, studyName, screenWidth, screenheight, module)\n\n"
            "For internal use.",
            "projectDirectory", "studyName", "screenWidth", "screenheight", "module"),
        def<brc::addPipingStudy>("addPipingStudy", kGuarded,
            "addPipingStudy(projectDirectory, studyName, screenWidth, screenheight)\n\n"
            "Add a piping study (studyName) in project (projectDirectory). Return a StudyModel if no "
            "problem or None otherwise.",
            "projectDirectory", "studyName", "screenWidth", "screenheight"),
        def<brc::addStructureStudy>("addStructureStudy", kGuarded,
            "addStructureStudy(projectDirectory, studyName, screenWidth, screenheight)\n\n"
            "Add a structure study (studyName) in project (projectDirectory). Return a StudyModel if "
            "no problem or None otherwise.",
            "projectDirectory", "studyName", "screenWidth", "screenheight"),
        def<brc::removeStudy>("removeStudy", kGuarded,
            "removeStudy(projectDirectory, studyName)\n\n"
            "Try to delete the study (studyName) in project (projectDirectory). There must be at "
            "least one study in the project.",
            "projectDirectory", "studyName"),
        def<brc::duplicateStudy>("duplicateStudy", kGuarded,
            "duplicateStudy(projectDirectory, studyName, copyStudyName)\n\n"
            "Duplicate a study (studyName) in project (projectDirectory). The duplicated study will "
            "have copyStudyName as name if possible.",
            "projectDirectory", "studyName", "copyStudyName"),
    };
    // The count comes from the table itself, so an added row is registered without another change.
    count = sizeof(table) / sizeof(table[0]);
    return table;
}

void define_functions(py::module_ &m) {
    std::size_t count = 0;
    const Definition *table = function_table(count);
    // Functions keep a pointer to their method definition for their whole life.
    static PyMethodDef *methods = new PyMethodDef[count + 1]();
    // This becomes each function's __module__.
    py::object module_name = m.attr("__name__");
    for (std::size_t i = 0; i < count; ++i) {
        // A reference, not a copy: the slot set next must point at the row inside the static
        // table, which outlives this loop.
        const Definition &d = table[i];
        *d.slot = &d.row;
        // The stop at void (*)(void) is the accepted way to cast between unlike function types
        // without a compiler warning. The flags tell CPython the real signature, so they must
        // agree with FastEntry.
        methods[i] = PyMethodDef{d.row.name, reinterpret_cast<PyCFunction>(
                                                 reinterpret_cast<void (*)(void)>(d.entry)),
                                 METH_FASTCALL | METH_KEYWORDS, d.row.doc};
        // The module is passed as self, and Entry::run depends on that to reach the globals.
        auto function = py::reinterpret_steal<py::object>(
            PyCFunction_NewEx(&methods[i], m.ptr(), module_name.ptr()));
        if (!function) {
            throw py::error_already_set();
        }
        // As an ordinary attribute the function can be replaced by a script, and session calls by
        // name then reach the replacement.
        m.attr(d.row.name) = function;
    }
}

void init_module(py::module_ &m) {
    refuse_second_interpreter();
    bind_imports(m);
    attach_exiting_thread_at_exit();
    // Anything that must remember the objects bound at import (to recognise them
    // later by identity) takes them here, before any script can replace them.
    brc::originals::capture(m.ptr());
    brc::watch_globals(PyModule_GetDict(m.ptr()));
    brc::remember_module(m.ptr());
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
        // pybind11's per-interpreter state must exist before its wrappers are used, and a slot
        // written by hand has to see to that itself.
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(raw);
        // A module already completed under this name is left as it is; running the body again
        // would reset its session globals, the list of loaded libraries included.
        if (py::detail::get_cached_module(m.attr("__spec__").attr("name")) == nullptr) {
            init_module(m);
            // Caching follows a full initialisation, so an import that failed halfway starts over
            // the next time.
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        // A C++ exception has no Python counterpart to restore, so its text is carried by an
        // ImportError.
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    // An exec slot reports failure with -1 and the Python error set, which both handlers have done
    // by now.
    return -1;
}
