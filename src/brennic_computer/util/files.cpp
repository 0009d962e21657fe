#include "ops.hpp"
#include "util/native_files.hpp"

namespace brc {

namespace {

// A native result, the error it raised, or false when it declined.
bool native_outcome(PyObject *result, py::object &out) {
    if (result != nullptr) {
        out = py::reinterpret_steal<py::object>(result);
        return true;
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return false;
}

}  // namespace

obj find_first_file(const Session &s, obj directory, obj ext) {
    py::object found;
    if (native_outcome(native::find_first_file(s.globals().ptr(), directory.ptr(), ext.ptr()),
                       found)) {
        return found;
    }
    py::object names = s.os("listdir")(directory);
    for (py::handle name : names) {
        if (!truth(name.attr("lower")().attr("endswith")(ext))) {
            continue;
        }
        py::object path = path_join(s, directory, name);
        if (truth(s.os_path("isfile")(path))) {
            return path;
        }
    }
    return py::str("");
}

obj copyDirectoryToTemp(const Session &s, obj directory) {
    py::object target = temporary_name(s);
    try {
        py::object copied;
        if (!native_outcome(native::copy_tree(s.globals().ptr(), directory.ptr(), target.ptr()),
                            copied)) {
            s.get("shutil").attr("copytree")(directory, target, py::arg("dirs_exist_ok") = true);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        // The caller never learns the target path, so a partial copy left there
        // would stay on disk for good.
        if (path_exists(s, target)) {
            s.get("shutil").attr("rmtree")(target, py::arg("ignore_errors") = true);
        }
        return py::str("");
    }
    return target;
}

}  // namespace brc
