#include "session.hpp"

namespace brc {

namespace {

constexpr const char *kGuardMessage =
    "Invalid setup! Please call 'from brennic_computer import setup_brennic_computer' and set "
    "up with Pelorin installation directory.";

}  // namespace

py::object Session::get(const char *name) const {
    py::str key(name);
    PyObject *found = PyDict_GetItemWithError(globals_.ptr(), key.ptr());
    if (found != nullptr) {
        // Owned at once: the borrowed entry may be replaced by the next call into Python.
        return py::reinterpret_borrow<py::object>(found);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // The interpreter's builtins, not the calling frame's: a caller running under
    // its own __builtins__ must not change what the module's functions see.
    py::object builtins = builtins_module();
    found = PyDict_GetItemWithError(PyModule_GetDict(builtins.ptr()), key.ptr());
    if (found != nullptr) {
        return py::reinterpret_borrow<py::object>(found);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

py::object builtins_module() {
    // From sys.modules: an import would go through the calling frame's __import__.
    PyObject *module = PyImport_GetModule(py::str("builtins").ptr());
    if (module == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "the builtins module is gone");
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(module);
}

void Session::set(const char *name, const py::handle &value) const {
    if (PyDict_SetItemString(globals_.ptr(), name, value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

py::object Session::os(const char *name) const { return get("os").attr(name); }

py::object Session::os_path(const char *name) const {
    return get("os").attr("path").attr(name);
}

bool truth(const py::handle &value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

namespace {

bool compare(const py::handle &a, const py::handle &b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return truth(py::reinterpret_steal<py::object>(result));
}

}  // namespace

bool equals(const py::handle &a, const py::handle &b) { return compare(a, b, Py_EQ); }

bool not_equals(const py::handle &a, const py::handle &b) { return compare(a, b, Py_NE); }

bool less_than(const py::handle &a, const py::handle &b) { return compare(a, b, Py_LT); }

void chain_context(const py::error_already_set &raised, const py::error_already_set &handled) {
    if (!raised.value().is(handled.value())) {
        PyException_SetContext(raised.value().ptr(), handled.value().inc_ref().ptr());
    }
}

bool is_instance(const py::handle &value, const py::handle &cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

void raise(PyObject *type, const py::handle &message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

py::str text(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (const auto &part : parts) {
        pieces.append(py::str(part));
    }
    return py::str("").attr("join")(pieces);
}

std::pair<py::object, py::object> unpack_two(const py::handle &value) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        // Python words the error its own way only for objects that cannot be
        // iterated at all; an __iter__ that raises passes its error on.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return {std::move(items[0]), std::move(items[1])};
}

void print_line(const Session &s, const py::handle &value) { s.call("print", value); }

void guard(const Session &s) {
    if (!truth(s.get("_validSetup_"))) {
        raise(PyExc_OSError, py::str(kGuardMessage));
    }
}

bool path_exists(const Session &s, const py::handle &path) {
    return truth(s.os_path("exists")(path));
}

py::object path_join(const Session &s, const py::handle &a, const py::handle &b) {
    return s.os_path("join")(a, b);
}

py::object temporary_name(const Session &s) {
    py::object join = s.os_path("join");
    py::object folder = s.get("tempfile").attr("gettempdir")();
    py::object name = py::str(s.get("uuid").attr("uuid4")());
    return join(folder, name);
}

}  // namespace brc
