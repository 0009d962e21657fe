#include "util/originals.hpp"

#include <initializer_list>
#include <vector>

namespace brc::originals {

namespace {

// One identity to confirm: `dict[name] is expected`. With `builtin`, the name is
// looked up as a function of that module would look up a global: absent from the
// module, then the interpreter's builtins.
struct Check {
    PyObject *dict;
    PyObject *name;
    PyObject *expected;
    bool builtin;
};

// What makes a recorded Python function behave as it did: its code, its defaults
// and its keyword-only defaults (a dict, which may also change in place: its
// entries are kept as they were).
struct Behaviour {
    PyObject *function;
    PyObject *code;
    PyObject *defaults;
    PyObject *kwdefaults;
    PyObject *kwdefaults_as_they_were;  // a copy, or null
};

struct Originals {
    PyInterpreterState *interpreter = nullptr;
    Release release = Release::other;
    PyObject *builtins = nullptr;
    std::vector<Check> chains[3];
    std::vector<Behaviour> behaviours[3];
    bool complete[3] = {true, true, true};
    PyObject *shutil_error = nullptr;
    PyObject *os_scandir = nullptr;
    PyObject *shutil_copy2 = nullptr;
    PyObject *shutil_copystat = nullptr;
    PyObject *os_makedirs = nullptr;
    PyObject *os_readlink = nullptr;
    PyObject *path_exists = nullptr;
};

// Deliberately leaked, references and all: the fast paths may still be asked after
// the module object is gone (a thread finishing at exit), and a static destructor
// would run after the interpreter that owns these objects has been torn down.
Originals *current = nullptr;

bool behaves_as_recorded(const Behaviour &b) {
    if (PyFunction_GetCode(b.function) != b.code ||
        PyFunction_GetDefaults(b.function) != b.defaults ||
        PyFunction_GetKwDefaults(b.function) != b.kwdefaults) {
        return false;
    }
    if (b.kwdefaults == nullptr) {
        return true;
    }
    if (PyDict_GET_SIZE(b.kwdefaults) != PyDict_GET_SIZE(b.kwdefaults_as_they_were)) {
        return false;
    }
    Py_ssize_t at = 0;
    PyObject *key;
    PyObject *was;
    while (PyDict_Next(b.kwdefaults_as_they_were, &at, &key, &was)) {
        // Exact str keys: the lookup runs no Python code.
        if (PyDict_GetItemWithError(b.kwdefaults, key) != was) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

#if defined(__linux__)

PyObject *attribute(PyObject *holder, const char *name) {
    PyObject *found = PyObject_GetAttrString(holder, name);
    if (found == nullptr) {
        PyErr_Clear();
    }
    return found;
}

void add_behaviour(Originals &o, int index, PyObject *function) {
    PyObject *code = PyFunction_GetCode(function);
    PyObject *defaults = PyFunction_GetDefaults(function);
    PyObject *kwdefaults = PyFunction_GetKwDefaults(function);
    PyObject *copy = kwdefaults != nullptr ? PyDict_Copy(kwdefaults) : nullptr;
    if (kwdefaults != nullptr && copy == nullptr) {
        PyErr_Clear();
        o.complete[index] = false;
        return;
    }
    Py_INCREF(function);
    Py_XINCREF(code);
    Py_XINCREF(defaults);
    Py_XINCREF(kwdefaults);
    o.behaviours[index].push_back(Behaviour{function, code, defaults, kwdefaults, copy});
}

// Records `holder.<name>` for each name as it is now. A name the platform does not
// have (no xattr functions, say) leaves the chain incomplete: it then never runs
// natively.
void add(Originals &o, Chain chain, PyObject *holder, std::initializer_list<const char *> names,
         bool builtin = false) {
    auto index = static_cast<int>(chain);
    if (holder == nullptr) {
        o.complete[index] = false;
        return;
    }
    PyObject *dict = PyModule_Check(holder) ? PyModule_GetDict(holder) : holder;
    for (const char *name : names) {
        PyObject *key = PyUnicode_InternFromString(name);
        if (key == nullptr) {
            PyErr_Clear();
            o.complete[index] = false;
            continue;
        }
        PyObject *value = PyDict_GetItemWithError(dict, key);
        if (value == nullptr && builtin && !PyErr_Occurred()) {
            value = PyDict_GetItemWithError(o.builtins, key);
        }
        if (value == nullptr) {
            PyErr_Clear();
            Py_DECREF(key);
            o.complete[index] = false;
            continue;
        }
        Py_INCREF(dict);
        Py_INCREF(value);
        o.chains[index].push_back(Check{dict, key, value, builtin});
        if (PyFunction_Check(value)) {
            add_behaviour(o, index, value);
        }
    }
}

#endif

}  // namespace

void capture(PyObject *module) {
#if defined(__linux__)
    PyObject *builtins = PyImport_ImportModule("builtins");
    if (builtins == nullptr) {
        PyErr_Clear();
        return;
    }
    auto *o = new Originals();
    o->interpreter = PyInterpreterState_Get();
    // Py_Version, not PY_VERSION_HEX: the release that runs, whatever the headers said.
    switch (Py_Version >> 16) {
    case 0x030C:
        o->release = Release::v3_12;
        break;
    case 0x030D:
        o->release = Release::v3_13;
        break;
    case 0x030E:
        o->release = Release::v3_14;
        break;
    case 0x030F:
        o->release = Release::v3_15;
        break;
    // 3.16: read its shutil and os against the routes above before adding it.
    default:
        for (bool &complete : o->complete) {
            complete = false;
        }
        break;
    }
    o->builtins = PyModule_GetDict(builtins);  // the module, and so its dict, is kept
    PyObject *globals = PyModule_GetDict(module);
    PyObject *os = attribute(module, "os");
    PyObject *shutil = attribute(module, "shutil");
    PyObject *os_path = os != nullptr ? attribute(os, "path") : nullptr;
    PyObject *genericpath = PyImport_ImportModule("genericpath");
    if (genericpath == nullptr) {
        PyErr_Clear();
    }
    PyObject *sys = shutil != nullptr ? attribute(shutil, "sys") : nullptr;
    PyObject *stat = shutil != nullptr ? attribute(shutil, "stat") : nullptr;

    const Chain find = Chain::find_first_file;
    add(*o, find, globals, {"os"}, true);
    add(*o, find, os, {"listdir", "path", "stat", "fspath"});
    add(*o, find, os_path, {"join", "isfile", "os", "_get_sep", "genericpath"});
    add(*o, find, genericpath, {"os", "stat", "isfile"});
    add(*o, find, stat, {"S_ISREG"});

    const Chain copy = Chain::tree_copy;
    add(*o, copy, globals, {"shutil"}, true);
    add(*o, copy, shutil,
        {"copytree", "_copytree", "copy2", "copy", "copyfile", "copystat", "_samefile", "_stat",
         "_islink", "_copyxattr", "_fastcopy_sendfile", "Error", "SpecialFileError", "os", "sys",
         "stat", "_HAS_FCOPYFILE", "_WINDOWS", "errno", "_USE_CP_SENDFILE"});
    const bool from_3_14 = o->release == Release::v3_14 || o->release == Release::v3_15;
    if (from_3_14) {
        // copyfile's Linux branch: copy_file_range first, then sendfile, with the
        // block size worked out by a helper of its own.
        add(*o, copy, shutil,
            {"_USE_CP_COPY_FILE_RANGE", "_fastcopy_copy_file_range",
             "_determine_linux_fastcopy_blocksize"});
        add(*o, copy, os, {"copy_file_range", "SEEK_CUR"});
    }
    add(*o, copy, shutil, {"open"}, true);
    add(*o, copy, sys, {"audit"});
    add(*o, copy, os,
        {"scandir", "path", "stat", "fstat", "sendfile", "lseek", "utime", "chmod", "listxattr",
         "getxattr", "setxattr", "DirEntry", "makedirs", "mkdir", "readlink", "fspath", "name"});
    add(*o, copy, os_path, {"join", "isdir", "exists", "samestat", "basename", "split", "os"});
    add(*o, copy, genericpath, {"os", "stat", "isdir", "exists", "samestat"});
    add(*o, copy, stat, {"S_ISFIFO", "S_IMODE"});

    const Chain removal = Chain::tree_removal;
    add(*o, removal, globals, {"shutil"}, true);
    add(*o, removal, shutil, {"rmtree", "_rmtree_safe_fd", "_use_fd_functions", "os", "sys", "stat"});
    if (from_3_14) {
        // rmtree hands the walk to _rmtree_impl, which _rmtree_safe_fd runs by steps.
        add(*o, removal, shutil, {"_rmtree_impl", "_rmtree_safe_fd_step"});
    }
    add(*o, removal, sys, {"audit"});
    add(*o, removal, os,
        {"lstat", "open", "fstat", "scandir", "close", "rmdir", "unlink", "path", "fsdecode",
         "O_RDONLY", "O_NONBLOCK"});
    add(*o, removal, os_path, {"samestat", "join", "islink", "os"});
    add(*o, removal, genericpath, {"os", "samestat"});
    add(*o, removal, stat, {"S_ISDIR"});

    o->shutil_error = shutil != nullptr ? attribute(shutil, "Error") : nullptr;
    o->os_scandir = os != nullptr ? attribute(os, "scandir") : nullptr;
    o->shutil_copy2 = shutil != nullptr ? attribute(shutil, "copy2") : nullptr;
    o->shutil_copystat = shutil != nullptr ? attribute(shutil, "copystat") : nullptr;
    o->os_makedirs = os != nullptr ? attribute(os, "makedirs") : nullptr;
    o->os_readlink = os != nullptr ? attribute(os, "readlink") : nullptr;
    o->path_exists = os_path != nullptr ? attribute(os_path, "exists") : nullptr;
    if (o->shutil_error == nullptr || o->os_scandir == nullptr || o->shutil_copy2 == nullptr ||
        o->shutil_copystat == nullptr || o->os_makedirs == nullptr || o->os_readlink == nullptr ||
        o->path_exists == nullptr) {
        o->complete[static_cast<int>(copy)] = false;
    }
    // The safe walk reproduced natively is the descriptor-based one; where the
    // standard library would take its other walk, so does this module.
    if (shutil != nullptr) {
        PyObject *fd_functions = attribute(shutil, "_use_fd_functions");
        if (fd_functions != Py_True) {
            o->complete[static_cast<int>(removal)] = false;
        }
        Py_XDECREF(fd_functions);
        if (from_3_14) {
            PyObject *impl = attribute(shutil, "_rmtree_impl");
            PyObject *safe = attribute(shutil, "_rmtree_safe_fd");
            if (impl == nullptr || impl != safe) {
                o->complete[static_cast<int>(removal)] = false;
            }
            Py_XDECREF(impl);
            Py_XDECREF(safe);
        }
    }

    Py_XDECREF(os);
    Py_XDECREF(shutil);
    Py_XDECREF(os_path);
    Py_XDECREF(genericpath);
    Py_XDECREF(sys);
    Py_XDECREF(stat);
    current = o;  // any earlier record stays leaked for the reason given above
#else
    (void)module;
#endif
}

bool intact(PyObject *globals, Chain chain) {
    const Originals *o = current;
    if (o == nullptr || o->interpreter != PyInterpreterState_Get()) {
        return false;
    }
    auto index = static_cast<int>(chain);
    if (!o->complete[index]) {
        return false;
    }
    bool first = true;
    for (const Check &check : o->chains[index]) {
        // The first checks of each chain name the module's own globals: those are
        // read from the namespace the caller passed, the rest from the holders.
        PyObject *dict = check.dict;
        if (first) {
            dict = globals;
            first = false;
        }
        PyObject *value = PyDict_GetItemWithError(dict, check.name);
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (!check.builtin) {
                return false;
            }
            value = PyDict_GetItemWithError(o->builtins, check.name);
            if (value == nullptr) {
                PyErr_Clear();
                return false;
            }
        }
        if (value != check.expected) {
            return false;
        }
    }
    for (const Behaviour &behaviour : o->behaviours[index]) {
        if (!behaves_as_recorded(behaviour)) {
            return false;
        }
    }
    return true;
}

Release release() { return current != nullptr ? current->release : Release::other; }

PyObject *shutil_error() { return current->shutil_error; }
PyObject *os_scandir() { return current->os_scandir; }
PyObject *shutil_copy2() { return current->shutil_copy2; }
PyObject *shutil_copystat() { return current->shutil_copystat; }
PyObject *os_makedirs() { return current->os_makedirs; }
PyObject *os_readlink() { return current->os_readlink; }
PyObject *path_exists() { return current->path_exists; }

}  // namespace brc::originals
