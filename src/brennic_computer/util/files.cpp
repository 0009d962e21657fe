#include "ops.hpp"
#include "util/native_files.hpp"
#include "util/ref.hpp"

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
    if (native_outcome(native::find_first_file(s.globals_ptr(), directory.ptr(), ext.ptr()),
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

// A daemon thread copying when the interpreter exits is ended by Python from its
// wait for the interpreter, and the unwind passes through this frame with no
// thread state while the main thread tears everything down: every reference the
// copy holds is therefore a native::Ref, left alone then, and the standard copy is
// called without pybind11's owners of temporary arguments.
namespace {

PyObject *attribute_of_global(const Session &s, const char *global, const char *name) {
    native::Ref holder(s.find(global));
    return holder ? PyObject_GetAttr(holder.get(), interned(name)) : nullptr;
}

// shutil.copytree(directory, target, dirs_exist_ok=True); false with the error set.
bool plain_copytree(const Session &s, PyObject *directory, PyObject *target) {
    native::Ref copytree(attribute_of_global(s, "shutil", "copytree"));
    native::Ref keywords(copytree ? PyTuple_Pack(1, interned("dirs_exist_ok")) : nullptr);
    if (!keywords) {
        return false;
    }
    PyObject *args[] = {directory, target, Py_True};
    native::Ref copied(PyObject_Vectorcall(copytree.get(), args, 2, keywords.get()));
    return static_cast<bool>(copied);
}

// if os.path.exists(target): shutil.rmtree(target, ignore_errors=True)
bool discard_partial_copy(const Session &s, PyObject *target) {
    native::Ref exists(attribute_of_global(s, "os", "path"));
    exists.reset(exists ? PyObject_GetAttr(exists.get(), interned("exists")) : nullptr);
    native::Ref found(exists ? PyObject_CallOneArg(exists.get(), target) : nullptr);
    const int truth_value = found ? PyObject_IsTrue(found.get()) : -1;
    if (truth_value <= 0) {
        return truth_value == 0;
    }
    native::Ref rmtree(attribute_of_global(s, "shutil", "rmtree"));
    native::Ref keywords(rmtree ? PyTuple_Pack(1, interned("ignore_errors")) : nullptr);
    if (!keywords) {
        return false;
    }
    PyObject *args[] = {target, Py_True};
    native::Ref removed(PyObject_Vectorcall(rmtree.get(), args, 1, keywords.get()));
    return static_cast<bool>(removed);
}

}  // namespace

obj copyDirectoryToTemp(const Session &s, obj directory) {
    native::Ref target(temporary_name(s).release().ptr());
    native::Ref copied(native::copy_tree(s.globals_ptr(), directory.ptr(), target.get()));
    bool done = static_cast<bool>(copied);
    if (!done && !PyErr_Occurred()) {
        done = plain_copytree(s, directory.ptr(), target.get());
    }
    if (!done) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw py::error_already_set();
        }
        // The caller never learns the target path, so a partial copy left there
        // would stay on disk for good.
        PyErr_Clear();
        if (!discard_partial_copy(s, target.get())) {
            throw py::error_already_set();
        }
        return py::str("");
    }
    return py::reinterpret_steal<py::object>(target.release());
}

}  // namespace brc
